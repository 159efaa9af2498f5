#!/usr/bin/env bash
# pagewell side by side with nginx and lighttpd, and a fixed-answer floor server, on
# one fixture tree. Each server runs on one CPU, the load on others; every figure is
# measured in each of several rounds (servers in a rotated order within a round) and
# the table gives medians, pagewell's ratio to each peer, and marks the figures where
# the load generator's CPUs, not the server, were the limit.
# Usage: bench/compare.sh
#   ROUNDS=5, DURATION=4 (seconds per wrk run), PORT=18940 (the first of five ports;
#   fresh copies for the idle figure use the five ten above), RESULTS=build-release/
#   bench-results.tsv (the raw figures of every round), PAGEWELL=another pagewell
#   binary to measure instead of the release build (an older one, say).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-5}
duration=${DURATION:-4}
port0=${PORT:-18940}
pagewell=$(realpath -m "${PAGEWELL:-build-release/server/pagewell}")
idle_conns=5000
started=$(date +%s)

# --- Tools and builds -----------------------------------------------------------
# Only what the benchmark and the release build need, not the test tools.
scripts/install-missing.sh wrk nginx-light lighttpd curl python3 g++ cmake make pkg-config \
    libevent-dev
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPAGEWELL_TESTS=OFF > /dev/null
cmake --build build-release -j"$(nproc)" --target pagewell > /dev/null

work=$(mktemp -d /tmp/pagewell-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
g++ -std=c++20 -O2 -Wall -Wextra -o "$work/floor" bench/floor.cpp

# Many idle connections need descriptors on both ends.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle_conns + 200)) ]; then
    echo "open file limit $(ulimit -n) is below $((idle_conns + 200)); idle test shrinks" >&2
    idle_conns=$(($(ulimit -n) - 200))
fi

# Server on one CPU, load on up to two others (sharing one when there are only two).
ncpu=$(nproc)
if [ "$ncpu" -ge 4 ]; then
    server_cpu=1 load_cpus=2,3
elif [ "$ncpu" -ge 2 ]; then
    server_cpu=0 load_cpus=1
else
    server_cpu=0 load_cpus=0
fi

# --- Fixture tree ----------------------------------------------------------------
site=$work/site
mkdir -p "$site/list"
head -c 1024 /dev/zero | tr '\0' x > "$site/small.txt"
head -c $((1 << 20)) /dev/urandom > "$site/medium.bin"
head -c $((256 << 20)) /dev/urandom > "$site/large.bin"
for i in $(seq -w 1 1000); do echo "file $i" > "$site/list/file-$i.txt"; done
echo '<html><body>not found</body></html>' > "$site/404.html"
chmod -R a+rX "$site"

# --- Servers ---------------------------------------------------------------------
# Each server has its port; the idle figure is taken from a fresh copy of it on the
# port ten above, so that it is not hidden in memory freed by earlier runs.
declare -A port pid
names=(pagewell pagewell-trace nginx lighttpd floor)
for i in "${!names[@]}"; do port[${names[$i]}]=$((port0 + i)); done
mkdir -p "$work/nginx-tmp"

# Writes the configuration of nginx or lighttpd for a port; prints its file name.
config() { # server port
    local file=$work/$1-$2.conf
    case $1 in
    nginx)
        cat > "$file" <<EOF
worker_processes 1;
master_process off;
daemon off;
pid $work/nginx-$2.pid;
error_log $work/nginx-error.log crit;
worker_rlimit_nofile 20000;
events { worker_connections 10240; }
http {
    access_log off;
    sendfile on;
    keepalive_timeout 0;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx-tmp/body;
    proxy_temp_path $work/nginx-tmp/proxy;
    fastcgi_temp_path $work/nginx-tmp/fastcgi;
    uwsgi_temp_path $work/nginx-tmp/uwsgi;
    scgi_temp_path $work/nginx-tmp/scgi;
    server {
        listen 127.0.0.1:$2;
        root $site;
        autoindex on;
        error_page 404 /404.html;
    }
}
EOF
        ;;
    lighttpd)
        cat > "$file" <<EOF
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $2
server.errorlog = "$work/lighttpd-error.log"
server.max-keep-alive-requests = 0
server.network-backend = "sendfile"
server.max-fds = 20000
server.max-connections = 10000
dir-listing.activate = "enable"
server.errorfile-prefix = "$site/"
EOF
        ;;
    esac
    echo "$file"
}

# Starts a server on the server CPU and waits until it serves small.txt as it is;
# sets `launched` to its process id.
launch() { # server port
    local s=$1 p=$2
    case $s in
    pagewell) taskset -c "$server_cpu" "$pagewell" "$p" "$site" > /dev/null & ;;
    pagewell-trace) taskset -c "$server_cpu" "$pagewell" "$p" "$site" >> "$work/trace.log" & ;;
    nginx) taskset -c "$server_cpu" nginx -p "$work" -c "$(config nginx "$p")" & ;;
    lighttpd) taskset -c "$server_cpu" lighttpd -D -f "$(config lighttpd "$p")" & ;;
    floor) taskset -c "$server_cpu" "$work/floor" "$p" & ;;
    esac
    launched=$!
    pids+=("$launched")
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$p/small.txt" && break
        sleep 0.05
    done
    if ! curl -s "http://127.0.0.1:$p/small.txt" | cmp -s - "$site/small.txt"; then
        echo "$s does not serve small.txt" >&2
        exit 1
    fi
}

