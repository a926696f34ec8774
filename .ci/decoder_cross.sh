#!/usr/bin/env bash
# The decoder's plain code on a processor of another kind and byte order:
# the unit tests of convert/ built for s390x (big-endian, no x86 vector
# code) and run under qemu's user-mode emulation.
#
#   .ci/decoder_cross.sh      needs g++-s390x-linux-gnu, qemu-user-static and
#                             the GoogleTest sources (/usr/src/googletest)
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=s390x-linux-gnu-g++
emulator=qemu-s390x-static
gtest=/usr/src/googletest/googletest
for tool in "$cxx" "$emulator"; do
  command -v "$tool" >/dev/null || { echo "decoder_cross: $tool is missing" >&2; exit 1; }
done
[ -f "$gtest/src/gtest-all.cc" ] || { echo "decoder_cross: $gtest is missing (apt-get install googletest)" >&2; exit 1; }

build=build/decoder-s390x
mkdir -p "$build"
flags=(-std=c++20 -O2 -Wall -Wextra -Wshadow -Wpedantic -Werror -pthread -D_FILE_OFFSET_BITS=64 -DMARVOLIX_VERSION=\"cross\" -I.)
[ -f "$build/gtest.o" ] || "$cxx" -std=c++20 -O2 -pthread -I"$gtest/include" -I"$gtest" -c "$gtest/src/gtest-all.cc" \
  -o "$build/gtest.o"
[ -f "$build/gtest_main.o" ] || "$cxx" -std=c++20 -O2 -pthread -I"$gtest/include" -c "$gtest/src/gtest_main.cc" \
  -o "$build/gtest_main.o"
sources=(convert/line_reader.cpp convert/progress.cpp convert/record.cpp convert/record_avx2.cpp
  convert/record_ssse3.cpp convert/system_posix.cpp tests/test_streams.cpp tests/test_support.cpp
  convert/line_reader_test.cpp convert/progress_test.cpp convert/record_test.cpp convert/record_kernel_test.cpp)
"$cxx" "${flags[@]}" -isystem "$gtest/include" -static "${sources[@]}" "$build/gtest.o" "$build/gtest_main.o" \
  -o "$build/decoder_tests"
"$emulator" "$build/decoder_tests" --gtest_brief=1
