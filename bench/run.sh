#!/usr/bin/env bash
# Benchmark: marvolix against binutils objcopy, SRecord's srec_cat and the
# floor probe (reading the input and writing the image, nothing decoded).
#
#   bench/run.sh           full corpus, correctness checks, timings, memory
#   bench/run.sh --quick   tiny corpus, correctness checks only (CI)
#   BASELINE=path/to/an/earlier/marvolix bench/run.sh
#                          the same, with an earlier build as one more peer
#
# The corpus is made from fixed-seed pseudo-random data, written as
# S-records by objcopy and srec_cat. Every output is checked byte for byte
# (against the data, or against objcopy for the gap input) before anything
# is timed. Times are medians: each round runs every command of a row with
# hyperfine, and the ratios are the medians of the per-round ratios, so slow
# phases of a shared machine hit both sides of a ratio alike.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
[ "${1:-}" = "--quick" ] && quick=true
rounds=${ROUNDS:-5}
runs=${RUNS:-5}

for tool in objcopy srec_cat; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install binutils srecord)" >&2; exit 1; }
done
if ! $quick; then
  command -v hyperfine >/dev/null || { echo "bench: hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }
  [ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
fi

cmake --preset release >/dev/null
cmake --build --preset release --target marvolix random_bytes floor_probe io_floor_probe mixed_shapes model_convert \
  in_terminal >/dev/null
bin=$PWD/build/release
marvolix=$bin/marvolix
random_bytes=$bin/random_bytes
baseline=${BASELINE:-}
[ -z "$baseline" ] || baseline=$(realpath "$baseline")
work=$PWD/build/bench
rm -rf "$work"
mkdir -p "$work"
cd "$work"

if $quick; then
  big=65536 mid=16384 small=4096 mixed="$((256 << 10)) $((4 << 20))"
else
  big=$((64 << 20)) mid=$((16 << 20)) small=$((256 << 10)) mixed="$((1 << 20)) $((6 << 20)) $((18 << 20))"
fi

# name, data file, S-record file, how it was made
"$random_bytes" "$big" 1 >big.data
objcopy -I binary -O srec --srec-len 32 --srec-forceS3 --change-addresses 0x08000000 big.data big.crlf
tr -d '\r' <big.crlf >s3-32.srec
rm big.crlf
"$random_bytes" "$mid" 2 >mid.data
objcopy -I binary -O srec --srec-len 16 mid.data s2-16-crlf.srec
"$random_bytes" "$small" 3 >small.data
objcopy -I binary -O srec --srec-len 16 --srec-forceS3 small.data s3-16-small.srec
"$random_bytes" 32 4 >low.data
"$random_bytes" 32 5 >high.data
srec_cat low.data -binary -offset 0x00001000 high.data -binary -offset 0xF0001000 \
  -o gap.srec -address-length=4 -obs=32

# The commands of one row, with OUT standing for the output file; `pin`
# (taskset) keeps every command of a row to the same processors.
pin=""
readers=6  # the I/O floor probe's reading threads, as many as the tool's workers
marvolix_cmd() { echo "$pin$marvolix $1 $2"; }
baseline_cmd() { echo "$pin$baseline $1 $2"; }
floor_cmd() { echo "$pin$bin/floor_probe $1 $2 $image_bytes"; }
io_floor_cmd() { echo "$pin$bin/io_floor_probe $1 $2 $image_bytes $readers"; }
terminal_cmd() { echo "$pin$bin/in_terminal $marvolix $1 $2"; }
redirected_cmd() { echo "$pin$bin/in_terminal --redirected $marvolix $1 $2"; }
objcopy_cmd() { echo "${pin}objcopy -I srec -O binary $1 $2"; }
srec_cat_cmd() { echo "${pin}srec_cat $1 -offset -0x08000000 -o $2 -binary"; }

check() {  # check NAME ACTUAL EXPECTED
  if cmp -s "$2" "$3"; then
    echo "bench: $1: identical"
  else
    echo "bench: $1: OUTPUT DIFFERS from $3" >&2
    cmp "$2" "$3" | head -3 >&2 || true
    exit 1
  fi
}

$marvolix s3-32.srec m.bin >/dev/null && check "marvolix S3/32 LF" m.bin big.data
srec_cat s3-32.srec -offset -0x08000000 -o s.bin -binary && check "srec_cat S3/32 LF" s.bin big.data
objcopy -I srec -O binary s3-32.srec o.bin && check "objcopy S3/32 LF" o.bin big.data
$marvolix s2-16-crlf.srec m.bin >/dev/null && check "marvolix S2/16 CR LF" m.bin mid.data
$marvolix s3-16-small.srec m.bin >/dev/null && check "marvolix S3/16 small" m.bin small.data
$marvolix gap.srec m.bin >/dev/null
objcopy -I srec -O binary gap.srec o.bin
check "marvolix 3.75 GiB gap (against objcopy)" m.bin o.bin
# Into a pipe every zero of the gap has to be written for real.
mkfifo pipe.bin
cmp -s pipe.bin o.bin & reader=$!
$marvolix gap.srec pipe.bin >/dev/null
wait $reader && echo "bench: gap into a pipe: identical" || { echo "bench: gap into a pipe differs" >&2; exit 1; }
rm pipe.bin
# Every shape of line at once, small enough for one thread and large enough
# for several: image and progress text exactly as the plain model of the
# rules gives them.
: >empty.srec
$marvolix empty.srec e.bin >banner.txt
for size in $mixed; do
  "$bin/mixed_shapes" "$size" >mixed.srec
  "$bin/model_convert" mixed.srec model.bin model.progress
  $marvolix mixed.srec m.bin >m.out
  check "marvolix mixed shapes, $size bytes" m.bin model.bin
  cat banner.txt model.progress >expected.out
  check "marvolix mixed shapes, $size bytes, progress text" m.out expected.out
done
# On a terminal the display ends its line; redirected it ends on a bare
# carriage return.
$marvolix s3-32.srec m.bin >m.out
[ "$(tail -c 1 m.out | od -An -tx1 | tr -d ' ')" = 0d ] || { echo "bench: redirected output must end on CR" >&2; exit 1; }
"$bin/in_terminal" $marvolix s3-32.srec m.bin && check "marvolix S3/32 on a terminal" m.bin big.data
rm -f m.bin o.bin s.bin e.bin m.out model.bin model.progress expected.out mixed.srec

if $quick; then
  echo "bench: quick mode, correctness only: all identical"
  exit 0
fi

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# Median seconds of each command over one hyperfine run: prints one per line.
# At least RUNS runs, and more of a short command (hyperfine times each for
# three seconds, up to 300 runs): five runs of 3 ms are too few to rank two tools.
time_round() {
  hyperfine -N --warmup 1 --min-runs "$runs" --max-runs 300 --output=null --export-csv round.csv "$@" >/dev/null 2>&1
  # The command, quoted, may hold commas (taskset -c 0,1): drop it first.
  tail -n +2 round.csv | sed -E 's/^("[^"]*"|[^,]*),//' | cut -d, -f3
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

# row LABEL INPUT IMAGE_BYTES PEERS...: the first peer may be "terminal",
# which times marvolix on a pseudo-terminal against the same run redirected.
row() {
  local label=$1 input=$2
  image_bytes=$3
  shift 3
  local peers=("$@") cmds=()
  if [ "$1" = terminal ]; then
    cmds=("$(redirected_cmd "$input" out.m)")
  else
    cmds=("$(marvolix_cmd "$input" out.m)")
  fi
  for peer in "${peers[@]}"; do
    case $peer in
      cp) cmds+=("${pin}cp $input out.cp") ;;
      baseline) [ -n "$baseline" ] && cmds+=("$(baseline_cmd "$input" out.baseline)") ;;
      *) cmds+=("$("${peer}_cmd" "$input" "out.$peer")") ;;
    esac
  done
  [ -n "$baseline" ] || peers=("${peers[@]/baseline/}")
  local -a ratios=() ours=()
  for ((r = 0; r < rounds; r++)); do
    mapfile -t t < <(time_round "${cmds[@]}")
    ours+=("${t[0]}")
    local line=""
    for ((i = 1; i < ${#t[@]}; i++)); do line+="$(awk -v a="${t[$i]}" -v b="${t[0]}" 'BEGIN {printf "%.3f ", a / b}')"; done
    ratios+=("$line")
  done
  local m
  m=$(printf '%s\n' "${ours[@]}" | median)
  printf '| %s | %.1f ms | %s KiB |' "$label" "$(awk -v s="$m" 'BEGIN {print s * 1000}')" \
    "$(peak_kib $marvolix "$input" out.m)"
  # All peers in the one column, separated by semicolons.
  local col=0 separator=" "
  for peer in "${peers[@]}"; do
    [ -n "$peer" ] || continue
    col=$((col + 1))
    local ratio
    ratio=$(printf '%s\n' "${ratios[@]}" | awk -v c="$col" '{print $c}' | median)
    printf '%s' "$separator"
    separator="; "
    case $peer in
      floor) printf 'marvolix/floor: %.2f' "$(awk -v r="$ratio" 'BEGIN {print 1 / r}')" ;;
      io_floor) printf 'marvolix/I/O floor: %.2f' "$(awk -v r="$ratio" 'BEGIN {print 1 / r}')" ;;
      terminal) printf 'on a terminal/redirected: %.2f' "$ratio" ;;
      objcopy | srec_cat) printf '%s: %.2fx, %s KiB' "$peer" "$ratio" "$(peak_kib ${cmds[$col]#"$pin"})" ;;
      *) printf '%s: %.2fx' "$peer" "$ratio" ;;
    esac
  done
  echo " |"
  rm -f out.*
}

