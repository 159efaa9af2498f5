#!/usr/bin/env python3
# Makes a file in the folder given and removes it 5 ms later, every 10 ms, until
# SIGTERM, so that the folder's time never settles and every listing of it is a
# fresh look-up; the file is gone again at the end.
import os, signal, sys, time
path = os.path.join(sys.argv[1], "churn.tmp")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
tick = time.monotonic()
try:
    while True:
        open(path, "w").close()
        time.sleep(0.005)
        os.unlink(path)
        tick += 0.01
        time.sleep(max(0.0, tick - time.monotonic()))
finally:
    if os.path.exists(path):
        os.unlink(path)
