#!/usr/bin/env bash
# Attacks on the listings: clients that ask for big listings and never read or read
# slowly, a crowd, big lookups, HEAD loops; for each, one line of what the other
# clients got (share of 200, latency), how long the loop was held and the server's
# memory. Each attack runs against a fresh server, trace to /dev/null.
# Usage: bash bench/attacks.sh [pagewell-binary]   (default: build build-release/)
#   a  1 client asks for the 720,000-entry listing and never reads (again every 50 s);
#      victims ask once a second for /two/, /list1k/ and /list100k/
#   b  the same with 12 such clients on /list100k/
#   c  110 clients each read 64 KiB of the 10,000-entry listing every 20 s; victims
#      ask once a second for /list10k/ and /two/
#   d  200 clients at once read the 10,000-entry listing at full speed, twice
#   e  with a never-reading client of /f720k/ in place, GET /f400k/: its answer and
#      the longest wait of a probe that fetches the 1 KiB file back to back
#   f  the probe's longest and p95 wait while one client lists the 100,000-, 400,000-
#      and 720,000-entry folders, GET and HEAD
#   g  3 clients loop on HEAD and 1 on GET of /f720k/; the 1 KiB file every 50 ms
#   h  300 clients ask for a 2.8 MB listing and read none of it: memory
#   Every line ends with the server's VmRSS and VmHWM at the end of the attack.
# Environment: ATTACKS="a b c d e f g h", HOLD_SECONDS=30 (a, b), TRICKLE_SECONDS=80
#   (c), TRICKLE_FOLDER=/list10k/ (c), HEADLOOP_SECONDS=20 (g), REPEAT=3 (runs of d and f; e makes REPEAT+2 tries),
#   SERVER_CPU= (pin the server with taskset; a list as it takes, such as 1 or 1,3-4),
#   PORT= (default a free one),
#   FIXTURES=~/.cache/pagewell-attacks (kept between runs; made in about a minute).
set -euo pipefail
if [ $# -gt 0 ]; then PAGEWELL=$(realpath "$1"); fi
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
load_setup curl python3
attacks=${ATTACKS:-a b c d e f g h}
fixtures=${FIXTURES:-${XDG_CACHE_HOME:-$HOME/.cache}/pagewell-attacks}
port=${PORT:-$(free_port)}
pin=()
if [ -n "${SERVER_CPU:-}" ]; then
    server_cpus=$(cpu_list SERVER_CPU "$SERVER_CPU")
    pin=(taskset -c "$server_cpus")
fi

# --- Fixtures, made once ---------------------------------------------------------------
# Remade whole when the stamp is missing: a run cut short leaves none.
if [ ! -e "$fixtures/made" ]; then
    echo "making the fixtures in $fixtures..."
    rm -rf "$fixtures"
    start=$(date +%s)
    python3 bench/attacks.py make "$fixtures/site"
    make_folder "$fixtures/site/unread" 10000 100
    chmod -R a+rX "$fixtures"
    touch "$fixtures/made"
    echo "made in $(($(date +%s) - start)) s"
fi
site=$fixtures/site

echo "pagewell: $PAGEWELL"
echo "attacks ${attacks// /,}; HOLD_SECONDS=${HOLD_SECONDS:-30} TRICKLE_SECONDS=${TRICKLE_SECONDS:-80}" \
    "HEADLOOP_SECONDS=${HEADLOOP_SECONDS:-20} REPEAT=${REPEAT:-3}; latencies p50/p95/max in ms"
for attack in $attacks; do
    start_server "$PAGEWELL" "$port" "$site" "${pin[@]}"
    if [ "$attack" = h ]; then
        read -r held peak ok <<< "$(hold_unread "0-$(($(nproc) - 1))" "$port" "$pid" 300 /unread/)"
        echo "h. 300 never-reading on /unread/ (2.8 MB page): $ok began 200; RSS $held MiB, HWM $peak MiB"
    else
        python3 bench/attacks.py "$attack" "$port" "$pid"
    fi
    stop_server "$pid"
    [ "$status" -eq 0 ] || echo "   (the server ended with status $status)"
done
