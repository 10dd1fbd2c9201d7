#!/usr/bin/env python3
"""Checks that two builds of the importers write the same bases and print the
same lines, byte for byte, over the bench corpora, the short mail and the
examples.

    bench/same_output.py OLD_BIN NEW_BIN [--work DIR] [--sizes 1000,10000]

Both builds run at the same moment into bases of their own (the imported
time is the clock's second); a pair that straddles a second is run again.
"""
import argparse
import concurrent.futures
import filecmp
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def cases(work, sizes, bins):
    """(name, argv builder, env) for every importer and corpus, the short
    mail too; mbox2vel's and pkt2vel's when both builds have them."""
    def both(program):
        return all(os.path.exists(os.path.join(os.path.abspath(b), program)) for b in bins)

    with_mbox, with_pkt = both("mbox2vel"), both("pkt2vel")
    out = []
    for n, body in [(s, 8192) for s in sizes] + [(500, 65536)] + [(s, "short") for s in sizes]:
        tag = "%d-%s" % (n, body)
        kinds = ("fido", "inet", "qwk", "legacy") + (("mbox",) if with_mbox else ()) + (("pkt",) if with_pkt else ())
        for kind in kinds:
            src = os.path.join(work, "%s-%s" % (kind, tag))
            if not os.path.isdir(src):
                style = ["--short"] if body == "short" else ["--max-body", str(body)]
                subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), kind, str(n), src] + style,
                               check=True)
        out += [
            ("fido2vel-" + tag, lambda b, s=os.path.join(work, "fido-" + tag): [b + "/fido2vel", s, "AREA"], {}),
            ("INET2VEL-" + tag, lambda b, s=os.path.join(work, "inet-" + tag): [b + "/INET2VEL", s + "/*.txt", "INET"], {}),
            ("qwk2vel-" + tag, lambda b, s=os.path.join(work, "qwk-" + tag): [b + "/qwk2vel", s], {}),
            ("subs2vel-" + tag, lambda b: [b + "/subs2vel", "general"], {"VELBBS": os.path.join(work, "legacy-" + tag)}),
            ("mail2vel-" + tag, lambda b: [b + "/mail2vel"], {"VELBBS": os.path.join(work, "legacy-" + tag)}),
        ]
        if with_mbox:
            out.append(("mbox2vel-" + tag,
                        lambda b, s=os.path.join(work, "mbox-" + tag): [b + "/mbox2vel", s + "/bench.mbox", "MBOX"], {}))
        if with_pkt:
            # -k: the packets stay for the other build and the next run.
            out.append(("pkt2vel-" + tag, lambda b, s=os.path.join(work, "pkt-" + tag): [b + "/pkt2vel", "-k", s], {}))
    ex = os.path.join(ROOT, "examples")
    if os.path.isdir(os.path.join(ex, "fido")):
        out.append(("fido2vel-examples", lambda b: [b + "/fido2vel", os.path.join(ex, "fido"), "AREA"], {}))
    if os.path.isdir(os.path.join(ex, "qwk")):
        out.append(("qwk2vel-examples", lambda b: [b + "/qwk2vel", os.path.join(ex, "qwk")], {}))
    return out


def run(argv, cwd, env):
    r = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout


def same(a, b):
    fa, fb = sorted(os.listdir(a)), sorted(os.listdir(b))
    if fa != fb:
        return "files differ: %s / %s" % (fa, fb)
    for f in fa:
        if not filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False):
            return "%s differs" % f
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "same-output"))
    ap.add_argument("--sizes", default="1000,10000")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the new build only")
    a = ap.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    extra = dict(e.split("=", 1) for e in a.env)
    bad = 0
    for name, argv, env_extra in cases(work, [int(s) for s in a.sizes.split(",")], [a.old, a.new]):
        for attempt in range(5):
            dirs = [os.path.join(work, "out-" + name + side) for side in ("-old", "-new")]
            for d in dirs:
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
            env = dict(os.environ, TZ="EST5EDT", **env_extra)
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                old = pool.submit(run, argv(os.path.abspath(a.old)), dirs[0], env)
                new = pool.submit(run, argv(os.path.abspath(a.new)), dirs[1], dict(env, **extra))
                (rc_old, out_old), (rc_new, out_new) = old.result(), new.result()
            why = None
            if rc_old != rc_new:
                why = "exit codes %d / %d" % (rc_old, rc_new)
            elif out_old != out_new:
                why = "printed lines differ"
            else:
                why = same(*dirs)
            if why is None:
                break
        print("%-24s %s" % (name, "same" if why is None else "DIFFERENT: " + why))
        bad += why is not None
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
