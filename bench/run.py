#!/usr/bin/env python3
"""Times every importer against the floor of its job, side by side.

    bench/run.py [--sizes 1000,10000,100000] [--rounds 5] [--programs LIST]
                 [--work DIR] [--bin DIR | --bin LABEL=DIR,LABEL=DIR] [--csv FILE]
                 [--max-body B] [--sync] [--no-peers] [--no-calls]

The floor (bench/floor.c, built here) reads every source file of the run once
(1 MiB reads) and writes as many bytes as the finished base holds (1 MiB
writes) into one file on the same disk: no importer can do less. For each
program and size: a corpus (bench/make_corpus.py), a first run that warms the
cache and measures the base, then --rounds rounds, each running the floor, the
program, its peer (crashmail tossing the same FidoNet messages as packets into
a JAM area; `formail -s` splitting the same mbox) and `cat` of the sources into
one file, one after the other. Every ratio is taken within a round and the
median of the rounds given with its range. System calls a message (strace -c
-f) and peak memory (/usr/bin/time -v) come from one more run of each.
fido2vel reads at most 65,535 messages from a folder: a larger size is as
many folders as it takes, imported one after another into one base. Several
builds (--bin before=DIR,after=DIR) run in the same rounds, each its own row.
Nothing is asserted: this is a measurement.
"""
import argparse
import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BASE_EXTS = (".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH")
FOLDER = 65535  # message files in one FidoNet folder at most


def j(*parts):
    return os.path.join(*parts)


def listdir_paths(top):
    return [j(top, f) for f in sorted(os.listdir(top))]


class Importer:
    """One row of the table: the corpus it reads, the files of that corpus it
    reads (for the floor), its command line, and its peer if it has one."""

    def __init__(self, name, kind, sources, argv, env=None, peer=None, prepare=None, durable=False):
        self.name, self.kind, self.sources, self.argv, self.env, self.peer = name, kind, sources, argv, env, peer
        # What a run needs before it, outside the clock: prepare(corpus, base_dir).
        self.prepare = prepare
        # It makes its bases durable (fdatasync) whatever VEL_SYNC says: a
        # floor that syncs its output runs beside the floor.
        self.durable = durable


def legacy_env(corpus):
    return {"VELBBS": corpus}


def inbound_copy(corpus, base_dir):
    """pkt2vel removes what it tosses: each run gets the packets afresh in base_dir/in."""
    inbound = j(base_dir, "in")
    if os.path.isdir(inbound):
        shutil.rmtree(inbound)
    shutil.copytree(corpus, inbound)


# Adding an importer is one entry here (and its corpus kind in make_corpus.py).
IMPORTERS = [
    Importer("fido2vel", "fido", listdir_paths, lambda exe, c, base: [exe, c, j(base, "area")], peer="crashmail"),
    Importer("INET2VEL", "inet", listdir_paths, lambda exe, c, base: [exe, j(c, "*.txt"), j(base, "inet")]),
    Importer("qwk2vel", "qwk", lambda c: [j(c, "MESSAGES.DAT")], lambda exe, c, base: [exe, c]),
    Importer("subs2vel", "legacy",
             lambda c: [j(c, "INDX", "SUBS", "GENERAL.IXT")] + listdir_paths(j(c, "DATA", "SUBS", "GENERAL")),
             lambda exe, c, base: [exe, "general"], env=legacy_env),
    Importer("mail2vel", "legacy",
             lambda c: [j(c, "INDX", "MAIL.IXT")] + listdir_paths(j(c, "DATA", "MAIL")),
             lambda exe, c, base: [exe], env=legacy_env),
    Importer("mbox2vel", "mbox", lambda c: [j(c, "bench.mbox")],
             lambda exe, c, base: [exe, j(c, "bench.mbox"), j(base, "MBOX")], peer="formail"),
    # The packets tossed as they arrive, removed once their bases are durable;
    # crashmail tosses the same packets into *.MSG areas beside it.
    Importer("pkt2vel", "pkt", listdir_paths, lambda exe, c, base: [exe, j(base, "in")], peer="crashmail-msg",
             prepare=inbound_copy, durable=True),
]
BY_NAME = {i.name: i for i in IMPORTERS}


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path, exist_ok=True)


