#!/usr/bin/env bash
# Four pagewell processes behind nginx, run from contrib/nginx.conf in a scratch
# prefix (only its ports changed): a listing, a file and a 404 come through as
# pagewell gives them, other methods are refused, every process gets its share of
# the misses, and an edited file is served from the cache until the cache time has
# passed, then fresh.
set -euo pipefail
source "$(dirname "$0")/../../bench/lib.sh"

load_setup nginx-light curl python3
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

site=$scratch/site
mkdir -p "$site/docs"
printf 'old text\n' >"$site/hello.txt"
printf 'first\n' >"$site/docs/a b.txt"
for i in $(seq 8); do printf 'file %s\n' "$i" >"$site/docs/n$i.txt"; done
printf '<h1>not here</h1>\n' >"$site/404.html"

keep_trace=1
start_backends "$site"
front=$(free_port)
start_front front

# Fetches a path; sets `code`, `cache` (nginx's cache status) and `body`.
get() { # port path [curl options...]
    local port=$1 path=$2
    shift 2
    code=$(curl -s --max-time 5 -D "$scratch/head" -o "$scratch/body" -w '%{http_code}' "$@" \
        "http://127.0.0.1:$port$path")
    cache=$(tr -d '\r' <"$scratch/head" | sed -n 's/^X-Cache-Status: //p')
    body=$(cat "$scratch/body")
}

# A listing, a file and a 404 through the front: what pagewell itself answers.
for check in "/docs/ 200" "/hello.txt 200" "/missing.txt 404"; do
    read -r path want <<<"$check"
    get "${backends[0]}" "$path"
    direct=$body
    get "$front" "$path"
    [ "$code" = "$want" ] || fail "$path: status $code through nginx, not $want"
    [ "$body" = "$direct" ] || fail "$path: the body through nginx differs from pagewell's"
    [ "$cache" = MISS ] || fail "$path: cache status '$cache' on the first request"
    echo "ok: $path $code"
done
grep -q '<a href="a%20b.txt">a b.txt</a>' <<<"$(curl -s "http://127.0.0.1:$front/docs/")" ||
    fail "the listing through nginx"
get "$front" /missing.txt
[ "$body" = '<h1>not here</h1>' ] || fail "the 404 page through nginx: $body"

get "$front" /hello.txt -X POST
[ "$code" = 403 ] || fail "POST: status $code, not 403"

# Eight misses in a row are spread over the four processes.
for i in $(seq 8); do
    get "$front" "/docs/n$i.txt"
    [ "$body" = "file $i" ] || fail "/docs/n$i.txt: $body"
done

# An edited file: the cached answer until the cache time has passed, then the file
# as it is now.
get "$front" /hello.txt
[ "$cache" = HIT ] && [ "$body" = 'old text' ] || fail "second request: $cache, $body"
printf 'new and longer text\n' >"$site/hello.txt"
get "$front" /hello.txt
[ "$cache" = HIT ] && [ "$body" = 'old text' ] || fail "right after the edit: $cache, $body"
cache_time=$(sed -n 's/^ *proxy_cache_valid 200 404 \([0-9]*\)s;/\1/p' contrib/nginx.conf)
[ -n "$cache_time" ] || fail "no cache time in contrib/nginx.conf"
sleep $((cache_time + 1))
get "$front" /hello.txt
[ "$code" = 200 ] && [ "$body" = 'new and longer text' ] ||
    fail "after ${cache_time} s: $code $cache, $body"
echo "ok: the edited file is served fresh after the cache time ($cache_time s, then $cache)"

for i in 0 1 2 3; do
    stop_server "${backend_pids[i]}"
    [ "$status" -eq 0 ] || fail "pagewell on ${backends[i]} exited with $status"
    n=$(grep -c 'path\[/docs/n[0-9]\.txt\]' "$scratch/trace.${backends[i]}" || true)
    echo "pagewell on port ${backends[i]} answered $n of the eight misses"
    [ "$n" -ge 1 ] || fail "pagewell on port ${backends[i]} was never asked"
done
echo "OK"
