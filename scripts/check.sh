#!/usr/bin/env bash
# Sets up, builds and runs every test: once as a normal build, once with
# AddressSanitizer and UndefinedBehaviorSanitizer; then runs the fuzz targets for a
# minute each. The load group (ctest label `load`) is left out: it runs for minutes
# (README, "Tests"). Every test must carry a label, so that each group can be run
# alone (ctest -L unit while editing).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check-modules.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# As many tests at once as the run may use processors (nproc honours taskset).
jobs=$(nproc)

# The normal tree is built in Release, as a user or packager builds it, so that the
# optimiser's warnings and behaviour are checked too.
scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DPAGEWELL_WERROR=ON
scripts/check-labels.sh build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 -LE load

scripts/setup.sh build-asan -DPAGEWELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPAGEWELL_WERROR=ON
scripts/check-labels.sh build-asan
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300 -LE load
scripts/fuzz.sh 60
echo "all tests passed"
