#!/usr/bin/env bash
# Idle clients cannot lock others out: with the server's descriptor limit at 256,
# 300 connections are opened and left silent; a normal request made behind them is
# answered once the server has dropped the silent ones (after about 60 s).
# Usage: bench/slow-clients.sh [idle-connections [descriptor-limit]]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
idle=${1:-300}
limit=${2:-256}
port=${PORT:-$(free_port)}

load_setup curl python3
mkdir "$scratch/www"
echo "hello" > "$scratch/www/hello.txt"
echo '<h1>not found</h1>' > "$scratch/www/404.html"

start_server "$PAGEWELL" "$port" "$scratch/www" prlimit --nofile="$limit:$limit"

# Opens the idle connections and holds them, silent, until killed.
python3 - "$port" "$idle" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
print(f"{len(held)} idle connections open", flush=True)
time.sleep(3600)
PY
started+=($!)
sleep 2
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
echo "server descriptors in use: $(ls "/proc/$pid/fd" | wc -l) of $limit"
cpu0=$(cpu)
start=$(date +%s.%N)
code=$(curl -s -o "$scratch/body" -w '%{http_code}' --max-time 150 \
    "http://127.0.0.1:$port/hello.txt" || true)
end=$(date +%s.%N)
cpu1=$(cpu)
awk -v s="$start" -v e="$end" -v c="$code" 'BEGIN { printf "normal request: status %s after %.1f s\n", c, e - s }'
echo "server processor time meanwhile: $(( (cpu1 - cpu0) * 1000 / $(getconf CLK_TCK) )) ms"
echo "standard error: $(cat "$scratch/stderr.$port")"
if [ "$code" = 200 ] && cmp -s "$scratch/body" "$scratch/www/hello.txt"; then
    echo "OK: answered once the idle connections were dropped"
else
    echo "FAIL"
    exit 1
fi
