#!/usr/bin/env bash
# The Windows build's decoding threads under Wine, on a busy machine: RUNS
# conversions of an image of MIB MiB (large enough for several threads),
# with a busy loop on every processor, each under a time limit, so that a
# wake-up lost between the threads fails instead of hanging.
# Usage: tests/wine_threads.sh path/to/marvolix.exe [RUNS] [MIB]
set -uo pipefail
exe=$(realpath "$1")
runs=${2:-100}
mib=${3:-4}
. "$(dirname "$0")/wine_common.sh"

work=$(mktemp -d /tmp/mtXXXXXX)
busy=()
server=""
trap 'kill "${busy[@]}" 2>/dev/null; [ -n "$server" ] && "$server" -k; rm -rf "$work"' EXIT
cd "$work"
wine_runs_or_skip "wine threads" "its threads were NOT tested"
# Wine's server stays up for all the runs: one that shuts down between two
# starts fails the next ("wine client error: recvmsg: Connection reset by
# peer", no output from the tool), which is Wine's failure, not the tool's.
for candidate in "$(command -v wineserver)" /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  if [ -x "$candidate" ]; then
    "$candidate" -k 2>/dev/null  # one that Wine started ends when its last program does
    "$candidate" -p && server=$candidate
    break
  fi
done
# The tool starts decoding workers only with four processors or more; with
# fewer every run decodes on one thread, and a lost wake-up cannot show.
if [ "$(nproc)" -lt 4 ]; then
  echo "wine threads: ONLY $(nproc) PROCESSORS, SO NO WORKER STARTS: the threads were NOT tested (SKIPPED)"
  exit 0
fi
bytes=$((mib << 20))
awk -v n="$bytes" 'BEGIN { for (a = 0; a < n; a += 32) { printf "S325%08X", a; for (i = 0; i < 32; i++) printf "%02X", (a / 32 + i) % 256; print "00" } }' >BIG.S28
awk -v n="$bytes" 'BEGIN { for (a = 0; a < n; a += 32) for (i = 0; i < 32; i++) printf "%c", (a / 32 + i) % 256 }' \
  LC_ALL=C >big.expected
for _ in $(seq "$(nproc)"); do sh -c 'while :; do :; done' & busy+=($!); done
hangs=0 wrong=0
for i in $(seq "$runs"); do
  rm -f big.bin
  timeout 120 "$wine" "$exe" BIG.S28 big.bin >stdout 2>&1 </dev/null
  status=$?
  if [ "$status" -eq 124 ]; then
    hangs=$((hangs + 1)); echo "wine threads: run $i HUNG"
  elif [ "$status" -ne 0 ] || ! cmp -s big.bin big.expected; then
    wrong=$((wrong + 1)); echo "wine threads: run $i ended with status $status or a wrong image"
    # What the tool said besides its progress lines, and how much it wrote.
    tr '\r' '\n' <stdout | grep -v '^address = ' | sed 's/^/wine threads:   /'
    echo "wine threads:   image of $(stat -c %s big.bin 2>/dev/null || echo no) bytes, $(stat -c %s big.expected) expected"
  fi
done
echo "wine threads: $runs runs of a $mib MiB image beside $(nproc) busy loops: $hangs hung, $wrong wrong"
[ "$hangs" -eq 0 ] && [ "$wrong" -eq 0 ]
