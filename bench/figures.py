#!/usr/bin/env python3
"""Draws the benchmark's figures from the CSV files bench/run.py wrote.

    bench/figures.py [--out DIR] [--build LABEL] [--before LABEL] CSV...

scaling.svg: time per message against messages (both log-scaled), one line
per importer, its floor dashed in the same colour, and each peer.
xfloor.svg: each importer's time as a multiple of its floor at 10,000
messages (--at), the range of the rounds as whiskers; with --before, the
build before beside it.

Needs matplotlib (Debian's python3-matplotlib); run as root it is installed
when missing. The tests never need it.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys


def need_matplotlib():
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    # Debian's package goes with Debian's python.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        r = subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    if os.geteuid() == 0 and shutil.which("apt-get"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq", "python3-matplotlib"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise SystemExit("matplotlib is missing (on Debian: apt-get install python3-matplotlib)")


def rows_of(paths):
    rows = []
    for p in paths:
        with open(p, newline="") as f:
            for r in csv.DictReader(f):
                for k in ("messages", "seconds", "x_floor", "x_floor_min", "x_floor_max"):
                    r[k] = float(r[k]) if r.get(k) not in (None, "") else None
                rows.append(r)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("csv", nargs="+")
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--build", default="", help="the build drawn (its label in the CSV; default: unlabelled)")
    ap.add_argument("--before", default=None, help="the build shown beside it in the bars")
    ap.add_argument("--at", type=int, default=10000, help="messages of the bars")
    ap.add_argument("--png", action="store_true", help="also PNG files, to look at")
    a = ap.parse_args()
    need_matplotlib()
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    matplotlib.rcParams["svg.hashsalt"] = "vel-bench"  # the same data draws the same file
    rows = rows_of(a.csv)
    for r in rows:
        # Corpora with smaller bodies (a million messages fill a base's 4 GiB
        # otherwise) are lines of their own.
        body = int(r.get("max_body") or 8192)
        if body != 8192:
            r["importer"] += " (bodies to %d KiB)" % (body // 1024)
    importers = []
    for r in rows:
        if r["importer"] not in importers:
            importers.append(r["importer"])
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    others = ("floor", "cat", "crashmail", "formail")

    def own(r, imp, build):
        return r["importer"] == imp and r["program"] not in others and r["build"] == build

    def series(pred):
        pts = {}
        for r in rows:
            if pred(r) and r["seconds"]:
                pts[r["messages"]] = 1e6 * r["seconds"] / r["messages"]
        return sorted(pts.items())

    fig, ax = plt.subplots(figsize=(10.5, 5.5))
    for k, imp in enumerate(importers):
        c = colours[k % len(colours)]
        mine = series(lambda r: own(r, imp, a.build))
        floor = series(lambda r: r["importer"] == imp and r["program"] == "floor")
        if mine:
            ax.plot(*zip(*mine), marker="o", color=c, label=imp)
        if floor:
            ax.plot(*zip(*floor), linestyle="--", color=c, alpha=0.6, label="floor of " + imp)
    for peer, style in (("crashmail", ":"), ("formail", "-.")):
        pts = series(lambda r: r["program"] == peer)
        if pts:
            ax.plot(*zip(*pts), linestyle=style, color="black", marker="x", label=peer + " (peer)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("messages")
    ax.set_ylabel("microseconds per message")
    ax.set_title("Time per message (median of the rounds)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="center left", bbox_to_anchor=(1.01, 0.5))
    fig.tight_layout()
    fig.savefig(os.path.join(a.out, "scaling.svg"), metadata={"Date": None})
    if a.png:
        fig.savefig(os.path.join(a.out, "scaling.png"), dpi=80)

    fig, ax = plt.subplots(figsize=(8, 4.5))
    bar_importers = [i for i in importers if "(" not in i]
    builds = ([a.before] if a.before is not None else []) + [a.build]
    width = 0.8 / len(builds)
    for b_i, build in enumerate(builds):
        xs, ys, lo, hi = [], [], [], []
        for k, imp in enumerate(bar_importers):
            for r in rows:
                if own(r, imp, build) and int(r["messages"]) == a.at:
                    xs.append(k + (b_i - (len(builds) - 1) / 2) * width)
                    ys.append(r["x_floor"])
                    lo.append(r["x_floor"] - r["x_floor_min"])
                    hi.append(r["x_floor_max"] - r["x_floor"])
        ax.bar(xs, ys, width, yerr=[lo, hi], capsize=3, label=build or "this build",
               color=colours[b_i % len(colours)] if len(builds) > 1 else colours[0])
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.axhline(1.5, color="red", linewidth=0.8, linestyle="--", label="target 1.5x")
    ax.set_xticks(range(len(bar_importers)))
    ax.set_xticklabels(bar_importers)
    ax.set_ylabel("x floor")
    ax.set_title("Time as a multiple of the floor at %s messages" % f"{a.at:,}")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(a.out, "xfloor.svg"), metadata={"Date": None})
    if a.png:
        fig.savefig(os.path.join(a.out, "xfloor.png"), dpi=80)
    print("wrote %s and %s" % (os.path.join(a.out, "scaling.svg"), os.path.join(a.out, "xfloor.svg")))


if __name__ == "__main__":
    main()
