#!/usr/bin/env bash
# Interleaved A/B run of two pagewell binaries on one figure. Both serve the same
# fixture tree (made in a temporary folder, removed at the end) from their own
# loopback ports, on the same one CPU, trace to /dev/null; wrk runs on other CPUs.
# Each round starts both afresh and measures each once, A first in odd rounds and
# B first in even ones (A,B, B,A, A,B, ...), so that neither always runs first. Per
# round it takes the ratio B/A of requests per second (MB/s for small16k) and of
# the server's own CPU time per request (utime+stime from /proc/PID/stat, read
# before and after each run) and of its user-space part alone (utime), which a
# change to the server's own code moves where the whole hides it, and prints every
# round and the median, minimum and maximum of those ratios. A ratio below 1 means B
# serves fewer requests; a CPU ratio above 1 means B costs more.
# Before the rounds, the figure's answer from A and from B must be the same bytes.
#
# Usage: bench/ab.sh A-binary B-binary figure
#   small            1 KiB file, wrk -t2 -c50, a new connection per request
#   small16k         the same with a 16 KiB file (in MB/s)
#   many             the 1 KiB file with wrk -t2 -c1000
#   medium           a 1 MiB file, wrk -t5 -c10 (in MB/s)
#   large            a 256 MiB file fetched by four curl processes at once, one on
#                    each of the first four load CPUs, three times (in MB/s)
#   listing          folder of 1000 files file-0001.txt ... file-1000.txt, one time
#   listing-spread   the same names, modification times 3607 s apart
#   listing-random   1000 random names, modification times 3607 s apart
#   (listings with wrk -t2 -c10; every request carries "Connection: close")
#   listing10k       folder of 10,000 files file-00001.txt ..., wrk -t2 -c2
#   listing100k      folder of 100,000 files, wrk -t2 -c2, twice the duration
#   listing-changing, listing10k-changing, listing100k-changing
#                    the listing, listing10k and listing100k figures on folders in
#                    which a file is made and removed every 10 ms (made, and
#                    removed 5 ms later) from CHURN_CPU, so that every listing is a
#                    fresh lookup
#   unread           300 clients ask for a folder of 10,000 entries with 100-byte
#                    names and read nothing: the server's resident memory while
#                    they hold and its peak, in MiB (lower is better)
# Environment: ROUNDS=8, DURATION=4 (seconds per run), PORT=18960 (A; B on the next),
#   SERVER_CPU=1, LOAD_CPUS=2,3, CHURN_CPU=4 (lists as taskset takes them, such as 2,4-7,9),
#   THREADS=2 (wrk threads; 5 for medium), RESULTS=a file to append the raw rows to,
#   TRACE=file (each server's trace appended to a file of its own, emptied every
#   round, instead of going to /dev/null).
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
if [ $# -ne 3 ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
bin_a=$(realpath "$1")
bin_b=$(realpath "$2")
figure=$3
rounds=${ROUNDS:-8}
duration=${DURATION:-4}
port0=${PORT:-18960}
server_cpu=$(cpu_list SERVER_CPU "${SERVER_CPU:-1}")
load_cpus=$(cpu_list LOAD_CPUS "${LOAD_CPUS:-2,3}")
results=${RESULTS:-}
threads=${THREADS:-2}
timeout=2s # how long wrk waits for an answer; pages that take seconds get longer
for tool in wrk curl taskset; do
    command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
done

case $figure in
small) path=/small.txt conns=50 bytes= ;;
small16k) path=/small16k.txt conns=50 bytes=16384 ;;
many) path=/small.txt conns=1000 bytes= ;;
medium) path=/medium.bin conns=10 bytes=$((1 << 20)) threads=${THREADS:-5} ;;
large) path=/large.bin conns=4 bytes=$((256 << 20)) ;;
listing) path=/list/ conns=10 bytes= ;;
listing-spread) path=/spread/ conns=10 bytes= ;;
listing-random) path=/random/ conns=10 bytes= ;;
listing10k) path=/list10k/ conns=2 bytes='' timeout=30s ;;
listing100k) path=/list100k/ conns=2 bytes='' timeout=30s duration=$((2 * duration)) ;;
listing-changing) path=/changing/ conns=10 bytes= ;;
listing10k-changing) path=/changing10k/ conns=2 bytes='' timeout=30s ;;
listing100k-changing)
    path=/changing100k/ conns=2 bytes='' timeout=30s duration=$((2 * duration))
    ;;
unread) path=/unread/ conns=300 bytes= ;;
*)
    echo "unknown figure $figure (small, small16k, many, medium, large, listing, listing-spread," \
        "listing-random, listing10k, listing100k, listing-changing, listing10k-changing," \
        "listing100k-changing, unread)" >&2
    exit 2
    ;;
esac


