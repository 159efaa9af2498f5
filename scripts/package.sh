#!/usr/bin/env bash
# Builds the Release tree in build-release/ and makes the Debian package
# build-release/pagewell_<version>_amd64.deb from it with CPack.
# Install it, as root (or with sudo), with:
#   apt-get install ./build-release/pagewell_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --for build,package build-release -DCMAKE_BUILD_TYPE=Release -DPAGEWELL_TESTS=OFF
(cd build-release && cpack -G DEB)
