#!/usr/bin/env python3
"""Prints bench/run.py's CSV files as the Markdown table of bench/RESULTS.md.

    bench/table.py CSV...
"""
import csv
import sys


def num(v, form):
    return form % float(v) if v not in (None, "") else "-"


def main():
    print("| program | msgs | seconds | spread | msgs/s | x floor (range) | x peer | calls/msg | peak MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for path in sys.argv[1:]:
        with open(path, newline="") as f:
            for r in csv.DictReader(f):
                rng = "%s (%s-%s)" % (num(r["x_floor"], "%.2f"), num(r["x_floor_min"], "%.2f"),
                                      num(r["x_floor_max"], "%.2f"))
                if r["program"] == "floor":
                    rng = "1.00"
                print("| %s | %s | %s | %s %% | %s | %s | %s | %s | %s |" % (
                    r["program"], f"{int(r['messages']):,}", num(r["seconds"], "%.3f"),
                    num(r["spread_pct"], "%.0f"), f"{float(r['msgs_per_s']):,.0f}" if r["msgs_per_s"] else "-",
                    rng, num(r["x_peer"], "%.2f"), num(r["calls_per_msg"], "%.1f"), num(r["peak_mib"], "%.1f")))


if __name__ == "__main__":
    main()
