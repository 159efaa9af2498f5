"""The side-by-side run's raw results (bench-results.tsv, written by compare.sh):
reading them, their medians and the medians of per-round ratios, and the two things
made from them: the tables that compare.sh prints, and the data and settings of the
chart that chart.gp draws.

Usage: results.py tables TSV ROUNDS DURATION SERVER-CPU LOAD-CPUS CHURN-CPU CURLS T50
                         T1000 T10 T2 UNREAD-CLIENTS PAGE-BYTES
       results.py chart TSV DIR   (writes chart.dat, chart-vars.gp and
                                 chart-heads.gp in DIR)

A row of the file is "measurement server round value load-busy server-busy
server-cpu", tab-separated, the last three empty where they do not apply; a line
"#key<tab>value" says something of the run (date, machine, duration, cpus).
"""
import os
import statistics
import sys
import time

# The figures of the first table: the name shown, its unit, and what it measures
# (a format string, given the run's settings).
MEASURES = [
    ("small", "req/s", "1 KiB file, wrk -t{t50} -c50, new connection each"),
    ("many", "req/s", "1 KiB file, wrk -t{t1000} -c1000 --latency, new connection each"),
    ("many p99", "ms", "99th-percentile latency of the many run (lower is better)"),
    ("medium", "MB/s", "1 MiB file, wrk -t{t10} -c10"),
    ("listing", "req/s", "1000-entry folder, wrk -t{t10} -c10"),
    ("listing10k", "req/s", "10,000-entry folder, wrk -t{t2} -c2, fresh server"),
    ("listing10k peak", "MiB", "VmHWM of that fresh server"),
    ("listing100k", "req/s", "100,000-entry folder, wrk -t{t2} -c2 for {twice} s, "
     "fresh server"),
    ("listing100k peak", "MiB", "VmHWM of that fresh server"),
    ("listing changing", "req/s", "1000-entry folder in which a file is made and removed "
     "every 10 ms (from CPU {churn}), wrk -t{t10} -c10"),
    ("listing10k changing", "req/s", "10,000-entry folder changing so, wrk -t{t2} -c2, "
     "fresh server"),
    ("listing10k changing peak", "MiB", "VmHWM of that fresh server"),
    ("listing100k changing", "req/s", "100,000-entry folder changing so, wrk -t{t2} -c2 "
     "for {twice} s, fresh server"),
    ("listing100k changing peak", "MiB", "VmHWM of that fresh server"),
    ("large", "MB/s", "256 MiB file, {curls} curl processes at once, total over the wall "
     "time, best of 3"),
    ("idle", "KiB/conn", "VmRSS rise from 1000 to 5000 idle connections, per connection, "
     "fresh server"),
    ("unread held", "MiB", "VmRSS while {unread} clients that read nothing hold a "
     "{page_mb:.1f} MB listing (10,000 entries, 100-byte names), fresh server"),
    ("unread peak", "MiB", "VmHWM of that fresh server"),
    ("peak", "MiB", "VmHWM over the whole run, standard fixture (the figures above "
     "taken from fresh servers left out)"),
]
# The measurement's name in the file, where it differs from the name shown.
KEY = {"many p99": "many-p99", "listing10k peak": "listing10k-peak",
       "listing100k peak": "listing100k-peak", "unread held": "unread-held",
       "unread peak": "unread-peak", "listing changing": "listing-changing",
       "listing10k changing": "listing10k-changing",
       "listing10k changing peak": "listing10k-changing-peak",
       "listing100k changing": "listing100k-changing",
       "listing100k changing peak": "listing100k-changing-peak"}
# The figures of the first table where a lower figure is better; every server CPU
# figure is one too.
LOWER_BETTER = {"many p99", "listing10k peak", "listing100k peak", "idle", "unread held",
                "unread peak", "peak", "listing10k changing peak",
                "listing100k changing peak"}
# The server CPU figures, by the name shown (the measurement's through KEY).
CPU_MEASURES = [("small", "µs/req"), ("many", "µs/req"), ("listing", "µs/req"),
                ("listing10k", "ms/req"), ("listing100k", "ms/req"),
                ("listing changing", "µs/req"), ("listing10k changing", "ms/req"),
                ("listing100k changing", "ms/req"), ("medium", "ms/MiB"),
                ("large", "ms/MiB")]
CPU_SCALE = {"listing10k": 1e-3, "listing100k": 1e-3, "listing10k changing": 1e-3,
             "listing100k changing": 1e-3}
SERVERS = ["pagewell", "pagewell-trace", "h2o", "nginx", "lighttpd", "floor"]
OTHERS = ["h2o", "nginx", "lighttpd", "floor"]


