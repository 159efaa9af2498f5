#!/usr/bin/env bash
# Peak memory while streaming large files: ten clients download a 1 GiB file at
# once; the server's peak resident memory (VmHWM) must rise by less than 16 MiB.
# Usage: bench/bigfile-memory.sh [size-in-MiB [clients]]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size_mib=${1:-1024}
clients=${2:-10}
port=${PORT:-$(free_port)}

load_setup curl
root=$scratch/www
mkdir "$root"
head -c $((size_mib << 20)) /dev/urandom > "$root/big.bin"
echo '<h1>not found</h1>' > "$root/404.html"

start_server "$PAGEWELL" "$port" "$root"
before=$(vm VmHWM)

start=$(date +%s.%N)
downloads=()
for i in $(seq "$clients"); do
    curl -s -o /dev/null -w '%{size_download}\n' "http://127.0.0.1:$port/big.bin" \
        > "$scratch/size.$i" &
    downloads+=($!)
done
wait "${downloads[@]}"
cat "$scratch"/size.* > "$scratch/sizes"
end=$(date +%s.%N)
after=$(vm VmHWM)

bad=$(grep -vcx "$((size_mib << 20))" "$scratch/sizes" || true)
rise=$((after - before))
echo "clients: $clients x $size_mib MiB, complete downloads: $((clients - bad))/$clients"
awk -v s="$start" -v e="$end" 'BEGIN { printf "time: %.2f s\n", e - s }'
echo "VmHWM before: $before KiB, after: $after KiB, rise: $rise KiB"
if [ "$bad" -ne 0 ] || [ "$rise" -ge $((16 << 10)) ]; then
    echo "FAIL"
    exit 1
fi
echo "OK: rise below 16 MiB"
