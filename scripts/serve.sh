#!/usr/bin/env bash
# Installs only what building and serving need, builds the Release tree in
# build-release/ and serves the bundled sample site www/ on port ${PORT:-8080}.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --for build build-release -DCMAKE_BUILD_TYPE=Release -DPAGEWELL_TESTS=OFF
exec build-release/server/pagewell "${PORT:-8080}" www
