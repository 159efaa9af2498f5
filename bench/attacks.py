#!/usr/bin/env python3
# The clients of bench/attacks.sh: the fixture folders of many empty files, and each
# attack on a running pagewell (clients that never read or read slowly, a crowd, a
# lister, a probe) with the figures it prints on one line. Clients that read pages
# run in a child process of their own, so that the timing of what is measured
# beside them is not disturbed by their work.
import asyncio
import math
import multiprocessing
import os
import socket
import sys
import time

ADDR = ("127.0.0.1", 0)
SMALL_RCVBUF = 4096  # the kernel doubles it; a page held by the server stays there
FOLDERS = {  # name: entries, each an empty file
    "f720k": 720_000,
    "f400k": 400_000,
    "list100k": 100_000,
    "list10k": 10_000,
    "list1k": 1_000,
    "two": 2,
}


def make_fixtures(root):
    """Makes the empty-file folders, the 1 KiB file and 404.html under `root`."""
    os.makedirs(root, exist_ok=True)
    for name, count in FOLDERS.items():
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        width = len(str(count))
        flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC
        for i in range(1, count + 1):
            os.close(os.open(f"file-{i:0{width}d}.txt", flags, 0o644, dir_fd=fd))
        os.close(fd)
    with open(os.path.join(root, "small.bin"), "wb") as f:
        f.write(b"x" * 1024)
    with open(os.path.join(root, "404.html"), "w") as f:
        f.write("<html><body>not found</body></html>\n")


# --- Clients ------------------------------------------------------------------------


def request(method, path):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()


def status_of(head):
    parts = head.split(b" ", 2)
    if len(parts) >= 2 and parts[0].startswith(b"HTTP/"):
        return parts[1].decode(errors="replace")
    return "none" if not head else "junk"


def new_socket(rcvbuf=None):
    s = socket.socket()
    s.setblocking(False)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


async def fetch(path, method="GET", timeout=20.0):
    """One request on a fresh connection, read to its end: (status, start, end)."""
    loop = asyncio.get_running_loop()
    start = time.monotonic()
    s = new_socket()
    head = b""
    buf = bytearray(1 << 20)
    try:
        async with asyncio.timeout(timeout):
            await loop.sock_connect(s, ADDR)
            await loop.sock_sendall(s, request(method, path))
            while True:
                n = await loop.sock_recv_into(s, buf)
                if n == 0:
                    break
                if len(head) < 12:
                    head += bytes(buf[: min(n, 12 - len(head))])
        status = status_of(head)
    except TimeoutError:
        status = "timeout"
    except OSError:
        status = status_of(head) if head else "error"
    finally:
        s.close()
    return status, start, time.monotonic()


def peek_status(s):
    """The status of the answer waiting in `s`, read without taking it."""
    try:
        head = s.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        return status_of(head) if head else "closed"
    except BlockingIOError:
        return "none"
    except OSError:
        return "error"


class Holders:
    """`count` clients that ask for `path` and never read, asking again every `every`
    seconds on a new connection; the old ones stay open until the server drops them."""

    def __init__(self, path, count, every):
        self.path, self.count, self.every = path, count, every
        self.socks = []

    async def open_all(self):
        loop = asyncio.get_running_loop()
        fresh = []
        for _ in range(self.count):
            s = new_socket(SMALL_RCVBUF)
            await loop.sock_connect(s, ADDR)
            await loop.sock_sendall(s, request("GET", self.path))
            fresh.append(s)
        self.socks += fresh
        return fresh

    async def in_place(self, limit=60.0):
        """Opens the first round and waits (up to `limit` s) until each has its answer's
        first bytes; returns the count of those that began with 200."""
        fresh = await self.open_all()
        end = time.monotonic() + limit
        while time.monotonic() < end and any(peek_status(s) == "none" for s in fresh):
            await asyncio.sleep(0.05)
        return sum(peek_status(s) == "200" for s in fresh)

    async def keep_asking(self):
        while True:
            await asyncio.sleep(self.every)
            await self.open_all()

    def close(self):
        for s in self.socks:
            s.close()