# --- Fixture tree -----------------------------------------------------------------
site=$scratch/site
mkdir -p "$site"
echo '<html><body>not found</body></html>' > "$site/404.html"
head -c 1024 /dev/zero | tr '\0' x > "$site/small.txt"
head -c 16384 /dev/zero | tr '\0' y > "$site/small16k.txt"
case $figure in
medium | large) head -c "$bytes" /dev/urandom > "$site/${path#/}" ;;
esac
base=1700000000
case $figure in
listing | listing-spread)
    dir=$site/${path//\//}
    mkdir -p "$dir"
    for i in $(seq 1 1000); do
        name=$(printf 'file-%04d.txt' "$i")
        echo "file $i" > "$dir/$name"
        [ "$figure" = listing ] || touch -d "@$((base + i * 3607))" "$dir/$name"
    done
    ;;
listing-random)
    dir=$site/random
    mkdir -p "$dir"
    # The same names every run: a fixed seed.
    awk 'BEGIN { srand(12); chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"
        while (n < 1000) {
            len = 4 + int(rand() * 21); name = ""
            for (j = 0; j < len; j++) name = name substr(chars, 1 + int(rand() * length(chars)), 1)
            if (name ~ /^\./ || name in seen) continue
            seen[name] = 1; print name; n++
        } }' > "$scratch/names"
    i=0
    while read -r name; do
        i=$((i + 1))
        echo "entry $i" > "$dir/$name"
        touch -d "@$((base + i * 3607))" "$dir/$name"
    done < "$scratch/names"
    ;;
listing10k) make_folder "$site/list10k" 10000 ;;
listing100k) make_folder "$site/list100k" 100000 ;;
listing-changing) make_folder "$site/changing" 1000 ;;
listing10k-changing) make_folder "$site/changing10k" 10000 ;;
listing100k-changing) make_folder "$site/changing100k" 100000 ;;
unread) make_folder "$site/unread" 10000 100 ;;
esac
chmod -R a+rX "$site"

# --- Servers ----------------------------------------------------------------------
# Both servers are started afresh for every round: a process's memory layout (which
# differs from one start to the next) can shift its speed by a few percent for its
# whole life, and fresh processes spread that over the rounds instead of giving one
# side the same luck in all of them.
declare -A bin port pid
bin[A]=$bin_a bin[B]=$bin_b
port[A]=$port0 port[B]=$((port0 + 1))
start_servers() {
    local s
    for s in A B; do
        local trace=/dev/null
        [ "${TRACE:-}" != file ] || trace=$scratch/trace-$s.log
        : > "$trace"
        taskset -c "$server_cpu" "${bin[$s]}" "${port[$s]}" "$site" >> "$trace" &
        pid[$s]=$!
        started+=("${pid[$s]}")
        if ! serves_small "${port[$s]}" "$site"; then
            echo "$s (${bin[$s]}) does not serve small.txt" >&2
            exit 1
        fi
    done
}
stop_servers() {
    local s
    for s in A B; do
        kill "${pid[$s]}" 2>/dev/null || true
        wait "${pid[$s]}" 2>/dev/null || true
    done
    started=(${churner:+"$churner"})
}
start_servers
for s in A B; do
    curl -s -i "http://127.0.0.1:${port[$s]}$path" | cksum > "$scratch/answer-$s"
done
if ! cmp -s "$scratch/answer-A" "$scratch/answer-B"; then
    echo "A and B answer $path differently" >&2
    exit 1
fi
stop_servers

# --- Measurement ------------------------------------------------------------------
hz=$(getconf CLK_TCK)

# A changing figure's folder has a file made and removed in it every 10 ms from
# the churn CPU, for the whole of the rounds (the answers were compared before it).
churn_cpu='' churner=''
case $figure in
*-changing)
    churn_cpu=$(cpu_list CHURN_CPU "${CHURN_CPU:-4}")
    taskset -c "$churn_cpu" python3 "$(dirname "$0")/churn.py" "$site/${path//\//}" &
    churner=$!
    ;;
esac

IFS=, read -r -a load_list <<< "$load_cpus"

# The large figure's downloads, in wrk's words: `conns` curl processes at once, three
# times over, with their rate over the wall time.
fetch_large() { # port
    local t0 t1 i curls=() n=0
    t0=$(date +%s.%N)
    for _ in 1 2 3; do
        curls=()
        for ((i = 0; i < conns; i++)); do
            taskset -c "${load_list[$((i % ${#load_list[@]}))]}" \
                curl -s -o /dev/null "http://127.0.0.1:$1$path" &
            curls+=("$!")
        done
        wait "${curls[@]}"
        n=$((n + conns))
    done
    t1=$(date +%s.%N)
    awk -v n="$n" -v t0="$t0" -v t1="$t1" \
        'BEGIN { printf "%d requests in\nRequests/sec: %.3f\n", n, n / (t1 - t0) }'
}

