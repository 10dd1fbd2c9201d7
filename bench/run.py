#!/usr/bin/env python3
"""Times every importer against copying the same source bytes, and fido2vel
against a FidoNet tosser when one is installed.

    bench/run.py [--sizes 1000,10000,50000] [--rounds 3] [--work DIR] [--csv FILE]
                 [--programs fido2vel,INET2VEL,qwk2vel,subs2vel,mail2vel] [--bin DIR]

For each program and size: a new corpus (bench/make_corpus.py), then in each
round, alternating: the baseline (the source files' bytes copied into one
file on the same disk) and the program into a new base. Reports the median
time, messages per second, the ratio to the baseline, system calls per stored
message (strace -c -f, when installed), peak memory (/usr/bin/time -v), and
the same with VEL_SYNC=1. Nothing is asserted: this is a measurement.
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

CORPUS_KIND = {"fido2vel": "fido", "INET2VEL": "inet", "qwk2vel": "qwk", "subs2vel": "legacy", "mail2vel": "legacy"}


def sources(program, corpus):
    """The files the program reads, for the baseline."""
    if program == "qwk2vel":
        return [os.path.join(corpus, "MESSAGES.DAT")]
    if program == "subs2vel":
        top = os.path.join(corpus, "DATA", "SUBS", "GENERAL")
        return [os.path.join(corpus, "INDX", "SUBS", "GENERAL.IXT")] + [
            os.path.join(top, f) for f in sorted(os.listdir(top))]
    if program == "mail2vel":
        top = os.path.join(corpus, "DATA", "MAIL")
        return [os.path.join(corpus, "INDX", "MAIL.IXT")] + [os.path.join(top, f) for f in sorted(os.listdir(top))]
    return [os.path.join(corpus, f) for f in sorted(os.listdir(corpus))]


def command(program, bindir, corpus, base_dir):
    exe = os.path.join(bindir, program)
    env = dict(os.environ, TZ="GMT0")
    if program == "fido2vel":
        return [exe, corpus, os.path.join(base_dir, "area")], env, base_dir
    if program == "INET2VEL":
        return [exe, os.path.join(corpus, "*.txt"), os.path.join(base_dir, "inet")], env, base_dir
    if program == "qwk2vel":
        return [exe, corpus], env, base_dir
    env["VELBBS"] = corpus
    if program == "subs2vel":
        return [exe, "general"], env, base_dir
    return [exe], env, base_dir


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path, exist_ok=True)


def timed(argv, env=None, cwd=None, stdout=subprocess.DEVNULL):
    t0 = time.perf_counter()
    r = subprocess.run(argv, env=env, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit("%s failed with exit code %d" % (" ".join(argv[:2]), r.returncode))
    return t


def baseline(files, out):
    """Reads the source files and writes their bytes into one file: cat."""
    listing = out + ".list"
    with open(listing, "wb") as f:
        f.write(b"\0".join(p.encode() for p in files))
    t0 = time.perf_counter()
    with open(out, "wb") as o:
        subprocess.run(["xargs", "-0", "cat"], stdin=open(listing, "rb"), stdout=o, check=True)
    return time.perf_counter() - t0


def stored(base_dir):
    """Messages stored in every base of the folder (from their status records)."""
    n = 0
    for f in os.listdir(base_dir):
        if f.upper().endswith(".VHD"):
            with open(os.path.join(base_dir, f), "rb") as h:
                head = h.read(32)
            if len(head) == 32:
                n += int.from_bytes(head[12:16], "little")
    return n


def syscalls(argv, env, cwd, work):
    if not shutil.which("strace"):
        return None
    out = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + argv, env=env, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        text = f.read()
    m = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)\s+(\d+)?\s*total", text, re.M)
    return int(m.group(1)) if m else None


def peak_kib(argv, env, cwd):
    if not os.path.exists("/usr/bin/time"):
        return None
    r = subprocess.run(["/usr/bin/time", "-v"] + argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)) if m else None


def crashmail_peer(peer, pkts):
    """A new tosser set-up in `peer` with the packets in its inbound; its command."""
    fresh(peer)
    for d in ("inbound", "outbound", "tmp", "msg"):
        os.makedirs(os.path.join(peer, d))
    for f in os.listdir(pkts):
        shutil.copy(os.path.join(pkts, f), os.path.join(peer, "inbound", f))
    prefs = os.path.join(peer, "crashmail.prefs")
    with open(prefs, "w") as p:
        p.write('SYSOP "Bench"\nLOGFILE "%s/log"\nLOGLEVEL 1\nSTATSFILE "%s/stats"\n' % (peer, peer))
        p.write('DUPEFILE "%s/dupes" 2000\nDUPEMODE KILL\n' % peer)
        p.write('INBOUND "%s/inbound"\nOUTBOUND "%s/outbound"\nTEMPDIR "%s/tmp"\n' % (peer, peer, peer))
        p.write('CREATEPKTDIR "%s/tmp"\nPACKETDIR "%s/outbound"\nDEFAULTZONE 2\n' % (peer, peer))
        p.write('AKA 2:5020/1\nDOMAIN "FidoNet"\n')
        p.write('NODE 2:5020/100 "" "" AUTOADD\n')
        p.write('NETMAIL "NETMAIL" 2:5020/1 JAM "%s/msg/NETMAIL"\n' % peer)
        p.write('AREA "BAD" 2:5020/1 JAM "%s/msg/BAD"\n' % peer)
        p.write('AREA "BENCH.ECHO" 2:5020/1 JAM "%s/msg/BENCH"\n' % peer)
    return ["crashmail", "SETTINGS", prefs, "TOSS", "NOSECURITY"]


def crashmail_row(n, work, rounds):
    """The same FidoNet messages as packets, tossed into a JAM area with a
    2,000-entry dupe file."""
    if not shutil.which("crashmail"):
        return None
    pkts = os.path.join(work, "pkt")
    if not os.path.isdir(pkts):
        subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), "pkt", str(n), pkts], check=True)
    peer = os.path.join(work, "crashmail")
    times = []
    for _ in range(rounds):
        argv = crashmail_peer(peer, pkts)
        times.append(timed(argv, cwd=peer))
    argv = crashmail_peer(peer, pkts)
    return statistics.median(times), syscalls(argv, None, peer, work)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1000,10000,50000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--programs", default="fido2vel,INET2VEL,qwk2vel,subs2vel,mail2vel")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-run"))
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--csv", default=None)
    ap.add_argument("--no-sync", action="store_true", help="skip the VEL_SYNC=1 runs")
    ap.add_argument("--max-body", type=int, default=8192, help="largest body of the corpora")
    a = ap.parse_args()
    # The programs run inside their base's folder: every path is absolute.
    a.work, a.bin = os.path.abspath(a.work), os.path.abspath(a.bin)
    os.makedirs(a.work, exist_ok=True)
    csv_path = a.csv or os.path.join(a.work, "results.csv")
    rows = []
    header = ["program", "messages", "stored", "seconds", "msgs_per_s", "cat_seconds", "ratio_to_cat",
              "syscalls_per_msg", "peak_mib", "sync_seconds"]
    print("%-10s %7s %7s %9s %10s %9s %7s %9s %8s %9s" % tuple(
        ["program", "msgs", "stored", "seconds", "msgs/s", "cat s", "x cat", "calls/msg", "peak MiB", "sync s"]))
    for n in [int(x) for x in a.sizes.split(",")]:
        for program in a.programs.split(","):
            kind = CORPUS_KIND[program]
            work = os.path.join(a.work, "%s-%d%s" % (kind, n, "" if a.max_body == 8192 else "-%d" % a.max_body))
            corpus = os.path.join(work, "src")
            if not os.path.isdir(corpus):
                subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), kind, str(n), corpus,
                                "--max-body", str(a.max_body)], check=True)
            files = sources(program, corpus)
            base_dir = os.path.join(work, "base-" + program)
            times, cats = [], []
            for _ in range(a.rounds):
                cats.append(baseline(files, os.path.join(work, "cat.out")))
                fresh(base_dir)
                argv, env, cwd = command(program, a.bin, corpus, base_dir)
                times.append(timed(argv, env, cwd))
            count = stored(base_dir)
            t, c = statistics.median(times), statistics.median(cats)
            fresh(base_dir)
            sc = syscalls(argv, env, cwd, work)
            fresh(base_dir)
            peak = peak_kib(argv, env, cwd)
            sync_t = None
            if not a.no_sync:
                fresh(base_dir)
                sync_t = timed(argv, dict(env, VEL_SYNC="1"), cwd)
            row = [program, n, count, t, n / t, c, t / c, (sc / count) if sc and count else None,
                   (peak / 1024) if peak else None, sync_t]
            rows.append(row)
            print_row(row)
            if program == "fido2vel":
                peer = crashmail_row(n, work, a.rounds)
                if peer:
                    pt, psc = peer
                    prow = ["crashmail", n, n, pt, n / pt, c, pt / c, (psc / n) if psc else None, None, None]
                    rows.append(prow)
                    print_row(prow)
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)
    print("\n%d cores; CSV in %s" % (len(os.sched_getaffinity(0)), csv_path))


def fmt(v, form):
    return form % v if v is not None else "-"


def print_row(r):
    print("%-10s %7d %7d %9s %10s %9s %7s %9s %8s %9s" % (
        r[0], r[1], r[2], fmt(r[3], "%.3f"), fmt(r[4], "%.0f"), fmt(r[5], "%.3f"), fmt(r[6], "%.2f"),
        fmt(r[7], "%.1f"), fmt(r[8], "%.1f"), fmt(r[9], "%.3f")))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