async def victims(paths, seconds, interval=1.0):
    """Each path asked once per `interval` on a fresh connection for `seconds`."""

    async def one(path):
        results = []
        begin = time.monotonic()
        for k in range(int(seconds / interval)):
            await asyncio.sleep(max(0.0, begin + k * interval - time.monotonic()))
            results.append(await fetch(path))
        return results

    return await asyncio.gather(*(one(p) for p in paths))


def pct(values, q):
    """The nearest-rank percentile q (0-100) of a list, or None when it is empty."""
    if not values:
        return None
    v = sorted(values)
    return v[max(0, math.ceil(q / 100 * len(v)) - 1)]


def median(values):
    return pct(values, 50)


def ms(x):
    return "-" if x is None else f"{x * 1000:.0f}" if x >= 0.0995 else f"{x * 1000:.1f}"


def answered(path, results):
    """`path 200 n/N p50/p95/max ms` of a victim's tries (latency over every try)."""
    ok = sum(r[0] == "200" for r in results)
    lat = [r[2] - r[1] for r in results]
    others = sorted({r[0] for r in results} - {"200"})
    more = f" (else {','.join(others)})" if others else ""
    return (f"{path} 200 {ok}/{len(results)}{more} {ms(pct(lat, 50))}/{ms(pct(lat, 95))}/"
            f"{ms(max(lat) if lat else None)} ms")


def counts(by_status):
    return ", ".join(f"{k} x{v}" for k, v in sorted(by_status.items())) or "none"


def memory(pid):
    got = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                got[key] = int(rest.split()[0]) / 1024
    return f"RSS {got['VmRSS']:.1f} MiB, HWM {got['VmHWM']:.1f} MiB"


# --- Clients in a child process ----------------------------------------------------------


def in_child(coro_fn, *args):
    """Runs `coro_fn(*args, stop)` in a forked process with its own loop; returns
    (process, stop event, result queue)."""
    ctx = multiprocessing.get_context("fork")
    stop, out = ctx.Event(), ctx.Queue()

    def main():
        out.put(asyncio.run(coro_fn(*args, stop)))

    p = ctx.Process(target=main, daemon=True)
    p.start()
    return p, stop, out


def child_result(p, stop, out, timeout=60):
    stop.set()
    result = out.get(timeout=timeout)
    p.join(timeout)
    return result


async def until_stopped(stop):
    while not stop.is_set():
        await asyncio.sleep(0.05)


async def trickle(path, count, every, grab, stop):
    """`count` clients on `path`, each reading `grab` bytes every `every` seconds
    (their turns spread over the period), asking again when an answer ends. Returns
    how many answers ended with each status, and the statuses of the answers held at
    the end."""
    loop = asyncio.get_running_loop()
    ended_by = {}
    socks, heads = [None] * count, [b""] * count

    async def open_one(i):
        s = new_socket(SMALL_RCVBUF)
        await loop.sock_connect(s, ADDR)
        await loop.sock_sendall(s, request("GET", path))
        socks[i], heads[i] = s, b""

    async def client(i):
        await open_one(i)
        buf = bytearray(grab)
        await asyncio.sleep(i * every / count)
        while True:
            got, ended = 0, False
            try:
                async with asyncio.timeout(5):
                    while got < grab:
                        n = await loop.sock_recv_into(socks[i], memoryview(buf)[: grab - got])
                        if n == 0:
                            ended = True
                            break
                        if len(heads[i]) < 12:
                            heads[i] += bytes(buf[: min(n, 12 - len(heads[i]))])
                        got += n
            except (TimeoutError, OSError):
                pass
            if ended:
                status = status_of(heads[i])
                ended_by[status] = ended_by.get(status, 0) + 1
                socks[i].close()
                await open_one(i)
            await asyncio.sleep(every)

    tasks = [asyncio.create_task(client(i)) for i in range(count)]
    await until_stopped(stop)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    held = {}
    for s, head in zip(socks, heads):
        if s is not None:
            status = status_of(head) if head else peek_status(s)
            held[status] = held.get(status, 0) + 1
            s.close()
    return ended_by, held