def timed(argv, env=None, cwd=None, stdin=None, stdout=subprocess.DEVNULL):
    t0 = time.perf_counter()
    r = subprocess.run(argv, env=env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit("%s failed with exit code %d" % (" ".join(argv[:2]), r.returncode))
    return t


def base_bytes(base_dir):
    return sum(os.path.getsize(j(base_dir, f)) for f in os.listdir(base_dir)
               if os.path.splitext(f)[1].upper() in BASE_EXTS)


def stored(base_dir):
    """Messages stored in every base of the folder (from their status records)."""
    n = 0
    for f in os.listdir(base_dir):
        if f.upper().endswith(".VHD"):
            with open(j(base_dir, f), "rb") as h:
                head = h.read(32)
            if len(head) == 32:
                n += int.from_bytes(head[12:16], "little")
    return n


def syscalls(argv, env, cwd, work, stdin=None, stdout=subprocess.DEVNULL):
    if not shutil.which("strace"):
        return None
    out = j(work, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + argv, env=env, cwd=cwd, stdin=stdin,
                   stdout=stdout, stderr=subprocess.DEVNULL)
    with open(out) as f:
        text = f.read()
    m = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)\s+(\d+)?\s*total", text, re.M)
    return int(m.group(1)) if m else None


def peak_kib(argv, env, cwd, stdin=None, stdout=subprocess.DEVNULL):
    if not os.path.exists("/usr/bin/time"):
        return None
    r = subprocess.run(["/usr/bin/time", "-v"] + argv, env=env, cwd=cwd, stdin=stdin, stdout=stdout,
                       stderr=subprocess.PIPE, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)) if m else None


def build_floor(work):
    """bench/floor.c compiled into the work folder when it is older than the source."""
    src = j(HERE, "floor.c")
    exe = j(work, "floor")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        cc = shutil.which("cc") or shutil.which("gcc")
        argv = [cc, "-O2", "-o", exe, src] if cc else ["g++", "-x", "c", "-O2", "-o", exe, src]
        subprocess.run(argv, check=True)
    return exe


# ---- the runs of one round ---------------------------------------------------------

class Job:
    """A command to time, with what it needs before each run (outside the clock)."""

    def __init__(self, argv, env=None, cwd=None, prepare=None, stdin=None, stdout=None):
        self.argv, self.env, self.cwd, self.prepare = argv, env, cwd, prepare
        self.stdin, self.stdout = stdin, stdout  # file paths

    def run(self, timer=timed):
        if self.prepare:
            self.prepare()
        fin = open(self.stdin, "rb") if self.stdin else None
        fout = open(self.stdout, "wb") if self.stdout else subprocess.DEVNULL
        # What the runs before left dirty (and the files they left, removed)
        # reaches the disk first, outside the clock: otherwise their
        # write-back falls into this run's time.
        os.sync()
        try:
            return timer(self.argv, self.env, self.cwd, fin, fout)
        finally:
            if fin:
                fin.close()
            if self.stdout:
                fout.close()

    def measure(self, fn, work):
        if self.prepare:
            self.prepare()
        fin = open(self.stdin, "rb") if self.stdin else None
        fout = open(self.stdout, "wb") if self.stdout else subprocess.DEVNULL
        try:
            return fn(self.argv, self.env, self.cwd, *([work] if fn is syscalls else []), stdin=fin, stdout=fout)
        finally:
            if fin:
                fin.close()
            if self.stdout:
                fout.close()


