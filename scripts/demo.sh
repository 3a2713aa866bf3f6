#!/usr/bin/env bash
# Builds the programs and runs the assay processor on a small survey.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null

# A synthetic survey is generated into demo/ (not tracked) and evaluated
# there: the convertor sums the two detectors and the neighbours of every
# measurement, then corvane fits every summed spectrum. Options: -n COUNT
# (measurements, default 300) and -s SEED (default 1).
# --live [RATE]: a generated logger writes the survey in real time (RATE
# measurements a second, default 10) and survey-live shows it on a page
# (--port N, default 8080) until Ctrl-C.
usage() { echo "usage: bash scripts/demo.sh [-n COUNT] [-s SEED] [--live [RATE]] [--port N]" >&2; exit 2; }
generator_options=()
live_rate=""
port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    -n|-s) [ $# -ge 2 ] || usage; generator_options+=("$1" "$2"); shift 2 ;;
    --live)
      live_rate=10
      if [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]]; then live_rate=$2; shift; fi
      shift ;;
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    *) usage ;;
  esac
done

cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target make_survey Tesmoconvertor_v2 corvane survey-grid survey-report >/dev/null

if [ -n "$live_rate" ]; then
  cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target survey-live >/dev/null
  demo="$(pwd)/demo-live"
  rm -rf "$demo"
  build/bin/make_survey -o "$demo" --live "$live_rate" ${generator_options[@]+"${generator_options[@]}"} &
  logger=$!
  for _ in $(seq 300); do [ -f "$demo/truth.csv" ] && break; sleep 0.1; done
  build/bin/survey-live "$demo" --port "$port" &
  viewer=$!
  trap 'kill $logger $viewer 2>/dev/null; wait 2>/dev/null; exit 0' INT TERM
  echo "demo: the logger writes $demo at $live_rate measurements a second; survey-live names the page to open (Ctrl-C ends)" >&2
  wait $logger || true
  echo "demo: the logger is done; the page stays until Ctrl-C" >&2
  wait $viewer
  exit 0
fi

demo="$(pwd)/demo"
rm -rf "$demo"
build/bin/make_survey -o "$demo" ${generator_options[@]+"${generator_options[@]}"}
cd "$demo"

# The convertor ends a complete run with exit status 1.
status=0
../build/bin/Tesmoconvertor_v2 >convertor.log 2>convertor.err || status=$?
if [ "$status" -ne 1 ]; then
  echo "demo: Tesmoconvertor_v2 failed (exit status $status), see $demo/convertor.err" >&2
  exit 1
fi
status=0
# Beside result.txt, the details table: every value and flag of each point,
# with the Poisson fit's activities and deviations; the report reads it.
../build/bin/corvane --details details.csv --fit poisson >corvane.log 2>corvane.err || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: corvane failed (exit status $status), see $demo/corvane.err" >&2
  exit 1
fi

measurements=$(find det1 -type f | wc -l)
echo "Tesmoconvertor_v2: summed the two detectors and the neighbours of $measurements measurements (log: demo/convertor.log)"
echo "corvane: fitted every summed spectrum (log: demo/corvane.log)"
for log in convertor.err corvane.err; do
  if [ -s "$log" ]; then echo "warnings: demo/$log"; fi
done
echo
echo "result.txt is $demo/result.txt"
echo "details.csv is $demo/details.csv"

# Summary of result.txt, its columns found by the header: name, the
# components, their deviations, qfit, gain, longitude, latitude, altitude,
# weightF, DRate. Lines of a failed fit carry nan and are counted apart.
awk -F'\t' -v truth="truth.csv" '
  function number(v) { return v !~ /nan|inf/ }
  NR == 1 {
    for (i = 2; i <= NF && $i != "qfit"; i++) n++
    n = n / 2
    for (k = 1; k <= n; k++) { name[k] = $(k + 1); unit[k] = $(n + k + 1); sub(/^sd[^[]*/, "", unit[k]) }
    gain_col = 2 * n + 3; dose_col = 2 * n + 8
    next
  }
  $1 == "" { next }
  {
    points++
    if (!number($2) || !number($gain_col)) { failed++; next }
    ok++
    for (k = 1; k <= n; k++) add(k, $(k + 1))
    add(n + 1, $dose_col); add(n + 2, $gain_col)
  }
  function add(k, v) {
    v += 0
    if (count[k] == 0 || v < low[k]) low[k] = v
    if (count[k] == 0 || v > high[k]) high[k] = v
    sum[k] += v; count[k]++
  }
  END {
    # true mean of each component over the survey, from truth.csv
    while ((getline line < truth) > 0) {
      rows++
      if (rows == 1) continue
      split(line, f, ",")
      for (k = 1; k <= 3; k++) true_sum[k] += f[5 + k]
    }
    printf "%d points evaluated", points
    if (failed > 0) printf " (%d failed fit%s, left out below)", failed, failed == 1 ? "" : "s"
    printf "\n\n%-12s %9s %9s %9s %10s\n", "", "min", "mean", "max", "true mean"
    for (k = 1; k <= n + 2; k++) {
      label = k <= n ? name[k] " " substr(unit[k], 2, length(unit[k]) - 2) : (k == n + 1 ? "DRate nGy/h" : "gain")
      if (count[k] == 0) { printf "%-12s %9s\n", label, "-"; continue }
      fmt = k == n + 2 ? "%-12s %9.4f %9.4f %9.4f" : "%-12s %9.2f %9.2f %9.2f"
      printf fmt, label, low[k], sum[k] / count[k], high[k]
      if (k <= n && k <= 3 && rows > 1) printf " %10.2f", true_sum[k] / (rows - 1)
      printf "\n"
    }
  }' result.txt

# The grids of the survey (K, eU, eTh, the dose rate and their ratios), the
# ternary image and the contours of K; the report draws them under the points.
status=0
../build/bin/survey-grid details.csv -o grids.tif --ternary ternary.tif --contours contours.gpkg \
  >grid.log 2>grid.err || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: survey-grid failed (exit status $status), see $demo/grid.err" >&2
  exit 1
fi
echo
echo "grids.tif is $demo/grids.tif, with ternary.tif and contours.gpkg beside it ($(cut -d' ' -f3- grid.log))"

# The QA report of the run: one HTML file that opens offline in any browser,
# with the validation against the generator's truth.
status=0
../build/bin/survey-report . -o report.html --truth truth.csv 2>report.err || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: survey-report failed (exit status $status), see $demo/report.err" >&2
  exit 1
fi
echo
echo "report.html is $demo/report.html"
