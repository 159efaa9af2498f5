#!/usr/bin/env python3
# The clients of bench/attacks.sh: the fixture folders of many empty files, and each
# attack on a running pagewell (clients that never read or read slowly or steadily, a
# stream of newcomers, crowds, a lister, a probe, a rate-limited curl) with the
# figures it prints on one line. Clients that read pages run in a child process of
# their own where something is timed beside them, so that their work does not
# disturb that timing.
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
    "f200k": 200_000,
    "list100k": 100_000,
    "list10k": 10_000,
    "list1k": 1_000,
    "eight": 8,
    "five": 5,
    "two": 2,
}


def have_fixtures(root):
    """Whether `root` holds every folder of FOLDERS (fixtures made before one was added
    lack it)."""
    return all(os.path.isdir(os.path.join(root, name)) for name in FOLDERS)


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


async def recv_by(s, view, deadline):
    """One read into `view` from the non-blocking socket `s` once it has bytes, waiting
    no later than the monotonic `deadline`: the count read (0 at the answer's end), or
    None when nothing came in time; a reset raises OSError. Only the wait for bytes is
    bounded, never the read: a sock_recv_into cancelled by a time-out just as it has
    read drops those bytes."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            return s.recv_into(view)
        except BlockingIOError:
            pass
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready = loop.create_future()
        loop.add_reader(s.fileno(), lambda: ready.done() or ready.set_result(None))
        try:
            await asyncio.wait_for(ready, left)
        except TimeoutError:
            pass
        finally:
            loop.remove_reader(s.fileno())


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
            got, ended, deadline = 0, False, time.monotonic() + 5
            try:
                while got < grab:
                    n = await recv_by(socks[i], memoryview(buf)[: grab - got], deadline)
                    if n is None:
                        break
                    if n == 0:
                        ended = True
                        break
                    if len(heads[i]) < 12:
                        heads[i] += bytes(buf[: min(n, 12 - len(heads[i]))])
                    got += n
            except OSError:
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


# --- Answers read whole, at a pace, or timed to their status line ------------------------


# The states of /proc/net/tcp in which the server's socket has queued or sent its FIN
# (FIN_WAIT1, FIN_WAIT2, TIME_WAIT, CLOSE, LAST_ACK, CLOSING): the server has ended the
# answer, though its last bytes may still wait in the kernel for a slow reader.
SERVER_ENDED = {"04", "05", "06", "07", "09", "0B"}


def server_sockets():
    """The server's connections as /proc/net/tcp shows them: {client port: state}."""
    here = f"0100007F:{ADDR[1]:04X}"
    found = {}
    with open("/proc/net/tcp") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 3 and fields[1] == here and fields[2].startswith("0100007F:"):
                found[int(fields[2][9:], 16)] = fields[3]
    return found


def server_ended(client_port):
    """Whether the server's end of the connection from `client_port` has ended (or is
    gone)."""
    return server_sockets().get(client_port, "07") in SERVER_ENDED


class Page:
    """What a client got of one answer: its status, its Content-Length, the bytes of
    body it read, and when (monotonic) it asked, got the first bytes (the status line),
    saw that the server had ended the connection (which a slow reader sees before it
    has read what the kernel holds for it) and read the answer's end; `error` says why
    it stopped otherwise."""

    def __init__(self):
        self.head, self.head_done, self.length, self.body = b"", False, None, 0
        self.start, self.first, self.end, self.error = time.monotonic(), None, None, None
        self.closed = None

    def look(self, s):
        """Notes when the server is first seen to have ended the answer on `s`."""
        if self.closed is None and server_ended(s.getsockname()[1]):
            self.closed = time.monotonic()

    def ended(self):
        """Seconds from the connect to the server's end of the connection."""
        return (self.closed or self.end or time.monotonic()) - self.start

    def take(self, data):
        if self.first is None:
            self.first = time.monotonic()
        if self.head_done:
            self.body += len(data)
            return
        self.head += data
        cut = self.head.find(b"\r\n\r\n")
        if cut < 0:
            return
        self.body, self.head, self.head_done = len(self.head) - cut - 4, self.head[:cut], True
        for line in self.head.split(b"\r\n")[1:]:
            key, _, value = line.partition(b":")
            if key.strip().lower() == b"content-length":
                self.length = int(value.strip())

    @property
    def status(self):
        return status_of(self.head) if self.head else self.error or "none"

    @property
    def whole(self):
        """A page of 200 read to its end, every byte of its length."""
        return (self.status == "200" and self.end is not None and self.length is not None
                and self.body == self.length)

    @property
    def cut(self):
        """An answer of 200 that ended short of its length."""
        return self.status == "200" and self.end is not None and not self.whole

    def began(self):
        """Seconds from the connect to the status line, or None."""
        return None if self.first is None else self.first - self.start

    def took(self):
        return (self.end or time.monotonic()) - self.start


