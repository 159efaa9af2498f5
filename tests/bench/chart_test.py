"""The side-by-side chart drawn from a small results file (results.tsv beside this
file, in the format compare.sh writes): bench/chart.sh must make a well-formed SVG
that names every figure, the peers and the run, with bars that read the same way
for every figure, and must leave an older chart in place when it cannot draw.
Usage: chart_test.py SOURCE-DIR
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

source = sys.argv[1]
fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.tsv")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, cwd=source)


def texts(svg):
    root = ET.parse(svg).getroot()
    check(root.tag == "{http://www.w3.org/2000/svg}svg", f"root element {root.tag}")
    return ["".join(t.itertext()).strip() for t in root.iter()
            if t.tag.endswith("}text") or t.tag.endswith("}tspan")]


with tempfile.TemporaryDirectory() as scratch:
    # --- The drawing: well-formed, every figure and peer in it, the run named ---
    svg = os.path.join(scratch, "chart.svg")
    done = run("bash", "bench/chart.sh", fixture, svg)
    check(done.returncode == 0, f"chart.sh ended with {done.returncode}: {done.stderr}")
    shown = texts(svg)
    figures = ["small", "many", "many p99", "medium", "large", "listing", "listing10k",
               "listing10k peak", "listing100k", "listing100k peak", "idle", "unread held",
               "unread peak", "peak"]
    cpu_figures = ["small", "many", "listing", "listing10k", "listing100k", "medium", "large"]
    labels = [t.split(" (")[0] for t in shown]
    for name in figures + [f"{m} CPU" for m in cpu_figures]:
        check(labels.count(name) == 1, f"figure {name!r} shown {labels.count(name)} times")
    for peer in ("h2o", "nginx", "lighttpd", "floor"):
        check(peer in shown, f"peer {peer} not in the legend")
    caption = " ".join(shown)
    for part in ("2026-01-02 03:04 UTC", "3 rounds of 4 s runs", "Test CPU, 8 CPUs",
                 "servers on CPU 1"):
        check(part in caption, f"caption lacks {part!r}")

    # --- The bars: pagewell's advantage, medians of per-round ratios ------------
    done = run("python3", "bench/results.py", "chart", fixture, scratch)
    check(done.returncode == 0, f"results.py chart ended with {done.returncode}")
    bars = {}
    with open(os.path.join(scratch, "chart.dat"), encoding="utf-8") as dat:
        peers = dat.readline().split()[3:]
        for line in dat:
            label = line.split('"')[1].split(" (")[0]
            cells = line.split('"')[2].split()
            bars[label] = dict(zip(peers, cells))
    # Above 1 is pagewell ahead, whether higher is better (the first two rows) or
    # lower is (the others, turned); the small file's 1.5 is the median of the
    # rounds' 2, 0.5 and 1.5, where the ratio of the medians would be 1.
    cases = [
        ("small", "h2o", "1.5000"), ("small", "floor", "1.0000"),
        ("medium", "h2o", "2.0000"), ("listing100k", "h2o", "0.5000"),
        ("many p99", "nginx", "0.5000"), ("idle", "nginx", "2.0000"),
        ("peak", "h2o", "3.0000"), ("peak", "floor", "0.5000"),
        ("unread held", "lighttpd", "10.0000"),
        ("small CPU", "h2o", "2.0000"), ("listing100k CPU", "h2o", "0.5000"),
        ("medium", "nginx", "-"), ("small", "lighttpd", "-"),
    ]
    for figure, peer, want in cases:
        got = bars.get(figure, {}).get(peer)
        check(got == want, f"{figure} against {peer}: {got}, not {want}")

    # --- A file with nothing to draw leaves the older chart ---------------------
    empty = os.path.join(scratch, "empty.tsv")
    with open(empty, "w", encoding="utf-8") as f:
        f.write("small\tpagewell\t1\t100.00\t30\t99\t10.000\n")
    with open(svg, "rb") as f:
        before = f.read()
    done = run("bash", "bench/chart.sh", empty, svg)
    check(done.returncode != 0, "chart.sh drew a file with no peer")
    check("no figure" in done.stderr, f"message: {done.stderr!r}")
    with open(svg, "rb") as f:
        check(f.read() == before, "the older chart was changed")

sys.exit(1 if failures else 0)
