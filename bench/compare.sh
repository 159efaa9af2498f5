#!/usr/bin/env bash
# pagewell side by side with h2o, nginx and lighttpd, and a fixed-answer floor server,
# on one fixture tree. Each server runs on one CPU, the load on up to six others (wrk
# with five threads, several curl processes at once), so that the client is not the
# limit; every figure is measured in each of several rounds (servers in a rotated
# order within a round) and the tables give medians, pagewell's ratio to each peer,
# the server's own CPU time per request or per MiB (utime + stime from
# /proc/PID/stat, before and after each run), and mark the figures where the load
# generator's CPUs, not the server, were the limit. The figures of big folders and
# of clients that read nothing are taken from fresh copies of the servers, so that
# their memory figures are their own and the peak of the others is that of the
# standard fixture. The listings are also measured on folders that change while they
# are listed: a file is made and removed in them every 10 ms from a CPU of its own.
# Usage: bench/compare.sh
#   ROUNDS=5, DURATION=4 (seconds per wrk run), PORT=18940 (the first of six ports;
#   fresh copies use the six ten above), RESULTS=build-release/
#   bench-results.tsv (the raw figures of every round), PAGEWELL=another pagewell
#   binary to measure instead of the release build (an older one, say),
#   SERVER_CPU=1 and LOAD_CPUS=2-7 (on a machine of 8 CPUs or more; lists as taskset
#   takes them, such as 2,4-7,9), CHURN_CPU= (the CPU that changes the folders; by
#   default the first that is neither the servers' nor the load's), FIGURES= and
#   SERVERS= (some of the figures and servers only, as lists of their names: small
#   many listing listing10k listing100k unread medium large idle listing-changing
#   listing10k-changing listing100k-changing; pagewell pagewell-trace h2o nginx
#   lighttpd floor). At the end it draws the run as bench/compare.svg
#   (bench/chart.sh), unless FIGURES or SERVERS left some out.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
source bench/common.sh
rounds=${ROUNDS:-5}
duration=${DURATION:-4}
port0=${PORT:-18940}
pagewell=$(realpath -m "${PAGEWELL:-build-release/server/pagewell}")
idle_conns=5000
unread_clients=300
began=$(date +%s)

# --- Figures and servers chosen ---------------------------------------------------
all_figures=(small many listing listing10k listing100k unread medium large idle
    listing-changing listing10k-changing listing100k-changing)
all_servers=(pagewell pagewell-trace h2o nginx lighttpd floor)
for f in ${FIGURES:-}; do
    [[ " ${all_figures[*]} " == *" $f "* ]] || { echo "FIGURES: no figure $f" >&2; exit 2; }
done
for s in ${SERVERS:-}; do
    [[ " ${all_servers[*]} " == *" $s "* ]] || { echo "SERVERS: no server $s" >&2; exit 2; }
done
# Whether a figure is to be measured.
wanted() { # figure
    [ -z "${FIGURES:-}" ] || [[ " $FIGURES " == *" $1 "* ]]
}
# Those of the servers named that are to be measured, one a line.
only() { # server...
    local s
    for s; do
        [ -z "${SERVERS:-}" ] || [[ " $SERVERS " == *" $s "* ]] || continue
        echo "$s"
    done
}

# --- Tools and builds -----------------------------------------------------------
# Only what the benchmark, the release build and the servers chosen need, not the
# test tools.
declare -A package=([h2o]=h2o [nginx]=nginx-light [lighttpd]=lighttpd)
tools=(wrk curl python3 gnuplot-nox g++ cmake make pkg-config libevent-dev)
for s in $(only h2o nginx lighttpd); do tools+=("${package[$s]}"); done
scripts/install-missing.sh "${tools[@]}"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPAGEWELL_TESTS=OFF > /dev/null
cmake --build build-release -j"$(nproc)" --target pagewell > /dev/null

g++ -std=c++20 -O2 -Wall -Wextra -o "$scratch/floor" bench/floor.cpp

# Many idle connections need descriptors on both ends.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle_conns + 200)) ]; then
    echo "open file limit $(ulimit -n) is below $((idle_conns + 200)); idle test shrinks" >&2
    idle_conns=$(($(ulimit -n) - 200))
fi

# Server on one CPU, load on up to six others (sharing one when there are only two);
# CPUs from 8 up are left to whatever else runs on the machine.
ncpu=$(nproc)
if [ "$ncpu" -ge 8 ]; then
    server_cpu=1 load_cpus=2,3,4,5,6,7