class Results:
    """The rows of one results file, by measurement and server, and by round."""

    def __init__(self, path):
        self.data, self.by_round, self.about = {}, {}, {}
        for line in open(path, encoding="utf-8"):
            line = line.rstrip("\n")
            if line.startswith("#"):
                key, _, value = line[1:].partition("\t")
                self.about[key] = value
                continue
            if not line:
                continue
            m, s, r, v, lb, sb, cpu = (line.split("\t") + [""] * 7)[:7]
            self.data.setdefault((m, s), []).append(
                (float(v), int(lb) if lb else None, int(sb) if sb else None,
                 float(cpu) if cpu else None))
            self.by_round[(m, s, r)] = (float(v), float(cpu) if cpu else None)

    def med(self, m, s, k=0):
        """The median of a figure (k=0), its load or server busy % (1, 2) or its
        server CPU (3); None where the file has none."""
        vals = [x[k] for x in self.data.get((m, s), []) if x[k] is not None]
        return statistics.median(vals) if vals else None

    def ratio(self, m, a, b, k=0):
        """The ratio of two servers' figures round by round (each round's runs lie
        close in time, so that they share the machine's load), and the median of
        those; k=1 for the server CPU figures."""
        rs = []
        for (mm, s, r), x in self.by_round.items():
            y = self.by_round.get((m, b, r))
            if mm == m and s == a and x[k] is not None and y and y[k]:
                rs.append(x[k] / y[k])
        return statistics.median(rs) if rs else None

    def rounds(self):
        """How many rounds the file holds (round 0 is the end of the run)."""
        return len({r for (_, _, r) in self.by_round if r != "0"})


def num(v):
    return f"{v:.0f}" if v >= 100 else f"{v:.2f}" if v < 10 else f"{v:.1f}"