echo
echo "Medians over $rounds rounds of at least $runs runs, each run over its own earlier output; a peer's figure is"
echo "its time divided by marvolix's (above 1: marvolix is faster), then its peak resident memory;"
echo "marvolix/floor is marvolix's time over the floor probe's (1: as fast as reading and writing alone), and"
echo "marvolix/I/O floor over that of the probe that does the tool's I/O (reads at offsets, write-out, rename)."
echo
echo "| input | marvolix | peak memory | peers |"
echo "|---|---|---|---|"
row "64 MiB, S3 records of 32 bytes, LF" s3-32.srec "$big" baseline objcopy srec_cat cp floor io_floor
row "16 MiB, S2 records of 16 bytes, CR LF" s2-16-crlf.srec "$mid" baseline objcopy floor
row "256 KiB, S3 records of 16 bytes" s3-16-small.srec "$small" baseline objcopy
row "two S3 records, 3.75 GiB image" gap.srec $((0xF0000020)) baseline objcopy
row "64 MiB, S3/32, on a pseudo-terminal" s3-32.srec "$big" terminal
# Two processors and one, as a build server or a laptop under load often
# gives a conversion: every command of the row kept to the same ones, the
# I/O floor probe reading on one thread, as the tool then does.
readers=1
pin="taskset -c ${TWO_PROCESSORS:-0,1} "
row "64 MiB, S3/32, on two processors" s3-32.srec "$big" baseline objcopy io_floor
pin="taskset -c ${ONE_PROCESSOR:-0} "
row "64 MiB, S3/32, on one processor" s3-32.srec "$big" baseline objcopy io_floor
pin=""
readers=6
