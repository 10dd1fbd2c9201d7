#!/usr/bin/env python3
"""Times every importer against the floor of its job, side by side.

    bench/run.py [--sizes 1000,10000,100000] [--rounds 7] [--programs LIST]
                 [--corpora bench,short] [--work DIR] [--bin DIR | --bin LABEL=DIR,LABEL=DIR]
                 [--csv FILE] [--max-body B] [--sync] [--no-peers] [--no-calls]
                 [--no-pinned] [--cpus1 LIST] [--cpus2 LIST] [--sources DIR] [--tidy]

The floor (bench/floor.c, built here) reads every source file of the run once
(1 MiB reads) and writes as many bytes as the finished base holds (1 MiB
writes) into one file on the same disk: no importer can do less. For each
corpus, size and program: a corpus (bench/make_corpus.py; `bench` has bodies of
0.5 to 8 KiB, `short` is short mail, 0.5 to 4 KiB), a first run that warms the
cache and measures the base, then --rounds rounds. A round runs the floor;
each build of the program threaded (its default) and with VEL_THREADS=1, on
every processor, on one (taskset -c --cpus1) and on two (--cpus2); with
--sync, the default once more with VEL_SYNC=1; its peer (crashmail tossing the
same FidoNet messages as packets into a JAM area; `formail -s` splitting the
same mbox) and `cat` of the sources into one file. The rounds alternate their
order: forward, then backward, so that each pair compared (the program and
the floor, threaded and one thread) runs side by side and each of the two
goes first in half the rounds. Every ratio is taken within a round and the
median of the rounds given with its range; CPU time is user + system of the
process and its threads (and children). System calls a message (strace -c
-f) and peak memory (/usr/bin/time -v) come from one more run of each.
fido2vel reads at most 65,535 messages from a folder, subs2vel from a
sub-board: a larger size is as many folders or sub-boards as it takes,
imported one after another. Several builds (--bin before=DIR,after=DIR) run
in the same rounds, each its own row. Nothing is asserted: this is a
measurement.
"""
import argparse
import csv
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BASE_EXTS = (".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH")
FOLDER = 65535  # message files in one FidoNet folder at most
CORPORA = ("bench", "short")


def j(*parts):
    return os.path.join(*parts)


def listdir_paths(top):
    return [j(top, f) for f in sorted(os.listdir(top))]


class Importer:
    """One row of the table: the corpus it reads, the files of that corpus it
    reads (for the floor), its command lines (one run each, into one base
    folder), and its peer if it has one."""

    def __init__(self, name, kind, sources, argvs, env=None, peer=None):
        self.name, self.kind, self.sources, self.argvs, self.env, self.peer = name, kind, sources, argvs, env, peer


def legacy_env(corpus):
    return {"VELBBS": corpus}


def sub_boards(corpus):
    """The sub-boards of a legacy corpus, in order (GENERAL, GENERAL2, ...)."""
    names = [f[:-4] for f in os.listdir(j(corpus, "INDX", "SUBS")) if f.upper().endswith(".IXT")]
    return sorted(names, key=lambda b: (len(b), b))


def subs_sources(c):
    files = []
    for b in sub_boards(c):
        files += [j(c, "INDX", "SUBS", b + ".IXT")] + listdir_paths(j(c, "DATA", "SUBS", b))
    return files