for s in "${names[@]}"; do
    launch "$s" "${port[$s]}"
    pid[$s]=$launched
done

# --- Measurements ----------------------------------------------------------------
# Raw figures, one measurement a line, kept after the run.
results=${RESULTS:-build-release/bench-results.tsv}
: > "$results"

# Busy ticks and all ticks of each CPU of a list ("2,3"), as "busy all" pairs.
cpu_ticks() {
    awk -v list="$1" 'BEGIN { n = split(list, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
        $1 in want { all = 0; for (i = 2; i <= 9; i++) all += $i; printf "%d %d ", all - $5 - $6, all }
        ' /proc/stat
}
# Percent busy of the busiest CPU between two cpu_ticks readings: a client that is
# the limit keeps at least one of its CPUs (all of them, for wrk) near 100%.
busy_pct() {
    echo "$1 $2" | awk '{ n = NF / 4; best = 0
        for (i = 1; i <= n; i++) {
            d = $(2 * n + 2 * i) - $(2 * i)
            b = d > 0 ? 100 * ($(2 * n + 2 * i - 1) - $(2 * i - 1)) / d : 0
            if (b > best) best = b
        }
        print int(best) }'
}

record() { # measurement server round value load-busy server-busy
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$results"
}

# wrk against one server; records requests/s (or MB/s when a body size is given).
run_wrk() { # measurement server round conns path [body-bytes]
    local m=$1 s=$2 r=$3 conns=$4 path=$5 bytes=${6:-}
    local l0 s0 out rps
    l0=$(cpu_ticks "$load_cpus")
    s0=$(cpu_ticks "$server_cpu")
    out=$(taskset -c "$load_cpus" wrk -t2 -c"$conns" -d"${duration}s" \
        "http://127.0.0.1:${port[$s]}$path")
    local lb sb
    lb=$(busy_pct "$l0" "$(cpu_ticks "$load_cpus")")
    sb=$(busy_pct "$s0" "$(cpu_ticks "$server_cpu")")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$out")
    if grep -q -e 'Non-2xx' -e 'Socket errors' <<< "$out"; then
        echo "$m $s: $(grep -e 'Non-2xx' -e 'Socket errors' <<< "$out" | tr -s ' ')" >&2
    fi
    [ -n "$bytes" ] && rps=$(awk -v r="$rps" -v b="$bytes" 'BEGIN { printf "%.1f", r * b / 1e6 }')
    record "$m" "$s" "$r" "$rps" "$lb" "$sb"
}

# One download of the large file at a time, curl on one load CPU; the best of three,
# in MB/s.
run_large() { # server round
    local s=$1 r=$2 best=0 l0 s0 lb sb out
    l0=$(cpu_ticks "$load_cpus")
    s0=$(cpu_ticks "$server_cpu")
    for _ in 1 2 3; do
        out=$(taskset -c "${load_cpus%%,*}" curl -s -o /dev/null \
            -w '%{size_download} %{speed_download}' "http://127.0.0.1:${port[$s]}/large.bin")
        [ "${out% *}" -eq $((256 << 20)) ] || echo "large $s: short download ${out% *}" >&2
        best=$(awk -v a="$best" -v b="${out#* }" 'BEGIN { print (b > a) ? b : a }')
    done
    lb=$(busy_pct "$l0" "$(cpu_ticks "$load_cpus")")
    sb=$(busy_pct "$s0" "$(cpu_ticks "$server_cpu")")
    record large "$s" "$r" "$(awk -v b="$best" 'BEGIN { printf "%.0f", b / 1e6 }')" "$lb" "$sb"
}

# Holds many idle connections open on a server; prints what each costs it in resident
# memory (VmRSS), in KiB: the rise from holding a fifth of them to holding them all,
# divided by the difference, so that buffers a server fills once are not counted.
hold_idle() { # port pid
    taskset -c "$load_cpus" python3 - "$1" "$2" "$idle_conns" <<'EOF'
import os, socket, sys, time
port, pid, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))
fds0 = fds()
def hold(conns, count):
    conns += [socket.create_connection(("127.0.0.1", port)) for _ in range(count - len(conns))]
    deadline = time.time() + 10
    while fds() < fds0 + count and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    return fds() - fds0, rss()
conns = []
held0, rss0 = hold(conns, n // 5)
held, rss1 = hold(conns, n)
print(f"{(rss1 - rss0) / (held - held0):.2f}" if held > held0 else "nan")
if held < n:
    print(f"only {held} of {n} connections held", file=sys.stderr)
for c in conns:
    c.close()
EOF
}

