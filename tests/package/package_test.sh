#!/usr/bin/env bash
# Makes the Debian package of a build tree with CPack, as scripts/package.sh does,
# checks its name, dependencies and files, unpacks it into a scratch root and runs
# the unpacked pagewell on a fixture folder on loopback: a file, a listing and a 404
# must come back byte for byte as the build's own pagewell gives them.
# Usage: package_test.sh BUILD-DIR BUILT-PAGEWELL
set -euo pipefail
build=$1
built=$2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pagewell-package.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- The package ------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
debs=("$scratch"/out/pagewell_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "no single pagewell_*_amd64.deb: ${debs[*]}"
fi
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "pagewell_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = pagewell ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"

# It needs libevent's runtime, never a development package, and every package it
# names exists (it is installed here, since the build ran against it).
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case ", $depends" in *", libevent-core-2.1-7"*) ;; *) fail "no libevent runtime in: $depends" ;; esac
case $depends in *-dev*) fail "a development package in: $depends" ;; esac
for dep in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//'); do
    dpkg-query -W "$dep" >/dev/null 2>&1 || fail "unknown dependency $dep"
done

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$scratch/files"
sort >"$scratch/want" <<'EOF'
./usr/bin/pagewell
./usr/bin/client
./usr/bin/chirper
./usr/bin/murmur
./usr/bin/byteprobe
./usr/share/man/man1/pagewell.1.gz
./usr/share/man/man1/client.1.gz
./usr/lib/systemd/system/pagewell@.service
./usr/lib/systemd/system/pagewell-logrotate.service
./usr/lib/systemd/system/pagewell-logrotate.timer
./usr/lib/tmpfiles.d/pagewell.conf
./etc/logrotate.d/pagewell
./usr/share/doc/pagewell/examples/pagewell-PORT
./usr/share/doc/pagewell/examples/low-port.conf
EOF
diff -u "$scratch/want" "$scratch/files" || fail "the package's files"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for page in pagewell client; do
    text=$(gzip -dc "$root/usr/share/man/man1/$page.1.gz")
    grep -q "^\.TH ${page^^} 1 .*\"pagewell $version\"" <<<"$text" || fail "$page.1 heading"
    # A placeholder is @NAME@; a unit's name (pagewell@.service) is text.
    ! grep -qE '@[A-Za-z_]+@' <<<"$text" || fail "$page.1 has an unfilled @ placeholder"
done
[ "$("$root/usr/bin/byteprobe")" = "It's big" ] || fail "the installed byteprobe"

# --- The installed server on a fixture folder ---------------------------------
site=$scratch/site
mkdir -p "$site/docs"
printf 'hello, package\n' >"$site/hello.txt"
printf 'first\n' >"$site/docs/a b.txt"
printf 'second\n' >"$site/docs/notes.html"
printf '<h1>not here</h1>\n' >"$site/404.html"

# How long a wait lasts at most, in seconds: only a hang takes so long.
ceiling=30

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# True once a socket listens on the port (state 0A in /proc/net/tcp), found without
# connecting to it.
listening() { # port
    awk -v want="$(printf ':%04X' "$1")" \
        '$4 == "0A" && substr($2, length($2) - 4) == want { found = 1 } END { exit !found }' \
        /proc/net/tcp
}
# Starts a pagewell on a free port; sets `port`. It is ready once it listens: a
# client's connection waits in its queue from then on.
start() { # binary name
    port=$(free_port)
    "$1" "$port" "$site" >"$scratch/$2.out" 2>"$scratch/$2.err" &
    local pid=$! until=$((SECONDS + ceiling))
    pids+=("$pid")
    until listening "$port"; do
        kill -0 "$pid" 2>/dev/null || fail "$2 ended: $(cat "$scratch/$2.err")"
        [ "$SECONDS" -lt "$until" ] || fail "$2 does not listen on port $port"
        sleep 0.01
    done
}
# Each answer whole (status line, head, body) as curl receives it.
fetch_all() { # name
    for path in /hello.txt /docs/ /missing.txt; do
        curl -s -i --max-time "$ceiling" "http://127.0.0.1:$port$path"
        echo "--- end of $path"
    done >"$scratch/$1.answers"
}

start "$root/usr/bin/pagewell" installed
installed_port=$port
fetch_all installed
start "$built" built
fetch_all built

crlf() { printf '%s\r\n' "$@"; }
{
    crlf "HTTP/1.1 200 OK" "Content-Type:text/plain; charset=utf-8" "Content-Length:15" \
        "Connection: close" ""
    printf 'hello, package\n'
} >"$scratch/file.want"
head -c "$(stat -c %s "$scratch/file.want")" "$scratch/installed.answers" >"$scratch/file.got"
cmp "$scratch/file.want" "$scratch/file.got" || fail "the file's answer: $(cat -A "$scratch/file.got")"
grep -q '<a href="a%20b.txt">a b.txt</a>' "$scratch/installed.answers" || fail "the listing"
grep -q '<a href="notes.html">notes.html</a>' "$scratch/installed.answers" || fail "the listing"
grep -q '^<h1>not here</h1>$' "$scratch/installed.answers" || fail "the 404 page"
cmp "$scratch/built.answers" "$scratch/installed.answers" ||
    fail "the installed pagewell answers otherwise than the built one"

kill -INT "${pids[0]}"
until=$((SECONDS + ceiling))
while kill -0 "${pids[0]}" 2>/dev/null; do
    [ "$SECONDS" -lt "$until" ] || fail "installed pagewell still runs ${ceiling} s after SIGINT"
    sleep 0.01
done
status=0
wait "${pids[0]}" || status=$?
[ "$status" -eq 0 ] || fail "installed pagewell exited with $status: $(cat "$scratch/installed.err")"
[ "$(tail -n 1 "$scratch/installed.out")" = "done" ] || fail "no 'done' at the end of the trace"
echo "OK: $(basename "$deb") serves a file, a listing and a 404 on port $installed_port"