def show(head, table):
    widths = [max(len(r[i]) for r in [head] + table) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in table:
        print(line(r))


def tables(path, rounds, duration, server_cpu, load_cpus, churn_cpu, curls, t50, t1000,
           t10, t2, unread, page):
    res = Results(path)
    settings = dict(t50=t50, t1000=t1000, t10=t10, t2=t2, curls=curls, unread=unread,
                    twice=2 * int(duration), page_mb=int(page) / 1e6, churn=churn_cpu)
    head = ["figure", "unit", "pagewell", "pagewell trace>file", "h2o", "nginx",
            "lighttpd", "floor"] + [f"pw/{s}" for s in OTHERS]
    marked = []
    table = []
    for name, unit, _ in MEASURES:
        m = KEY.get(name, name)
        row = [name, unit]
        for s in SERVERS:
            v = res.med(m, s)
            if v is None:
                row.append("-")
                continue
            mark = "*" if (res.med(m, s, 1) or 0) >= 90 else ""
            if mark and m == name:
                marked.append(f"{name} {s}")
            row.append(num(v) + mark)
        for s in OTHERS:
            q = res.ratio(m, "pagewell", s)
            row.append(f"{q:.2f}x" if q else "-")
        table.append(row)
    show(head, table)
    print()
    cpu_table = []
    for name, unit in CPU_MEASURES:
        m = KEY.get(name, name)
        row = [name, unit]
        for s in SERVERS:
            v = res.med(m, s, 3)
            row.append("-" if v is None else num(v * CPU_SCALE.get(name, 1)))
        for s in OTHERS:
            q = res.ratio(m, "pagewell", s, 1)
            row.append(f"{q:.2f}x" if q else "-")
        cpu_table.append(row)
    show(["server CPU"] + head[1:], cpu_table)
    print()
    for name, unit, what in MEASURES:
        print(f"- {name}: {what.format(**settings)}")
    print("- server CPU: the server process's utime + stime (/proc/PID/stat) over each run, "
          "per request or per MiB served (lower is better)")
    print("Every wrk request asks \"Connection: close\". h2o's listing gives names only, "
          "no size or time per entry.")
    print(f"Figures are medians of {rounds} rounds ({duration} s per wrk run), ratios the "
          f"medians of the per-round ratios; servers on CPU {server_cpu}, load on CPUs "
          f"{load_cpus}. For many p99, the memory figures (idle, the peaks, unread) and "
          "server CPU a lower figure is better, so their ratios read the other way.")
    print("* the busiest load CPU was at least 90% busy (median): the client, not the "
          "server, was the limit. " + (f"Still marked: {', '.join(marked)}." if marked else
                                       "No figure is marked."))
    busy = [(m, s, res.med(m, s, 1), res.med(m, s, 2))
            for m in ("small", "many", "medium", "listing", "listing10k", "listing100k",
                      "listing-changing", "listing10k-changing", "listing100k-changing",
                      "large")
            for s in SERVERS
            if res.med(m, s, 1) is not None]
    print("CPU busy % (busiest load CPU / server CPU): " + "; ".join(
        f"{m} {s} {lb:.0f}/{sb:.0f}" for m, s, lb, sb in busy))
    traced = [(m, res.ratio(m, "pagewell-trace", "pagewell"))
              for m in ("small", "listing", "listing10k", "listing100k")]
    traced = [f"{100 * (1 - q):.1f}% on {m}" for m, q in traced if q]
    if traced:
        print(f"Trace to a file costs {', '.join(traced)} (median per round).")


def advantages(res):
    """The chart's groups of figures, top to bottom: a heading, and for each figure
    its label and pagewell's advantage over each of OTHERS (None where either lacks
    the figure). Where a higher figure is better, that is the tables' ratio,
    pagewell's figure over the peer's; where a lower one is, the median of the
    per-round ratios the other way round. Above 1 always means pagewell ahead."""
    def group(lower):
        rows = []
        for name, unit, _ in MEASURES:
            if (name in LOWER_BETTER) == lower:
                m = KEY.get(name, name)
                rows.append((f"{name} ({unit})",
                             [res.ratio(m, s, "pagewell") if lower else
                              res.ratio(m, "pagewell", s) for s in OTHERS]))
        return rows
    cpu = [(f"{name} CPU ({unit})",
            [res.ratio(KEY.get(name, name), s, "pagewell", 1) for s in OTHERS])
           for name, unit in CPU_MEASURES]
    groups = [("Rates (higher is better)", group(False)),
              ("Latency and memory (lower is better: ratios turned)", group(True)),
              ("Server CPU per request or MiB (lower is better: ratios turned)", cpu)]
    return [(head, [(label, qs) for label, qs in rows if any(qs)]) for head, rows in groups]


def quoted(text):
    """A gnuplot string literal: single quotes, a quote within doubled."""
    return "'" + text.replace("'", "''") + "'"


def chart(path, folder):
    res = Results(path)
    groups = [(head, rows) for head, rows in advantages(res) if rows]
    if not groups:
        sys.exit(f"{path}: no figure of pagewell and a peer to draw")
    about = res.about
    date = about.get("date") or time.strftime("%Y-%m-%d %H:%M UTC",
                                              time.gmtime(os.path.getmtime(path)))
    runs = f" of {about['duration']} s runs" if "duration" in about else ""
    cpus = f"; {about['cpus']}" if "cpus" in about else ""
    caption = (f"Run of {date}, {res.rounds()} rounds{runs}; each bar is the median of the "
               "per-round ratios")
    where = f"{about.get('machine', 'machine not recorded')}{cpus}"
    # A figure's bars sit around its whole number y, a group's heading one above its
    # first figure, the top of the chart at y = lines.
    lines = sum(1 + len(rows) for _, rows in groups)
    y = lines
    qs = []
    with open(os.path.join(folder, "chart.dat"), "w", encoding="utf-8") as dat, \
            open(os.path.join(folder, "chart-heads.gp"), "w", encoding="utf-8") as heads:
        dat.write("# y label " + " ".join(OTHERS) + "\n")
        for head, rows in groups:
            heads.write(f"set label {quoted(head)} at screen 0.01, first {y} left "
                        "font ',12' tc rgb '#222222'\n")
            y -= 1
            for label, row in rows:
                cells = " ".join("-" if q is None else f"{q:.4f}" for q in row)
                dat.write(f"{y} \"{label}\" {cells}\n")
                qs += [q for q in row if q]
                y -= 1
    # The axis reaches as far each way, so that a lead and a lag of one size look
    # alike, a little past the farthest bar for its figure, and at least to 1/2
    # and 2 for their tics.
    reach = max(max(qs), 1 / min(qs), 1.4) * 1.8
    with open(os.path.join(folder, "chart-vars.gp"), "w", encoding="utf-8") as out:
        out.write(f"lines = {lines}\nreach = {reach:.4f}\n")
        out.write(f"caption = {quoted(caption)}\nwhere = {quoted(where)}\n")
        out.write(f"peers = {quoted(' '.join(OTHERS))}\n")


if __name__ == "__main__":
    if len(sys.argv) == 15 and sys.argv[1] == "tables":
        tables(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "chart":
        chart(*sys.argv[2:])
    else:
        sys.exit(__doc__)
