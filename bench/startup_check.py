#!/usr/bin/env python3
"""What the start-up check costs on a large base, against importing into it.

    bench/startup_check.py [--messages 200000] [--import 1000] [--rounds 15] [--work DIR] [--bin DIR]

Builds a base of --messages messages (qwk2vel over one large packet), then
times, alternating in each round:
  empty  a writer's start-up (open, check, close) on a new base, in one
         process (bench/bench_startup.cpp, median of 101)
  check  the same on the large base
  import INET2VEL storing --import messages into a fresh copy of the large
         base (the copy is made before the clock starts)
The check's cost is check - empty; it is given as a share of import.
Medians of --rounds; nothing is asserted.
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


def timed(cmd, cwd, env):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=200000)
    ap.add_argument("--import", dest="imported", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-startup"))
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--bench-bin", default=os.path.join(ROOT, "build-bench", "bench"),
                    help="where bench_startup is (cmake -S . -B build-bench -DVEL_BENCH=ON)")
    ap.add_argument("--reuse", action="store_true", help="keep the base and sources of the last run in --work")
    a = ap.parse_args()
    env = dict(os.environ, TZ="GMT0")
    work = os.path.abspath(a.work)
    if not a.reuse:
        build(a, work, env)
    run(a, work, env)


def build(a, work, env):
    shutil.rmtree(work, ignore_errors=True)
    for d in ("packet", "big", "new", "copy", "inet", "nothing"):
        os.makedirs(os.path.join(work, d))
    maker = os.path.join(HERE, "make_corpus.py")
    subprocess.run([sys.executable, maker, "qwk", str(a.messages), os.path.join(work, "packet")], check=True)
    subprocess.run([sys.executable, maker, "inet", str(a.imported), os.path.join(work, "inet")], check=True)
    # One conference, so that all the messages go into one base.
    dat = os.path.join(work, "packet", "MESSAGES.DAT")
    data = bytearray(open(dat, "rb").read())
    off = 128
    while off + 128 <= len(data):
        field = data[off + 116:off + 122].strip()
        blocks = int(field) if field.isdigit() else 1
        if blocks >= 2:
            data[off + 123:off + 125] = b"\x01\x00"
        off += max(blocks, 1) * 128
    open(dat, "wb").write(data)
    qwk = os.path.join(a.bin, "qwk2vel")
    subprocess.run([qwk, os.path.join(work, "packet")], cwd=os.path.join(work, "big"), env=env, check=True,
                   stdout=subprocess.DEVNULL)


def run(a, work, env):
    vid = os.path.join(work, "big", "1.VID")
    print(f"base: {os.path.getsize(vid) // 20:,} messages, header file "
          f"{os.path.getsize(os.path.join(work, 'big', '1.VHD')) / 2**20:.1f} MiB")

    inet = os.path.join(a.bin, "INET2VEL")
    startup = os.path.join(a.bench_bin, "bench_startup")
    new_base = os.path.join(work, "new", "AREA")
    # A new base for the start-up of an empty one.
    subprocess.run([inet, os.path.join(work, "nothing", "*.none"), new_base], env=env, check=True)

    def startup_us(base):
        out = subprocess.run([startup, base, "101"], env=env, check=True, capture_output=True, text=True).stdout
        return float(out) / 1e6

    empty, check, imported = [], [], []
    for _ in range(a.rounds):
        empty.append(startup_us(new_base))
        check.append(startup_us(os.path.join(work, "big", "1")))
        for e in EXTS:
            src = os.path.join(work, "big", "1" + e)
            if os.path.exists(src):
                shutil.copyfile(src, os.path.join(work, "copy", "1" + e))
        imported.append(timed([inet, os.path.join(work, "inet", "*.txt"), "1"], os.path.join(work, "copy"), env))
    m_empty, m_check, m_import = (statistics.median(x) for x in (empty, check, imported))
    cost = max(m_check - m_empty, 0.0)
    spread = (max(check) - min(check)) * 1000
    print(f"start-up, new base:       {m_empty * 1000:8.3f} ms")
    print(f"start-up, large base:     {m_check * 1000:8.3f} ms (spread {spread:.3f} ms)")
    print(f"the check:                {cost * 1000:8.3f} ms")
    print(f"importing {a.imported:,} into it: {m_import * 1000:8.2f} ms (spread "
          f"{(max(imported) - min(imported)) * 1000:.2f} ms)")
    print(f"check / import:           {100 * cost / m_import:8.2f} %")


if __name__ == "__main__":
    main()
