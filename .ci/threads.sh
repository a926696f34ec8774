#!/usr/bin/env bash
# The decoding threads under ThreadSanitizer on a busy machine: the chunk
# workers' stress test (tiny chunks, several threads, no patience, busy
# threads beside them) for many iterations, then threaded runs of the tool
# on a mixed input of several MiB, four processors shared with eight busy
# loops, each image and progress text compared with a run through a pipe
# (one thread). Any ThreadSanitizer report fails it.
# Usage: .ci/threads.sh [runs of the tool]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
echo "ci: the decoding threads under ThreadSanitizer on a busy machine"
build=build/tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARVOLIX_WERROR=ON -DMARVOLIX_REQUIRE_TESTS=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target unit_tests marvolix mixed_shapes
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"

echo "threads: stress test under ThreadSanitizer"
MARVOLIX_STRESS_ITERATIONS=${STRESS_ITERATIONS:-300} timeout 900 \
  "$build/tests/unit_tests" --gtest_filter='ChunkWorkers*:RunConversion.*'

work=$(mktemp -d)
busy=()
trap 'kill "${busy[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/mixed_shapes" $((9 << 20)) 7 >"$work/in.srec"
# From a pipe the input is read on one thread: the reference.
"$build/marvolix" /dev/stdin "$work/pipe.bin" <"$work/in.srec" >"$work/pipe.txt"
last=$(($(nproc) >= 4 ? 3 : $(nproc) - 1))
for _ in $(seq 8); do taskset -c 0-$last sh -c 'while :; do :; done' & busy+=($!); done
echo "threads: $runs threaded runs of a 9 MiB input on processors 0-$last beside 8 busy loops"
for i in $(seq "$runs"); do
  timeout 300 taskset -c 0-$last "$build/marvolix" "$work/in.srec" "$work/out.bin" >"$work/out.txt" ||
    { echo "threads: run $i failed or hung (status $?)"; exit 1; }
  cmp "$work/pipe.bin" "$work/out.bin"
  cmp "$work/pipe.txt" "$work/out.txt"
done
echo "threads: passed"
