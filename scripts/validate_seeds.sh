#!/usr/bin/env bash
# Measures how far to trust the fits: generates surveys for several seeds,
# runs the chain on each with the Poisson fit beside the defined one, checks
# every point against the generator's truth with survey-validate, and prints
# the figures averaged over the seeds with their standard error.
#
#   bash scripts/validate_seeds.sh [-n COUNT] [-r RADIUS_M] [-s FIRST_SEED] [-k SEEDS] [-o FILE]
#                                  [-g GAIN] [-m "MAKE_SURVEY_OPTIONS"] [-S SMOOTH]
#
# -n measurements per survey (default 300), -r summation radius in metres
# (default 45 as in the demo; 0: every point is one measurement), seeds
# FIRST_SEED .. FIRST_SEED + SEEDS - 1 (default 1 and 20), -o also keeps the
# per-seed figures as CSV in FILE. -g the Poisson fit's gain (corvane --gain:
# search, profile, track), -m further options of make_survey (the count
# level, drift, position error: "--rate-scale 0.44 --drift 0.03"), -S also
# fits every point as reconstructed from the run's components (corvane
# --smooth: nasvd, mnf, nasvd:N, mnf:N), whose figures follow as "smoothed".
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: bash scripts/validate_seeds.sh [-n COUNT] [-r RADIUS_M] [-s FIRST_SEED] [-k SEEDS] [-o FILE] [-g GAIN] [-m OPTIONS] [-S SMOOTH]" >&2; exit 2; }
count=300 radius=45 first=1 seeds=20 keep="" gain=search survey_options="" smooth=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    -n) count=$2 ;; -r) radius=$2 ;; -s) first=$2 ;; -k) seeds=$2 ;; -o) keep=$2 ;;
    -g) gain=$2 ;; -m) survey_options=$2 ;; -S) smooth=$2 ;;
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
  # shellcheck disable=SC2086 # the options are words of their own
  "$bin/make_survey" -n "$count" -s "$seed" -r "$radius" -o "$survey" $survey_options >/dev/null
  status=0
  (cd "$survey" && "$bin/Tesmoconvertor_v2" >/dev/null 2>&1) || status=$?
  if [ "$status" -ne 1 ]; then echo "validate_seeds: seed $seed: Tesmoconvertor_v2 failed ($status)" >&2; exit 1; fi
  (cd "$survey" && "$bin/corvane" --quiet --details details.csv --fit poisson --gain "$gain" ${smooth:+--smooth "$smooth"} >/dev/null 2>"$survey/corvane.err") ||
    { echo "validate_seeds: seed $seed: corvane failed, see $survey/corvane.err" >&2; exit 1; }
  "$bin/survey-validate" "$survey" "$survey/truth.csv" --csv "$survey/figures.csv" >"$survey/validate.txt"
  # The fit-quality flag's counts, where the truth names a source the method lacks.
  sed -n 's/^[a-z]* fit-quality flag: on \([0-9]*\) of \([0-9]*\) points with .*, \([0-9]*\) of \([0-9]*\) without.*/\1 \2 \3 \4/p' \
    "$survey/validate.txt" >>"$work/flag.txt"
  if [ ! -f "$all" ]; then sed -n '1s/^/seed,/p' "$survey/figures.csv" >"$all"; fi
  tail -n +2 "$survey/figures.csv" | sed "s/^/$seed,/" >>"$all"
  rm -rf "$survey/det1" "$survey/det2" "$survey/sum"
done
if [ -n "$keep" ]; then cp "$all" "$keep"; fi

echo "$seeds seeds of $count measurements, radius $radius m${survey_options:+, $survey_options}, gain $gain${smooth:+, smooth $smooth}: mean over the seeds +- its standard error"
awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  $col["pull_points"] > 0 {
    key = $col["fit"] " " $col["quantity"]
    if (!(key in n)) order[++keys] = key
    n[key]++
    for (q = 1; q <= 7; q++) {
      v = $col[name[q]]
      sum[key, q] += v; squares[key, q] += v * v
    }
  }
  BEGIN {
    split("bias_pct bias_sd pull_mean pull_sd coverage_1sd coverage_2sd rms", name, " ")
    split("bias % of mean,bias / sd,pull mean,pull sd,in 1 sd,in 2 sd,rms error", title, ",")
  }
  END {
    printf "%-16s", ""
    for (q = 1; q <= 7; q++) printf " %17s", title[q]
    printf "\n"
    for (k = 1; k <= keys; k++) {
      key = order[k]
      printf "%-16s", key
      for (q = 1; q <= 7; q++) {
        m = sum[key, q] / n[key]
        var = squares[key, q] / n[key] - m * m
        se = n[key] > 1 && var > 0 ? sqrt(var / (n[key] - 1)) : 0
        scale = name[q] ~ /coverage/ ? 100 : 1
        printf " %9.3f +- %5.3f", m * scale, se * scale
      }
      printf "\n"
    }
  }' "$all"
# The gain's error and the unfitted points, per fit.
awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  $col["quantity"] == "gain" {
    f = $col["fit"]; if (!(f in n)) order[++keys] = f
    n[f]++; rms[f] += $col["rms"]; rms2[f] += $col["rms"] * $col["rms"]
    failed[f] += $col["failed"]; points[f] += $col["points"] + $col["failed"]
  }
  END {
    for (k = 1; k <= keys; k++) {
      f = order[k]; m = rms[f] / n[f]; var = rms2[f] / n[f] - m * m
      se = n[f] > 1 && var > 0 ? sqrt(var / (n[f] - 1)) : 0
      printf "%-8s gain error rms %.5f +- %.5f, unfitted %.3f %% of the points\n", f, m, se, 100 * failed[f] / points[f]
    }
  }' "$all"
# The fit-quality flag: on the points with the source and on those without,
# over all seeds, with the standard error of the per-seed shares.
if [ -s "$work/flag.txt" ]; then
  awk '
    function report(what, on, of, s1, s2, k,    m, var, se, all) {
      m = s1 / k; var = s2 / k - m * m; se = 0; all = 0
      if (k > 1 && var > 0) se = sqrt(var / (k - 1))
      if (of > 0) all = 100 * on / of
      printf "fit-quality flag %s: on %d of %d points (%.2f %%), per seed %.2f +- %.2f %%\n", what, on, of, all, 100 * m, 100 * se
    }
    {
      k++; a += $1; b += $2; c += $3; d += $4
      if ($2 > 0) { x = $1 / $2; sa += x; sa2 += x * x; ka++ }
      y = 0; if ($4 > 0) y = $3 / $4
      sc += y; sc2 += y * y
    }
    END { if (ka > 0) report("with the source", a, b, sa, sa2, ka); report("without", c, d, sc, sc2, k) }' "$work/flag.txt"
fi
