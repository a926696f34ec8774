#!/usr/bin/env bash
# Instructions per input line under callgrind: exact from run to run, so a
# change to the hot path can be judged without a quiet machine.
#
#   bench/callgrind.sh     release build, a 4 MiB image of random data as
#                          S3 records of 32 bytes and S2 records of 16 bytes,
#                          read from a pipe (the run on one thread) and from
#                          the file (decoded on several)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "callgrind: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
command -v objcopy >/dev/null || { echo "callgrind: objcopy is missing (apt-get install binutils)" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release --target marvolix random_bytes >/dev/null
work=$PWD/build/callgrind
rm -rf "$work"
mkdir -p "$work"
cd "$work"
../release/random_bytes $((4 << 20)) 7 >image.data
objcopy -I binary -O srec --srec-len 32 --srec-forceS3 image.data s3-32.srec
objcopy -I binary -O srec --srec-len 16 image.data s2-16.srec
for input in s3-32.srec s2-16.srec; do
  lines=$(wc -l <"$input")
  for from in pipe file; do
    if [ $from = pipe ]; then
      cat "$input" | valgrind --tool=callgrind --callgrind-out-file=callgrind.out ../release/marvolix /dev/stdin \
        out.bin >/dev/null 2>log
    else
      valgrind --tool=callgrind --callgrind-out-file=callgrind.out ../release/marvolix "$input" out.bin >/dev/null 2>log
    fi
    cmp -s out.bin image.data || { echo "callgrind: $input from a $from did not give the image" >&2; exit 1; }
    instructions=$(grep -oE 'Collected : [0-9]+' log | grep -oE '[0-9]+')
    echo "$input from a $from: $instructions instructions, $lines lines, $((instructions / lines)) per line"
  done
done