def crashmail_job(pkts, peer, fmt="JAM"):
    """A new tosser set-up in `peer` with the packets in its inbound, before each run:
    its areas in JAM bases, or (fmt "MSG") as *.MSG folders."""
    prefs = j(peer, "crashmail.prefs")

    def prepare():
        fresh(peer)
        for d in ("inbound", "outbound", "tmp", "msg") + (("msg/NETMAIL", "msg/BAD", "msg/BENCH") if fmt == "MSG" else ()):
            os.makedirs(j(peer, d))
        for f in os.listdir(pkts):
            shutil.copy(j(pkts, f), j(peer, "inbound", f))
        with open(prefs, "w") as p:
            p.write('SYSOP "Bench"\nLOGFILE "%s/log"\nLOGLEVEL 1\nSTATSFILE "%s/stats"\n' % (peer, peer))
            p.write('DUPEFILE "%s/dupes" 2000\nDUPEMODE KILL\n' % peer)
            p.write('INBOUND "%s/inbound"\nOUTBOUND "%s/outbound"\nTEMPDIR "%s/tmp"\n' % (peer, peer, peer))
            p.write('CREATEPKTDIR "%s/tmp"\nPACKETDIR "%s/outbound"\nDEFAULTZONE 2\n' % (peer, peer))
            p.write('AKA 2:5020/1\nDOMAIN "FidoNet"\n')
            p.write('NODE 2:5020/100 "" "" AUTOADD\n')
            p.write('NETMAIL "NETMAIL" 2:5020/1 %s "%s/msg/NETMAIL"\n' % (fmt, peer))
            p.write('AREA "BAD" 2:5020/1 %s "%s/msg/BAD"\n' % (fmt, peer))
            p.write('AREA "BENCH.ECHO" 2:5020/1 %s "%s/msg/BENCH"\n' % (fmt, peer))

    return Job(["crashmail", "SETTINGS", prefs, "TOSS", "NOSECURITY"], cwd=peer, prepare=prepare)


def peer_job(imp, n, work, corpus):
    """The peer's job for this corpus, or None when it is not installed."""
    if imp.peer == "crashmail" and shutil.which("crashmail"):
        pkts = j(work, "pkt")
        if not os.path.isdir(pkts):
            subprocess.run([sys.executable, j(HERE, "make_corpus.py"), "pkt", str(n), pkts], check=True)
        return crashmail_job(pkts, j(work, "crashmail"))
    if imp.peer == "crashmail-msg" and shutil.which("crashmail"):
        return crashmail_job(corpus, j(work, "crashmail"), "MSG")
    if imp.peer == "formail" and shutil.which("formail"):
        return Job(["formail", "-s"], stdin=j(corpus, "bench.mbox"), stdout=j(work, "formail.out"))
    return None


def make_corpus(kind, n, corpus, max_body, first=1):
    if not os.path.isdir(corpus):
        subprocess.run([sys.executable, j(HERE, "make_corpus.py"), kind, str(n), corpus, "--max-body",
                        str(max_body), "--first", str(first)], check=True)


