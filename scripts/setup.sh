#!/usr/bin/env bash
# Installs the Debian 12 package groups that a task needs, those missing only, then
# configures and builds a tree. The groups are defined here and nowhere else.
# Usage: scripts/setup.sh [--for GROUP[,GROUP...]] [build-dir [cmake options...]]
#   build    compiler, CMake and libevent: what building and serving need
#   test     what the test run needs: GoogleTest, curl, python3, wget, aria2, node,
#            Chromium with a CJK font, Firefox ESR, vpx-tools (the browser tests'
#            videos), tzdata (the listing's zones), dpkg-dev and file for the
#            package test, gnuplot-nox for the benchmark chart's test, man-db
#            for the check of the manual pages, and systemd (systemd-analyze),
#            strace and logrotate for the checks of the package's service
#   fuzz     clang and its libFuzzer runtime
#   package  dpkg-dev, which reads the package's dependencies off the programs, and
#            file, with which CPack finds the programs among the package's files
#   load     wrk and nginx, for the load group of tests (ctest -L load)
# The default is build,test, what the default configuration (tests on) needs.
# JOBS sets the build's parallelism (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

groups=build,test
if [ "${1:-}" = --for ]; then
    groups=$2
    shift 2
fi

packages=()
for group in ${groups//,/ }; do
    case $group in
    build) packages+=(g++ cmake make pkg-config libevent-dev) ;;
    test)
        packages+=(libgtest-dev curl python3 wget aria2 chromium fonts-wqy-microhei firefox-esr
            vpx-tools tzdata dpkg-dev file gnuplot-nox man-db systemd strace logrotate)
        command -v node >/dev/null 2>&1 || packages+=(nodejs)
        ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    package) packages+=(dpkg-dev file) ;;
    load) packages+=(wrk nginx-light curl python3) ;;
    *)
        echo "unknown package group: $group (build, test, fuzz, package, load)" >&2
        exit 2
        ;;
    esac
done
scripts/install-missing.sh "${packages[@]}"

build=${1:-build}
shift || true
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"