elif [ "$ncpu" -ge 3 ]; then
    server_cpu=1 load_cpus=$(seq -s, 2 $((ncpu - 1)))
elif [ "$ncpu" -ge 2 ]; then
    server_cpu=0 load_cpus=1
else
    server_cpu=0 load_cpus=0
fi
server_cpu=$(cpu_list SERVER_CPU "${SERVER_CPU:-$server_cpu}")
load_cpus=$(cpu_list LOAD_CPUS "${LOAD_CPUS:-$load_cpus}")
IFS=, read -r -a load_list <<< "$load_cpus"
# The folders that change while they are listed are changed from the first CPU that
# is neither the servers' nor the load's, the last load CPU on a machine that has none.
churn_cpu=${load_list[-1]}
for ((cpu = ncpu - 1; cpu >= 0; cpu--)); do
    [[ ",$server_cpu,$load_cpus," == *",$cpu,"* ]] || churn_cpu=$cpu
done
churn_cpu=$(cpu_list CHURN_CPU "${CHURN_CPU:-$churn_cpu}")
# Parallel downloads for the large figure: one curl per load CPU, four at most.
large_curls=$((${#load_list[@]} < 4 ? ${#load_list[@]} : 4))
clk_tck=$(getconf CLK_TCK)

# --- Fixture tree ----------------------------------------------------------------
site=$scratch/site
mkdir -p "$site"
head -c 1024 /dev/zero | tr '\0' x > "$site/small.txt"
head -c $((1 << 20)) /dev/urandom > "$site/medium.bin"
head -c $((256 << 20)) /dev/urandom > "$site/large.bin"
make_folder "$site/list" 1000
make_folder "$site/list10k" 10000
make_folder "$site/list100k" 100000
# The same three sizes again, for the folders that change while they are listed.
make_folder "$site/changing" 1000
make_folder "$site/changing10k" 10000
make_folder "$site/changing100k" 100000
# A page of about 2.7 MB for the clients that read nothing of it.
make_folder "$site/unread" 10000 100
echo '<html><body>not found</body></html>' > "$site/404.html"
chmod -R a+rX "$site"

# --- Servers ---------------------------------------------------------------------
# Each server has its port; the figures taken from a fresh copy of it use the port
# ten above, so that they are not hidden in memory freed by earlier runs.
declare -A port pid
for i in "${!all_servers[@]}"; do port[${all_servers[$i]}]=$((port0 + i)); done
mapfile -t names < <(only "${all_servers[@]}")
mkdir -p "$scratch/nginx-tmp"

# Writes the configuration of h2o, nginx or lighttpd for a port; prints its file
# name. h2o has no setting for sendfile or for closing after each answer: it reads
# files into its own buffers, and closes once the answer to a request that asks
# "Connection: close" (as every request here does) has gone.
config() { # server port
    local file=$scratch/$1-$2.conf
    case $1 in
    h2o)
        cat > "$file" <<EOF
num-threads: 1
max-connections: 20000
error-log: $scratch/h2o-error.log
listen:
  host: 127.0.0.1
  port: $2
hosts:
  default:
    paths:
      /:
        file.dir: $site
        file.dirlisting: ON
EOF
        ;;
    nginx)
        cat > "$file" <<EOF
worker_processes 1;
master_process off;
daemon off;
pid $scratch/nginx-$2.pid;
error_log $scratch/nginx-error.log crit;
worker_rlimit_nofile 20000;
events { worker_connections 10240; }
http {
    access_log off;
    sendfile on;
    keepalive_timeout 0;
    default_type application/octet-stream;
    client_body_temp_path $scratch/nginx-tmp/body;
    proxy_temp_path $scratch/nginx-tmp/proxy;
    fastcgi_temp_path $scratch/nginx-tmp/fastcgi;
    uwsgi_temp_path $scratch/nginx-tmp/uwsgi;
    scgi_temp_path $scratch/nginx-tmp/scgi;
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
server.errorlog = "$scratch/lighttpd-error.log"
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
    pagewell-trace) taskset -c "$server_cpu" "$pagewell" "$p" "$site" >> "$scratch/trace.log" & ;;
    h2o) taskset -c "$server_cpu" h2o -c "$(config h2o "$p")" 2>> "$scratch/h2o-error.log" & ;;
    nginx) taskset -c "$server_cpu" nginx -p "$scratch" -c "$(config nginx "$p")" & ;;
    lighttpd) taskset -c "$server_cpu" lighttpd -D -f "$(config lighttpd "$p")" & ;;
    floor) taskset -c "$server_cpu" "$scratch/floor" "$p" & ;;
    esac
    launched=$!
    started+=("$launched")
    if ! serves_small "$p" "$site"; then
        echo "$s does not serve small.txt" >&2
        exit 1
    fi
}

