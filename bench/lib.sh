# Shared steps of the load scripts and load tests, sourced by them (bash, set -euo
# pipefail already on): the binaries to run, a scratch folder removed at exit,
# starting a pagewell and waiting until it answers, stopping it, its memory
# figures, and four of them behind nginx from contrib/nginx.conf. Every process
# started here is killed at exit.
# shellcheck shell=bash

cd "$(dirname "${BASH_SOURCE[0]}")/.."

# What the load group needs installed and built. PAGEWELL names a pagewell to use
# instead of building build-release/ (ctest passes its own tree's); PAGEWELL_ASAN
# does the same for the sanitizer build of soak.sh.
load_setup() { # [packages...]
    scripts/install-missing.sh "$@"
    if [ -z "${PAGEWELL:-}" ]; then
        echo "building build-release/..."
        scripts/setup.sh --for build build-release -DCMAKE_BUILD_TYPE=Release \
            -DPAGEWELL_TESTS=OFF >/dev/null
        PAGEWELL=$PWD/build-release/server/pagewell
    fi
}
load_setup_asan() {
    if [ -z "${PAGEWELL_ASAN:-}" ]; then
        echo "building build-soak-asan/..."
        scripts/setup.sh --for build build-soak-asan -DPAGEWELL_SANITIZE=ON \
            -DCMAKE_BUILD_TYPE=Debug -DPAGEWELL_TESTS=OFF >/dev/null
        PAGEWELL_ASAN=$PWD/build-soak-asan/server/pagewell
    fi
}

# shellcheck source=bench/common.sh
source bench/common.sh

# A TCP port that is free on every local address at this moment.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])'
}

# Waits until http://127.0.0.1:PORT/PATH answers, for 10 s at most.
wait_for() { # port [path]
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1${2:-/}" && return
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    exit 1
}

# Starts `[prefix...] pagewell PORT DIR` with its standard error in
# $scratch/stderr.PORT and its trace in /dev/null (in $scratch/trace.PORT when
# keep_trace is set: a long load writes gigabytes), waits until it answers, and
# sets `pid`.
keep_trace=""
start_server() { # binary port dir [prefix...]
    local bin=$1 port=$2 dir=$3 trace=/dev/null
    shift 3
    [ -z "$keep_trace" ] || trace=$scratch/trace.$port
    "$@" "$bin" "$port" "$dir" >"$trace" 2>"$scratch/stderr.$port" &
    pid=$!
    started+=("$pid")
    wait_for "$port" /404.html
    # Something else may hold the port and answer in its place.
    sleep 0.2
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "pagewell on port $port has ended: $(cat "$scratch/stderr.$port")" >&2
        exit 1
    fi
}

# Stops a server as a user would (SIGINT) and sets `status` to its exit status.
stop_server() { # [pid]
    local p=${1:-$pid}
    kill -INT "$p"
    status=0
    wait "$p" || status=$?
}

# A memory figure of a process, in KiB: VmRSS (resident now) or VmHWM (its peak).
vm() { # VmRSS|VmHWM [pid]
    awk -v key="$1:" '$1 == key {print $2}' "/proc/${2:-$pid}/status"
}

# Starts four pagewell processes on free ports, serving DIR; sets `backends` to
# their ports and `backend_pids` to their process ids.
start_backends() { # dir
    local p
    backends=()
    backend_pids=()
    for _ in 1 2 3 4; do
        p=$(free_port)
        start_server "$PAGEWELL" "$p" "$1"
        backends+=("$p")
        backend_pids+=("$pid")
    done
}

# Starts nginx from contrib/nginx.conf in the scratch prefix $scratch/NAME, on
# 127.0.0.1:$front instead of 8080 and with the four `backends` instead of 8081 to
# 8084, the configuration changed further by the sed expressions given; sets
# `front_pid`.
start_front() { # name [sed expressions...]
    local prefix=$scratch/$1 p
    shift
    mkdir -p "$prefix/logs" "$prefix/tmp"
    sed -e "s/^\( *listen \)8080;/\1127.0.0.1:$front;/" \
        -e "s/127\.0\.0\.1:8081;/127.0.0.1:${backends[0]};/" \
        -e "s/127\.0\.0\.1:8082;/127.0.0.1:${backends[1]};/" \
        -e "s/127\.0\.0\.1:8083;/127.0.0.1:${backends[2]};/" \
        -e "s/127\.0\.0\.1:8084;/127.0.0.1:${backends[3]};/" \
        "$@" contrib/nginx.conf >"$prefix/nginx.conf"
    for p in "$front" "${backends[@]}"; do
        grep -q "127\.0\.0\.1:$p;" "$prefix/nginx.conf" ||
            { echo "port $p not set: contrib/nginx.conf has changed" >&2; exit 1; }
    done
    nginx -p "$prefix/" -c "$prefix/nginx.conf" -g 'daemon off;' 2>"$prefix/stderr" &
    front_pid=$!
    started+=("$front_pid")
    wait_for "$front"
}
