#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang (ASan + UBSan) and runs each for
# the given number of seconds, all at once. Usage: fuzz/run.sh [SECONDS]
# A crash leaves its input in fuzz/out/artifacts/; copy it to
# fuzz/regressions/TARGET/ so that every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARVOLIX_FUZZ=ON -DMARVOLIX_TESTS=OFF >/dev/null
cmake --build "$build" --parallel >/dev/null

mkdir -p fuzz/out/artifacts
pids=()
for target in record conversion output_name; do
  work=fuzz/out/corpus/$target
  mkdir -p "$work"
  "$build/fuzz/${target}_fuzzer" "$work" fuzz/corpus/$target fuzz/regressions/$target \
    -dict=fuzz/srec.dict -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix=fuzz/out/artifacts/$target- >"fuzz/out/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  target=$(echo record conversion output_name | cut -d' ' -f$((i + 1)))
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(grep -E '^stat::number_of_executed_units' "fuzz/out/$target.log" | awk '{print $2}')
  echo "fuzz: $target: $result, ${runs:-?} executions in ${seconds}s"
  [ "$result" = ok ] || tail -n 40 "fuzz/out/$target.log"
done
exit $status
