#!/usr/bin/env bash
# Peak memory while streaming large files: ten clients download a 1 GiB file at
# once; the server's peak resident memory (VmHWM) must rise by less than 16 MiB.
# Usage: bench/bigfile-memory.sh [size-in-MiB [clients]]
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
clients=${2:-10}
port=${PORT:-18931}

scripts/setup.sh build-release -DCMAKE_BUILD_TYPE=Release -DPAGEWELL_TESTS=OFF
root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$root"' EXIT
head -c $((size_mib << 20)) /dev/urandom > "$root/big.bin"
echo '<h1>not found</h1>' > "$root/404.html"

build-release/server/pagewell "$port" "$root" > /dev/null &
pid=$!
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/404.html" && break
    sleep 0.1
done
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
before=$(hwm)

start=$(date +%s.%N)
downloads=()
for i in $(seq "$clients"); do
    curl -s -o /dev/null -w '%{size_download}\n' "http://127.0.0.1:$port/big.bin" \
        > "$root/size.$i" &
    downloads+=($!)
done
wait "${downloads[@]}"
cat "$root"/size.* > "$root/sizes"
end=$(date +%s.%N)
after=$(hwm)

bad=$(grep -vcx "$((size_mib << 20))" "$root/sizes" || true)
rise=$((after - before))
echo "clients: $clients x $size_mib MiB, complete downloads: $((clients - bad))/$clients"
awk -v s="$start" -v e="$end" 'BEGIN { printf "time: %.2f s\n", e - s }'
echo "VmHWM before: $before KiB, after: $after KiB, rise: $rise KiB"
if [ "$bad" -ne 0 ] || [ "$rise" -ge $((16 << 10)) ]; then
    echo "FAIL"
    exit 1
fi
echo "OK: rise below 16 MiB"
