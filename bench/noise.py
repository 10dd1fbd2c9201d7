#!/usr/bin/env python3
"""The machine's noise: the same floor run again and again, back to back.

    bench/noise.py [--runs 31] [--work DIR]   (after bench/run.py made its corpora)

Runs the floor of the 10,000-message FidoNet corpus (bench/run.py's work
folder) --runs times and prints the median, the quartiles, the extremes and
the spread (max - min) / median. Nothing is asserted.
"""
import argparse
import os
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=31)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-run"))
    ap.add_argument("--corpus", default="fido-10000")
    a = ap.parse_args()
    work = os.path.join(os.path.abspath(a.work), a.corpus)
    floor = os.path.join(os.path.abspath(a.work), "floor")
    listing = os.path.join(work, "sources.list")
    base = os.path.join(work, "base-fido2vel")
    nbytes = sum(os.path.getsize(os.path.join(base, f)) for f in os.listdir(base)) if os.path.isdir(base) else 0
    times = []
    for _ in range(a.runs):
        t0 = time.perf_counter()
        subprocess.run([floor, listing, os.path.join(work, "floor.out"), str(nbytes)], check=True)
        times.append(time.perf_counter() - t0)
    q = statistics.quantiles(times, n=4)
    med = statistics.median(times)
    print("floor of %s, %d runs: median %.1f ms, quartiles %.1f-%.1f ms, min %.1f ms, max %.1f ms, "
          "spread %.0f %%" % (a.corpus, a.runs, 1000 * med, 1000 * q[0], 1000 * q[2], 1000 * min(times),
                             1000 * max(times), 100 * (max(times) - min(times)) / med))


if __name__ == "__main__":
    main()
