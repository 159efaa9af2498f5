#!/usr/bin/env bash
# Installs only what building and serving need, builds the Release tree in
# build-release/ and serves the bundled sample site www/ on port ${PORT:-8080},
# saying first on standard error where to open it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --for build build-release -DCMAKE_BUILD_TYPE=Release -DPAGEWELL_TESTS=OFF
port=${PORT:-8080}
echo "pagewell: serving www/ at http://127.0.0.1:$port/ (Ctrl-C stops)" >&2
exec build-release/server/pagewell "$port" www