async def take_some(s, page, want, deadline, buf):
    """Reads up to `want` bytes of the answer on `s` into `page` before the monotonic
    `deadline`; False once the answer has ended (end of file or reset)."""
    got = 0
    while got < want:
        try:
            n = await recv_by(s, memoryview(buf)[: min(len(buf), want - got)], deadline)
        except OSError:
            page.end, page.error = time.monotonic(), "reset"
            page.closed = page.closed or page.end
            return False
        if n is None:
            break
        if n == 0:
            page.end = time.monotonic()
            page.closed = page.closed or page.end
            return False
        page.take(buf[:n])
        got += n
    return True


async def get_page(path, page=None, rate=None, tick=0.25, steady=0.0, drain=20.0,
                   rcvbuf=None, watch=False):
    """Asks for `path` on a fresh connection and reads the answer at `rate` bytes a
    second (a share every `tick` s) for `steady` s, or to its end if sooner, then
    what is left at full speed for up to `drain` s; returns the Page (`page` when
    given, so that the caller can watch it). With `watch`, the server's socket is
    looked at after every share, for when the server ended the answer."""
    page = page or Page()
    s = new_socket(rcvbuf)
    buf = bytearray(1 << 20)
    try:
        async with asyncio.timeout(10):
            await asyncio.get_running_loop().sock_connect(s, ADDR)
            await asyncio.get_running_loop().sock_sendall(s, request("GET", path))
    except (TimeoutError, OSError):
        page.error = "error"
        s.close()
        return page
    going = True
    if rate:
        share = max(1, int(rate * tick))
        begin = time.monotonic()
        k = 0
        while going and time.monotonic() - begin < steady:
            k += 1
            going = await take_some(s, page, share, begin + k * tick, buf)
            if watch and going:
                page.look(s)
            await asyncio.sleep(max(0.0, begin + k * tick - time.monotonic()))
    if going:
        going = await take_some(s, page, math.inf, time.monotonic() + drain, buf)
        if going and page.error is None:
            page.error = "timeout"
    s.close()
    return page


def mb(n):
    return "-" if n is None else f"{n / 1e6:.1f}"


def outcome(page):
    """What became of one answer: whole, cut (and where), another status, or still
    coming when its time was up."""
    if page.whole:
        return f"whole {mb(page.length)} MB in {page.took():.1f} s"
    if page.status != "200":
        return f"{page.status} after {page.took():.1f} s"
    if page.end is None:
        return f"unfinished at {page.took():.1f} s, {mb(page.body)} of {mb(page.length)} MB"
    return (f"cut: ended by the server at {page.ended():.1f} s, {mb(page.body)} of"
            f" {mb(page.length)} MB")


def whole_count(pages):
    """`n of N whole` and what became of the others, by kind."""
    whole = [p for p in pages if p.whole]
    cut = [p for p in pages if p.cut]
    other = {}
    for p in pages:
        if not p.whole and not p.cut:
            key = p.status if p.status != "200" else "unfinished"
            other[key] = other.get(key, 0) + 1
    parts = []
    if whole:
        parts.append(f"in p50/max {median([p.took() for p in whole]):.1f}/"
                     f"{max(p.took() for p in whole):.1f} s")
    if cut:
        parts.append(f"cut {len(cut)} at median {mb(median([p.body for p in cut]))} of "
                     f"{mb(cut[0].length)} MB, ended by the server after median "
                     f"{median([p.ended() for p in cut]):.1f} s")
    if other:
        parts.append(counts(other))
    return f"{len(whole)} of {len(pages)} whole ({'; '.join(parts)})"


