#!/usr/bin/env python3
"""What the duplicate test by keys and text costs, and what a rerun stores.

    bench/rerun_check.py [--messages 1000000] [--rerun 200000] [--rounds 60]
                         [--work DIR] [--bin LABEL=DIR,LABEL=DIR] [--reuse]

small   qwk2vel storing 10 new messages into a base of --messages messages
        (one conference of a bench/make_corpus.py packet). Before each run the
        base is put back as it was by cutting every file to its old length
        and writing back its status and history, so no copy is made. The
        new messages have subjects of their own (as new messages in a real
        area mostly have); "same keys" are 10 whose sender, recipient and
        subject the base holds thousands of times (make_corpus.py draws them
        from 12 names and 8 subjects), whose stored twins are each read for
        their text length.
rerun   an import of --rerun messages stopped after 55,040 (a packet of
        those), then run over the whole packet: messages the base holds
        afterwards, and the time of the second run.
Medians of --rounds for each build, side by side; nothing is asserted.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXTS = [".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"]


def one_conference(dat, keep=None, subjects=False):
    """The packet with every message in conference 1 (the first `keep`),
    with subjects of their own when asked."""
    data = bytearray(open(dat, "rb").read())
    off, n, end = 128, 0, len(data)
    while off + 128 <= len(data):
        field = data[off + 116:off + 122].strip()
        blocks = int(field) if field.isdigit() else 1
        if blocks >= 2:
            data[off + 123:off + 125] = b"\x01\x00"
        if subjects:
            data[off + 71:off + 96] = ("Fresh topic %d" % n).encode().ljust(25)
        n += 1
        off += max(blocks, 1) * 128
        if keep and n == keep:
            end = off
            break
    return bytes(data[:end])


def corpus(work, name, n, seed, subjects=False, keep=None):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    raw = os.path.join(work, "raw-%d-%d" % (n, seed))
    if not os.path.exists(os.path.join(raw, "MESSAGES.DAT")):
        os.makedirs(raw, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), "qwk", str(n), raw, "--seed",
                        str(seed), "--max-body", "2048"], check=True)
    open(os.path.join(d, "MESSAGES.DAT"), "wb").write(
        one_conference(os.path.join(raw, "MESSAGES.DAT"), keep=keep, subjects=subjects))
    return d


def saved(base):
    lengths = {e: os.path.getsize(base + e) for e in EXTS if os.path.exists(base + e)}
    return lengths, open(base + ".VHD", "rb").read(32), open(base + ".VCH", "rb").read()


def put_back(base, state):
    lengths, head, history = state
    for e, n in lengths.items():
        os.truncate(base + e, n)
    with open(base + ".VHD", "r+b") as f:
        f.write(head)
    open(base + ".VCH", "wb").write(history)


def timed(cmd, cwd, env):
    t = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def messages(bins, base, env):
    out = subprocess.run([os.path.join(bins, "veldump"), "-c", base], env=env, capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=1000000)
    ap.add_argument("--rerun", type=int, default=200000)
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-rerun"))
    ap.add_argument("--bin", default="this=" + os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--reuse", action="store_true", help="keep the large base of the last run in --work")
    a = ap.parse_args()
    bins = [tuple(b.split("=", 1)) if "=" in b else (b, b) for b in a.bin.split(",")]
    env = dict(os.environ, TZ="GMT0")
    work = os.path.abspath(a.work)
    big = os.path.join(work, "big")
    if not a.reuse:
        shutil.rmtree(big, ignore_errors=True)
        os.makedirs(big)
        packet = corpus(work, "packet", a.messages, 1)
        subprocess.run([os.path.join(bins[0][1], "qwk2vel"), packet], cwd=big, env=env, check=True,
                       stdout=subprocess.DEVNULL)
    fresh = corpus(work, "fresh", 10, 777, subjects=True)
    same = corpus(work, "same", 10, 777)
    base = os.path.join(big, "1")
    state = saved(base)
    print("base:", messages(bins[0][1], base, env))

    for label, src in (("small, new keys", fresh), ("small, same keys", same)):
        times = {l: [] for l, _ in bins}
        for r in range(a.rounds if "new" in label else max(5, a.rounds // 6)):
            for l, d in bins:
                put_back(base, state)
                times[l].append(timed([os.path.join(d, "qwk2vel"), src], big, env))
        put_back(base, state)
        first = statistics.median(times[bins[0][0]])
        for l, _ in bins:
            m = statistics.median(times[l])
            print(f"{label:18} {l:10} {m * 1000:8.2f} ms  x{m / first:.2f}")

    whole = corpus(work, "whole", a.rerun, 2)
    part = corpus(work, "part", a.rerun, 2, keep=55040)
    for l, d in bins:
        where = os.path.join(work, "rerun-" + l)
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        subprocess.run([os.path.join(d, "qwk2vel"), part], cwd=where, env=env, check=True, stdout=subprocess.DEVNULL)
        t = timed([os.path.join(d, "qwk2vel"), whole], where, env)
        print(f"rerun {a.rerun:,} after 55,040 {l:10} {t:6.2f} s  {messages(d, os.path.join(where, '1'), env)}")


if __name__ == "__main__":
    main()
