#!/usr/bin/env bash
# The decoding threads under ThreadSanitizer on a busy machine: the chunk
# workers' stress test (tiny chunks, several threads, no patience, busy
# threads beside them) for many iterations, with the conversion's, the
# block ring's (waits that sleep at once, spin a while or spin on) and the
# image writer's tests, then threaded runs of the tool
# on a mixed input of several MiB, four processors shared with eight busy
# loops, each image and progress text compared with a run through a pipe
# (one thread). Any ThreadSanitizer report fails it. Last, the native
# build on inputs cut inside a chunk's overlap after its first read: each
# must end with "Read Error", never with a shorter image and status 0.
# Usage: .ci/threads.sh [runs of the tool] [native build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
native=$(realpath "${2:-build/ci}")
echo "ci: the decoding threads under ThreadSanitizer on a busy machine"
build=build/tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARVOLIX_WERROR=ON -DMARVOLIX_REQUIRE_TESTS=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target unit_tests marvolix mixed_shapes
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"

echo "threads: stress test under ThreadSanitizer"
MARVOLIX_STRESS_ITERATIONS=${STRESS_ITERATIONS:-300} MARVOLIX_WATCHDOG_SECONDS=850 timeout 900 \
  "$build/tests/unit_tests" --gtest_filter='ChunkWorkers*:RunConversion.*:Kernels/ConversionOnKernel.*:BlockRing.*:ImageWriter.*'

work=$(mktemp -d)
busy=()
trap 'kill "${busy[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/mixed_shapes" $((9 << 20)) 7 >"$work/in.srec"
# From a pipe the input is read on one thread: the reference.
cat "$work/in.srec" | "$build/marvolix" /dev/stdin "$work/pipe.bin" >"$work/pipe.txt"
last=$(($(nproc) >= 4 ? 3 : $(nproc) - 1))
for _ in $(seq 8); do taskset -c 0-$last sh -c 'while :; do :; done' & busy+=($!); done
echo "threads: $runs threaded runs of a 9 MiB input on processors 0-$last beside 8 busy loops"
for i in $(seq "$runs"); do
  timeout 300 taskset -c 0-$last "$build/marvolix" "$work/in.srec" "$work/out.bin" >"$work/out.txt" ||
    { echo "threads: run $i failed or hung (status $?)"; exit 1; }
  cmp "$work/pipe.bin" "$work/out.bin"
  cmp "$work/pipe.txt" "$work/out.txt"
done
kill "${busy[@]}"
busy=()

echo "threads: inputs cut inside a chunk's overlap while they are read"
big=$work/big.srec
"$build/mixed_shapes" $((8 << 20)) 8 >"$work/whole.srec"
for i in $(seq 40); do
  cp "$work/whole.srec" "$big"
  cut=$(((i * 7 % 250 + 1) * 32768 + i * 37 % 576))
  status=0
  LD_PRELOAD=$native/tests/libfault_injection.so MARVOLIX_TRUNCATE=$cut:$big \
    timeout 300 "$native/marvolix" "$big" "$work/cut.bin" >"$work/cut.txt" || status=$?
  [ "$(stat -c %s "$big")" -eq "$cut" ] || { echo "threads: the input was not cut to $cut"; exit 1; }
  if [ "$status" -ne 1 ] || ! grep -q "Read Error at $big" "$work/cut.txt"; then
    echo "threads: an input cut to $cut bytes ended with status $status and no Read Error"
    exit 1
  fi
done
echo "threads: passed"