# One wrk run against a server; prints "rate cpu-us-per-request user-us-per-request
# load-busy", and for the unread figure "held-MiB peak-MiB 0 load-busy".
run() { # A|B
    local s=$1 c0 u0 l0 out reqs rate c1 u1 lb held peak ok
    c0=$(proc_ticks "${pid[$s]}")
    u0=$(proc_user_ticks "${pid[$s]}")
    l0=$(cpu_ticks "$load_cpus")
    if [ "$figure" = unread ]; then
        read -r held peak ok <<< "$(hold_unread "$load_cpus" "${port[$s]}" "${pid[$s]}" "$conns" \
            "$path")"
        [ "$ok" -eq "$conns" ] || echo "$s: $ok of $conns answers began with 200" >&2
        echo "$held $peak 0 $(busy_pct "$l0" "$(cpu_ticks "$load_cpus")")"
        return
    elif [ "$figure" = large ]; then
        out=$(fetch_large "${port[$s]}")
    else
        out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" \
            --timeout "$timeout" -H 'Connection: close' "http://127.0.0.1:${port[$s]}$path")
    fi
    c1=$(proc_ticks "${pid[$s]}")
    u1=$(proc_user_ticks "${pid[$s]}")
    lb=$(busy_pct "$l0" "$(cpu_ticks "$load_cpus")")
    if grep -q -e 'Non-2xx' -e 'Socket errors' <<< "$out"; then
        echo "$s: $(grep -e 'Non-2xx' -e 'Socket errors' <<< "$out" | tr -s ' ')" >&2
    fi
    reqs=$(awk '/requests in/ { print $1 }' <<< "$out")
    rate=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$out")
    [ -n "$bytes" ] && rate=$(awk -v r="$rate" -v b="$bytes" 'BEGIN { printf "%.1f", r * b / 1e6 }')
    awk -v r="$rate" -v n="$reqs" -v d=$((c1 - c0)) -v u=$((u1 - u0)) -v hz="$hz" -v lb="$lb" \
        'BEGIN { printf "%s %.2f %.3f %s\n", r, (n > 0 ? d * 1e6 / hz / n : 0), (n > 0 ? u * 1e6 / hz / n : 0), lb }'
}

unit="req/s" cpu_unit="cpu us/r"
[ -n "$bytes" ] && unit="MB/s"
[ "$figure" != unread ] || unit="MiB held" cpu_unit="peak MiB"
how="wrk -t$threads -c$conns -d${duration}s"
[ "$figure" != unread ] || how="$conns clients that read nothing"
echo "figure $figure: $path, $how; $rounds rounds; server CPU $server_cpu, load CPU $load_cpus${churn_cpu:+, churn CPU $churn_cpu}; trace to ${TRACE:-/dev/null}"
echo "A = $bin_a"
echo "B = $bin_b"
printf '%-5s %-5s %10s %10s %7s %11s %11s %7s %7s %6s\n' round order "A $unit" "B $unit" B/A \
    "A $cpu_unit" "B $cpu_unit" B/A user load%
# B's figure over A's.
ratio() { # a b
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (a > 0 ? b / a : 0) }'
}
ratios=() cpu_ratios=() user_ratios=()
for r in $(seq "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then order=(A B); else order=(B A); fi
    declare -A val cpu user busy
    start_servers
    for s in "${order[@]}"; do
        read -r "val[$s]" "cpu[$s]" "user[$s]" "busy[$s]" <<< "$(run "$s")"
    done
    stop_servers
    q=$(ratio "${val[A]}" "${val[B]}")
    qc=$(ratio "${cpu[A]}" "${cpu[B]}")
    qu=$(ratio "${user[A]}" "${user[B]}")
    ratios+=("$q")
    cpu_ratios+=("$qc")
    user_ratios+=("$qu")
    printf '%-5s %-5s %10s %10s %7s %11s %11s %7s %7s %6s\n' "$r" "${order[0]}${order[1]}" \
        "${val[A]}" "${val[B]}" "$q" "${cpu[A]}" "${cpu[B]}" "$qc" "$qu" "${busy[A]}/${busy[B]}"
    if [ -n "$results" ]; then
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$figure" "$bin_a" "$bin_b" "$r" \
            "${val[A]}" "${val[B]}" "${cpu[A]}" "${cpu[B]}" "${busy[A]}" "${busy[B]}" >> "$results"
    fi
done

# Median, minimum and maximum of a list of numbers.
summary() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %.3f (min %.3f, max %.3f)", m, v[1], v[NR] }'
}
echo "B/A $unit:         $(summary "${ratios[@]}")"
if [ "$figure" = unread ]; then
    echo "B/A peak MiB:        $(summary "${cpu_ratios[@]}")"
else
    echo "B/A CPU per request: $(summary "${cpu_ratios[@]}")"
    echo "B/A user CPU per request: $(summary "${user_ratios[@]}")"
fi
