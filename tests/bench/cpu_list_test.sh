#!/usr/bin/env bash
# The benchmarks' reading of CPU lists (cpu_list in bench/common.sh): taskset's
# forms become the plain list that the busy figures and wrk's thread count read,
# and what is not such a list, or names a CPU the machine lacks, is refused with a
# message naming the setting. Uses CPUs 0-3; skipped (77) on a smaller machine.
# Usage: cpu_list_test.sh SOURCE-DIR
set -euo pipefail
# shellcheck source=bench/common.sh
source "$1/bench/common.sh"
[ "$(nproc --all)" -ge 4 ] || { echo "fewer than 4 CPUs"; exit 77; }
failed=0

# list | what it reads as
while IFS='|' read -r list want; do
    got=$(cpu_list LOAD_CPUS "$list" 2>&1) || got="refused: $got"
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$list' gave '$got', not '$want'" >&2
        failed=1
    fi
done <<CASES
0-3|0,1,2,3
3,0-1|0,1,3
0-3:2|0,2
2,2,1-2|1,2
|refused: LOAD_CPUS=: not a CPU list as taskset takes it (such as 2,4-7,9)
1-|refused: LOAD_CPUS=1-: not a CPU list as taskset takes it (such as 2,4-7,9)
1,,2|refused: LOAD_CPUS=1,,2: not a CPU list as taskset takes it (such as 2,4-7,9)
1 2|refused: LOAD_CPUS=1 2: not a CPU list as taskset takes it (such as 2,4-7,9)
0x1|refused: LOAD_CPUS=0x1: not a CPU list as taskset takes it (such as 2,4-7,9)
3-1|refused: LOAD_CPUS=3-1: 3-1 is an empty range
0-3:0|refused: LOAD_CPUS=0-3:0: 0-3:0 is an empty range
0-$(nproc --all)|refused: LOAD_CPUS=0-$(nproc --all): this machine has no CPU $(nproc --all)
CASES

# A script refuses a list before it does any work.
out=$(SERVER_CPU=1 LOAD_CPUS=2-x bash "$1/bench/ab.sh" /bin/true /bin/true small 2>&1) &&
    { echo "FAIL: ab.sh ran with LOAD_CPUS=2-x" >&2; failed=1; }
case $out in
"LOAD_CPUS=2-x: not a CPU list"*) ;;
*) echo "FAIL: ab.sh said: $out" >&2; failed=1 ;;
esac
exit "$failed"
