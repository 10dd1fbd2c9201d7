#!/usr/bin/env python3
"""Draws the benchmark's figures from the CSV files bench/run.py wrote.

    bench/figures.py [--out DIR] [--build LABEL] [--before LABEL] [--at 10000,100000]
                     [--round TEXT] CSV...

scaling.svg: one panel per importer, time per message against messages (both
log-scaled): the importer, its floor (dashed) and 1.5 times the floor (dotted,
the target; the band between them shaded), for each corpus in its own colour,
and its peer in grey.
A line that leaves its band is above the target.
xfloor.svg: each importer's time as a multiple of its floor at the sizes of
--at, a bar for each corpus and size (and for the build --before, beside
it), the range of the rounds as whiskers, the 1.5x target drawn. --round
names the round in both titles. A row of the same program, corpus, build and
size in a later CSV file replaces the earlier one.

Needs matplotlib (Debian's python3-matplotlib); run as root it is installed
when missing. The tests never need it.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys

PEERS = ("crashmail", "formail")
OTHERS = ("floor", "cat") + PEERS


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
                r["build"] = r.get("build") or ""
                corpus = r.get("corpus") or "bench"
                # The rounds before the short-mail corpus had smaller bodies
                # for a million messages (a base's 4 GiB): a corpus of their own.
                if corpus == "bench" and int(r.get("max_body") or 8192) != 8192:
                    corpus = "bench, bodies to %d KiB" % (int(r["max_body"]) // 1024)
                r["corpus"] = corpus
                rows.append(r)
    # A row measured again in a later file replaces the earlier one.
    last = {}
    for r in rows:
        last[(r["importer"], r["corpus"], r["build"], r["program"], r["messages"])] = r
    return list(last.values())


ORDER = ["fido2vel", "pkt2vel", "INET2VEL", "qwk2vel", "subs2vel", "mail2vel", "mbox2vel"]
CORPUS_NAMES = {"bench": "bench corpus (bodies 0.5-8 KiB)", "short": "short mail (0.5-4 KiB)"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("csv", nargs="+")
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--build", default="", help="the build drawn (its label in the CSV; default: unlabelled)")
    ap.add_argument("--before", default=None, help="the build shown beside it in the bars")
    ap.add_argument("--at", default="10000,100000", help="messages of the bars (comma-separated)")
    ap.add_argument("--round", default="", help="the round's name, for the titles")
    ap.add_argument("--png", action="store_true", help="also PNG files, to look at")
    a = ap.parse_args()
    need_matplotlib()
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    def count(v, _):
        for unit, name in ((1e6, "M"), (1e3, "k")):
            if v >= unit:
                return "%g%s" % (v / unit, name)
        return "%g" % v

    matplotlib.rcParams["svg.hashsalt"] = "vel-bench"  # the same data draws the same file
    rows = rows_of(a.csv)
    importers, corpora = [], []
    for r in rows:
        if r["importer"] not in importers:
            importers.append(r["importer"])
        if r["corpus"] not in corpora:
            corpora.append(r["corpus"])
    # The same panels and colours whatever order the CSV files come in.
    importers.sort(key=lambda i: ORDER.index(i) if i in ORDER else len(ORDER))
    corpora.sort(key=lambda c: (c != "bench", c != "short", c))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    colour = {c: colours[k % len(colours)] for k, c in enumerate(corpora)}
    suffix = " - " + a.round if a.round else ""

    def own(r, imp, build):
        return r["importer"] == imp and r["program"] not in OTHERS and r["build"] == build

    def series(pred):
        pts = {}
        for r in rows:
            if pred(r) and r["seconds"]:
                pts[r["messages"]] = 1e6 * r["seconds"] / r["messages"]
        return sorted(pts.items())

    # ---- scaling.svg: a panel per importer ----
    cols = min(4, len(importers))
    nrows = (len(importers) + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(3.6 * cols, 3.1 * nrows + 0.9), squeeze=False)
    for k, imp in enumerate(importers):
        ax = axes[k // cols][k % cols]
        for corpus in corpora:
            c = colour[corpus]
            mine = series(lambda r: own(r, imp, a.build) and r["corpus"] == corpus)
            floor = series(lambda r: r["importer"] == imp and r["program"] == "floor" and r["corpus"] == corpus)
            peer = series(lambda r: r["importer"] == imp and r["program"] in PEERS and r["corpus"] == corpus)
            if floor:
                xs, ys = zip(*floor)
                ax.plot(xs, ys, linestyle="--", color=c, linewidth=1)
                ax.fill_between(xs, ys, [1.5 * y for y in ys], color=c, alpha=0.08, linewidth=0)
                ax.plot(xs, [1.5 * y for y in ys], linestyle=":", color=c, linewidth=1.2)
            if mine:
                ax.plot(*zip(*mine), marker="o", markersize=4, color=c, linewidth=1.6)
            if peer:
                ax.plot(*zip(*peer), marker="x", markersize=4, color="0.45", linewidth=1,
                        linestyle="-" if corpus == corpora[0] else "-.")
        peer_name = next((r["program"] for r in rows if r["importer"] == imp and r["program"] in PEERS), None)
        ax.set_title(imp + (" (peer: %s)" % peer_name if peer_name else ""), fontsize=9)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_major_formatter(FuncFormatter(count))
        ax.yaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.grid(True, which="both", alpha=0.25)
        ax.tick_params(labelsize=7)
        if k % cols == 0:
            ax.set_ylabel("microseconds per message", fontsize=8)
        if k // cols == nrows - 1 or k + cols >= len(importers):
            ax.set_xlabel("messages", fontsize=8)
    for k in range(len(importers), nrows * cols):
        axes[k // cols][k % cols].axis("off")
    handles = [Patch(color=colour[c], label=CORPUS_NAMES.get(c, c)) for c in corpora]
    handles += [Line2D([], [], color="black", marker="o", markersize=4, label="the importer (median)"),
                Line2D([], [], color="black", linestyle="--", linewidth=1, label="its floor"),
                Line2D([], [], color="black", linestyle=":", linewidth=1.2, label="1.5x the floor (the target)"),
                Line2D([], [], color="0.45", marker="x", label="its peer")]
    fig.legend(handles=handles, loc="lower center", ncol=min(len(handles), 4), fontsize=8, frameon=False)
    fig.suptitle("Time per message against messages" + suffix, fontsize=11)
    fig.tight_layout(rect=(0, 0.09 if nrows > 1 else 0.14, 1, 0.97))
    fig.savefig(os.path.join(a.out, "scaling.svg"), metadata={"Date": None})
    if a.png:
        fig.savefig(os.path.join(a.out, "scaling.png"), dpi=80)

    # ---- xfloor.svg: bars at the sizes of --at ----
    sizes = [int(x) for x in a.at.split(",")]
    builds = ([a.before] if a.before is not None else []) + [a.build]
    bars = []  # (build, corpus, size) that have a row
    for b in builds:
        for corpus in corpora:
            for n in sizes:
                if any(own(r, imp, b) and r["corpus"] == corpus and int(r["messages"]) == n for r in rows
                       for imp in importers):
                    bars.append((b, corpus, n))
    bar_importers = [i for i in importers if any(own(r, i, a.build) and int(r["messages"]) in sizes for r in rows)]
    fig, ax = plt.subplots(figsize=(max(8, 1.1 + len(bar_importers) * (0.35 + 0.22 * len(bars))), 4.8))
    width = 0.84 / max(1, len(bars))
    hatches = ["", "//", "..", "xx"]
    for b_i, (b, corpus, n) in enumerate(bars):
        xs, ys, lo, hi = [], [], [], []
        for k, imp in enumerate(bar_importers):
            for r in rows:
                if own(r, imp, b) and r["corpus"] == corpus and int(r["messages"]) == n and r["x_floor"]:
                    xs.append(k + (b_i - (len(bars) - 1) / 2) * width)
                    ys.append(r["x_floor"])
                    lo.append(r["x_floor"] - r["x_floor_min"])
                    hi.append(r["x_floor_max"] - r["x_floor"])
        label = "%s, %s" % ("short mail" if corpus == "short" else corpus, f"{n:,}")
        if len(builds) > 1:
            label = "%s: %s" % (b or "this build", label)
        ax.bar(xs, ys, width, yerr=[lo, hi], capsize=2, label=label, color=colour[corpus],
               alpha=1.0 if b == a.build else 0.45, hatch=hatches[sizes.index(n) % len(hatches)],
               edgecolor="white", linewidth=0.5, error_kw={"elinewidth": 0.8})
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.axhline(1.5, color="red", linewidth=0.9, linestyle="--", label="target 1.5x")
    ax.set_xticks(range(len(bar_importers)))
    ax.set_xticklabels(bar_importers)
    ax.set_ylabel("x floor (median of the rounds, whiskers their range)")
    ax.set_title("Time as a multiple of the floor" + suffix)
    ax.legend(fontsize=7, ncol=2)
    ax.grid(True, axis="y", alpha=0.25)
    fig.tight_layout()
    fig.savefig(os.path.join(a.out, "xfloor.svg"), metadata={"Date": None})
    if a.png:
        fig.savefig(os.path.join(a.out, "xfloor.png"), dpi=80)
    print("wrote %s and %s" % (os.path.join(a.out, "scaling.svg"), os.path.join(a.out, "xfloor.svg")))


if __name__ == "__main__":
    main()
