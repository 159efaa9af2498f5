#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded
# time, two at a time, starting from a scratch copy of its seed corpus.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 60)
# Fails on any finding; the crashing inputs are kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in '' | *[!0-9]*)
    echo "usage: $0 [seconds-per-target]" >&2
    exit 2
    ;;
esac

scripts/setup.sh --for build,fuzz build-fuzz -DPAGEWELL_FUZZ=ON -DPAGEWELL_TESTS=OFF -DPAGEWELL_WERROR=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

bin=$PWD/build-fuzz/tests/fuzz
findings=$PWD/build-fuzz/findings
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pagewell-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch # the targets make their served folders here
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=(read resolve decode encode)

# Each target's own options: the longest input it is given (the read target gets
# more than two reads' worth; the encoder's work grows with the square of its
# input), and for the request targets a dictionary of request words and names.
target_options() {
    local dict=-dict=tests/fuzz/requests.dict
    case $1 in
    read) echo -max_len=10000 "$dict" ;;
    resolve) echo -max_len=4200 "$dict" ;;
    decode) echo -max_len=4096 ;;
    encode) echo -max_len=300 ;;
    esac
}

run_one() {
    local name=$1
    mkdir -p "$scratch/corpus/$name" "$scratch/artifacts/$name"
    cp tests/fuzz/corpus/"$name"/* "$scratch/corpus/$name/"
    # shellcheck disable=SC2046 # the options are words
    "$bin/${name}_fuzz" "$scratch/corpus/$name" $(target_options "$name") \
        -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$scratch/artifacts/$name/" >"$scratch/$name.log" 2>&1
}

# Prints one line for a target from its final statistics: executions, their rate,
# and the corpus and coverage that libFuzzer reports when it is done.
summary() {
    local name=$1 log=$scratch/$1.log runs rate done_line corpus cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    corpus=$(echo "$done_line" | sed -n 's/.*corp: \([0-9]*\)\/\([0-9]*[a-zA-Z]*\).*/\1 inputs, \2/p')
    cov=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    printf '%-8s %10s runs %7s exec/s  corpus %s  cov %s\n' "$name" "${runs:-?}" "${rate:-?}" \
        "${corpus:-?}" "${cov:-?}"
}

echo "fuzzing each target for ${seconds}s, two at a time"
failed=()
for ((i = 0; i < ${#targets[@]}; i += 2)); do
    pids=()
    names=()
    for name in "${targets[@]:i:2}"; do
        run_one "$name" &
        pids+=($!)
        names+=("$name")
    done
    for j in "${!pids[@]}"; do
        if ! wait "${pids[j]}"; then
            failed+=("${names[j]}")
        fi
    done
done

for name in "${targets[@]}"; do
    summary "$name"
done

if [ ${#failed[@]} -gt 0 ]; then
    mkdir -p "$findings"
    for name in "${failed[@]}"; do
        echo "---- $name: finding ----" >&2
        grep -m 1 -A 30 -E 'invariant violated|ERROR:|runtime error|SUMMARY' "$scratch/$name.log" \
            | grep -v '^#[0-9]' >&2 || tail -n 30 "$scratch/$name.log" >&2
        for f in "$scratch/artifacts/$name"/*; do
            if [ -e "$f" ]; then
                cp "$f" "$findings/$name-$(basename "$f")"
            fi
        done
    done
    echo "fuzzing found faults in: ${failed[*]}; inputs in $findings" >&2
    echo "reproduce with: $bin/<target>_fuzz <input>" >&2
    exit 1
fi
echo "fuzzing found nothing"
