#!/usr/bin/env bash
# Draws a side-by-side run as an SVG chart: pagewell's advantage over each peer for
# every figure, from the raw results that compare.sh leaves, with gnuplot
# (bench/chart.gp) on the data and settings that bench/results.py works out.
# Usage: bash bench/chart.sh [results.tsv [chart.svg]]
#   (default build-release/bench-results.tsv and bench/compare.svg)
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
results=$(realpath "${1:-$bench/../build-release/bench-results.tsv}")
svg=${2:-$bench/compare.svg}
command -v gnuplot > /dev/null ||
    { echo "gnuplot is missing (the Debian package gnuplot-nox)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pagewell-chart.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$bench/results.py" chart "$results" "$work"
# Drawn in the scratch folder first, so that a failed drawing leaves the old chart.
(cd "$work" && gnuplot chart-vars.gp "$bench/chart.gp") > "$work/chart.svg"
mv "$work/chart.svg" "$svg"
echo "chart: $svg"
