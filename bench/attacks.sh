#!/usr/bin/env bash
# Attacks on the listings: clients that ask for big listings and never read or read
# slowly or steadily, a stream of newcomers that never read, crowds, big lookups, HEAD
# loops, a rate-limited curl; for each, one line of what the other clients got (share
# of 200, latency), whether honest readers got their whole page, how long the loop was
# held and the server's memory. Each attack runs against a fresh server, trace to
# /dev/null (or TRACE_TO), and is stopped if it outlasts ATTACK_LIMIT; the run ends with the highest
# peak memory of its servers.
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
#   i  1 client reads the 720,000-entry listing at 16 KB/s (4 KiB every 0.25 s) for
#      STEADY_SECONDS, then at full speed, while 2 others ask for it and never read:
#      its page whole or cut (bytes against Content-Length), and when
#   j  16 clients read the 200,000-entry listing at 32 KB/s for STEADY_SECONDS, then
#      at full speed: how many got their whole page
#   k1, k2, k5  1, 2 or 5 new connections a second ask for the 720,000-entry listing
#      and never read; fresh clients ask once a second for /list100k/ (the share whose
#      status line came within 2 s) and /two/ (time to the status line), 503s counted
#   l  100 clients x 4, then 200 x 2, read the 10,000-entry listing at full speed on
#      the CPUs of CROWD_CPUS: how many of each 400 got 200
#   m  20 clients at once read the 100,000-entry listing at 10 Mbit/s each (paced by
#      the client) while /five/ and /eight/ are asked twice a second
#   n  curl --limit-rate CURL_RATE of the 200,000-entry listing while never-reading
#      clients of /f720k/ wait: whether it was cut, and how long it took
#   o  3,000 clients read 64 bytes of the 10,000-entry listing every 2 s; fresh
#      clients' time to their status line on /list10k/ and /two/, 503s counted
#   Every line ends with the server's VmRSS and VmHWM at the end of the attack.
# Environment: ATTACKS="a b c d e f g h i j k1 k2 k5 l m n o", HOLD_SECONDS=30 (a, b),
#   TRICKLE_SECONDS=80 (c), TRICKLE_FOLDER=/list10k/ (c), HEADLOOP_SECONDS=20 (g),
#   REPEAT=3 (runs of d and f; e makes REPEAT+2 tries), STEADY_SECONDS=30 (i, j),
#   NEWCOMER_SECONDS=30 (k), PACED_SECONDS=15 (m), CURL_RATE=512k (n), SLOW_CROWD=3000
#   and SLOW_CROWD_SECONDS=10 (o), ATTACK_LIMIT=600 (seconds an attack may take),
#   SERVER_CPU= (pin the server with taskset; a list as it takes, such as 1 or 1,3-4),
#   CROWD_CPUS= (the server's CPUs for l instead, two of them for its figure),
#   CLIENT_CPUS= (pin the clients; by default they run on the CPUs the script may run
#   on), PORT= (default a free one), TRACE_TO=/dev/null (the servers' standard output:
#   the path of a regular file measures an attack with the trace written; each
#   attack's server writes it anew, and it is left for the caller to remove),
#   FIXTURES=~/.cache/pagewell-attacks (kept between runs; made in about a minute).
set -euo pipefail
if [ $# -gt 0 ]; then PAGEWELL=$(realpath "$1"); fi
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
load_setup curl python3
attacks=${ATTACKS:-a b c d e f g h i j k1 k2 k5 l m n o}
fixtures=${FIXTURES:-${XDG_CACHE_HOME:-$HOME/.cache}/pagewell-attacks}
port=${PORT:-$(free_port)}
limit=${ATTACK_LIMIT:-600}
pin=()
if [ -n "${SERVER_CPU:-}" ]; then
    pin=(taskset -c "$(cpu_list SERVER_CPU "$SERVER_CPU")")
fi
crowd_pin=("${pin[@]}")
if [ -n "${CROWD_CPUS:-}" ]; then
    crowd_pin=(taskset -c "$(cpu_list CROWD_CPUS "$CROWD_CPUS")")
fi
# The clients run where the script may run, unless told otherwise.
client_cpus=$(taskset -pc $$ | sed 's/.*: //')
if [ -n "${CLIENT_CPUS:-}" ]; then
    client_cpus=$(cpu_list CLIENT_CPUS "$CLIENT_CPUS")
fi
# 3,000 slow readers (o) hold as many sockets in the clients and in the server.
ulimit -n "$(ulimit -Hn)"

# --- Fixtures, made once ---------------------------------------------------------------
# Remade whole when the stamp is missing (a run cut short leaves none) or a folder
# added since they were made is missing.
if [ ! -e "$fixtures/made" ] || ! python3 bench/attacks.py have "$fixtures/site"; then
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
# start_server writes the trace to the name it keeps in the scratch folder: that name
# leads to TRACE_TO.
trace_to=${TRACE_TO:-/dev/null}
if [ "$trace_to" != /dev/null ]; then
    keep_trace=1
    ln -sfn "$(realpath -m "$trace_to")" "$scratch/trace.$port"
fi

echo "pagewell: $PAGEWELL"
echo "attacks ${attacks// /,}; HOLD_SECONDS=${HOLD_SECONDS:-30} TRICKLE_SECONDS=${TRICKLE_SECONDS:-80}" \
    "HEADLOOP_SECONDS=${HEADLOOP_SECONDS:-20} REPEAT=${REPEAT:-3}" \
    "STEADY_SECONDS=${STEADY_SECONDS:-30} NEWCOMER_SECONDS=${NEWCOMER_SECONDS:-30}" \
    "PACED_SECONDS=${PACED_SECONDS:-15} CURL_RATE=${CURL_RATE:-512k} SLOW_CROWD=${SLOW_CROWD:-3000}" \
    "SLOW_CROWD_SECONDS=${SLOW_CROWD_SECONDS:-10} TRACE_TO=$trace_to; server on CPUs ${SERVER_CPU:-any}" \
    "(l: ${CROWD_CPUS:-${SERVER_CPU:-any}}), clients on $client_cpus; latencies p50/p95/max in ms"
peak=0 peak_at=-
for attack in $attacks; do
    if [ "$attack" = l ]; then
        start_server "$PAGEWELL" "$port" "$site" "${crowd_pin[@]}"
    else
        start_server "$PAGEWELL" "$port" "$site" "${pin[@]}"
    fi
    if [ "$attack" = h ]; then
        read -r held hwm ok <<< "$(hold_unread "$client_cpus" "$port" "$pid" 300 /unread/)"
        echo "h. 300 never-reading on /unread/ (2.8 MB page): $ok began 200; RSS $held MiB, HWM $hwm MiB"
    else
        rc=0
        timeout -k 10 "$limit" taskset -c "$client_cpus" \
            python3 bench/attacks.py "$attack" "$port" "$pid" || rc=$?
        if [ "$rc" -eq 124 ]; then
            echo "$attack. stopped after ATTACK_LIMIT=$limit s;" \
                "RSS $(vm VmRSS) KiB, HWM $(vm VmHWM) KiB"
        elif [ "$rc" -ne 0 ]; then
            echo "   (attack $attack ended with status $rc)"
        fi
    fi
    hwm=$(vm VmHWM)
    if [ "$hwm" -gt "$peak" ]; then peak=$hwm peak_at=$attack; fi
    stop_server "$pid"
    [ "$status" -eq 0 ] || echo "   (the server ended with status $status)"
done
echo "peak over the attacks: VmHWM $(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }') MiB" \
    "(attack $peak_at; target at most 128 MiB)"
