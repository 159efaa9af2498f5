#!/usr/bin/env bash
# scripts/install-missing.sh against the package manager's real locks, with apt-get
# played by a stand-in on PATH that notes its arguments: what is missing is named
# first, nothing is done for what is installed, a lock that another process holds is
# waited for, and one held past the wait names its holder and fails with nothing
# installed; all while other processes take and drop locks of their own, which makes
# the kernel's list of locks shift under a reader. Takes the locks, so it runs as
# root alone (skipped otherwise).
# Usage: install_missing_test.sh SCRIPT
set -euo pipefail
script=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the package manager's locks are root's"
    exit 77
fi
scratch=$(mktemp -d)
holder_pid=""
churn_pid=""
cleanup() {
    [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null || true
    [ -z "$churn_pid" ] || kill "$churn_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

mkdir "$scratch/bin"
cat >"$scratch/bin/apt-get" <<STAND_IN
#!/bin/sh
echo "\$*" >>"$scratch/apt-calls"
STAND_IN
chmod +x "$scratch/bin/apt-get"
run() { # LOCK_WAIT package...: the script's status, its output in out and err
    local wait=$1
    shift
    : >"$scratch/apt-calls"
    set +e
    PATH="$scratch/bin:$PATH" LOCK_WAIT=$wait "$script" "$@" >"$scratch/out" 2>"$scratch/err"
    status=$?
    set -e
}

# Holds the lock FILE (made if it is missing, and removed after) until killed, from
# a process named lockholder; returns once the lock is taken.
hold() {
    local made=""
    [ -e "$1" ] || made=$1
    python3 -c '
import fcntl, os, signal, sys
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
try:
    signal.pause()
finally:
    if sys.argv[2]:
        os.unlink(sys.argv[2])
' "$1" "$made" >"$scratch/held" &
    holder_pid=$!
    for _ in $(seq 300); do
        grep -q held "$scratch/held" && return
        sleep 0.1
    done
    fail "no lock taken on $1"
}
release() {
    kill "$holder_pid"
    wait "$holder_pid" 2>/dev/null || true
    holder_pid=""
}

# Others' locks, taken and dropped all along, as a busy machine's programs do.
mkdir "$scratch/churn"
python3 -c '
import fcntl, os, sys, time
files = [open(os.path.join(sys.argv[1], str(i)), "a") for i in range(100)]
while True:
    for f in files:
        fcntl.lockf(f, fcntl.LOCK_EX)
    for f in files:
        fcntl.lockf(f, fcntl.LOCK_UN)
    time.sleep(0.001)
' "$scratch/churn" &
churn_pid=$!

absent=pagewell-test-absent-package

# Installed already: nothing said, nothing run.
run 300 bash
[ "$status" -eq 0 ] || fail "an installed package: status $status"
[ ! -s "$scratch/apt-calls" ] || fail "apt-get ran for an installed package"

# Missing, nothing locked: named first, then the lists and the install.
run 300 bash "$absent"
[ "$status" -eq 0 ] || fail "status $status: $(cat "$scratch/err")"
[ "$(head -n1 "$scratch/out")" = "installing the missing packages: $absent" ] ||
    fail "first line: $(head -n1 "$scratch/out")"
grep -q '^-o DPkg::Lock::Timeout=[0-9]* update$' "$scratch/apt-calls" || fail "no update: $(cat "$scratch/apt-calls")"
grep -q "install -y $absent\$" "$scratch/apt-calls" || fail "no install: $(cat "$scratch/apt-calls")"

# The lists alone, asked for: brought up to date, nothing installed, after the wait.
run 300 --update bash
[ "$status" -eq 0 ] || fail "--update: status $status"
if [ "$(grep -c . "$scratch/apt-calls")" -ne 1 ] || ! grep -q ' update$' "$scratch/apt-calls"; then
    fail "--update: $(cat "$scratch/apt-calls")"
fi
hold /var/lib/apt/lists/lock
run 1 --update
[ "$status" -ne 0 ] || fail "--update with the lists locked: status 0"
[ ! -s "$scratch/apt-calls" ] || fail "--update ran apt-get with the lists locked"
release

# Each lock held past the wait: the holder named, nothing run, a failure.
for lock in /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock; do
    hold "$lock"
    run 1 "$absent"
    [ "$status" -ne 0 ] || fail "$lock held: status 0"
    [ "$(head -n1 "$scratch/out")" = "installing the missing packages: $absent" ] ||
        fail "$lock held: first line: $(head -n1 "$scratch/out")"
    grep -q "waiting up to 1 s for the package manager" "$scratch/out" || fail "$lock held: no wait said"
    grep -q "process $holder_pid (python3) holds $lock" "$scratch/err" ||
        fail "$lock held: holder not named: $(cat "$scratch/err")"
    [ ! -s "$scratch/apt-calls" ] || fail "$lock held: apt-get ran"
    release
done

# A lock let go while the script waits: it goes on.
hold /var/lib/dpkg/lock-frontend
PATH="$scratch/bin:$PATH" LOCK_WAIT=60 "$script" "$absent" >"$scratch/out" 2>"$scratch/err" &
pid=$!
: >"$scratch/apt-calls"
for _ in $(seq 300); do
    grep -q "waiting up to 60 s" "$scratch/out" && break
    sleep 0.1
done
grep -q "waiting up to 60 s" "$scratch/out" || fail "no wait said"
[ ! -s "$scratch/apt-calls" ] || fail "apt-get ran while the lock was held"
release
wait "$pid" || fail "status $? after the lock was let go: $(cat "$scratch/err")"
grep -q "install -y $absent\$" "$scratch/apt-calls" || fail "no install after the wait"
echo "install-missing.sh: all cases passed"