for s in "${names[@]}"; do
    launch "$s" "${port[$s]}"
    pid[$s]=$launched
done

# --- Measurements ----------------------------------------------------------------
# Raw figures, one measurement a line, kept after the run (bench/results.py reads
# them), after lines that say when and where the run was made.
results=${RESULTS:-build-release/bench-results.tsv}
{
    printf '#date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
    printf '#machine\t%s, %s CPUs\n' \
        "$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)" "$ncpu"
    printf '#duration\t%s\n' "$duration"
    printf '#cpus\tservers on CPU %s, load on CPUs %s, folders changed on CPU %s\n' \
        "$server_cpu" "$load_cpus" "$churn_cpu"
} > "$results"

record() { # measurement server round value load-busy server-busy server-cpu
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$results"
}

# Server CPU time between two proc_ticks readings, per unit of work, in UNIT
# (1e6 for µs, 1e3 for ms) per unit: "per" is how many units were served.
cpu_per() { # ticks0 ticks1 per scale
    awk -v a="$1" -v b="$2" -v n="$3" -v k="$4" -v hz="$clk_tck" \
        'BEGIN { printf "%.3f", (n > 0 ? (b - a) / hz * k / n : 0) }'
}

# wrk threads: as many as there are load CPUs, at most five, and a divisor of the
# connection count, since wrk gives each thread the same whole number of them.
wrk_threads() { # conns
    local t=$((${#load_list[@]} < 5 ? ${#load_list[@]} : 5))
    while [ $(($1 % t)) -ne 0 ]; do t=$((t - 1)); done
    echo "$t"
}

# wrk against one server, every request asking "Connection: close"; records
# requests/s (or MB/s when a body size is given) with the server's CPU time per
# request (or ms per MiB), and for the many-clients figure also the 99th-percentile
# latency, as a measurement of its own. wrk_timeout= (default 2s) sets how long a
# request may take before wrk counts it as a timeout.
run_wrk() { # measurement server round conns path [body-bytes]
    local m=$1 s=$2 r=$3 conns=$4 path=$5 bytes=${6:-}
    local l0 s0 c0 c1 out rps reqs cpu lb sb
    l0=$(cpu_ticks "$load_cpus")
    s0=$(cpu_ticks "$server_cpu")
    c0=$(proc_ticks "${pid[$s]}")
    out=$(taskset -c "$load_cpus" wrk -t"$(wrk_threads "$conns")" -c"$conns" \
        -d"${duration}s" --timeout "${wrk_timeout:-2s}" --latency -H 'Connection: close' \
        "http://127.0.0.1:${port[$s]}$path")
    c1=$(proc_ticks "${pid[$s]}")
    lb=$(busy_pct "$l0" "$(cpu_ticks "$load_cpus")")
    sb=$(busy_pct "$s0" "$(cpu_ticks "$server_cpu")")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$out")
    reqs=$(awk '/ requests in / { print $1 }' <<< "$out")
    if grep -q -e 'Non-2xx' -e 'Socket errors' <<< "$out"; then
        echo "$m $s: $(grep -e 'Non-2xx' -e 'Socket errors' <<< "$out" | tr -s ' ')" >&2
    fi
    if [ -n "$bytes" ]; then
        rps=$(awk -v r="$rps" -v b="$bytes" 'BEGIN { printf "%.1f", r * b / 1e6 }')
        cpu=$(cpu_per "$c0" "$c1" "$(awk -v n="$reqs" -v b="$bytes" \
            'BEGIN { print n * b / 1048576 }')" 1e3)
    else
        cpu=$(cpu_per "$c0" "$c1" "$reqs" 1e6)
    fi
    record "$m" "$s" "$r" "$rps" "$lb" "$sb" "$cpu"
    [ "$m" != many ] || record many-p99 "$s" "$r" "$(p99_ms <<< "$out")" "$lb" "$sb" ""
}

# Several downloads of the large file at once, one curl process on each of up to four
# load CPUs; the total in MB/s over the wall time from the first start to the last
# end, the best of three, and the server's CPU time per MiB over all three.
run_large() { # server round
    local s=$1 r=$2 best=0 l0 s0 c0 c1 lb sb t0 t1 i got curls
    l0=$(cpu_ticks "$load_cpus")
    s0=$(cpu_ticks "$server_cpu")
    c0=$(proc_ticks "${pid[$s]}")
    for _ in 1 2 3; do
        curls=()
        t0=$(date +%s.%N)
        for ((i = 0; i < large_curls; i++)); do
            taskset -c "${load_list[$i]}" curl -s -o /dev/null -w '%{size_download}' \
                "http://127.0.0.1:${port[$s]}/large.bin" > "$scratch/large.$i" &
            curls+=("$!")
        done
        wait "${curls[@]}"
        t1=$(date +%s.%N)
        for ((i = 0; i < large_curls; i++)); do
            got=$(cat "$scratch/large.$i")
            [ "$got" -eq $((256 << 20)) ] || echo "large $s: short download $got" >&2
        done
        best=$(awk -v a="$best" -v t0="$t0" -v t1="$t1" -v n="$large_curls" \
            'BEGIN { b = n * 268435456 / (t1 - t0); print (b > a) ? b : a }')
    done
    c1=$(proc_ticks "${pid[$s]}")
    lb=$(busy_pct "$l0" "$(cpu_ticks "$load_cpus")")
    sb=$(busy_pct "$s0" "$(cpu_ticks "$server_cpu")")
    record large "$s" "$r" "$(awk -v b="$best" 'BEGIN { printf "%.0f", b / 1e6 }')" "$lb" "$sb" \
        "$(cpu_per "$c0" "$c1" $((3 * large_curls * 256)) 1e3)"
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

# Peak resident memory (VmHWM) of a process in MiB.
peak_mib() { # pid
    awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# Runs a command with port[server] and pid[server] naming a fresh copy of the
# server, on the port ten above its own; the copy is stopped afterwards.
on_fresh() { # server command...
    local s=$1 own_port=${port[$1]} own_pid=${pid[$1]}
    shift
    launch "$s" $((own_port + 10))
    port[$s]=$((own_port + 10)) pid[$s]=$launched
    "$@"
    kill "${pid[$s]}"
    wait "${pid[$s]}" 2>/dev/null || true
    port[$s]=$own_port pid[$s]=$own_pid
}

# The idle figure of a fresh copy of the server; the running server then holds as
# many idle connections too, so that its peak memory includes them.
run_idle() { # server round
    on_fresh "$1" idle_figure "$1" "$2"
    hold_idle "${port[$1]}" "${pid[$1]}" > /dev/null
    sleep 0.5
}
idle_figure() { # server round
    record idle "$1" "$2" "$(hold_idle "${port[$1]}" "${pid[$1]}")" "" "" ""
}

# A big folder's listing, for a fresh copy: what run_wrk records, with two clients
# (one page is built while the other is sent; with more, a server that builds pages
# side by side finishes them in bursts, and a run's count moves in steps as large)
# and a timeout long enough for a page that takes seconds to come, then the server's
# peak memory as measurement-peak.
big_listing() { # measurement server round path
    wrk_timeout=30s run_wrk "$1" "$2" "$3" 2 "$4"
    record "$1-peak" "$2" "$3" "$(peak_mib "${pid[$2]}")" "" "" ""
}

# The clients that read nothing, for a fresh copy: the server's resident memory
# while they hold and its peak, in MiB; says so when not every answer began with 200.
unread() { # server round
    local s=$1 r=$2 held peak ok
    read -r held peak ok <<< "$(hold_unread "$load_cpus" "${port[$s]}" "${pid[$s]}" \
        "$unread_clients" /unread/)"
    [ "$ok" -eq "$unread_clients" ] ||
        echo "unread $s: $ok of $unread_clients answers began with 200" >&2
    record unread-held "$s" "$r" "$held" "" "" ""
    record unread-peak "$s" "$r" "$peak" "" "" ""
}

# Runs a command while a file is made and removed in `folder` every 10 ms (made, and
# removed 5 ms later) from the churn CPU, so that every listing of it finds it changed;
# the file is gone again afterwards.
churning() { # folder command...
    local folder=$1 churner
    shift
    taskset -c "$churn_cpu" python3 bench/churn.py "$folder" &
    churner=$!
    started+=("$churner")
    # The command starts once the folder has changed (for 5 s at most).
    for _ in $(seq 500); do
        [ ! -e "$folder/churn.tmp" ] || break
        sleep 0.01
    done
    "$@"
    kill "$churner"
    wait "$churner" 2>/dev/null || true
}

# The servers in a different order each round, so that none is always first.
rotated() { # round names...
    local r=$1
    shift
    local list=("$@") n=$#
    for ((i = 0; i < n; i++)); do echo "${list[$(((i + r) % n))]}"; done
}

mapfile -t peers < <(only pagewell pagewell-trace h2o nginx lighttpd)
# The unread figure leaves out the traced copy, whose trace would hold every entry of
# every page. The listings' figures take it, and its trace is emptied after each (a
# run of the 100,000-entry listing writes about a gigabyte of it).
mapfile -t listers < <(only pagewell h2o nginx lighttpd)
for r in $(seq "$rounds"); do
    echo "round $r of $rounds" >&2
    if wanted small; then
        for s in $(rotated "$r" "${names[@]}"); do run_wrk small "$s" "$r" 50 /small.txt; done
    fi
    if wanted many; then
        for s in $(rotated "$r" "${names[@]}"); do run_wrk many "$s" "$r" 1000 /small.txt; done
    fi
    if wanted listing; then
        for s in $(rotated "$r" "${peers[@]}"); do run_wrk listing "$s" "$r" 10 /list/; done
        : > "$scratch/trace.log"
    fi
    if wanted listing10k; then
        for s in $(rotated "$r" "${peers[@]}"); do
            on_fresh "$s" big_listing listing10k "$s" "$r" /list10k/
            : > "$scratch/trace.log"
        done
    fi
    # A few requests a second: twice the time, so that one request more or less
    # moves the figure less.
    if wanted listing100k; then
        for s in $(rotated "$r" "${peers[@]}"); do
            duration=$((2 * duration)) on_fresh "$s" big_listing listing100k "$s" "$r" /list100k/
            : > "$scratch/trace.log"
        done
    fi
    # The folders that change while they are listed, each listing a fresh look-up.
    if wanted listing-changing; then
        for s in $(rotated "$r" "${peers[@]}"); do
            churning "$site/changing" run_wrk listing-changing "$s" "$r" 10 /changing/
            : > "$scratch/trace.log"
        done
    fi
    if wanted listing10k-changing; then
        for s in $(rotated "$r" "${peers[@]}"); do
            on_fresh "$s" churning "$site/changing10k" \
                big_listing listing10k-changing "$s" "$r" /changing10k/
            : > "$scratch/trace.log"
        done
    fi
    if wanted listing100k-changing; then
        for s in $(rotated "$r" "${peers[@]}"); do
            duration=$((2 * duration)) on_fresh "$s" churning "$site/changing100k" \
                big_listing listing100k-changing "$s" "$r" /changing100k/
            : > "$scratch/trace.log"
        done
    fi
    if wanted unread; then
        for s in $(rotated "$r" "${listers[@]}"); do on_fresh "$s" unread "$s" "$r"; done
    fi
    if wanted medium; then
        for s in $(rotated "$r" "${peers[@]}"); do
            run_wrk medium "$s" "$r" 10 /medium.bin $((1 << 20))
        done
    fi
    : > "$scratch/trace.log"
    if wanted large; then
        for s in $(rotated "$r" "${peers[@]}"); do run_large "$s" "$r"; done
    fi
    if wanted idle; then
        for s in $(rotated "$r" "${peers[@]}"); do run_idle "$s" "$r"; done
    fi
    : > "$scratch/trace.log"
done
for s in "${names[@]}"; do
    record peak "$s" 0 "$(peak_mib "${pid[$s]}")" "" "" ""
done

# --- The tables --------------------------------------------------------------------
python3 bench/results.py tables "$results" "$rounds" "$duration" "$server_cpu" "$load_cpus" \
    "$churn_cpu" "$large_curls" "$(wrk_threads 50)" "$(wrk_threads 1000)" \
    "$(wrk_threads 10)" "$(wrk_threads 2)" "$unread_clients" \
    "$(curl -s "http://127.0.0.1:${port[pagewell]}/unread/" | wc -c)"
if [ -z "${FIGURES:-}${SERVERS:-}" ]; then
    bash bench/chart.sh "$results" bench/compare.svg
else
    echo "some figures or servers only: bench/compare.svg left as it was"
fi
echo "run time: $(($(date +%s) - began)) s"