def begun(path, pages, within=None):
    """A victim's tries timed to their status line: `path 200 n/N, status line
    p50/p95/max ms` (over every try, a 503 included), the share of 200s begun within
    `within` s when given, and the statuses other than 200."""
    ok = [p for p in pages if p.status == "200"]
    lat = [p.began() for p in pages if p.began() is not None]
    others = {}
    for p in pages:
        if p.status != "200":
            others[p.status] = others.get(p.status, 0) + 1
    share = ""
    if within is not None:
        fast = sum(p.began() is not None and p.began() <= within for p in ok)
        share = (f", 200 within {within:g} s {fast}/{len(pages)}"
                 f" ({100 * fast / max(1, len(pages)):.0f}%)")
    more = f" (else {counts(others)})" if others else ""
    return (f"{path} 200 {len(ok)}/{len(pages)}{more}{share}, status line p50/p95/max "
            f"{ms(pct(lat, 50))}/{ms(pct(lat, 95))}/{ms(max(lat) if lat else None)} ms")


async def timed_victims(paths, seconds, interval=1.0, timeout=20.0):
    """Each path asked once per `interval` (or right after the last try, when that took
    longer) on a fresh connection for `seconds`, each answer read to its end: the
    Pages of each path."""

    async def one(path):
        pages = []
        begin = time.monotonic()
        k = 0
        while time.monotonic() - begin < seconds:
            await asyncio.sleep(max(0.0, begin + k * interval - time.monotonic()))
            pages.append(await get_page(path, drain=timeout))
            k += 1
        return pages

    return await asyncio.gather(*(one(p) for p in paths))