def measure(imp, n, a, floor_exe, rows):
    folders = (n + FOLDER - 1) // FOLDER if imp.name == "fido2vel" and n > FOLDER else 0
    suffix = "" if a.max_body == 8192 else "-%d" % a.max_body
    work = j(a.work, "%s-%d%s" % (imp.kind, n, suffix))
    if folders:
        corpora = [j(work, "src%02d" % k) for k in range(folders)]
        for k, c in enumerate(corpora):
            make_corpus("fido", min(FOLDER, n - k * FOLDER), c, a.max_body, first=1 + k * FOLDER)
    else:
        corpora = [j(work, "src")]
        make_corpus(imp.kind, n, corpora[0], a.max_body)
    base_dir = j(work, "base-" + imp.name)
    env = dict(os.environ, TZ="GMT0")
    builds = []  # (label, jobs)
    for label, bindir in a.builds:
        exe = j(bindir, imp.name)
        jobs = []
        for c in corpora:
            e = dict(env, **(imp.env(c) if imp.env else {}))
            prep = (lambda c=c: imp.prepare(c, base_dir)) if imp.prepare else None
            jobs.append(Job(imp.argv(exe, c, base_dir), env=e, cwd=base_dir, prepare=prep))
        builds.append((label, jobs))

    def run_program(jobs):
        fresh(base_dir)
        return sum(job.run() for job in jobs)

    files = [f for c in corpora for f in imp.sources(c)]
    listing = j(work, "sources.list")
    with open(listing, "wb") as f:
        f.write(b"\0".join(p.encode() for p in files))

    for _, jobs in builds:
        run_program(jobs)  # warms the cache; the base it leaves gives the floor's bytes
    count, nbytes = stored(base_dir), base_bytes(base_dir)
    floor_out = j(work, "floor.out")

    def no_floor_out():  # removed outside the clock, as the importers' bases are
        if os.path.exists(floor_out):
            os.remove(floor_out)

    floor = Job([floor_exe, listing, floor_out, str(nbytes)], prepare=no_floor_out)
    floor_sync = Job([floor_exe, listing, floor_out, str(nbytes), "sync"], prepare=no_floor_out) if imp.durable else None
    cat = Job(["xargs", "-0", "cat"], stdin=listing, stdout=j(work, "cat.out"))
    peer = None if a.no_peers else peer_job(imp, n, work, corpora[0])
    if peer:
        peer.run()  # its warm-up

    t_floor, t_peer, t_cat, t_floor_sync = [], [], [], []
    t_prog = {label: [] for label, _ in builds}
    for _ in range(a.rounds):
        t_floor.append(floor.run())
        if floor_sync:
            t_floor_sync.append(floor_sync.run())
        for label, jobs in builds:
            t_prog[label].append(run_program(jobs))
        if peer:
            t_peer.append(peer.run())
        t_cat.append(cat.run())

    # One more run of each under strace, and one under /usr/bin/time.
    def calls_of(job_runs):
        if a.no_calls:
            return None
        total = 0
        for job in job_runs:
            c = job.measure(syscalls, work)
            if c is None:
                return None
            total += c
        return total

    def peak_of(job_runs):
        peaks = [job.measure(peak_kib, work) for job in job_runs]
        return None if None in peaks else max(peaks) / 1024

    def calls_peak_sync(jobs):
        fresh(base_dir)
        calls = calls_of(jobs)
        fresh(base_dir)
        peak = peak_of(jobs)
        sync_t = None
        if a.sync:
            fresh(base_dir)
            sync_t = sum(Job(job.argv, dict(job.env, VEL_SYNC="1"), job.cwd, job.prepare).run() for job in jobs)
        return calls, peak, sync_t

    def row(name, times, calls, peak, stored_n, against_peer=None, build=""):
        ratios = [t / f for t, f in zip(times, t_floor)]
        peer_ratios = [t / p for t, p in zip(times, against_peer)] if against_peer else None
        med = statistics.median(times)
        r = {
            "importer": imp.name, "build": build or "", "max_body": a.max_body,
            "program": name, "messages": n, "stored": stored_n, "seconds": med,
            "spread_pct": 100 * (max(times) - min(times)) / med if med else 0.0,
            "msgs_per_s": n / med if med else None,
            "x_floor": statistics.median(ratios), "x_floor_min": min(ratios), "x_floor_max": max(ratios),
            "x_peer": statistics.median(peer_ratios) if peer_ratios else None,
            "calls_per_msg": calls / n if calls else None, "peak_mib": peak, "sync_seconds": None,
            "rounds": len(times),
        }
        rows.append(r)
        print_row(r)
        save_csv(a.csv_path, rows)
        return r

    row("floor", t_floor, calls_of([floor]), peak_of([floor]), n)
    if floor_sync:
        row("floor+sync", t_floor_sync, None, None, n)
    for label, jobs in builds:
        calls, peak, sync_t = calls_peak_sync(jobs)
        name = imp.name if label is None else "%s %s" % (imp.name, label)
        r = row(name, t_prog[label], calls, peak, count, t_peer or None, build=label)
        r["sync_seconds"] = sync_t
    if peer:
        # A peer under strace takes minutes past a few ten thousand messages:
        # its calls are counted at the smaller sizes.
        row(imp.peer, t_peer, calls_of([peer]) if n <= 20000 else None, peak_of([peer]), n)
    row("cat", t_cat, calls_of([cat]), None, n)


