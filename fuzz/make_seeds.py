#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from examples/ and from
bases that the built importers make of them (run after a build in build/):
    python3 fuzz/make_seeds.py
"""
import os
import shutil
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
EXAMPLES = os.path.join(ROOT, "examples")
BIN = os.path.join(ROOT, "build", "bin")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fido_header(frm, to, subj, date, attr=0):
    h = bytearray(190)
    h[0:len(frm)] = frm
    h[36:36 + len(to)] = to
    h[72:72 + len(subj)] = subj
    h[144:144 + len(date)] = date
    struct.pack_into("<HHHHHHHH", h, 166, 3, 4, 5, 6, 1, 2, 7, 8)
    struct.pack_into("<H", h, 186, attr)
    return bytes(h)


def fido_seeds():
    for name in sorted(os.listdir(os.path.join(EXAMPLES, "fido"))):
        put("fuzz_fido_body", "example_" + name.lower(), read(os.path.join(EXAMPLES, "fido", name)))
    hdr = fido_header(b"Ann", b"Bob", b"Hi", b"01 Jan 86  02:34:56", 1)
    put("fuzz_fido_body", "controls", hdr +
        b"\x01INTL 1:2/3 4:5/6\r\x01FMPT 7\r\x01TOPT 8\r\x01MSGID: 4:5/6.7 1234abcd\r"
        b"Hello Bob,\r\nsee you.\r\n--- tear\r * Origin: here (4:5/6.7)\rSEEN-BY: 1/2 3\r\x01PATH: 1/2\r")
    put("fuzz_fido_body", "wrap", fido_header(b"A", b"B", b"long", b"Mon  1 Jan 90 12:00") +
        b"word " * 60 + b"\r" + b"x" * 200 + b"\r\x8d\n")


def pkt_seeds():
    for dirpath, _, files in os.walk(os.path.join(EXAMPLES, "pkt", "inbound")):
        for name in sorted(files):
            if name.lower().endswith(".pkt"):
                put("fuzz_pkt_read", "example_" + name.lower(), read(os.path.join(dirpath, name)))
    pkt = read(os.path.join(EXAMPLES, "pkt", "inbound", "3B5C0001.PKT"))
    put("fuzz_pkt_read", "cut", pkt[:300])
    put("fuzz_pkt_read", "no_end_word", pkt[:-2])
    put("fuzz_pkt_read", "padding", pkt + bytes(40))
    put("fuzz_pkt_read", "areas", read(os.path.join(EXAMPLES, "pkt", "areas")))


def inet_seeds():
    for name in sorted(os.listdir(os.path.join(EXAMPLES, "inet"))):
        put("fuzz_inet_header", "example_" + name.lower(), read(os.path.join(EXAMPLES, "inet", name)))
    put("fuzz_inet_header", "folded", b"Resent-From: a@b (Ann)\nX-Original-To: bob\nDate: Tue, 3 Feb 2004 "
        b"12:34 (comment (nested)) -0500\nSubject: " + b"s" * 150 + b"\n\tcontinued\n\nbody\n")


def qwk_seeds():
    dat = read(os.path.join(EXAMPLES, "qwk", "MESSAGES.DAT"))
    put("fuzz_qwk_record", "example_messages.dat", dat)
    rec = bytearray(b" " * 128)
    rec[0:1] = b"*"
    rec[8:21] = b"01-02-9312:34"
    rec[21:26] = b"BOB\tX"
    rec[116:122] = b"3     "
    struct.pack_into("<H", rec, 123, 40000)
    put("fuzz_qwk_record", "cut", bytes(128) + bytes(rec) + b"text\xe3line\x00\xe3" + b" " * 50)


def legacy_seeds():
    for dirpath, _, files in os.walk(os.path.join(EXAMPLES, "legacy", "INDX")):
        for name in sorted(files):
            put("fuzz_legacy_index", "example_" + name.lower(), read(os.path.join(dirpath, name)))


def put_base(name, data):
    """A seed of both targets that take base files."""
    put("fuzz_base", name, data)
    put("fuzz_store", name, data)


def pack_base(base):
    """The six files of a base as one fuzz_base input."""
    parts = []
    for ext in (".VHD", ".VDT", ".VID", ".VDA", ".VHA"):
        path = base + ext
        parts.append(read(path) if os.path.exists(path) else None)
    head = b"".join(struct.pack("<H", 0xFFFF if p is None else len(p)) for p in parts)
    vch = base + ".VCH"
    return head + b"".join(p or b"" for p in parts) + (read(vch) if os.path.exists(vch) else b"")


def base_seeds():
    work = tempfile.mkdtemp()
    try:
        env = dict(os.environ, TZ="GMT0", VELBBS=os.path.join(EXAMPLES, "legacy"))
        run = lambda *args: subprocess.run([os.path.join(BIN, args[0])] + list(args[1:]), cwd=work, env=env,
                                           stdout=subprocess.DEVNULL, check=True)
        run("fido2vel", os.path.join(EXAMPLES, "fido"), "fido")
        put_base("fido", pack_base(os.path.join(work, "FIDO")))
        run("INET2VEL", os.path.join(EXAMPLES, "inet", "*.TXT"), "inet")
        put_base("inet", pack_base(os.path.join(work, "INET")))
        run("mail2vel")
        put_base("mail", pack_base(os.path.join(work, "MAIL")))
        with open(os.path.join(work, "EMPTY.VHD"), "wb"):
            pass
        put_base("never_created", pack_base(os.path.join(work, "EMPTY")))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    fido_seeds()
    pkt_seeds()
    inet_seeds()
    qwk_seeds()
    legacy_seeds()
    base_seeds()