async def loopers(path, heads, gets, stop):
    """`heads` clients looping on HEAD of `path` and `gets` on GET, each reading every
    answer to its end; returns the statuses of the answers, and how many were still
    coming when stopped."""
    seen = {}

    async def one(method):
        while not stop.is_set():
            key = f"{method} unfinished"
            seen[key] = seen.get(key, 0) + 1
            status = (await fetch(path, method, timeout=60))[0]
            seen[key] -= 1
            seen[f"{method} {status}"] = seen.get(f"{method} {status}", 0) + 1

    tasks = [asyncio.create_task(one("HEAD")) for _ in range(heads)]
    tasks += [asyncio.create_task(one("GET")) for _ in range(gets)]
    await until_stopped(stop)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return {k: v for k, v in seen.items() if v}


async def back_to_back(path, stop):
    """Fetches `path` back to back until stopped: [(status, start, end)]."""
    samples = []
    while not stop.is_set():
        samples.append(await fetch(path, timeout=30))
    return samples


def during(samples, start, end):
    """The latencies of the probe's fetches that overlap [start, end]."""
    return [e - s for _, s, e in samples if e >= start and s <= end]


# --- Attacks ---------------------------------------------------------------------------


async def attack_hold(pid, folder, count, seconds, every):
    """a and b: holders on `folder`, victims on a small, a 1000- and the
    100,000-entry folder."""
    holders = Holders(folder, count, every)
    ok = await holders.in_place()
    asking = asyncio.create_task(holders.keep_asking())
    paths = ["/two/", "/list1k/", "/list100k/"]
    results = await victims(paths, seconds)
    asking.cancel()
    line = "; ".join(answered(p, r) for p, r in zip(paths, results))
    mem = memory(pid)
    holders.close()
    return (f"{count} never-reading on {folder} ({ok} began 200), {seconds:.0f} s: {line}; "
            f"{mem}")


async def attack_trickle(pid, folder, seconds):
    """c: 110 clients read 64 KiB of the 10,000-entry listing (or `folder`'s) every 20 s."""
    child = in_child(trickle, folder, 110, 20.0, 64 << 10)
    await asyncio.sleep(3)
    paths = [folder, "/two/"]
    results = await victims(paths, seconds)
    mem = memory(pid)
    ended_by, held = child_result(*child)
    line = "; ".join(answered(p, r) for p, r in zip(paths, results))
    return (f"110 reading 64 KiB/20 s of {folder} (answers held at the end: {counts(held)};"
            f" ended: {counts(ended_by)}), {seconds:.0f} s: {line}; {mem}")


async def attack_crowd(pid, repeat):
    """d: 200 clients at once read the 10,000-entry listing at full speed, twice."""
    runs = []
    for _ in range(repeat):

        async def twice():
            return [await fetch("/list10k/", timeout=60) for _ in range(2)]

        results = [r for pair in await asyncio.gather(*(twice() for _ in range(200)))
                   for r in pair]
        runs.append(results)
        await asyncio.sleep(1)
    counts = [sum(r[0] == "200" for r in run) for run in runs]
    lat = [r[2] - r[1] for r in runs[-1]]
    others = sorted({r[0] for run in runs for r in run} - {"200"})
    return (f"200 clients x 2 on /list10k/, {repeat} runs: 200 for {'/'.join(map(str, counts))}"
            f" of 400 (median {median(counts)}; else {','.join(others) or '-'}); last run's"
            f" p50/p95/max {ms(pct(lat, 50))}/{ms(pct(lat, 95))}/{ms(max(lat))} ms; "
            f"{memory(pid)}")


