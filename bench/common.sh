# Steps shared by the benchmarks and load scripts, sourced by them (bash, set -euo
# pipefail already on): a scratch folder removed at exit together with every process
# listed in `started`, the CPU time a process has used, and how busy the busiest of a
# list of CPUs was between two readings (a load generator that is the limit keeps at
# least one of its CPUs near 100%), wrk's 99th-percentile latency, the wait for a
# server that has just started, the folders of many entries that the listing figures
# ask for, and clients that ask for a page and read none of it.
# shellcheck shell=bash

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pagewell-bench.XXXXXX")
chmod 755 "$scratch" # readable by nginx's workers, which drop root
started=()
bench_cleanup() {
    for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap bench_cleanup EXIT

# The CPU time a process has used so far, user and system, in clock ticks (the
# fields after the command name, which may hold blanks).
proc_ticks() { # pid
    sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# The user-space part of it alone.
proc_user_ticks() { # pid
    sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 }'
}

# wrk's 99th-percentile latency (from --latency) in ms, read from standard input.
p99_ms() {
    awk '$1 == "99%" { v = $2; k = 1
        if (v ~ /us$/) k = 0.001; else if (v ~ /ms$/) k = 1; else if (v ~ /m$/) k = 60000
        else if (v ~ /s$/) k = 1000
        sub(/[a-z]+$/, "", v); printf "%.2f", v * k }'
}

# A list of CPUs as taskset takes it (numbers and ranges joined by commas, a range
# with an optional stride: "2,4-7,9", "0-10:2"), printed as the plain comma list
# of its CPUs in order, each once, which the steps below read; `what` names the
# setting in the message when the list is not of that form, or names a CPU that
# this machine does not have (it would be measured as idle).
cpu_list() { # what list
    local what=$1 list=$2 part first last step cpu parts found=()
    local range='[0-9]+(-[0-9]+(:[0-9]+)?)?'
    local -A here
    if ! [[ $list =~ ^$range(,$range)*$ ]]; then
        echo "$what=$list: not a CPU list as taskset takes it (such as 2,4-7,9)" >&2
        return 1
    fi
    while read -r cpu; do
        here[$cpu]=1
    done < <(awk '$1 ~ /^cpu[0-9]+$/ { print substr($1, 4) }' /proc/stat)
    IFS=, read -r -a parts <<< "$list"
    for part in "${parts[@]}"; do
        first=$((10#${part%%-*})) last=${part#*-} step=1
        [[ $last != *:* ]] || step=$((10#${last#*:})) last=${last%:*}
        last=$((10#$last))
        if ((first > last || step == 0)); then
            echo "$what=$list: $part is an empty range" >&2
            return 1
        fi
        for ((cpu = first; cpu <= last; cpu += step)); do
            if [ -z "${here[$cpu]:-}" ]; then
                echo "$what=$list: this machine has no CPU $cpu" >&2
                return 1
            fi
            found+=("$cpu")
        done
    done
    printf '%s\n' "${found[@]}" | sort -nu | paste -sd,
}

# Busy ticks and all ticks of each CPU of a plain comma list ("2,3", as cpu_list
# prints it), as "busy all" pairs.
cpu_ticks() { # cpu-list
    awk -v list="$1" 'BEGIN { n = split(list, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
        $1 in want { all = 0; for (i = 2; i <= 9; i++) all += $i; printf "%d %d ", all - $5 - $6, all }
        ' /proc/stat
}

# Percent busy of the busiest CPU between two cpu_ticks readings.
busy_pct() { # ticks0 ticks1
    echo "$1 $2" | awk '{ n = NF / 4; best = 0
        for (i = 1; i <= n; i++) {
            d = $(2 * n + 2 * i) - $(2 * i)
            b = d > 0 ? 100 * ($(2 * n + 2 * i - 1) - $(2 * i - 1)) / d : 0
            if (b > best) best = b
        }
        print int(best) }'
}

# Waits (up to 5 s) until the server on `port` answers, then tells whether it serves
# the fixture's small.txt as it is.
serves_small() { # port site
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/small.txt" && break
        sleep 0.05
    done
    curl -s "http://127.0.0.1:$1/small.txt" | cmp -s - "$2/small.txt"
}

# Makes a folder of `count` small files named file-N.txt, N zero-padded to the
# width of `count` ("file 0001" in file-0001.txt), or with names of exactly
# `name-bytes` bytes when given (file-N- padded with x up to the .txt).
make_folder() { # dir count [name-bytes]
    python3 - "$@" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
size = int(sys.argv[3]) if len(sys.argv) > 3 else 0
w = len(str(n))
os.makedirs(d, exist_ok=True)
for i in range(1, n + 1):
    name = f"file-{i:0{w}d}.txt"
    if size:
        name = f"file-{i:0{w}d}-".ljust(size - 4, "x") + ".txt"
    with open(os.path.join(d, name), "w") as f:
        f.write(f"file {i:0{w}d}\n")
EOF
}

# Opens `clients` connections to the server on `port`, from a process on the CPUs
# of `cpu-list`, asks for `path` on each and reads nothing of the answers. Once the
# server's CPU time has stood still for a second (it has done what it will for
# them), or after 40 s, it prints the server's resident memory while they hold
# (VmRSS) and its peak (VmHWM), both in MiB, and how many answers have begun with a
# 200 status; the clients then close.
hold_unread() { # cpu-list port pid clients path
    local cpus=$1
    shift
    taskset -c "$cpus" python3 - "$@" <<'EOF'
import socket, sys, time
port, pid, n, path = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
def ticks():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
def ok(c):
    try:
        return c.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"HTTP/1.1 200"
    except BlockingIOError:
        return False
request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
conns = []
for _ in range(n):
    conns.append(socket.create_connection(("127.0.0.1", port)))
    conns[-1].sendall(request)
start = time.time()
last, still = ticks(), start
while time.time() - still < 1 and time.time() - start < 40:
    time.sleep(0.1)
    now = ticks()
    if now != last:
        last, still = now, time.time()
print(f"{status('VmRSS'):.1f} {status('VmHWM'):.1f} {sum(map(ok, conns))}")
for c in conns:
    c.close()
EOF
}
