#!/usr/bin/env bash
# Throughput of one pagewell against four behind nginx (contrib/nginx.conf, only its
# ports changed), with nginx's cache on as shipped and with it off, so that every
# request reaches a pagewell. wrk opens a new connection for every request
# (Connection: close), as a client of pagewell alone must, except in one run that
# shows nginx's cache to clients that keep their connections.
# Usage: bench/front.sh   (DURATION=10 seconds per wrk run, CONNS=50)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
duration=${DURATION:-10}
conns=${CONNS:-50}

load_setup wrk nginx-light curl python3
site=$scratch/site
mkdir -p "$site/list"
head -c 1024 /dev/urandom >"$site/small.bin"
for i in $(seq 1000); do echo "entry $i" >"$site/list/file-$i.txt"; done
echo '<h1>not found</h1>' >"$site/404.html"

# Requests per second of one wrk run, a new connection for each request unless
# `keepalive` is set; fails on any error or non-2xx answer.
keepalive=""
rate() { # port path
    local out close=(-H 'Connection: close')
    [ -z "$keepalive" ] || close=()
    out=$(wrk -t4 -c"$conns" -d"${duration}s" "${close[@]}" "http://127.0.0.1:$1$2")
    if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
        echo "$out" >&2
        echo "FAIL: errors under load" >&2
        exit 1
    fi
    awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
}

start_backends "$site"
front=$(free_port)

printf '%-34s %10s %10s\n' "" "small" "listing"
printf '%-34s %10s %10s\n' "" "req/s" "req/s"
printf '%-34s %10s %10s\n' "one pagewell" "$(rate "${backends[0]}" /small.bin)" \
    "$(rate "${backends[0]}" /list/)"
start_front cached
printf '%-34s %10s %10s\n' "four behind nginx, cache on" "$(rate "$front" /small.bin)" \
    "$(rate "$front" /list/)"
keepalive=1
printf '%-34s %10s %10s\n' "the same, clients keeping alive" "$(rate "$front" /small.bin)" \
    "$(rate "$front" /list/)"
keepalive=""
kill "$front_pid"
wait "$front_pid" || true
start_front uncached -e 's/^\( *proxy_cache \)pagewell_cache;/\1off;/'
grep -q '^ *proxy_cache off;' "$scratch/uncached/nginx.conf" || { echo "FAIL: cache not off"; exit 1; }
printf '%-34s %10s %10s\n' "four behind nginx, cache off" "$(rate "$front" /small.bin)" \
    "$(rate "$front" /list/)"
echo "small: 1 KiB file; listing: 1000-entry folder; wrk -t4 -c$conns -d${duration}s," \
    "new connection each but where kept alive; nginx worker_processes auto on $(nproc) CPUs"
