#!/usr/bin/env python3
"""Prints bench/run.py's CSV files as the Markdown tables of bench/RESULTS.md.

    bench/table.py CSV...             every row, as run.py printed it
    bench/table.py --targets CSV...   each importer's row against the targets:
                                      x floor at most 1.5, on every processor and on
                                      one; threaded on one processor at most 1.03x
                                      one thread, on two below 1.00x;
                                      CPU time at most 1.3x one thread's; peak memory
                                      below 16 MiB. A figure that misses is in bold.

CSV files of the rounds before the alternating ones (no `corpus` column)
print in the table of their time.
"""
import csv
import sys

PEERS = ("floor", "cat", "crashmail", "formail")


def num(v, form):
    return form % float(v) if v not in (None, "") else "-"


def rows_of(paths):
    for path in paths:
        with open(path, newline="") as f:
            yield from csv.DictReader(f)


def old_table(paths):
    print("| program | msgs | seconds | spread | msgs/s | x floor (range) | x peer | calls/msg | peak MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows_of(paths):
        rng = "%s (%s-%s)" % (num(r["x_floor"], "%.2f"), num(r["x_floor_min"], "%.2f"),
                              num(r["x_floor_max"], "%.2f"))
        if r["program"] == "floor":
            rng = "1.00"
        print("| %s | %s | %s | %s %% | %s | %s | %s | %s | %s |" % (
            r["program"], f"{int(r['messages']):,}", num(r["seconds"], "%.3f"),
            num(r["spread_pct"], "%.0f"), f"{float(r['msgs_per_s']):,.0f}" if r["msgs_per_s"] else "-",
            rng, num(r["x_peer"], "%.2f"), num(r["calls_per_msg"], "%.1f"), num(r["peak_mib"], "%.1f")))


def with_range(r, key):
    if r.get(key) in (None, ""):
        return "-"
    return "%s (%s-%s)" % (num(r[key], "%.2f"), num(r[key + "_min"], "%.2f"), num(r[key + "_max"], "%.2f"))


def full_table(paths):
    print("| program | corpus | msgs | us/msg | seconds | spread | x floor (range) | x peer | x 1 thread "
          "| CPU s | CPU x 1 thread | 1 core: x floor | 1 core: x 1 thread (range) | 2 cores: x 1 thread "
          "| calls/msg | peak MiB | sync s |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows_of(paths):
        own = r["program"] not in PEERS
        print("| %s |" % " | ".join([
            r["program"], r["corpus"], f"{int(r['messages']):,}", num(r["us_per_msg"], "%.2f"),
            num(r["seconds"], "%.3f"), num(r["spread_pct"], "%.0f") + " %",
            with_range(r, "x_floor") if r["program"] != "floor" else "1.00", num(r["x_peer"], "%.2f"),
            num(r["x_threads1"], "%.2f"), num(r["cpu_seconds"], "%.3f"), num(r["x_cpu_threads1"], "%.2f"),
            num(r["x_floor_core1"], "%.2f"), with_range(r, "x_core1") if own else "-", num(r["x_core2"], "%.2f"),
            num(r["calls_per_msg"], "%.2f"), num(r["peak_mib"], "%.1f"), num(r["sync_seconds"], "%.3f")]))


def mark(v, form, ok):
    if v in (None, ""):
        return "-"
    s = form % float(v)
    return s if ok(float(v)) else "**%s**" % s


def targets_table(paths):
    print("| importer | corpus | msgs | x floor (range) | 1 core: x floor | 1 core: x 1 thread "
          "| 2 cores: x 1 thread | CPU x 1 thread | peak MiB | us/msg | calls/msg |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows_of(paths):
        if r["program"] in PEERS:
            continue
        xf = mark(r["x_floor"], "%.2f", lambda v: v <= 1.5)
        if r.get("x_floor_min") not in (None, ""):
            xf += " (%s-%s)" % (num(r["x_floor_min"], "%.2f"), num(r["x_floor_max"], "%.2f"))
        print("| %s |" % " | ".join([
            r["program"], r["corpus"], f"{int(r['messages']):,}", xf,
            mark(r["x_floor_core1"], "%.2f", lambda v: v <= 1.5),
            mark(r["x_core1"], "%.2f", lambda v: v <= 1.03), mark(r["x_core2"], "%.2f", lambda v: v < 1.0),
            mark(r["x_cpu_threads1"], "%.2f", lambda v: v <= 1.3), mark(r["peak_mib"], "%.1f", lambda v: v < 16),
            num(r["us_per_msg"], "%.2f"), num(r["calls_per_msg"], "%.2f")]))


def main():
    args = sys.argv[1:]
    targets = "--targets" in args
    paths = [a for a in args if a != "--targets"]
    with open(paths[0], newline="") as f:
        new = "corpus" in (csv.DictReader(f).fieldnames or [])
    if not new:
        old_table(paths)
    elif targets:
        targets_table(paths)
    else:
        full_table(paths)


if __name__ == "__main__":
    main()
