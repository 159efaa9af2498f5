# Steps shared by the benchmarks and load scripts, sourced by them (bash, set -euo
# pipefail already on): a scratch folder removed at exit together with every process
# listed in `started`, the CPU time a process has used, and how busy the busiest of a
# list of CPUs was between two readings (a load generator that is the limit keeps at
# least one of its CPUs near 100%), and the wait for a server that has just started.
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

# Busy ticks and all ticks of each CPU of a list ("2,3"), as "busy all" pairs.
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
