# Sourced by the Wine scripts: $wine, the Wine program, kept quiet; and
# wine_runs_or_skip LABEL WHAT, which ends the script (status 0) with a
# loud line saying WHAT was not tested when Wine cannot run $exe here.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all

wine_runs_or_skip() {
  timeout 120 "$wine" "$exe" >/dev/null 2>&1 </dev/null
  if [ $? -ne 1 ]; then  # without arguments the tool prints its usage and exits 1
    echo "$1: WINE CANNOT RUN $exe HERE: $2"
    exit 0
  fi
}