# Adding an importer is one entry here (and its corpus kind in make_corpus.py).
# pkt2vel keeps its packets (-k): the corpus is read again in every run.
IMPORTERS = [
    Importer("fido2vel", "fido", listdir_paths, lambda exe, c, base: [[exe, c, j(base, "area")]], peer="crashmail"),
    Importer("pkt2vel", "pkt", listdir_paths, lambda exe, c, base: [[exe, "-k", c]], peer="crashmail"),
    Importer("INET2VEL", "inet", listdir_paths, lambda exe, c, base: [[exe, j(c, "*.txt"), j(base, "inet")]]),
    Importer("qwk2vel", "qwk", lambda c: [j(c, "MESSAGES.DAT")], lambda exe, c, base: [[exe, c]]),
    Importer("subs2vel", "legacy", subs_sources,
             lambda exe, c, base: [[exe, b.lower()] for b in sub_boards(c)], env=legacy_env),
    Importer("mail2vel", "legacy",
             lambda c: [j(c, "INDX", "MAIL.IXT")] + listdir_paths(j(c, "DATA", "MAIL")),
             lambda exe, c, base: [[exe]], env=legacy_env),
    Importer("mbox2vel", "mbox", lambda c: [j(c, "bench.mbox")],
             lambda exe, c, base: [[exe, j(c, "bench.mbox"), j(base, "MBOX")]], peer="formail"),
]
BY_NAME = {i.name: i for i in IMPORTERS}


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path, exist_ok=True)