COLUMNS = ["importer", "build", "max_body", "program", "messages", "stored", "seconds", "spread_pct", "msgs_per_s", "x_floor", "x_floor_min",
           "x_floor_max", "x_peer", "calls_per_msg", "peak_mib", "sync_seconds", "rounds"]


def save_csv(path, rows):
    """All rows so far: a run cut short keeps what it measured."""
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=COLUMNS)
        w.writeheader()
        w.writerows(rows)


def fmt(v, form):
    return form % v if v is not None else "-"


def print_header():
    print("%-16s %8s %8s %9s %7s %9s %7s %13s %7s %9s %8s" % (
        "program", "msgs", "stored", "seconds", "spread", "msgs/s", "x floor", "(range)", "x peer",
        "calls/msg", "peak MiB"))


def print_row(r):
    rng = "%.2f-%.2f" % (r["x_floor_min"], r["x_floor_max"])
    print("%-16s %8d %8d %9s %6s%% %9s %7s %13s %7s %9s %8s" % (
        r["program"], r["messages"], r["stored"], fmt(r["seconds"], "%.3f"), fmt(r["spread_pct"], "%.0f"),
        fmt(r["msgs_per_s"], "%.0f"), fmt(r["x_floor"], "%.2f"), rng, fmt(r["x_peer"], "%.2f"),
        fmt(r["calls_per_msg"], "%.1f"), fmt(r["peak_mib"], "%.1f")))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--programs", default=None,
                    help="comma-separated (default: every importer built in --bin)")
    ap.add_argument("--work", default=j(ROOT, "build", "bench-run"))
    ap.add_argument("--bin", default=j(ROOT, "build", "bin"),
                    help="the programs' folder, or LABEL=DIR,LABEL=DIR for builds side by side")
    ap.add_argument("--csv", default=None)
    ap.add_argument("--max-body", type=int, default=8192, help="largest body of the corpora")
    ap.add_argument("--sync", action="store_true", help="also time each program once with VEL_SYNC=1")
    ap.add_argument("--no-peers", action="store_true", help="leave out crashmail and formail")
    ap.add_argument("--no-calls", action="store_true", help="skip counting system calls (slow at a million)")
    a = ap.parse_args()
    # The programs run inside their base's folder: every path is absolute.
    a.work = os.path.abspath(a.work)
    if "=" in a.bin:
        a.builds = [(lab, os.path.abspath(d)) for lab, d in (x.split("=", 1) for x in a.bin.split(","))]
    else:
        a.builds = [(None, os.path.abspath(a.bin))]
    a.bin = a.builds[0][1]
    os.makedirs(a.work, exist_ok=True)
    if a.programs:
        names = a.programs.split(",")
        unknown = [p for p in names if p not in BY_NAME]
        if unknown:
            raise SystemExit("unknown program: %s" % ", ".join(unknown))
    else:
        names = [i.name for i in IMPORTERS if os.path.exists(j(a.bin, i.name))]
    floor_exe = build_floor(a.work)
    csv_path = a.csv_path = a.csv or j(a.work, "results.csv")
    rows = []
    print_header()
    sizes = [int(x) for x in a.sizes.split(",")]
    for n in sizes:
        for name in names:
            measure(BY_NAME[name], n, a, floor_exe, rows)
    save_csv(csv_path, rows)
    print("\n%d cores; medians of %d rounds; CSV in %s" % (len(os.sched_getaffinity(0)), a.rounds, csv_path))


if __name__ == "__main__":
    main()