async def attack_refused(pid, repeat):
    """e: with the budget held by a never-reading client of the 720,000-entry folder,
    the 400,000-entry folder is asked for; the probe shows how long the loop is held."""
    holders = Holders("/f720k/", 1, 50.0)
    ok = await holders.in_place()
    await asyncio.sleep(1)
    probe = in_child(back_to_back, "/small.bin")
    await asyncio.sleep(1)
    windows = []
    for _ in range(repeat):
        windows.append(await fetch("/f400k/", timeout=10))
        await asyncio.sleep(1)
    samples = child_result(*probe)
    mem = memory(pid)
    holders.close()
    holds = [max(during(samples, s, e), default=0) for _, s, e in windows]
    took = [e - s for _, s, e in windows]
    return (f"GET /f400k/ x{repeat} behind a never-reading /f720k/ ({ok} began 200): "
            f"answered {','.join(sorted({w[0] for w in windows}))} in median {ms(median(took))}"
            f" ms; probe max per try {'/'.join(ms(h) for h in holds)} ms (median"
            f" {ms(median(holds))}); {mem}")


async def attack_holds(pid, repeat):
    """f: the probe's max and p95 during each listing of the big folders, GET and HEAD."""
    probe = in_child(back_to_back, "/small.bin")
    await asyncio.sleep(1)
    windows = []
    for folder in ("/list100k/", "/f400k/", "/f720k/"):
        for method in ("GET", "HEAD"):
            for _ in range(repeat):
                windows.append((folder, method, await fetch(folder, method, timeout=120)))
                await asyncio.sleep(0.5)
    samples = child_result(*probe)
    parts = []
    for folder in ("/list100k/", "/f400k/", "/f720k/"):
        for method in ("GET", "HEAD"):
            tries = [w for f, m, w in windows if f == folder and m == method]
            maxes = [max(during(samples, s, e), default=0) for _, s, e in tries]
            p95s = [pct(during(samples, s, e), 95) or 0 for _, s, e in tries]
            statuses = ",".join(sorted({t[0] for t in tries}))
            parts.append(f"{method} {folder} {statuses} max {ms(median(maxes))}"
                         f" [{ms(min(maxes))}-{ms(max(maxes))}] p95 {ms(median(p95s))} ms")
    return f"probe during each listing, median of {repeat}: {'; '.join(parts)}; {memory(pid)}"


async def attack_heads(pid, seconds, interval=0.05):
    """g: 3 clients loop on HEAD and 1 on GET of the 720,000-entry folder; the 1 KiB
    file is asked for every `interval` s (not waiting for the last answer)."""
    child = in_child(loopers, "/f720k/", 3, 1)
    await asyncio.sleep(1)
    tasks = []
    begin = time.monotonic()
    for k in range(int(seconds / interval)):
        await asyncio.sleep(max(0.0, begin + k * interval - time.monotonic()))
        tasks.append(asyncio.create_task(fetch("/small.bin", timeout=30)))
    results = await asyncio.gather(*tasks)
    mem = memory(pid)
    seen = child_result(*child)
    return (f"3 HEAD + 1 GET loops on /f720k/ ({counts(seen)})"
            f", {seconds:.0f} s: {answered('/small.bin', results)} (a try every"
            f" {interval * 1000:.0f} ms); {mem}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make_fixtures(sys.argv[2])
        return
    if len(sys.argv) != 4:
        sys.exit("usage: attacks.py make DIR | attacks.py a|b|c|d|e|f|g PORT PID")
    attack, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    global ADDR
    ADDR = ("127.0.0.1", port)
    hold = float(os.environ.get("HOLD_SECONDS", 30))
    repeat = int(os.environ.get("REPEAT", 3))
    runs = {
        "a": lambda: attack_hold(pid, "/f720k/", 1, hold, 50.0),
        "b": lambda: attack_hold(pid, "/list100k/", 12, hold, 50.0),
        "c": lambda: attack_trickle(pid, os.environ.get("TRICKLE_FOLDER", "/list10k/"),
                                    float(os.environ.get("TRICKLE_SECONDS", 80))),
        "d": lambda: attack_crowd(pid, repeat),
        "e": lambda: attack_refused(pid, repeat + 2),
        "f": lambda: attack_holds(pid, repeat),
        "g": lambda: attack_heads(pid, float(os.environ.get("HEADLOOP_SECONDS", 20))),
    }
    print(f"{attack}. {asyncio.run(runs[attack]())}", flush=True)


if __name__ == "__main__":
    main()