def gone(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def timed(argv, env=None, cwd=None, stdin=None, stdout=subprocess.DEVNULL):
    """Wall and CPU seconds (user + system, every thread) of one run."""
    c0 = children_cpu()
    t0 = time.perf_counter()
    r = subprocess.run(argv, env=env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    cpu = children_cpu() - c0
    if r.returncode != 0:
        raise SystemExit("%s failed with exit code %d" % (" ".join(argv[:4]), r.returncode))
    return t, cpu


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
    """A command to time, with what it needs before each run and what it
    leaves to be removed after it (both outside the clock)."""

    def __init__(self, argv, env=None, cwd=None, prepare=None, stdin=None, stdout=None, after=None):
        self.argv, self.env, self.cwd, self.prepare, self.after = argv, env, cwd, prepare, after
        self.stdin, self.stdout = stdin, stdout  # file paths

    def pinned(self, cpus, **env):
        """The same job on the processors CPUS (None: every one), with ENV added."""
        argv = (["taskset", "-c", cpus] if cpus else []) + self.argv
        return Job(argv, dict(self.env or os.environ, **env), self.cwd, None, self.stdin, self.stdout)

    def run(self, timer=timed):
        if self.prepare:
            self.prepare()
        fin = open(self.stdin, "rb") if self.stdin else None
        fout = open(self.stdout, "wb") if self.stdout else subprocess.DEVNULL
        # What the runs before left dirty reaches the disk first, outside
        # the clock: otherwise their write-back falls into this run's time.
        os.sync()
        try:
            return timer(self.argv, self.env, self.cwd, fin, fout)
        finally:
            if fin:
                fin.close()
            if self.stdout:
                fout.close()
            if self.after:
                self.after()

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
            if self.after:
                self.after()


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

    return Job(["crashmail", "SETTINGS", prefs, "TOSS", "NOSECURITY"], cwd=peer, prepare=prepare,
               after=lambda: gone(peer))


def corpus_args(kind, n, corpus, style, max_body, first=1):
    argv = [sys.executable, j(HERE, "make_corpus.py"), kind, str(n), corpus, "--first", str(first)]
    return argv + (["--short"] if style == "short" else ["--max-body", str(max_body)])


def peer_job(imp, n, work, sources, corpus, style, max_body):
    """The peer's job for this corpus, or None when it is not installed."""
    if imp.peer == "crashmail" and shutil.which("crashmail"):
        pkts = corpus if imp.kind == "pkt" else j(sources, "pkt")
        make_corpus("pkt", n, pkts, style, max_body)
        # Beside pkt2vel it writes what fido2vel would then read: *.MSG folders.
        return crashmail_job(pkts, j(work, "crashmail"), "MSG" if imp.kind == "pkt" else "JAM")
    if imp.peer == "formail" and shutil.which("formail"):
        out = j(work, "formail.out")
        return Job(["formail", "-s"], stdin=j(corpus, "bench.mbox"), stdout=out, after=lambda: gone(out))
    return None


def make_corpus(kind, n, corpus, style, max_body, first=1):
    """Made beside its place and moved there whole: a run cut short (a full
    disk) leaves no half corpus to be taken for a whole one."""
    if not os.path.isdir(corpus):
        part = corpus + ".part"
        gone(part)
        subprocess.run(corpus_args(kind, n, part, style, max_body, first), check=True)
        os.rename(part, corpus)


def work_folders(a, imp, n, style):
    """The folder of the bases and outputs, and the folder of the corpus."""
    if style == "short":
        suffix = "-short"
    else:
        suffix = "" if a.max_body == 8192 else "-%d" % a.max_body
    name = "%s-%d%s" % (imp.kind, n, suffix)
    return j(a.work, name), j(a.sources or a.work, name)


# The variants of each build, in pairs compared within a round: threaded
# (the default) against VEL_THREADS=1, on every processor, on one, on two.
def variants(a):
    out = [("all", None, {}), ("all-t1", None, {"VEL_THREADS": "1"})]
    if a.cpus1:
        out += [("core1", a.cpus1, {}), ("core1-t1", a.cpus1, {"VEL_THREADS": "1"})]
    if a.cpus2:
        out += [("core2", a.cpus2, {}), ("core2-t1", a.cpus2, {"VEL_THREADS": "1"})]
    if a.sync:
        out.append(("sync", None, {"VEL_SYNC": "1"}))
    return out


def ratio(xs, ys):
    r = [x / y for x, y in zip(xs, ys) if y]
    return (statistics.median(r), min(r), max(r)) if r else (None, None, None)


def measure(imp, n, style, a, floor_exe, rows):
    folders = (n + FOLDER - 1) // FOLDER if imp.name == "fido2vel" and n > FOLDER else 0
    work, sources = work_folders(a, imp, n, style)
    os.makedirs(work, exist_ok=True)
    if folders:
        corpora = [j(sources, "src%02d" % k) for k in range(folders)]
        for k, c in enumerate(corpora):
            make_corpus("fido", min(FOLDER, n - k * FOLDER), c, style, a.max_body, first=1 + k * FOLDER)
    else:
        corpora = [j(sources, "src")]
        make_corpus(imp.kind, n, corpora[0], style, a.max_body)
    base_dir = j(work, "base-" + imp.name)
    env = dict(os.environ, TZ="GMT0")
    vs = variants(a)
    builds = []  # (label, {variant: [jobs]})
    for label, bindir in a.builds:
        exe = j(bindir, imp.name)
        jobs = []
        for c in corpora:
            e = dict(env, **(imp.env(c) if imp.env else {}))
            jobs += [Job(argv, env=e, cwd=base_dir) for argv in imp.argvs(exe, c, base_dir)]
        builds.append((label, {v: [job.pinned(cpus, **ve) for job in jobs] for v, cpus, ve in vs}))

    def run_program(jobs):
        fresh(base_dir)
        wall = cpu = 0.0
        for job in jobs:
            t, c = job.run()
            wall, cpu = wall + t, cpu + c
        # The base goes before the next run's sync: its write-back would
        # only cost the next run's waiting, and the disk's room.
        gone(base_dir)
        return wall, cpu

    files = [f for c in corpora for f in imp.sources(c)]
    listing = j(work, "sources.list")
    with open(listing, "wb") as f:
        f.write(b"\0".join(p.encode() for p in files))

    count = nbytes = None
    for _, by_variant in builds:  # warms the cache; the base it leaves gives the floor's bytes
        fresh(base_dir)
        for job in by_variant["all"]:
            job.run()
        count, nbytes = stored(base_dir), base_bytes(base_dir)
        gone(base_dir)
    floor_out = j(work, "floor.out")
    cat_out = j(work, "cat.out")
    floor = Job([floor_exe, listing, floor_out, str(nbytes)], prepare=lambda: gone(floor_out),
                after=lambda: gone(floor_out))
    cat = Job(["xargs", "-0", "cat"], stdin=listing, stdout=cat_out, after=lambda: gone(cat_out))
    peer = None if a.no_peers else peer_job(imp, n, work, sources, corpora[0], style, a.max_body)
    if peer:
        peer.run()  # its warm-up

    # The order of one round: the floor beside the programs' default, each
    # pair of variants side by side, every build's pair in turn.
    order = [("floor", None)]
    for v, _, _ in vs:
        for label, _ in builds:
            order.append((label, v))
    if peer:
        order.append(("peer", None))
    order.append(("cat", None))
    t = {key: [] for key in order}
    cpu = {key: [] for key in order}
    load = []
    rounds = max(a.rounds, 5) if a.sync else a.rounds
    for k in range(rounds):
        load.append(os.getloadavg()[0])
        for key in (order if k % 2 == 0 else order[::-1]):
            if key[0] == "floor":
                w, c = floor.run()
            elif key[0] == "peer":
                w, c = peer.run()
            elif key[0] == "cat":
                w, c = cat.run()
            else:
                w, c = run_program(dict(builds)[key[0]][key[1]])
            t[key].append(w)
            cpu[key].append(c)
    t_floor = t[("floor", None)]
    t_peer = t.get(("peer", None))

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

    def calls_peak(jobs):
        fresh(base_dir)
        calls = calls_of(jobs)
        fresh(base_dir)
        peak = peak_of(jobs)  # its base stays, to be looked at
        return calls, peak

    def row(name, times, cpus, calls, peak, stored_n, against_peer=None, build="", extra=None):
        x_floor = ratio(times, t_floor)
        med = statistics.median(times)
        r = dict.fromkeys(COLUMNS)
        r.update({
            "importer": imp.name, "corpus": style, "build": build or "", "max_body": a.max_body if style == "bench" else 4096,
            "program": name, "messages": n, "stored": stored_n, "seconds": med,
            "spread_pct": 100 * (max(times) - min(times)) / med if med else 0.0,
            "msgs_per_s": n / med if med else None, "us_per_msg": 1e6 * med / n,
            "x_floor": x_floor[0], "x_floor_min": x_floor[1], "x_floor_max": x_floor[2],
            "x_peer": ratio(times, against_peer)[0] if against_peer else None,
            "cpu_seconds": statistics.median(cpus) if cpus else None,
            "calls_per_msg": calls / n if calls else None, "peak_mib": peak,
            "rounds": len(times), "load": statistics.median(load),
        })
        r.update(extra or {})
        rows.append(r)
        print_row(r)
        save_csv(a.csv_path, rows)
        return r

    row("floor", t_floor, cpu[("floor", None)], calls_of([floor]), peak_of([floor]), n)
    for label, by_variant in builds:
        calls, peak = calls_peak(by_variant["all"])
        name = imp.name if label is None else "%s %s" % (imp.name, label)

        def times(v):
            return t.get((label, v))

        extra = {}
        t1 = times("all-t1")
        extra["threads1_seconds"] = statistics.median(t1)
        extra["x_threads1"] = ratio(times("all"), t1)[0]
        extra["cpu_threads1_seconds"] = statistics.median(cpu[(label, "all-t1")])
        extra["x_cpu_threads1"] = ratio(cpu[(label, "all")], cpu[(label, "all-t1")])[0]
        for core in ("core1", "core2"):
            if times(core):
                x = ratio(times(core), times(core + "-t1"))
                extra.update({
                    core + "_seconds": statistics.median(times(core)),
                    core + "_threads1_seconds": statistics.median(times(core + "-t1")),
                    "x_" + core: x[0], "x_%s_min" % core: x[1], "x_%s_max" % core: x[2],
                    "x_floor_" + core: ratio(times(core), t_floor)[0],
                })
        if times("sync"):
            s = times("sync")
            extra.update({"sync_seconds": statistics.median(s),
                          "sync_spread_pct": 100 * (max(s) - min(s)) / statistics.median(s),
                          "sync_rounds": len(s)})
        row(name, times("all"), cpu[(label, "all")], calls, peak, count, t_peer, build=label, extra=extra)
        if a.tidy:
            gone(base_dir)
    if peer:
        # A peer under strace takes minutes past a few ten thousand messages:
        # its calls are counted at the smaller sizes.
        row(imp.peer, t_peer, cpu[("peer", None)], calls_of([peer]) if n <= 20000 else None, peak_of([peer]), n)
    row("cat", t[("cat", None)], cpu[("cat", None)], calls_of([cat]), None, n)
    if a.tidy:
        gone(work)
        gone(sources)


COLUMNS = ["importer", "corpus", "build", "max_body", "program", "messages", "stored", "seconds", "spread_pct",
           "msgs_per_s", "us_per_msg", "x_floor", "x_floor_min", "x_floor_max", "x_peer", "cpu_seconds",
           "threads1_seconds", "x_threads1", "cpu_threads1_seconds", "x_cpu_threads1",
           "core1_seconds", "core1_threads1_seconds", "x_core1", "x_core1_min", "x_core1_max", "x_floor_core1",
           "core2_seconds", "core2_threads1_seconds", "x_core2", "x_core2_min", "x_core2_max", "x_floor_core2",
           "calls_per_msg", "peak_mib", "sync_seconds", "sync_spread_pct", "sync_rounds", "rounds", "load"]


def save_csv(path, rows):
    """All rows so far: a run cut short keeps what it measured."""
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=COLUMNS)
        w.writeheader()
        w.writerows(rows)


def fmt(v, form):
    return form % v if v is not None else "-"


HEADER = ("%-17s %-5s %8s %8s %7s %8s %6s %6s %11s %6s %6s %6s %6s %11s %6s %6s %7s %7s" % (
    "program", "corp", "msgs", "stored", "us/msg", "seconds", "spread", "xfloor", "(range)", "x peer",
    "x1thr", "cpu", "cpux1", "1core x1thr", "2core", "calls", "peakMiB", "sync s"))


def print_header():
    print(HEADER)


def print_row(r):
    rng = "%.2f-%.2f" % (r["x_floor_min"], r["x_floor_max"])
    c1 = "%s (%s)" % (fmt(r["x_core1"], "%.2f"), fmt(r["x_core1_max"], "%.2f")) if r["x_core1"] else "-"
    print("%-17s %-5s %8d %8d %7s %8s %5s%% %6s %11s %6s %6s %6s %6s %11s %6s %6s %7s %7s" % (
        r["program"], r["corpus"], r["messages"], r["stored"], fmt(r["us_per_msg"], "%.2f"),
        fmt(r["seconds"], "%.3f"), fmt(r["spread_pct"], "%.0f"), fmt(r["x_floor"], "%.2f"), rng,
        fmt(r["x_peer"], "%.2f"), fmt(r["x_threads1"], "%.2f"), fmt(r["cpu_seconds"], "%.3f"),
        fmt(r["x_cpu_threads1"], "%.2f"), c1, fmt(r["x_core2"], "%.2f"), fmt(r["calls_per_msg"], "%.2f"),
        fmt(r["peak_mib"], "%.1f"), fmt(r["sync_seconds"], "%.3f")))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--programs", default=None,
                    help="comma-separated (default: every importer built in --bin)")
    ap.add_argument("--corpora", default=",".join(CORPORA),
                    help="bench (bodies of 0.5 KiB to --max-body) and short (short mail, 0.5-4 KiB)")
    ap.add_argument("--work", default=j(ROOT, "build", "bench-run"),
                    help="the folder of the bases and the floor's file (on the disk measured)")
    ap.add_argument("--sources", default=None,
                    help="the folder of the corpora (default: --work); a tmpfs such as /dev/shm "
                         "keeps the disk's room for what is written")
    ap.add_argument("--bin", default=j(ROOT, "build", "bin"),
                    help="the programs' folder, or LABEL=DIR,LABEL=DIR for builds side by side")
    ap.add_argument("--csv", default=None)
    ap.add_argument("--max-body", type=int, default=8192, help="largest body of the bench corpora")
    ap.add_argument("--sync", action="store_true",
                    help="also time each program with VEL_SYNC=1 in every round (at least 5)")
    ap.add_argument("--no-peers", action="store_true", help="leave out crashmail and formail")
    ap.add_argument("--no-calls", action="store_true", help="skip counting system calls (slow at a million)")
    ap.add_argument("--no-pinned", action="store_true", help="leave out the runs on one and on two processors")
    ap.add_argument("--cpus1", default=None,
                    help="the processor of the one-processor runs (taskset -c; default: the third)")
    ap.add_argument("--cpus2", default=None, help="the processors of the two-processor runs (default: the third and fourth)")
    ap.add_argument("--tidy", action="store_true",
                    help="remove each corpus and its base once measured (the disk's room at 100,000 and more)")
    a = ap.parse_args()
    # The programs run inside their base's folder: every path is absolute.
    a.work = os.path.abspath(a.work)
    a.sources = os.path.abspath(a.sources) if a.sources else None
    if "=" in a.bin:
        a.builds = [(lab, os.path.abspath(d)) for lab, d in (x.split("=", 1) for x in a.bin.split(","))]
    else:
        a.builds = [(None, os.path.abspath(a.bin))]
    a.bin = a.builds[0][1]
    os.makedirs(a.work, exist_ok=True)
    styles = a.corpora.split(",")
    if any(s not in CORPORA for s in styles):
        raise SystemExit("unknown corpus: %s (bench, short)" % a.corpora)
    mine = sorted(os.sched_getaffinity(0))
    if a.no_pinned:
        a.cpus1 = a.cpus2 = None
    else:
        if not shutil.which("taskset"):
            raise SystemExit("taskset is missing (util-linux); --no-pinned leaves out its columns")
        # Processor 0 takes more of the machine's interrupts than the others
        # on many machines: the pinned runs take the third and fourth where
        # there are four.
        pick = mine[2:4] if len(mine) >= 4 else mine[:2]
        a.cpus1 = a.cpus1 or str(pick[0])
        a.cpus2 = a.cpus2 or (",".join(map(str, pick)) if len(pick) == 2 else None)
        for cpus in (a.cpus1, a.cpus2):
            if cpus and any(int(c) not in mine for c in cpus.split(",")):
                raise SystemExit("processors %s are not all this process's (%s)" % (cpus, mine))
    if a.programs:
        names = a.programs.split(",")
        unknown = [p for p in names if p not in BY_NAME]
        if unknown:
            raise SystemExit("unknown program: %s" % ", ".join(unknown))
    else:
        # An importer's row appears once every build has it (pkt2vel, mbox2vel).
        names = [i.name for i in IMPORTERS if all(os.path.exists(j(d, i.name)) for _, d in a.builds)]
    floor_exe = build_floor(a.work)
    csv_path = a.csv_path = a.csv or j(a.work, "results.csv")
    rows = []
    print_header()
    sizes = [int(x) for x in a.sizes.split(",")]
    for n in sizes:
        for style in styles:
            for name in names:
                measure(BY_NAME[name], n, style, a, floor_exe, rows)
    save_csv(csv_path, rows)
    print("\n%d processors; medians of %d rounds; one processor %s, two %s; CSV in %s" % (
        len(mine), max(a.rounds, 5) if a.sync else a.rounds, a.cpus1, a.cpus2, csv_path))


if __name__ == "__main__":
    main()
