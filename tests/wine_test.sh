#!/usr/bin/env bash
# Whole-program tests of the Windows build under Wine: both command forms,
# drive letters and backslash paths, binary files with CR LF input.
# Usage: tests/wine_test.sh path/to/marvolix.exe
set -uo pipefail
exe=$(realpath "$1")
examples=$(realpath "$(dirname "$0")/../examples")
. "$(dirname "$0")/wine_common.sh"

work=$(mktemp -d /tmp/mwXXXXXX)
trap 'rm -rf "$work" "$work.bin"' EXIT
cd "$work"
wine_runs_or_skip wine "the Windows build was cross-compiled but NOT tested"

winpath() { echo "Z:$1" | tr / '\\'; }
passed=0 failed=0

# row NAME STATUS MESSAGE OUTPUT EXPECTED -- ARGS...
# MESSAGE must appear in standard output; OUTPUT (a POSIX path, or -) must
# then hold the bytes of EXPECTED. Runs under the Unix locale $locale, which
# sets Wine's code pages, when it is set.
row() {
  local name=$1 status=$2 message=$3 output=$4 expected=$5
  shift 6
  rm -f "$work.bin"
  local out got
  timeout 120 env ${locale:+LC_ALL=$locale} "$wine" "$exe" "$@" >"$work/stdout" 2>&1 </dev/null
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
  if grep -q '^\.' <<<"$(ls -A "$work" "$work/sub")"; then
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
# A replaced file keeps its attributes; a symbolic link stays a link and the
# file it leads to gets the image. The row itself checks that no temporary
# file is left beside the output.
echo "earlier" >"$work/hidden.bin"
timeout 120 "$wine" cmd /c attrib +h "$(winpath "$work/hidden.bin")" >/dev/null 2>&1
row "a hidden output is replaced" 0 "address = " "$work/hidden.bin" "$image" -- 'BLINKY.S28' 'hidden.bin'
attributes=$(timeout 120 "$wine" cmd /c attrib "$(winpath "$work/hidden.bin")" 2>/dev/null | tr -d '\r')
if grep -q '^A* *H' <<<"$attributes"; then
  passed=$((passed + 1))
else
  echo "wine: FAILED: a hidden output is no longer hidden"; failed=$((failed + 1))
fi
echo "earlier" >"$work/sub/target.bin"
ln -s sub/target.bin "$work/link.bin"
row "a symbolic link's target gets the image" 0 "address = " "$work/sub/target.bin" "$image" -- \
  'BLINKY.S28' 'link.bin'
if [ -L "$work/link.bin" ]; then passed=$((passed + 1)); else
  echo "wine: FAILED: the symbolic link was replaced by a file"; failed=$((failed + 1))
fi
rm -f "$work/link.bin" "$work/sub/target.bin" "$work/hidden.bin"
row "a directory as output is refused" 1 "Write File Open Error at sub" - - -- 'BLINKY.S28' 'sub'
# The longest name the volume takes (255 characters) works; one longer is
# refused before the run, though the hidden file's shorter name could be made.
long=$(printf 'n%.0s' {1..251})
row "a 255-character output name" 0 "address = 00010810" "$work/$long.bin" "$image" -- 'BLINKY.S28' "$long.bin"
rm -f "$work/$long.bin"
row "a 256-character output name is refused" 1 "Write File Open Error at ${long}n.bin" - - -- 'BLINKY.S28' "${long}n.bin"
if grep -q 'address = ' "$work/stdout"; then
  echo "wine: FAILED: the 256-character name was refused only after the run"; failed=$((failed + 1))
else
  passed=$((passed + 1))
fi
row "usage" 1 " usage:    marvolix <s28file> <binalyfile>" - - -- 'BLINKY.S28'
# Large enough to be read at offsets and decoded on several threads.
awk 'BEGIN { for (a = 0; a < 1703936; a += 32) { printf "S325%08X", a; for (i = 0; i < 32; i++) printf "AA"; print "00" } }' \
  >"$work/BIG.S28"
head -c 1703936 /dev/zero | tr '\0' '\252' >"$work/big.expected"
row "a large input, decoded on several threads" 0 "address = 0019FFC0" "$work/big.bin" "$work/big.expected" -- \
  'BIG.S28' 'big.bin'

# A gap of 2^31 bytes and more, where Windows' long has 32 bits: written as
# real zeros, the image is 2 GiB and 3 bytes with its two data bytes at the
# ends.
printf 'S306000000001100\r\nS306800000022200\r\n' >"$work/gap.S28"
timeout 600 "$wine" "$exe" gap.S28 gap.bin >"$work/stdout" 2>&1 </dev/null
status=$?
if [ "$status" = 0 ] && [ "$(stat -c %s "$work/gap.bin")" = 2147483651 ] &&
  [ "$(head -c 1 "$work/gap.bin" | od -An -tx1 | tr -d ' ')" = 11 ] &&
  [ "$(tail -c 2 "$work/gap.bin" | od -An -tx1 | tr -d ' ')" = 0022 ]; then
  passed=$((passed + 1))
else
  echo "wine: FAILED: a gap past 2^31: status $status, $(stat -c %s "$work/gap.bin" 2>/dev/null) bytes"
  failed=$((failed + 1))
fi
rm -f "$work/gap.bin"

# Names as characters: every name is opened exactly, on a Western and on a
# Japanese system, and none is replaced by a look-alike.
have_locale() { grep -qix "${1//-/}" <<<"$(locale -a 2>/dev/null | tr -d '-')"; }
for wanted in en_US.UTF-8 ja_JP.UTF-8; do
  have_locale "$wanted" || localedef -i "${wanted%%.*}" -f UTF-8 "$wanted" 2>/dev/null ||
    echo "wine: cannot build the locale $wanted"
done
printf 'S1050000AABB95\r\n' >"$work/fullwidth.S28"
printf '\xaa\xbb' >"$work/fullwidth.bin"
cp "$work/fullwidth.S28" "$work/ＡＰＰ.S28"
for name in ファームウェア 한국 café; do cp "$examples/BLINKY.S28" "$work/$name.S28"; done
cp "$examples/BLINKY.S28" "$work/APP.S28"  # what a look-alike of ＡＰＰ would open
profile=${WINEPREFIX:-$HOME/.wine}/drive_c/users/ユーザー
mkdir -p "$profile"
cp "$examples/BLINKY.S28" "$profile/fw.S28"
for locale in en_US.UTF-8 ja_JP.UTF-8; do
  have_locale "$locale" || { echo "wine: NO LOCALE $locale: its rows were NOT run"; continue; }
  row "$locale: full-width name beside its look-alike" 0 "address = " "$work/u.bin" "$work/fullwidth.bin" -- \
    'ＡＰＰ.S28' 'u.bin'
  row "$locale: katakana name" 0 "address = " "$work/u.bin" "$image" -- 'ファームウェア.S28' 'u.bin'
  row "$locale: Hangul name" 0 "address = " "$work/u.bin" "$image" -- '한국.S28' 'u.bin'
  row "$locale: accented name" 0 "address = " "$work/u.bin" "$image" -- 'café.S28' 'u.bin'
  row "$locale: Japanese user profile" 0 "address = " "$work/u.bin" "$image" -- 'C:\users\ユーザー\fw.S28' 'u.bin'
  row "$locale: output named in katakana" 0 "address = " "$work/出力.bin" "$image" -- 'BLINKY.S28' '出力.bin'
  row "$locale: derived from a katakana name" 0 "address = " "$work/ファームウェア.bin" "$image" -- \
    'ファームウェア.S28' x y
  row "$locale: derived name counts characters" 0 "address = " "$work/ファームウェアのイメージファイ.bin" "$image" -- \
    "$(cp "$examples/BLINKY.S28" "$work/ファームウェアのイメージファイル一式.S28"; echo 'ファームウェアのイメージファイル一式.S28')" x y
  row "$locale: same file by another spelling" 1 "Same File Error at .\\" - - -- 'ＡＰＰ.S28' '.\ＡＰＰ.S28'
  # One encoding for the whole stream: the name as the banner is written.
  if grep -q "$(printf 'Ｓ２８' | iconv -f UTF-8 -t CP932)" "$work/stdout"; then
    expected_name=$(printf '.\\ＡＰＰ.S28' | iconv -f UTF-8 -t CP932)
  else
    expected_name='.\ＡＰＰ.S28'
  fi
  if grep -qF "Same File Error at $expected_name" "$work/stdout"; then passed=$((passed + 1)); else
    echo "wine: FAILED: $locale: the name in the message is not in the banner's encoding"
    failed=$((failed + 1))
  fi
  row "$locale: missing Hangul name" 1 "Open Error at 없음.S28" - - -- '없음.S28' 'u.bin'
  rm -f "$work/u.bin" "$work/出力.bin" "$work/ファームウェア.bin" "$work/ファームウェアのイメージファイ.bin"
done
locale=""

# A proper Windows program: version information and a manifest.
# Each text is taken whole before it is searched: under pipefail, a grep -q
# that stops at the first match would fail the pipeline by SIGPIPE.
wide_strings=$(strings -e l "$exe")
narrow_strings=$(strings "$exe")
grep -q "ProductVersion" <<<"$wide_strings" && grep -q "marvolix" <<<"$wide_strings" &&
  grep -q "longPathAware" <<<"$narrow_strings" && passed=$((passed + 1)) ||
  { echo "wine: FAILED: no version information or manifest in $exe"; failed=$((failed + 1)); }
if command -v x86_64-w64-mingw32-objdump >/dev/null; then
  sections=$(x86_64-w64-mingw32-objdump -h "$exe")
  grep -q '\.rsrc' <<<"$sections" && passed=$((passed + 1)) ||
    { echo "wine: FAILED: no resource section in $exe"; failed=$((failed + 1)); }
  grep -q '\.debug' <<<"$sections" &&
    { echo "wine: FAILED: $exe is not stripped"; failed=$((failed + 1)); } || passed=$((passed + 1))
fi

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
