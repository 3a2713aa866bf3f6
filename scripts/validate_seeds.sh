#!/usr/bin/env bash
# Measures how far to trust the fits: generates surveys for several seeds,
# runs the chain on each with the Poisson fit beside the defined one, checks
# every point against the generator's truth with survey-validate, and prints
# the figures averaged over the seeds with their standard error.
#
#   bash scripts/validate_seeds.sh [-n COUNT] [-r RADIUS_M] [-s FIRST_SEED] [-k SEEDS] [-o FILE]
#
# -n measurements per survey (default 300), -r summation radius in metres
# (default 45 as in the demo; 0: every point is one measurement), seeds
# FIRST_SEED .. FIRST_SEED + SEEDS - 1 (default 1 and 20), -o also keeps the
# per-seed figures as CSV in FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: bash scripts/validate_seeds.sh [-n COUNT] [-r RADIUS_M] [-s FIRST_SEED] [-k SEEDS] [-o FILE]" >&2; exit 2; }
count=300 radius=45 first=1 seeds=20 keep=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    -n) count=$2 ;; -r) radius=$2 ;; -s) first=$2 ;; -k) seeds=$2 ;; -o) keep=$2 ;;
    *) usage ;;
  esac
  shift 2
done

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target make_survey Tesmoconvertor_v2 corvane survey-validate >/dev/null
bin="$(pwd)/build/bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
all="$work/all.csv"
for ((seed = first; seed < first + seeds; seed++)); do
  survey="$work/s$seed"
  "$bin/make_survey" -n "$count" -s "$seed" -r "$radius" -o "$survey" >/dev/null
  status=0
  (cd "$survey" && "$bin/Tesmoconvertor_v2" >/dev/null 2>&1) || status=$?
  if [ "$status" -ne 1 ]; then echo "validate_seeds: seed $seed: Tesmoconvertor_v2 failed ($status)" >&2; exit 1; fi
  (cd "$survey" && "$bin/corvane" --quiet --details details.csv --fit poisson >/dev/null 2>"$survey/corvane.err") ||
    { echo "validate_seeds: seed $seed: corvane failed, see $survey/corvane.err" >&2; exit 1; }
  "$bin/survey-validate" "$survey" "$survey/truth.csv" --csv "$survey/figures.csv" >/dev/null
  if [ ! -f "$all" ]; then sed -n '1s/^/seed,/p' "$survey/figures.csv" >"$all"; fi
  tail -n +2 "$survey/figures.csv" | sed "s/^/$seed,/" >>"$all"
  rm -rf "$survey/det1" "$survey/det2" "$survey/sum"
done
if [ -n "$keep" ]; then cp "$all" "$keep"; fi

echo "$seeds seeds of $count measurements, radius $radius m: mean over the seeds +- its standard error"
awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  $col["pull_points"] > 0 {
    key = $col["fit"] " " $col["quantity"]
    if (!(key in n)) order[++keys] = key
    n[key]++
    for (q = 1; q <= 6; q++) {
      v = $col[name[q]]
      sum[key, q] += v; squares[key, q] += v * v
    }
  }
  BEGIN {
    split("bias_pct bias_sd pull_mean pull_sd coverage_1sd coverage_2sd", name, " ")
    split("bias % of mean,bias / sd,pull mean,pull sd,in 1 sd,in 2 sd", title, ",")
  }
  END {
    printf "%-16s", ""
    for (q = 1; q <= 6; q++) printf " %17s", title[q]
    printf "\n"
    for (k = 1; k <= keys; k++) {
      key = order[k]
      printf "%-16s", key
      for (q = 1; q <= 6; q++) {
        m = sum[key, q] / n[key]
        var = squares[key, q] / n[key] - m * m
        se = n[key] > 1 && var > 0 ? sqrt(var / (n[key] - 1)) : 0
        scale = name[q] ~ /coverage/ ? 100 : 1
        printf " %9.3f +- %5.3f", m * scale, se * scale
      }
      printf "\n"
    }
  }' "$all"