def cpus(pid):
    """The CPUs the server may run on, as /proc/PID/status lists them."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    return "?"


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


async def wait_begun(page, limit=30.0):
    """Waits (up to `limit` s) until the answer read into `page` has begun or ended."""
    end = time.monotonic() + limit
    while page.first is None and page.error is None and time.monotonic() < end:
        await asyncio.sleep(0.02)


def held_statuses(socks):
    """How the answers waiting in never-read sockets began, by status."""
    seen = {}
    for s in socks:
        status = peek_status(s)
        seen[status] = seen.get(status, 0) + 1
    return counts(seen)


async def attack_steady(pid, seconds):
    """i: a client reads the 720,000-entry listing steadily, 4 KiB every 0.25 s, for
    `seconds`, then the rest at full speed; once its answer has begun, two other
    clients ask for the same folder and read nothing."""
    page = Page()
    reader = asyncio.create_task(get_page("/f720k/", page, rate=16384, tick=0.25,
                                          steady=seconds, drain=60, watch=True))
    await wait_begun(page)
    holders = Holders("/f720k/", 2, 50.0)
    await holders.open_all()
    await reader
    mem = memory(pid)
    others = held_statuses(holders.socks)
    holders.close()
    return (f"1 reading /f720k/ at 16 KB/s for {seconds:.0f} s, then at full speed, beside 2"
            f" never-reading of it ({others}): {outcome(page)}; {mem}")


async def attack_steady_crowd(pid, seconds, count=16):
    """j: `count` clients at once read the 200,000-entry listing at 32 KB/s (8 KiB every
    0.25 s) for `seconds`, then the rest at full speed."""
    pages = await asyncio.gather(*(get_page("/f200k/", rate=32768, tick=0.25, steady=seconds,
                                            drain=60, watch=True) for _ in range(count)))
    return (f"{count} reading /f200k/ at 32 KB/s for {seconds:.0f} s, then at full speed: "
            f"{whole_count(pages)}; {memory(pid)}")


async def attack_newcomers(pid, rate, seconds):
    """k1, k2, k5: `rate` new connections a second ask for the 720,000-entry listing
    and never read, each left open; 2 s after they begin, fresh clients ask once a
    second for /list100k/ and /two/, for `seconds`, each answer timed to its status
    line and read to its end."""
    socks = []
    loop = asyncio.get_running_loop()

    async def arrive():
        begin = time.monotonic()
        k = 0
        while True:
            s = new_socket(SMALL_RCVBUF)
            try:
                await loop.sock_connect(s, ADDR)
                await loop.sock_sendall(s, request("GET", "/f720k/"))
            except OSError:
                pass
            socks.append(s)
            k += 1
            await asyncio.sleep(max(0.0, begin + k / rate - time.monotonic()))

    arriving = asyncio.create_task(arrive())
    await asyncio.sleep(2)
    big, small = await timed_victims(["/list100k/", "/two/"], seconds)
    arriving.cancel()
    await asyncio.gather(arriving, return_exceptions=True)
    mem = memory(pid)
    line = f"{begun('/list100k/', big, within=2.0)}; {begun('/two/', small)}"
    newcomers = held_statuses(socks)
    for s in socks:
        s.close()
    return (f"{rate} new never-reading a second on /f720k/ ({len(socks)}: {newcomers}), "
            f"{seconds:.0f} s: {line}; {mem}")


async def attack_crowds(pid):
    """l: 100 clients at once each fetch the 10,000-entry listing 4 times at full speed,
    then 200 clients twice: how many of the 400 got 200."""
    parts = []
    for clients, each in ((100, 4), (200, 2)):

        async def some():
            return [await fetch("/list10k/", timeout=60) for _ in range(each)]

        results = [r for run in await asyncio.gather(*(some() for _ in range(clients)))
                   for r in run]
        by_status = {}
        for r in results:
            by_status[r[0]] = by_status.get(r[0], 0) + 1
        lat = [r[2] - r[1] for r in results]
        parts.append(f"{clients} x {each}: 200 for {by_status.get('200', 0)} of {len(results)}"
                     f" ({counts(by_status)}), p50/p95/max {ms(pct(lat, 50))}/"
                     f"{ms(pct(lat, 95))}/{ms(max(lat))} ms")
        await asyncio.sleep(1)
    return (f"/list10k/ at full speed, server on CPUs {cpus(pid)}: {'; '.join(parts)}; "
            f"{memory(pid)}")


async def paced_pages(path, count, rate, bound, stop):
    """`count` clients at once read `path` at `rate` bytes a second each, for up to
    `bound` s; returns their Pages (`stop` is not waited for: they end by themselves)."""
    del stop
    return await asyncio.gather(*(get_page(path, rate=rate, tick=0.02, steady=bound, drain=0)
                                  for _ in range(count)))


async def attack_paced(pid, seconds, count=20):
    """m: `count` clients at once fetch the 100,000-entry listing, each at 10 Mbit/s
    (1.25 MB/s, read 25 KB every 20 ms), while /five/ and /eight/ are asked twice a
    second for `seconds`."""
    child = in_child(paced_pages, "/list100k/", count, 1_250_000, 60.0)
    await asyncio.sleep(0.5)
    results = await victims(["/five/", "/eight/"], seconds, interval=0.5)
    mem = memory(pid)
    pages = child_result(*child, timeout=90)
    line = "; ".join(answered(p, r) for p, r in zip(["/five/", "/eight/"], results))
    return (f"{count} reading /list100k/ at 10 Mbit/s each ({whole_count(pages)}), "
            f"{seconds:.0f} s: {line}; {mem}")


async def attack_curl(pid, rate):
    """n: `curl --limit-rate` of the 200,000-entry listing; once it has begun, two
    clients ask for the 720,000-entry listing and read nothing, and two more every 5 s,
    so that some wait throughout. The server's socket of curl's connection, the only
    one established before the others come, is looked at every 0.1 s for when the
    server ended the answer, which curl sees only once it has read what the kernel
    holds."""
    url = f"http://{ADDR[0]}:{ADDR[1]}/f200k/"
    start = time.monotonic()
    curl = await asyncio.create_subprocess_exec(
        "curl", "-s", "-D", "-", "-o", "/dev/null", "--limit-rate", rate, "--max-time", "150",
        "-w", "%{http_code} %{size_download} %{time_total}\n", url,
        stdout=asyncio.subprocess.PIPE)
    await asyncio.sleep(1)
    curl_ports = [port for port, state in server_sockets().items() if state == "01"]
    holders = Holders("/f720k/", 2, 5.0)
    await holders.open_all()
    asking = asyncio.create_task(holders.keep_asking())
    done = asyncio.create_task(curl.communicate())
    ended = None
    while not done.done():
        if ended is None and len(curl_ports) == 1 and server_ended(curl_ports[0]):
            ended = time.monotonic() - start
        await asyncio.wait([done], timeout=0.1)
    out, _ = done.result()
    asking.cancel()
    await asyncio.gather(asking, return_exceptions=True)
    mem = memory(pid)
    others = held_statuses(holders.socks)
    holders.close()
    # curl prints the head, then the -w line.
    lines = out.decode(errors="replace").splitlines()
    length, code, got, took = None, "none", 0, 0.0
    for line in lines:
        key, _, value = line.partition(":")
        if key.strip().lower() == "content-length":
            length = int(value.strip())
    fields = lines[-1].split() if lines else []
    if len(fields) == 3:
        code, got, took = fields[0], int(fields[1]), float(fields[2])
    what = "whole" if length is not None and got == length else "cut"
    when = "" if ended is None else (f", the server done at {ended:.1f} s" if what == "whole"
                                     else f", ended by the server at {ended:.1f} s")
    return (f"curl --limit-rate {rate} of /f200k/ beside never-reading on /f720k/ "
            f"({len(holders.socks)}: {others}): {code}, {what}, {mb(got)} of {mb(length)} MB"
            f" in {took:.1f} s{when} (curl's exit {curl.returncode}); {mem}")


async def attack_slow_crowd(pid, count, seconds):
    """o: `count` clients ask for the 10,000-entry listing and each reads 64 bytes of it
    every 2 s (asking again when an answer ends); fresh clients ask twice a second for
    /list10k/ and /two/ for `seconds`, each timed to its status line."""
    child = in_child(trickle, "/list10k/", count, 2.0, 64)
    await asyncio.sleep(3)
    fresh = await timed_victims(["/list10k/", "/two/"], seconds, interval=0.5)
    mem = memory(pid)
    ended_by, held = child_result(*child, timeout=120)
    line = "; ".join(begun(p, r) for p, r in zip(["/list10k/", "/two/"], fresh))
    return (f"{count} reading 64 B/2 s of /list10k/ (answers held at the end: {counts(held)};"
            f" ended: {counts(ended_by)}), {seconds:.0f} s: {line}; {mem}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("make", "have"):
        if sys.argv[1] == "make":
            make_fixtures(sys.argv[2])
        sys.exit(0 if have_fixtures(sys.argv[2]) else 1)
    if len(sys.argv) != 4:
        sys.exit("usage: attacks.py make|have DIR | attacks.py a|b|...|o PORT PID"
                 " (k with the rate: k1, k2, k5)")
    attack, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    global ADDR
    ADDR = ("127.0.0.1", port)
    env = os.environ.get
    hold = float(env("HOLD_SECONDS", 30))
    repeat = int(env("REPEAT", 3))
    steady = float(env("STEADY_SECONDS", 30))
    runs = {
        "a": lambda: attack_hold(pid, "/f720k/", 1, hold, 50.0),
        "b": lambda: attack_hold(pid, "/list100k/", 12, hold, 50.0),
        "c": lambda: attack_trickle(pid, env("TRICKLE_FOLDER", "/list10k/"),
                                    float(env("TRICKLE_SECONDS", 80))),
        "d": lambda: attack_crowd(pid, repeat),
        "e": lambda: attack_refused(pid, repeat + 2),
        "f": lambda: attack_holds(pid, repeat),
        "g": lambda: attack_heads(pid, float(env("HEADLOOP_SECONDS", 20))),
        "i": lambda: attack_steady(pid, steady),
        "j": lambda: attack_steady_crowd(pid, steady),
        "l": lambda: attack_crowds(pid),
        "m": lambda: attack_paced(pid, float(env("PACED_SECONDS", 15))),
        "n": lambda: attack_curl(pid, env("CURL_RATE", "512k")),
        "o": lambda: attack_slow_crowd(pid, int(env("SLOW_CROWD", 3000)),
                                       float(env("SLOW_CROWD_SECONDS", 10))),
    }
    if attack[:1] == "k" and attack[1:].isdigit() and int(attack[1:]) > 0:
        rate = int(attack[1:])
        runs[attack] = lambda: attack_newcomers(pid, rate, float(env("NEWCOMER_SECONDS", 30)))
    if attack not in runs:
        sys.exit(f"attacks.py: no attack {attack}")
    print(f"{attack}. {asyncio.run(runs[attack]())}", flush=True)

if __name__ == "__main__":
    main()
