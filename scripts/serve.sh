#!/usr/bin/env bash
# Sets up, builds and serves the bundled sample site www/ on port ${PORT:-8080}.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
exec build/server/pagewell "${PORT:-8080}" www
