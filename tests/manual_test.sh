#!/usr/bin/env sh
# The manual page renders without a word on standard error through man in a
# C locale, groff to PostScript and to UTF-8, and mandoc's lint; rendered,
# it shows every message the tool can print (each text of app/messages.h,
# without its file name); its .Os names the project's version.
#   tests/manual_test.sh doc/marvolix.1 app/messages.h [CMakeLists.txt]
# Exits 77 (skipped) when neither mandoc nor groff is there to render it.
set -eu
page=$1
messages=$2
failed=0
warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT

# A message is checked as the reader sees it: rendered, without the
# backspace overstriking that marks bold and underlined text.
check() {
  renderer=$1
  shift
  rendered=$("$@" "$page" 2>"$warnings" | sed 's/.\x08//g')
  if [ -s "$warnings" ]; then
    echo "manual: $renderer warns:"
    cat "$warnings"
    failed=1
  fi
  texts=$(sed -n 's/^inline constexpr const char\* k[A-Za-z]* = "\(.*\)";$/\1/p' "$messages" |
    sed -e 's/\\n$//' -e 's/ *%s$//')
  [ -n "$texts" ] || { echo "manual: no message texts found in $messages"; exit 1; }
  echo "$texts" | {
    missing=0
    while IFS= read -r text; do
      case $rendered in
        *"$text"*) ;;
        *) echo "manual: $renderer: the page does not show \"$text\""; missing=1 ;;
      esac
    done
    exit "$missing"
  } || failed=1
}

# Renders the page to nowhere; anything the renderer prints is a warning.
silent() {
  renderer=$1
  shift
  if ! "$@" >/dev/null 2>"$warnings" || [ -s "$warnings" ]; then
    echo "manual: $renderer is not silent:"
    cat "$warnings"
    failed=1
  fi
}

project=${3:-$(dirname "$page")/../CMakeLists.txt}
version=$(sed -n 's/^project(marvolix VERSION \([0-9.]*\).*/\1/p' "$project")
os=$(sed -n 's/^\.Os //p' "$page")
if [ -z "$version" ] || [ "$os" != "marvolix $version" ]; then
  echo "manual: .Os says \"$os\", the project's version is \"$version\""
  failed=1
fi

ran=0
if command -v mandoc >/dev/null; then
  lint=$(mandoc -T lint -W warning "$page" 2>&1) || failed=1
  if [ -n "$lint" ]; then
    echo "manual: mandoc -T lint warns:"
    echo "$lint"
    failed=1
  fi
  check mandoc mandoc -T utf8
  ran=1
fi
if command -v groff >/dev/null; then
  check groff groff -ww -man -Tutf8 -P-cbou
  silent "groff -Tps" groff -mandoc -Tps -ww "$page"
  silent "groff -Tutf8" groff -mandoc -Tutf8 -ww "$page"
  ran=1
fi
if command -v man >/dev/null; then
  silent "man in a C locale" env LANG=C LC_ALL=C MANWIDTH=80 man -l "$page"
fi
if [ "$ran" -eq 0 ]; then
  echo "manual: SKIPPED, neither mandoc nor groff is installed (apt-get install mandoc groff-base)"
  exit 77
fi
exit "$failed"
