#!/usr/bin/env bash
# Fails when a test of the build tree DIR carries no ctest label, and names each such
# test: every test belongs to a group that `ctest -L` selects (unit, server, programs,
# browser, package, bench, load; fuzz in a fuzz tree).
# Usage: scripts/check-labels.sh DIR
set -euo pipefail

dir=${1:?usage: $0 build-dir}
tests() { grep -E '^ *Test +#' || true; }
total=$(ctest --test-dir "$dir" -N | tests | wc -l)
if [ "$total" -eq 0 ]; then
    echo "$0: $dir has no tests" >&2
    exit 1
fi
# -LE . leaves out every test with a label, so that only the unlabelled are listed.
unlabelled=$(ctest --test-dir "$dir" -N -LE . | tests)
if [ -n "$unlabelled" ]; then
    echo "$0: tests of $dir without a label:" >&2
    echo "$unlabelled" >&2
    exit 1
fi
echo "every test of $dir carries a label ($total tests)"
