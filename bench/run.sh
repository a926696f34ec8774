#!/usr/bin/env bash
# Benchmark: marvolix against binutils objcopy and SRecord's srec_cat.
#
#   bench/run.sh           full corpus, correctness checks, timings, memory
#   bench/run.sh --quick   tiny corpus, correctness checks only (CI)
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
cmake --build --preset release --target marvolix random_bytes >/dev/null
marvolix=$PWD/build/release/marvolix
random_bytes=$PWD/build/release/random_bytes
work=$PWD/build/bench
rm -rf "$work"
mkdir -p "$work"
cd "$work"

if $quick; then
  big=65536 mid=16384 small=4096
else
  big=$((64 << 20)) mid=$((16 << 20)) small=$((256 << 10))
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

# The commands of one row, with OUT standing for the output file.
marvolix_cmd() { echo "$marvolix $1 $2"; }
objcopy_cmd() { echo "objcopy -I srec -O binary $1 $2"; }
srec_cat_cmd() { echo "srec_cat $1 -offset -0x08000000 -o $2 -binary"; }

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
rm -f m.bin o.bin s.bin

if $quick; then
  echo "bench: quick mode, correctness only: all identical"
  exit 0
fi

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# Median seconds of each command over one hyperfine run: prints one per line.
time_round() {
  hyperfine -N --warmup 1 --runs "$runs" --output=null --export-csv round.csv "$@" >/dev/null 2>&1
  tail -n +2 round.csv | cut -d, -f4
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

row() {  # row LABEL INPUT PEERS...
  local label=$1 input=$2
  shift 2
  local peers=("$@") cmds=("$(marvolix_cmd "$input" out.m)")
  for peer in "${peers[@]}"; do
    case $peer in
      cp) cmds+=("cp $input out.cp") ;;
      *) cmds+=("$("${peer}_cmd" "$input" "out.$peer")") ;;
    esac
  done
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
  for ((i = 0; i < ${#peers[@]}; i++)); do
    local col=$((i + 1)) ratio
    ratio=$(printf '%s\n' "${ratios[@]}" | awk -v c="$col" '{print $c}' | median)
    local mem=""
    if [ "${peers[$i]}" != cp ]; then
      mem=", $(peak_kib ${cmds[$((i + 1))]}) KiB"
    fi
    printf ' %s: %.2fx%s |' "${peers[$i]}" "$ratio" "$mem"
  done
  echo
  rm -f out.*
}

echo
echo "Medians over $rounds rounds of $runs runs; a peer's figure is its time divided by marvolix's"
echo "(above 1: marvolix is faster), then its peak resident memory."
echo
echo "| input | marvolix | peak memory | peers |"
echo "|---|---|---|---|"
row "64 MiB, S3 records of 32 bytes, LF" s3-32.srec objcopy srec_cat cp
row "16 MiB, S2 records of 16 bytes, CR LF" s2-16-crlf.srec objcopy
row "256 KiB, S3 records of 16 bytes" s3-16-small.srec objcopy
row "two S3 records, 3.75 GiB image" gap.srec objcopy
