#!/usr/bin/env bash
# Three figures of pagewell under pressure on its trace: how many requests it answers
# in 5 s while the reader of its standard output has stopped reading (and whether
# SIGINT still ends it with status 0), how many trace bytes one client writes by
# streaming 200 MiB of bytes that never make a request, and how many one client
# writes by sending 66 KB of empty lines a byte per write.
# Usage: bench/trace-pressure.sh [pagewell-binary]   (default build-release/server/pagewell)
#   PORT=18980 (and the port after it)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build-release/server/pagewell}")
port=${PORT:-18980}
scripts/install-missing.sh wrk python3
# shellcheck source=bench/common.sh
source bench/common.sh
mkdir "$scratch/site"
echo hello > "$scratch/site/hello.txt"
echo '<p>not found</p>' > "$scratch/site/404.html"

# A reader that never reads: sleep holds the pipe's read end open.
mkfifo "$scratch/fifo"
# shellcheck disable=SC2217 # sleep holds the read end open and never reads it
sleep 600 < "$scratch/fifo" &
started+=($!)
"$bin" "$port" "$scratch/site" > "$scratch/fifo" 2> "$scratch/err" &
pid=$!
started+=("$pid")
sleep 0.5
echo "stalled trace reader, wrk -t2 -c20 -d5s:"
wrk -t2 -c20 -d5s --timeout 2s -H 'Connection: close' "http://127.0.0.1:$port/hello.txt" |
    grep -E "requests in|Socket errors|Non-2xx" || true
kill -INT "$pid"
status=running
for _ in $(seq 30); do
    if ! kill -0 "$pid" 2> /dev/null; then
        wait "$pid" && status=0 || status=$?
        break
    fi
    sleep 0.1
done
echo "after SIGINT: $status; standard error: $(head -c 200 "$scratch/err")"

# A fresh server on the next port with its trace in the file $1, and, once the client
# is done, the size of that trace.
serve_traced() {
    port=$((port + 1))
    "$bin" "$port" "$scratch/site" > "$1" 2> /dev/null &
    pid=$!
    started+=("$pid")
    sleep 0.3
}
say_trace_bytes() {
    sleep 0.5
    kill -INT "$pid"
    sleep 1.3
    echo "trace bytes written: $(stat -c %s "$1")"
}

serve_traced "$scratch/trace"
python3 - "$port" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(10)
# Lines of blanks: wherever a read starts, no method and path can be split from it.
junk = (b" " * 63 + b"\n") * 16000
sent, start = 0, time.time()
try:
    while sent < 200 << 20 and time.time() - start < 30:
        sent += s.send(junk)
except OSError as e:
    print("the server ended the stream:", e)
print("junk bytes taken:", sent)
PY
say_trace_bytes "$scratch/trace"

serve_traced "$scratch/trace-bytes"
python3 - "$port" <<'PY'
import select, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
# Empty lines, which never make a request, each byte in a write of its own.
head = b"\r\n" * 33000
sent = 0
try:
    while sent < len(head):
        s.send(head[sent:sent + 1])
        sent += 1
        time.sleep(0.0002)
        if select.select([s], [], [], 0)[0]:
            break  # answered or ended
except OSError as e:
    print("the server ended the head:", e)
print("head bytes sent a byte per write:", sent)
PY
say_trace_bytes "$scratch/trace-bytes"
