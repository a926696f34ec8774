#!/usr/bin/env bash
# The Windows output where users put it, under Wine: a file another program
# holds open, a run killed from outside, a hidden earlier file.
# Usage: tests/wine_output_test.sh path/to/marvolix.exe
set -uo pipefail
exe=$(realpath "$1")
. "$(dirname "$0")/wine_common.sh"
cc=$(command -v x86_64-w64-mingw32-gcc-posix || command -v x86_64-w64-mingw32-gcc || true)
work=$(mktemp -d /tmp/mwoXXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
wine_runs_or_skip wine-output "these rows were NOT run"
if [ -z "$cc" ]; then
  echo "wine-output: NO MINGW C COMPILER for the file holder: these rows were NOT run"
  exit 0
fi
passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else echo "wine-output: FAILED: $name"; failed=$((failed + 1)); fi
}
hidden_left() { ls -A "$work" | grep -q '^\.'; }

# A program that holds a file open with the sharing it is given (r, w, d
# for read, write, delete) until the file "release" appears.
cat >holder.c <<'C'
#include <windows.h>
#include <stdio.h>
int main(int argc, char** argv) {
  DWORD share = 0;
  for (const char* c = argv[2]; *c; ++c) {
    if (*c == 'r') share |= FILE_SHARE_READ;
    if (*c == 'w') share |= FILE_SHARE_WRITE;
    if (*c == 'd') share |= FILE_SHARE_DELETE;
  }
  HANDLE h = CreateFileA(argv[1], GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return 2;
  FILE* f = fopen("held", "w");
  fclose(f);
  while (GetFileAttributesA("release") == INVALID_FILE_ATTRIBUTES) Sleep(20);
  CloseHandle(h);
  return 0;
}
C
"$cc" -O2 -o holder.exe holder.c || { echo "wine-output: the file holder does not build: NOT run"; exit 0; }
rm -f holder.c

printf 'S1050000AABB95\r\n' >in.S28
printf '\xaa\xbb' >expected.bin

# hold FILE SHARING: starts the holder and waits until it holds the file.
hold() {
  rm -f held release
  "$wine" holder.exe "$1" "$2" &
  holder=$!
  for _ in $(seq 200); do [ -e held ] && return 0; sleep 0.05; done
  echo "wine-output: the holder did not start"
}
release() { touch release; wait "$holder"; rm -f held release; }

# Held with read and write sharing (as viewers and programmer tools do):
# the image goes into the file in place; with read sharing only, refused
# at once, before any progress.
for sharing in rw rwd r; do
  echo "an earlier image, longer than the new one" >out.bin
  cp out.bin earlier.bin
  hold out.bin "$sharing"
  timeout 120 "$wine" "$exe" in.S28 out.bin >stdout 2>&1 </dev/null
  status=$?
  release
  if [ "$sharing" = r ]; then
    check "held without write sharing: status 1" [ "$status" = 1 ]
    check "held without write sharing: refused before any progress" \
      eval "grep -q 'Write File Open Error at out.bin' stdout && ! grep -q 'address = ' stdout"
    check "held without write sharing: the earlier file intact" cmp -s out.bin earlier.bin
  else
    check "held with $sharing sharing: status 0" [ "$status" = 0 ]
    check "held with $sharing sharing: the image" cmp -s out.bin expected.bin
  fi
  check "held with $sharing sharing: nothing left beside it" eval '! hidden_left'
done

# Which way an earlier file was replaced: its file index (a new one after the
# rename through the handle), creation time and attributes.
cat >fileinfo.c <<'C'
#include <windows.h>
#include <stdio.h>
int main(int argc, char** argv) {
  HANDLE h = CreateFileA(argv[1], 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return 2;
  printf("%lu:%lu %lu:%lu %lu\n", info.nFileIndexHigh, info.nFileIndexLow, info.ftCreationTime.dwHighDateTime,
         info.ftCreationTime.dwLowDateTime, info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  return 0;
}
C
"$cc" -O2 -o fileinfo.exe fileinfo.c || { echo "wine-output: the file reader does not build: NOT run"; exit 0; }
rm -f fileinfo.c
info() { timeout 120 "$wine" fileinfo.exe "$1" | tr -d '\r'; }
echo "earlier" >kept.bin
timeout 120 "$wine" cmd /c attrib +h kept.bin >/dev/null 2>&1
sleep 1  # a creation time that a new file would not share
before=$(info kept.bin)
timeout 120 "$wine" "$exe" in.S28 kept.bin >stdout 2>&1 </dev/null
check "replaced: status 0 and the image" cmp -s kept.bin expected.bin
after=$(info kept.bin)
echo "wine-output: replaced by the rename through the new file's handle: index, creation time, attributes" \
  "before '$before', after '$after'"
check "replaced: a new file took the name (the rename ran)" [ "${before%% *}" != "${after%% *}" ]
check "replaced: the attributes kept" [ "${before##* }" = "${after##* }" ]
# The creation time is set on the new file before the rename, but Wine keeps
# none it is given (Linux file systems cannot set one): shown, not checked.
[ "$(cut -d' ' -f2 <<<"$before")" = "$(cut -d' ' -f2 <<<"$after")" ] ||
  echo "wine-output: the creation time was not kept (as under Wine; Windows keeps it)"
rm -f kept.bin

# A hidden earlier file stays hidden, replaced or written in place.
attributes() { timeout 120 "$wine" cmd /c attrib "$1" 2>/dev/null | tr -d '\r'; }
for sharing in none rw; do
  echo "earlier" >hidden.bin
  timeout 120 "$wine" cmd /c attrib +h hidden.bin >/dev/null 2>&1
  [ "$sharing" = none ] || hold hidden.bin "$sharing"
  timeout 120 "$wine" "$exe" in.S28 hidden.bin >stdout 2>&1 </dev/null
  status=$?
  [ "$sharing" = none ] || release
  check "hidden, $sharing: status 0" [ "$status" = 0 ]
  check "hidden, $sharing: the image" cmp -s hidden.bin expected.bin
  check "hidden, $sharing: still hidden" grep -q '^A* *H' <<<"$(attributes hidden.bin)"
  rm -f hidden.bin
done

# Killed from outside mid-run (as taskkill /f does): no hidden file is left
# and the earlier file is intact. The run is stopped as soon as its hidden
# file shows, so that the kill falls mid-run however fast the machine.
awk 'BEGIN { for (a = 0; a < 16 * 1048576; a += 32) { printf "S325%08X", a; for (i = 0; i < 32; i++) printf "AA"; print "00" } }' \
  >big.S28
earlier_text="the earlier image"
echo "$earlier_text" >out.bin
cp out.bin earlier.bin
killed=0
for attempt in 1 2 3 4 5 6 7 8 9; do
  [ "$killed" -ge 3 ] && break
  "$wine" "$exe" big.S28 out.bin >stdout 2>&1 </dev/null &
  pid=""
  stopped=false
  for _ in $(seq 2000); do
    [ -n "$pid" ] || pid=$(pgrep -f 'marvolix.exe big.S28' | head -1)
    if [ -n "$pid" ] && hidden_left; then
      sleep "0.00$attempt"
      kill -STOP "$pid" 2>/dev/null && stopped=true
      break
    fi
    sleep 0.005
  done
  $stopped && hidden_left || stopped=false
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  wait 2>/dev/null  # the kill is ours: no "Killed" notice
  if ! $stopped; then  # the run ended first: nothing was tested
    echo "$earlier_text" >out.bin
    continue
  fi
  killed=$((killed + 1))
  ls -lA | grep ' \.[^.]' | awk '{ print "  stopped with " $5 " bytes in the hidden file" }'
  for _ in $(seq 100); do hidden_left || break; sleep 0.05; done  # the server closes the handles
  check "killed ($killed): no hidden file left" eval '! hidden_left'
  check "killed ($killed): the earlier file intact" cmp -s out.bin earlier.bin
  ls -A "$work" | grep '^\.' | sed 's/^/  left: /'
done
check "killed mid-run three times" [ "$killed" -ge 3 ]
# Written in place, a second run waits for the first, stopped meanwhile,
# then writes its own image; redirected, it says nothing of the wait.
echo "earlier" >linked.bin
ln -f linked.bin other-link.bin
"$wine" "$exe" big.S28 linked.bin >stdout-first 2>&1 </dev/null &
first=""
for _ in $(seq 2000); do
  [ -n "$first" ] || first=$(pgrep -f 'marvolix.exe big.S28 linked.bin' | head -1)
  [ -n "$first" ] && [ "$(stat -c %s linked.bin)" != 8 ] && kill -STOP "$first" && break
  sleep 0.005
done
timeout 120 "$wine" "$exe" in.S28 linked.bin >stdout-second 2>&1 </dev/null &
second=$!
sleep 1.5
check "in place: the second run waits for the first" kill -0 "$second"
[ -n "$first" ] && kill -CONT "$first"
wait "$second"
status=$?
wait 2>/dev/null
check "in place: the second run ends with status 0" [ "$status" = 0 ]
check "in place: the second run's image, written after the first" cmp -s linked.bin expected.bin
check "in place: redirected, no word of the wait" eval '! grep -q Waiting stdout-second'
rm -f linked.bin other-link.bin

echo "wine-output: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
