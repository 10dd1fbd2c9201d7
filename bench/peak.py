#!/usr/bin/env python3
"""Peak memory of every importer: a first run into a new base with
VEL_THREADS=1, one threaded (the default), and a rerun over the base the
threaded run made (every message a duplicate).

    bench/peak.py PROGRAMS SIZES CORPORA BIN[,BIN...] [--max-body B]
                  [--work DIR] [--sources DIR]

    bench/peak.py fido2vel,mbox2vel 10000,100000 bench,short build/bin

The corpora and the folder layout are bench/run.py's (a FidoNet size above
65,535 is as many folders, imported one after another into one base; the
peak is the largest of their runs). One CSV line a program, corpus, size and
build: program, corpus, messages, max_body, build, then the three peaks in
MiB (the maximum resident set, /usr/bin/time -v); a run that failed has its
exit codes after a "!". Nothing is asserted: this is a measurement.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as R  # noqa: E402


def peak(argv, env, cwd):
    r = subprocess.run(["/usr/bin/time", "-v"] + argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    kib = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    code = re.search(r"Exit status: (\d+)", r.stderr)
    return int(kib.group(1)) / 1024, int(code.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs")
    ap.add_argument("sizes")
    ap.add_argument("corpora")
    ap.add_argument("bins")
    ap.add_argument("--max-body", type=int, default=8192)
    ap.add_argument("--work", default=R.j(R.ROOT, "build", "bench-peak"))
    ap.add_argument("--sources", default=None)
    a = ap.parse_args()
    for style in a.corpora.split(","):
        for n in (int(x) for x in a.sizes.split(",")):
            for name in a.programs.split(","):
                imp = R.BY_NAME[name]
                work, sources = R.work_folders(a, imp, n, style)
                folders = (n + R.FOLDER - 1) // R.FOLDER if name == "fido2vel" and n > R.FOLDER else 0
                if folders:
                    corpora = [R.j(sources, "src%02d" % k) for k in range(folders)]
                    for k, c in enumerate(corpora):
                        R.make_corpus("fido", min(R.FOLDER, n - k * R.FOLDER), c, style, a.max_body,
                                      first=1 + k * R.FOLDER)
                else:
                    corpora = [R.j(sources, "src")]
                    R.make_corpus(imp.kind, n, corpora[0], style, a.max_body)
                for bindir in a.bins.split(","):
                    exe = R.j(os.path.abspath(bindir), name)
                    base = R.j(work, "base")
                    out = []
                    for label, extra in (("t1", {"VEL_THREADS": "1"}), ("threaded", {}), ("rerun", {})):
                        if label != "rerun":
                            R.fresh(base)
                        most, codes = 0.0, set()
                        for c in corpora:
                            env = dict(os.environ, TZ="GMT0", **(imp.env(c) if imp.env else {}), **extra)
                            for argv in imp.argvs(exe, c, base):
                                mib, code = peak(argv, env, base)
                                most = max(most, mib)
                                codes.add(code)
                        out.append("%.1f%s" % (most, "" if codes == {0} else "!" + "/".join(map(str, codes))))
                    R.gone(base)
                    print(",".join([name, style, str(n), str(a.max_body), os.path.basename(bindir.rstrip("/"))] + out),
                          flush=True)


if __name__ == "__main__":
    main()
