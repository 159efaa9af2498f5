#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet, through
# sudo when not run as root; with --update first, it brings the package lists up to
# date whether or not any is missing. Usage: scripts/install-missing.sh [--update]
# [package...]
# It names the packages before anything else. While another program holds the
# package manager's locks (an upgrade, another install), it waits for them, up to
# LOCK_WAIT seconds (300 by default), saying so; when they are still held then, it
# names the process that holds them and fails.
set -euo pipefail
update=""
if [ "${1:-}" = --update ]; then
    update=1
    shift
fi
missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || [ -n "$update" ] || exit 0
[ ${#missing[@]} -eq 0 ] || echo "installing the missing packages: ${missing[*]}"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
    /var/cache/apt/archives/lock)
wait_for=${LOCK_WAIT:-300}
deadline=$((SECONDS + wait_for))

# The holder of the first of the locks that a process holds, as "PID (name) holds
# FILE", or nothing. apt and dpkg take their locks with fcntl, so the kernel is asked
# the same way who holds each (F_GETLK, through perl-base, which every Debian has):
# /proc/locks lists every lock too, but by a device that some file systems (btrfs)
# report otherwise to stat, and in pieces that shift while other processes take and
# drop locks, so a reader can miss a lock that is held throughout.
holder() {
    local pid lock name
    read -r pid lock < <(perl -MFcntl -e '
        # struct flock: l_type, l_whence, l_start, l_len, l_pid
        my $layout = "s s x![q] q q i x![q]";
        for my $file (@ARGV) {
            open(my $fh, "<", $file) or next;
            my $lk = pack($layout, F_WRLCK, 0, 0, 0, 0);
            fcntl($fh, F_GETLK, $lk) or next;
            my ($type, undef, undef, undef, $pid) = unpack($layout, $lk);
            if ($type != F_UNLCK) { print "$pid $file\n"; exit; }
        }' "${locks[@]}") || true
    [ -n "${lock:-}" ] || return 0
    name="?"
    [ "$pid" -gt 0 ] 2>/dev/null && name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
    echo "process $pid ($name) holds $lock"
}

# Waits until no process holds the package manager's locks, or fails at the deadline.
wait_unlocked() {
    local held said=""
    while held=$(holder) && [ -n "$held" ]; do
        if [ -z "$said" ]; then
            echo "waiting up to ${wait_for} s for the package manager: $held"
            said=1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "$0: the package manager was still busy after ${wait_for} s: $held" >&2
            exit 1
        fi
        sleep 1
    done
}

# What is left of the wait goes to apt too, for a lock taken between the look and its
# own (apt-get waits so for the lock of dpkg, not for that of its lists).
apt_get() {
    wait_unlocked
    local left=$((deadline - SECONDS))
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$((left > 0 ? left : 0)) "$@"
}

apt_get update
[ ${#missing[@]} -eq 0 ] || apt_get install -y "${missing[@]}"
