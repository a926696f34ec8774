#!/usr/bin/env bash
# Instructions per input line under callgrind: exact from run to run, so a
# change to the hot path can be judged without a quiet machine.
#
#   bench/callgrind.sh     release build, a 4 MiB image of random data as
#                          S3 records of 32 bytes and S2 records of 16 bytes,
#                          read from a pipe (the run on one thread) and from
#                          the file (decoded on several)
#   bench/callgrind.sh --by-path
#                          the same from a pipe for each decoder kernel: the
#                          release build (the best this processor runs), the
#                          SSSE3 and the plain kernel with SSE2 (with_kernel),
#                          and a build of plain code throughout
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "callgrind: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
command -v objcopy >/dev/null || { echo "callgrind: objcopy is missing (apt-get install binutils)" >&2; exit 1; }
byPath=false
[ "${1:-}" = "--by-path" ] && byPath=true
cmake --preset release >/dev/null
cmake --build --preset release --target marvolix random_bytes with_kernel >/dev/null
declare -A tools=([best]=$PWD/build/release/marvolix)
if $byPath; then
  tools[ssse3]="$PWD/build/release/with_kernel ssse3"
  tools[plain]="$PWD/build/release/with_kernel plain"
  cmake -S . -B build/callgrind-scalar -DCMAKE_BUILD_TYPE=Release -DMARVOLIX_TESTS=OFF \
    -DCMAKE_CXX_FLAGS=-DMARVOLIX_SCALAR >/dev/null
  cmake --build build/callgrind-scalar --target marvolix >/dev/null
  tools[scalar]=$PWD/build/callgrind-scalar/marvolix
fi
work=$PWD/build/callgrind
rm -rf "$work"
mkdir -p "$work"
cd "$work"
../release/random_bytes $((4 << 20)) 7 >image.data
objcopy -I binary -O srec --srec-len 32 --srec-forceS3 image.data s3-32.srec
objcopy -I binary -O srec --srec-len 16 image.data s2-16.srec

count() {  # count TOOL INPUT FROM: prints the instructions
  if [ "$3" = pipe ]; then
    # shellcheck disable=SC2086 # the tool may be a command and its first argument
    cat "$2" | valgrind --tool=callgrind --callgrind-out-file=callgrind.out $1 /dev/stdin out.bin >/dev/null 2>log
  else
    # shellcheck disable=SC2086
    valgrind --tool=callgrind --callgrind-out-file=callgrind.out $1 "$2" out.bin >/dev/null 2>log
  fi
  cmp -s out.bin image.data || { echo "callgrind: $2 from a $3 did not give the image" >&2; exit 1; }
  grep -oE 'Collected : [0-9]+' log | grep -oE '[0-9]+'
}

for input in s3-32.srec s2-16.srec; do
  lines=$(wc -l <"$input")
  if $byPath; then
    for name in best ssse3 plain scalar; do
      instructions=$(count "${tools[$name]}" "$input" pipe)
      echo "$input from a pipe, $name: $instructions instructions, $lines lines, $((instructions / lines)) per line"
    done
    continue
  fi
  for from in pipe file; do
    instructions=$(count "${tools[best]}" "$input" $from)
    echo "$input from a $from: $instructions instructions, $lines lines, $((instructions / lines)) per line"
  done
done
