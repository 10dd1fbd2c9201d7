#!/usr/bin/env python3
"""Writes realistic source corpora of a given size for every importer.

    bench/make_corpus.py KIND N DIR [--seed S] [--first K] [--max-body B]

KIND is one of
  fido    DIR/1.MSG ... DIR/N.MSG: an echo area (kludges, tear, origin,
          SEEN-BY and PATH lines) with some netmail among it
  pkt     DIR/*.PKT: the same FidoNet messages as type-2 packets, for tossers
  inet    DIR/msgNNNNNN.txt: RFC 822 messages (Received chains, folded lines)
  mbox    DIR/bench.mbox: the same Internet messages in one mbox file (LF lines)
  qwk     DIR/MESSAGES.DAT: a QWK packet's messages in a few conferences
  legacy  DIR/ (a VELBBS tree): sub-board GENERAL with N messages, and a mail
          store of N messages
Bodies are 0.5 to 8 KiB of text lines (--max-body for larger ones). The same N and seed give the same
files, and the FidoNet texts of fido and pkt are the same messages. --first numbers
the messages from K (their texts differ by it), for several folders that go
into one base; the files are still named from 1.
"""
import argparse
import os
import random
import struct

WORDS = (
    "the node list segment is ready and will go out with tonight's poll please check entry "
    "for new point system before weekly merge phone number changed last month regional "
    "meeting on saturday at noon usual place bring your modems swap configurations cables "
    "echo moderator reminds everybody to keep quoting short and on topic thanks sysop "
    "modem line noise upgrade firmware baud rate callers weekend files area uploads "
    "archive compression mailer tosser scanner packer routing netmail hub zone host"
).split()

NAMES = [
    "Marta Lindqvist", "Olek Varga", "Ines Duarte", "Tomas Berg", "Kai Okafor", "Lena Hoffmann",
    "Ravi Menon", "Sofia Marin", "Jon Halvorsen", "Ada Nowak", "Piet de Vries", "Mei Tanaka",
]
SUBJECTS = [
    "Node list update", "Meeting on Saturday", "Re: Modem settings", "Files for the weekend",
    "Re: Routing question", "New echo proposal", "Re: Line noise", "Weekly statistics",
]
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
DAYS = "Mon Tue Wed Thu Fri Sat Sun".split()


MAX_BODY = 8192


class Message:
    def __init__(self, rnd, i):
        self.i = i
        self.frm = rnd.choice(NAMES)
        self.to = "All" if i % 5 else rnd.choice(NAMES)
        self.subject = rnd.choice(SUBJECTS)
        self.netmail = i % 10 == 0
        self.year = 1994 + i % 6
        self.month = 1 + i % 12
        self.day = 1 + i % 28
        self.hour, self.minute, self.second = i % 24, (i * 7) % 60, (i * 13) % 60
        size = rnd.randint(512, MAX_BODY)
        lines = []
        n = 0
        while n < size:
            line = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(6, 13)))
            if rnd.random() < 0.1:
                line = "> " + line
            lines.append(line)
            n += len(line) + 1
            if rnd.random() < 0.15:
                lines.append("")
        # Each text is unique, so duplicates are only what a test makes.
        lines.append(f"Message {i} of the corpus.")
        self.lines = lines
        self.orig = (2, 5020, 100 + i % 50, 0)
        self.dest = (2, 5020, 1, 0)


def corpus(n, seed, first=1):
    rnd = random.Random(seed)
    return [Message(rnd, i) for i in range(first, first + n)]


def fido_body(m):
    b = []
    if m.netmail:
        b.append("\x01INTL %d:%d/%d %d:%d/%d" % (m.dest[:3] + m.orig[:3]))
    b.append("\x01MSGID: %d:%d/%d %08x" % (m.orig[:3] + (m.i * 2654435761 % 2**32,)))
    if m.i % 3 == 0:
        b.append("\x01REPLY: 2:5020/1 %08x" % (m.i * 40503 % 2**32))
    b.append("\x01PID: QuillMail 1.2")
    b.append("\x01CHRS: IBMPC 2")
    b += m.lines
    if not m.netmail:
        b.append("--- QuillMail 1.2")
        b.append(" * Origin: Northern Lights BBS (%d:%d/%d)" % m.orig[:3])
        b.append("SEEN-BY: 5020/1 52 100 101 102 103 104 105 106 107 108 109 110")
        b.append("SEEN-BY: 5020/111 112 113 114 115 116 117 118 119 120")
        b.append("\x01PATH: 5020/%d 1" % m.orig[2])
    return "".join(l + "\r" for l in b).encode("latin-1")