# The idle figure of a fresh copy of the server; the running server then holds as
# many idle connections too, so that its peak memory includes them.
run_idle() { # server round
    local s=$1 r=$2
    launch "$s" $((port[$s] + 10))
    record idle "$s" "$r" "$(hold_idle $((port[$s] + 10)) "$launched")" "" ""
    kill "$launched"
    wait "$launched" 2>/dev/null || true
    hold_idle "${port[$s]}" "${pid[$s]}" > /dev/null
    sleep 0.5
}

# The servers in a different order each round, so that none is always first.
rotated() { # round names...
    local r=$1
    shift
    local list=("$@") n=$#
    for ((i = 0; i < n; i++)); do echo "${list[$(((i + r) % n))]}"; done
}

peers=(pagewell pagewell-trace nginx lighttpd)
for r in $(seq "$rounds"); do
    echo "round $r of $rounds" >&2
    for s in $(rotated "$r" "${names[@]}"); do run_wrk small "$s" "$r" 50 /small.txt; done
    for s in $(rotated "$r" "${peers[@]}"); do run_wrk listing "$s" "$r" 10 /list/; done
    for s in $(rotated "$r" "${peers[@]}"); do
        run_wrk medium "$s" "$r" 10 /medium.bin $((1 << 20))
    done
    : > "$work/trace.log"
    for s in $(rotated "$r" "${peers[@]}"); do run_large "$s" "$r"; done
    for s in $(rotated "$r" "${peers[@]}"); do run_idle "$s" "$r"; done
    : > "$work/trace.log"
done
for s in "${names[@]}"; do
    record peak "$s" 0 "$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/${pid[$s]}/status")" "" ""
done

# --- The table ---------------------------------------------------------------------
python3 - "$results" "$rounds" "$duration" "$server_cpu" "$load_cpus" <<'EOF'
import statistics, sys
path, rounds, duration, server_cpu, load_cpus = sys.argv[1:]
rows = [line.rstrip("\n").split("\t") for line in open(path)]
data, by_round = {}, {}
for m, s, r, v, lb, sb in rows:
    data.setdefault((m, s), []).append((float(v), int(lb) if lb else None, int(sb) if sb else None))
    by_round[(m, s, r)] = float(v)

def med(m, s, k=0):
    vals = [x[k] for x in data.get((m, s), []) if x[k] is not None]
    return statistics.median(vals) if vals else None

# The ratio of two servers' figures round by round (each round's runs lie close in
# time, so that they share the machine's load), and the median of those.
def ratio(m, a, b):
    rs = [by_round[(m, a, r)] / by_round[(m, b, r)] for (mm, s, r) in by_round
          if mm == m and s == a and by_round.get((m, b, r))]
    return statistics.median(rs) if rs else None

measures = [
    ("small", "req/s", "1 KiB file, wrk -t2 -c50, new connection each"),
    ("medium", "MB/s", "1 MiB file, wrk -t2 -c10"),
    ("listing", "req/s", "1000-entry folder, wrk -t2 -c10"),
    ("large", "MB/s", "256 MiB file, one curl, best of 3"),
    ("idle", "KiB/conn", "VmRSS rise from 1000 to 5000 idle connections, per connection, fresh server"),
    ("peak", "MiB", "VmHWM over the whole run"),
]
servers = ["pagewell", "pagewell-trace", "nginx", "lighttpd", "floor"]
head = ["figure", "unit", "pagewell", "pagewell trace>file", "nginx", "lighttpd", "floor",
        "pw/nginx", "pw/lighttpd", "pw/floor"]
table = []
for m, unit, _ in measures:
    row = [m, unit]
    for s in servers:
        v = med(m, s)
        if v is None:
            row.append("-")
            continue
        mark = "*" if (med(m, s, 1) or 0) >= 90 else ""
        row.append((f"{v:.0f}" if v >= 100 else f"{v:.2f}" if v < 10 else f"{v:.1f}") + mark)
    for s in ("nginx", "lighttpd", "floor"):
        q = ratio(m, "pagewell", s)
        row.append(f"{q:.2f}x" if q else "-")
    table.append(row)
widths = [max(len(r[i]) for r in [head] + table) for i in range(len(head))]
line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in table:
    print(line(r))
print()
for m, unit, what in measures:
    print(f"- {m}: {what}")
print(f"Figures are medians of {rounds} rounds ({duration} s per wrk run), ratios the "
      f"medians of the per-round ratios; servers on CPU {server_cpu}, load on CPU "
      f"{load_cpus}. For idle and peak a lower figure is better, so their ratios read "
      "the other way.")
print("* the busiest load CPU was at least 90% busy (median): the client, not the "
      "server, was the limit.")
busy = [(m, s, med(m, s, 1), med(m, s, 2)) for m, _, _ in measures[:4] for s in servers
        if med(m, s, 1) is not None]
print("CPU busy % (busiest load CPU / server CPU): " + "; ".join(
    f"{m} {s} {lb:.0f}/{sb:.0f}" for m, s, lb, sb in busy))
traced = ratio("small", "pagewell-trace", "pagewell")
if traced:
    print(f"Trace to a file costs {100 * (1 - traced):.1f}% on small (median per round).")
EOF
echo "run time: $(($(date +%s) - started)) s"
