#!/usr/bin/env bash
# Whole-program tests of the Windows build under Wine: both command forms,
# drive letters and backslash paths, binary files with CR LF input.
# Usage: tests/wine_test.sh path/to/marvolix.exe
set -uo pipefail
exe=$(realpath "$1")
examples=$(realpath "$(dirname "$0")/../examples")
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all

work=$(mktemp -d /tmp/mwXXXXXX)
trap 'rm -rf "$work" "$work.bin"' EXIT
cd "$work"
timeout 120 "$wine" "$exe" >/dev/null 2>&1 </dev/null
if [ $? -ne 1 ]; then  # without arguments the tool prints its usage and exits 1
  echo "wine: WINE CANNOT RUN $exe HERE: the Windows build was cross-compiled but NOT tested"
  exit 0
fi

winpath() { echo "Z:$1" | tr / '\\'; }
passed=0 failed=0

# row NAME STATUS MESSAGE OUTPUT EXPECTED -- ARGS...
# MESSAGE must appear in standard output; OUTPUT (a POSIX path, or -) must
# then hold the bytes of EXPECTED.
row() {
  local name=$1 status=$2 message=$3 output=$4 expected=$5
  shift 6
  rm -f "$work.bin"
  local out got
  timeout 120 "$wine" "$exe" "$@" >"$work/stdout" 2>&1 </dev/null
  got=$?
  out=$(tr -d '\r' <"$work/stdout")
  local ok=true
  [ "$got" = "$status" ] || { echo "  exit status $got, expected $status"; ok=false; }
  [[ "$out" == *"$message"* ]] || { echo "  no \"$message\" in the output"; ok=false; }
  if [ "$output" != - ] && ! cmp -s "$output" "$expected"; then
    echo "  $output does not hold the bytes of $expected"
    ok=false
  fi
  cmp -s "$work/BLINKY.S28" "$examples/BLINKY.S28" || { echo "  the input changed"; ok=false; }
  if ls -A "$work" "$work/sub" | grep -q '^\.'; then
    echo "  a temporary file was left:"; ls -A "$work" "$work/sub"; ok=false
  fi
  if $ok; then passed=$((passed + 1)); else echo "wine: FAILED: $name"; failed=$((failed + 1)); fi
}

cp "$examples/BLINKY.S28" "$work/BLINKY.S28"
mkdir -p "$work/sub"
cp "$examples/BLINKY.S28" "$work/sub/APP.S28"
image=$examples/BLINKY.bin

row "two names, drive letter and backslashes" 0 "address = 00010810" "$work/out.bin" "$image" -- \
  "$(winpath "$work/BLINKY.S28")" "$(winpath "$work/out.bin")"
row "relative backslash names" 0 "address = " "$work/sub/out.bin" "$image" -- 'BLINKY.S28' 'sub\out.bin'
row "derived name beside a relative input" 0 "address = " "$work/sub/APP.bin" "$image" -- 'sub\APP.S28' x y
# The first 15 characters of Z:\tmp\mwXXXXXX\BLINKY.S28 hold no '.': the
# output lands beside the directory, as the derived-name rule says.
row "derived name cut inside a directory" 0 "address = " "$work.bin" "$image" -- \
  "$(winpath "$work/BLINKY.S28")" x y
row "missing input" 1 "Open Error at Z:\\" - - -- "$(winpath "$work/missing.S28")" out.bin
row "refused name (lower case)" 1 "Illigal File Name !!" - - -- 'blinky.s28' x y
row "output is the input" 1 "Same File Error at .\\BLINKY.S28" - - -- 'BLINKY.S28' '.\BLINKY.S28'
printf 'an earlier, longer image that must vanish entirely %.0s' {1..200} >"$work/old.bin"
row "an earlier output is replaced whole" 0 "address = " "$work/old.bin" "$image" -- 'BLINKY.S28' 'old.bin'
echo "earlier" >"$work/linked.bin"
ln "$work/linked.bin" "$work/sub/other-name.bin"
row "a hard-linked output is written in place" 0 "address = " "$work/sub/other-name.bin" "$image" -- \
  'BLINKY.S28' 'linked.bin'
row "a directory as output is refused" 1 "Write File Open Error at sub" - - -- 'BLINKY.S28' 'sub'
row "usage" 1 " usage:    marvolix <s28file> <binalyfile>" - - -- 'BLINKY.S28'

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
