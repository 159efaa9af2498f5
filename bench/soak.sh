#!/usr/bin/env bash
# Soak run: wrk keeps 200 connections busy for 60 s on a mix of files, listings and
# 404s; every answer's status and length is checked, and the server's resident
# memory after 10 s and after 60 s must differ by less than 1 MiB. Then a shorter
# run against the sanitizer build must end with no leak reported.
# Usage: bench/soak.sh [seconds [connections]]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-60}
conns=${2:-200}
port=${PORT:-$(free_port)}

load_setup wrk curl
load_setup_asan

root=$scratch/www # served; nothing else may change in it, or listings change length
mkdir "$root"
head -c 1024 /dev/urandom > "$root/small.bin"
head -c 65536 /dev/urandom > "$root/medium.bin"
head -c $((1 << 20)) /dev/urandom > "$root/large.bin"
mkdir "$root/many"
for i in $(seq 100); do echo "file $i" > "$root/many/f$i.txt"; done
echo '<h1>not found</h1>' > "$root/404.html"
paths=(/small.bin /medium.bin /large.bin / /many/ /missing.txt /many/f7.txt)

# What each path must answer: its status and its body length, taken from one request.
expectations() {
    for p in "${paths[@]}"; do
        curl -s -o /dev/null -w "$p %{http_code} %{size_download} " "http://127.0.0.1:$port$p"
    done
}

echo "== release build: $conns connections for $seconds s"
start_server "$PAGEWELL" "$port" "$root"
read -r -a expect <<< "$(expectations)"
wrk -t2 -c"$conns" -d"${seconds}s" --timeout 10s -s bench/soak.lua \
    "http://127.0.0.1:$port" -- "${expect[@]}" > "$scratch/wrk.out" &
wrk_pid=$!
sleep 10; rss10=$(vm VmRSS)
wait "$wrk_pid"
rss_end=$(vm VmRSS)
cat "$scratch/wrk.out"
stop_server
drift=$((rss_end - rss10))
echo "resident memory: $rss10 KiB after 10 s, $rss_end KiB at the end, drift $drift KiB"
fails=0
grep -q "checked answers: [0-9]* right, 0 wrong" "$scratch/wrk.out" || { echo "FAIL: wrong answers"; fails=1; }
if grep -q "Socket errors" "$scratch/wrk.out"; then echo "FAIL: socket errors"; fails=1; fi
[ "${drift#-}" -lt 1024 ] || { echo "FAIL: memory drifted by $drift KiB"; fails=1; }
[ "$status" -eq 0 ] || { echo "FAIL: server exit status $status"; fails=1; }

short=$(( seconds < 15 ? seconds : 15 ))
echo "== sanitizer build: $conns connections for $short s, leak check at exit"
export ASAN_OPTIONS=detect_leaks=1
start_server "$PAGEWELL_ASAN" "$port" "$root"
wrk -t2 -c"$conns" -d"${short}s" --timeout 10s -s bench/soak.lua \
    "http://127.0.0.1:$port" -- "${expect[@]}" | grep -E "requests in|checked answers|Socket errors" || true
sleep 6 # let lingering connections be dropped, so every one is freed
stop_server
if [ "$status" -ne 0 ] || grep -q "Sanitizer" "$scratch/stderr.$port"; then
    echo "FAIL: sanitizer report or exit status $status"; cat "$scratch/stderr.$port"; fails=1
else
    echo "no leak or sanitizer report; exit status 0"
fi
[ "$fails" -eq 0 ] && echo "OK" || exit 1
