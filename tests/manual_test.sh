#!/usr/bin/env sh
# The manual page is lint-clean and, rendered, shows every message the tool
# can print (each text of app/messages.h, without its file name).
#   tests/manual_test.sh doc/marvolix.1 app/messages.h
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

ran=0
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$page" || failed=1
  check mandoc mandoc -T utf8
  ran=1
fi
if command -v groff >/dev/null; then
  check groff groff -ww -man -Tutf8 -P-cbou
  ran=1
fi
if [ "$ran" -eq 0 ]; then
  echo "manual: SKIPPED, neither mandoc nor groff is installed (apt-get install mandoc groff-base)"
  exit 77
fi
exit "$failed"
