#!/usr/bin/env bash
# pagewell builds against h2o alone on the 1 KiB file, at 50 and at 1000 clients (the
# small and many figures of compare.sh), in interleaved rounds. Every run starts its
# server afresh, on the same one CPU, with wrk on others; the servers' order turns
# from round to round. Per round it takes each build's ratio to h2o of requests per
# second, of server CPU time per request (utime+stime from /proc/PID/stat, turned:
# above 1 means the build costs less) and of the 99th-percentile latency (above 1
# means the build's is longer), and prints each server's medians with the median,
# minimum and maximum of those ratios.
#
# Usage: bench/versus_h2o.sh pagewell-binary...
# Environment: ROUNDS=8, DURATION=3 (seconds per run), PORT=19400 (h2o; the builds on
#   the next ones), SERVER_CPU=1, LOAD_CPUS=2-7 (lists as taskset takes them), and
#   THREADS=5 (wrk threads, a divisor of 50 and of 1000).
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
if [ $# -lt 1 ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
rounds=${ROUNDS:-8}
duration=${DURATION:-3}
port0=${PORT:-19400}
server_cpu=$(cpu_list SERVER_CPU "${SERVER_CPU:-1}")
load_cpus=$(cpu_list LOAD_CPUS "${LOAD_CPUS:-2-7}")
threads=${THREADS:-5}
for tool in wrk curl taskset h2o python3; do
    command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
done

site=$scratch/site
mkdir -p "$site"
head -c 1024 /dev/zero | tr '\0' x > "$site/small.txt"
cat > "$scratch/h2o.conf" <<EOF
num-threads: 1
max-connections: 20000
error-log: $scratch/h2o-error.log
listen:
  host: 127.0.0.1
  port: $port0
hosts:
  default:
    paths:
      /:
        file.dir: $site
EOF
ulimit -n "$(ulimit -Hn)"

names=(h2o)
declare -A bin port
port[h2o]=$port0
i=1
for b in "$@"; do
    bin[pw$i]=$(realpath "$b")
    port[pw$i]=$((port0 + i))
    names+=("pw$i")
    i=$((i + 1))
done

# Starts server `s`, waits until it serves small.txt, and sets `pid`.
start() { # server
    if [ "$1" = h2o ]; then
        taskset -c "$server_cpu" h2o -c "$scratch/h2o.conf" 2>> "$scratch/h2o.err" &
    else
        taskset -c "$server_cpu" "${bin[$1]}" "${port[$1]}" "$site" > /dev/null &
    fi
    pid=$!
    started+=("$pid")
    serves_small "${port[$1]}" "$site" || { echo "$1 does not serve small.txt" >&2; exit 1; }
}

results=$scratch/results.tsv
for r in $(seq "$rounds"); do
    for conns in 50 1000; do
        for k in $(seq 0 $((${#names[@]} - 1))); do
            s=${names[$(((k + r) % ${#names[@]}))]}
            start "$s"
            c0=$(proc_ticks "$pid")
            out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" \
                --timeout 2s --latency -H 'Connection: close' \
                "http://127.0.0.1:${port[$s]}/small.txt")
            c1=$(proc_ticks "$pid")
            kill "$pid"
            wait "$pid" 2> /dev/null || true
            if grep -q -e 'Non-2xx' -e 'Socket errors' <<< "$out"; then
                echo "round $r, $conns clients, $s: $(grep -e 'Non-2xx' -e 'Socket errors' \
                    <<< "$out" | tr -s ' ')" >&2
            fi
            awk -v c="$conns" -v s="$s" -v r="$r" -v d=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" \
                -v p99="$(p99_ms <<< "$out")" '
                /^Requests\/sec:/ { rate = $2 }
                / requests in / { n = $1 }
                END { printf "%s\t%s\t%s\t%s\t%.3f\t%s\n", c, s, r, rate,
                    (n > 0 ? d * 1e6 / hz / n : 0), p99 }' <<< "$out" >> "$results"
        done
    done
    echo "round $r of $rounds" >&2
done

for s in "${names[@]:1}"; do echo "$s = ${bin[$s]}"; done
python3 - "$results" "${names[@]}" <<'EOF'
import statistics as st
import sys

rows = [line.split("\t") for line in open(sys.argv[1]).read().splitlines()]
names = sys.argv[2:]
got = {(c, s, r): (float(rate), float(cpu), float(p99)) for c, s, r, rate, cpu, p99 in rows}
rounds = sorted({r for _, _, r in got}, key=int)


def spread(values):
    return f"{st.median(values):.3f} [{min(values):.2f}, {max(values):.2f}]"


for c in ("50", "1000"):
    print(f"{c} clients: medians of req/s, cpu us/req, p99 ms; "
          "ratios to h2o (req/s, h2o's cpu over the build's, p99)")
    for s in names:
        v = [got[(c, s, r)] for r in rounds]
        line = f"  {s:4} {st.median(x[0] for x in v):9.0f} {st.median(x[1] for x in v):7.2f}" \
               f" {st.median(x[2] for x in v):8.2f}"
        if s != "h2o":
            h = [got[(c, "h2o", r)] for r in rounds]
            line += "  " + spread([a[0] / b[0] for a, b in zip(v, h)])
            line += "  " + spread([b[1] / a[1] for a, b in zip(v, h)])
            line += "  " + spread([a[2] / b[2] for a, b in zip(v, h)])
        print(line)
EOF
