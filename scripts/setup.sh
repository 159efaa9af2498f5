#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine and builds everything.
# Usage: scripts/setup.sh [build-dir [extra cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libevent-dev libgtest-dev curl python3 wget aria2
    chromium fonts-wqy-microhei clang libclang-rt-14-dev)
command -v node >/dev/null 2>&1 || packages+=(nodejs)

scripts/install-missing.sh "${packages[@]}"

build=${1:-build}
shift || true
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