def fido_date(m):
    return "%02d %s %02d  %02d:%02d:%02d" % (m.day, MONTHS[m.month - 1], m.year % 100, m.hour, m.minute, m.second)


def text_field(s, width):
    b = s.encode("latin-1")[: width - 1]
    return b.ljust(width, b"\0")


def write_fido(msgs, out):
    os.makedirs(out, exist_ok=True)
    for number, m in enumerate(msgs, 1):
        head = text_field(m.frm, 36) + text_field(m.to, 36) + text_field(m.subject, 72)
        head += text_field(fido_date(m), 20)
        head += struct.pack("<13H", 0, m.dest[2], m.orig[2], 0, m.orig[1], m.dest[1], m.dest[0], m.orig[0],
                            m.dest[3], m.orig[3], 0, 1 if m.netmail else 0, 0)
        with open(os.path.join(out, "%d.MSG" % number), "wb") as f:
            f.write(head + fido_body(m) + b"\0")


def write_pkt(msgs, out, per_packet=500):
    """Type-2 packets from 2:5020/100 to 2:5020/1: echomail carries its AREA line."""
    os.makedirs(out, exist_ok=True)
    for p in range(0, len(msgs), per_packet):
        chunk = msgs[p:p + per_packet]
        hdr = struct.pack("<12H", 100, 1, 1994, 0, 1, 0, 0, 0, 0, 2, 5020, 5020)
        hdr += b"\0\0" + b"\0" * 8 + struct.pack("<2H", 2, 2) + b"\0" * 20
        hdr = hdr.ljust(58, b"\0")
        body = bytearray(hdr)
        for m in chunk:
            body += struct.pack("<7H", 2, m.orig[2], m.dest[2], m.orig[1], m.dest[1], 1 if m.netmail else 0, 0)
            body += text_field(fido_date(m), 20)
            for s in (m.to, m.frm, m.subject):
                body += s.encode("latin-1") + b"\0"
            text = fido_body(m)
            if not m.netmail:
                text = b"AREA:BENCH.ECHO\r" + text
            body += text + b"\0"
        body += b"\0\0"
        with open(os.path.join(out, "%08x.PKT" % (p // per_packet + 1)), "wb") as f:
            f.write(bytes(body))


def inet_head(m):
    user = m.frm.lower().replace(" ", ".")
    date = "%s, %d %s %d %02d:%02d:%02d %s" % (
        DAYS[m.i % 7], m.day, MONTHS[m.month - 1], m.year, m.hour, m.minute, m.second,
        ["-0500", "+0100", "GMT", "EST"][m.i % 4])
    head = [
        "Return-Path: <%s@example.org>" % user,
        "Received: from relay.example.net (relay.example.net [192.0.2.%d])" % (m.i % 250 + 1),
        "\tby mail.example.org with ESMTP id %08X" % (m.i * 7919 % 2**32),
        "\tfor <list@example.org>; %s" % date,
        "Received: from desk.example.net by relay.example.net; %s" % date,
        "Date: %s" % date,
        "From: %s@example.org (%s)" % (user, m.frm),
        "To: list@example.org",
        "Subject: %s" % m.subject,
        "Message-ID: <%d.%d@example.org>" % (m.i, m.year),
        "X-Mailer: Quill 4.1",
    ]
    if m.i % 3 == 0:
        head.append("In-Reply-To: <%d.%d@example.org>" % (m.i - 1, m.year))
    return user, head


def write_inet(msgs, out):
    os.makedirs(out, exist_ok=True)
    for m in msgs:
        _, head = inet_head(m)
        text = "\r\n".join(head) + "\r\n\r\n" + "\r\n".join(m.lines) + "\r\n"
        with open(os.path.join(out, "msg%06d.txt" % m.i), "wb") as f:
            f.write(text.encode("latin-1"))


def write_mbox(msgs, out):
    """One mbox: a "From " line per message, LF line ends, an empty line
    after each message; body lines beginning "From " are quoted with '>'."""
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "bench.mbox"), "wb") as f:
        for m in msgs:
            user, head = inet_head(m)
            stamp = "%s %s %2d %02d:%02d:%02d %d" % (DAYS[m.i % 7], MONTHS[m.month - 1], m.day, m.hour,
                                                   m.minute, m.second, m.year)
            body = [(">" + l if l.startswith("From ") else l) for l in m.lines]
            text = "From %s@example.org %s\n" % (user, stamp) + "\n".join(head) + "\n\n" + "\n".join(body) + "\n\n"
            f.write(text.encode("latin-1"))


def write_qwk(msgs, out, conferences=(1, 2, 3)):
    os.makedirs(out, exist_ok=True)
    recs = [b"Produced by the bench corpus".ljust(128, b" ")]
    for m in msgs:
        text = "\xe3".join(m.lines).encode("latin-1") + b"\xe3"
        blocks = (len(text) + 127) // 128
        text = text.ljust(blocks * 128, b" ")
        # Grouped by conference, as a mail door packs them.
        conf = conferences[(m.i - 1) * len(conferences) // len(msgs)]
        head = bytearray(b" " * 128)
        head[0:1] = b"*" if m.netmail else b" "
        head[1:8] = str(m.i).ljust(7).encode()
        head[8:16] = ("%02d-%02d-%02d" % (m.month, m.day, m.year % 100)).encode()
        head[16:21] = ("%02d:%02d" % (m.hour, m.minute)).encode()
        head[21:46] = m.to.upper().encode("latin-1")[:25].ljust(25)
        head[46:71] = m.frm.upper().encode("latin-1")[:25].ljust(25)
        head[71:96] = m.subject.encode("latin-1")[:25].ljust(25)
        head[116:122] = str(blocks + 1).ljust(6).encode()
        head[122] = 0xE1
        head[123:125] = struct.pack("<H", conf)
        recs.append(bytes(head))
        recs += [text[k:k + 128] for k in range(0, len(text), 128)]
    with open(os.path.join(out, "MESSAGES.DAT"), "wb") as f:
        f.write(b"".join(recs))


def legacy_lines(m):
    return [l.encode("latin-1") + b"\r\n" for l in m.lines]


def write_legacy(msgs, out):
    subs_ix = os.path.join(out, "INDX", "SUBS")
    subs_data = os.path.join(out, "DATA", "SUBS", "GENERAL")
    mail_data = os.path.join(out, "DATA", "MAIL")
    for d in (subs_ix, subs_data, mail_data):
        os.makedirs(d, exist_ok=True)
    entries = []
    mail_entries = []
    for m in msgs:
        written = 0x2D000000 + m.i * 3600
        name = "F%07d" % m.i
        sender = "%s@2:5020/%d" % (m.frm, m.orig[2])
        entries.append(b"%s%c%08X %s\r\n%08X %s\r\n%s\r\n" % (
            name.encode(), 32 + (4 if m.netmail else 0), written, sender.encode("latin-1"),
            written + 60, m.to.encode("latin-1"), m.subject.encode("latin-1")))
        head = b"From: %s\r\nTo: %s\r\nSubj: %s\r\nDate: %08X\r\n" % (
            m.frm.encode("latin-1"), m.to.encode("latin-1"), m.subject.encode("latin-1"), written)
        with open(os.path.join(subs_data, name + ".MSG"), "wb") as f:
            f.write(head + b"".join(legacy_lines(m)))
        # Recipient and sender user numbers in hexadecimal, then a serial.
        mname = "%03X%03X%02X" % (1 + m.i % 4000, 1 + m.i // 4000 % 4000, m.i // 16000000 % 256)
        mail_entries.append(b"%s%c%08X%c%s\r\n%s\r\n%s\r\n" % (
            mname.encode(), 32 + 2, written, 32 if m.i % 2 else ord("N"), m.frm.encode("latin-1"),
            m.to.encode("latin-1"), m.subject.encode("latin-1")))
        with open(os.path.join(mail_data, mname + ".MSG"), "wb") as f:
            f.write(head + b"".join(legacy_lines(m)))
    with open(os.path.join(subs_ix, "GENERAL.IXT"), "wb") as f:
        f.write(("%d" % len(msgs)).ljust(15).encode() + b"\r\n" + b"".join(entries))
    with open(os.path.join(out, "INDX", "MAIL.IXT"), "wb") as f:
        f.write(b"".join(mail_entries))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["fido", "pkt", "inet", "mbox", "qwk", "legacy"])
    ap.add_argument("n", type=int)
    ap.add_argument("dir")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=1, help="number of the first message")
    ap.add_argument("--max-body", type=int, default=8192, help="largest body in bytes (0.5 KiB up to it)")
    a = ap.parse_args()
    global MAX_BODY
    MAX_BODY = a.max_body
    msgs = corpus(a.n, a.seed, a.first)
    {"fido": write_fido, "pkt": write_pkt, "inet": write_inet, "mbox": write_mbox, "qwk": write_qwk,
     "legacy": write_legacy}[a.kind](msgs, a.dir)


if __name__ == "__main__":
    main()
