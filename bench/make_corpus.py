#!/usr/bin/env python3
"""Writes realistic source corpora of a given size for every importer.

    bench/make_corpus.py KIND N DIR [--seed S] [--first K] [--max-body B] [--short]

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

--short writes the short-mail corpus instead: bodies of 0.5 to 4 KiB with the
lines real mail has (greetings, quoted replies with their attribution, nested
quotes, paragraphs wrapped at 64 to 78 columns, a few long unwrapped lines,
short lines, lists, signatures, some non-ASCII words and names) and the
headers real mail has (several Received lines, References, MIME and list
headers, encoded words, some DKIM signatures). FidoNet, QWK and legacy texts
are in code page 437 and quote with the writer's initials; Internet messages
are in UTF-8 or ISO-8859-1 as their header says.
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

    def body(self, kind):
        """The body's lines as the source of KIND writes them."""
        return self.lines

    def codec(self, kind):
        return "latin-1"


# ---- the short-mail corpus ----------------------------------------------------------

MAIL_WORDS = WORDS + (
    "I think you are right about that but we should wait until the next release is out "
    "could someone tell me where to find the latest version of the setup program did "
    "not work here either so I went back to the old one which still runs fine thanks for "
    "the hint about the config file it was exactly what I needed yesterday evening when "
    "everything stopped after the power cut we had a long talk about it at the meeting "
    "and nobody really knows why it happens only on some machines maybe the cable"
).split()
# Words a European list or echo has; every one is in code page 437 and in
# ISO-8859-1, and none is a byte the sources give a meaning to (QWK's line end
# 0xE3, FidoNet's soft return 0x8D).
ACCENTED = ("café Zürich Malmö Köln über für schön Grüße Göteborg Düsseldorf señor año "
            "naïve déjà façade résumé crème brûlée Besançon Ålesund Århus Ångström "
            "Gödel Müller Straße Größe Mañana français très").split()
for _w in ACCENTED:
    assert not set(_w.encode("cp437")) & {0xE3, 0x8D}, _w
    _w.encode("latin-1")
MAIL_NAMES = NAMES + ["Jörg Müller", "Åsa Nyström", "François Lefort", "Chloé Brandt", "José Peña",
                      "Renée Dubois", "Björn Ek"]
MAIL_SUBJECTS = SUBJECTS + [
    "Re: Re: Modem settings", "Help with the new mailer", "Re: Help with the new mailer",
    "Power cut last night", "Re: Power cut last night", "Question about the file areas",
    "Re: Meeting on Saturday", "Re: Node list update", "Treffen in Köln", "Re: Treffen in Köln",
    "Offline reader recommendations", "Re: Offline reader recommendations (was: QWK)",
]
for _w in MAIL_NAMES:
    _w.upper().encode("cp437")
GREETINGS = ("Hi %s,", "Hello %s!", "%s,", "Hi all,", "Hello All!", "Dear %s,", "Moin %s,")
CLOSINGS = ("Regards,", "Cheers,", "Thanks,", "73,", "Best regards,", "Greetings,", "Bye for now,")
SHORT_LINES = ("Thanks!", "Agreed.", "See below.", "Same here.", "Any ideas?", "Works for me.",
               "Me too.", "Good point.", "No idea, sorry.", "+1")
SIGS = (
    ["Northern Lights BBS  *  +1 555 0100  *  24h, 33k6"],
    ["\"The modem is always the last to know.\""],
    ["Marta's Place, Göteborg", "telnet bbs.example.org"],
    ["-- sent with an offline reader --"],
    ["Fidonet 2:5020/100, QWK hub of the region", "Files: example.org/files"],
)
MAX_SHORT = 4096


def initials(name):
    return "".join(w[0] for w in name.split() if w[0].isalpha())[:2].upper()


def ascii_user(name):
    return "".join(c for c in name.lower().replace(" ", ".") if c.isascii())


def first_name(name):
    return name.split()[0]


class Mail:
    """A message of the short-mail corpus: its lines are kept as (depth, text),
    depth the quote depth, and quoted the way each source writes quotes."""

    def __init__(self, rnd, i):
        self.i = i
        accented = rnd.random() < 0.25
        self.frm = rnd.choice(MAIL_NAMES if accented else NAMES)
        self.to = "All" if i % 5 else rnd.choice(MAIL_NAMES)
        self.subject = rnd.choice(MAIL_SUBJECTS)
        self.netmail = i % 10 == 0
        self.year = 1994 + i % 6
        self.month = 1 + i % 12
        self.day = 1 + i % 28
        self.hour, self.minute, self.second = i % 24, (i * 7) % 60, (i * 13) % 60
        self.orig = (2, 5020, 100 + i % 50, 0)
        self.dest = (2, 5020, 1, 0)
        self.utf8 = rnd.random() < 0.5  # the Internet forms' charset
        self.flowed = rnd.random() < 0.2
        self.reply = self.subject.startswith("Re:") or rnd.random() < 0.3
        self.quoted = rnd.choice(MAIL_NAMES) if self.reply else None
        self.refs = rnd.randint(1, 6) if self.reply else 0
        self.received = rnd.randint(2, 5)
        self.dkim = rnd.random() < 0.3
        self.cc = rnd.choice(MAIL_NAMES) if rnd.random() < 0.15 else None
        width = rnd.choice((64, 68, 70, 72, 72, 72, 74, 76, 78))

        def word():
            if accented and rnd.random() < 0.08:
                return rnd.choice(ACCENTED)
            return rnd.choice(MAIL_WORDS)

        def sentence():
            w = [word() for _ in range(rnd.randint(4, 16))]
            w[0] = w[0][0].upper() + w[0][1:]
            return " ".join(w) + rnd.choice(".....?!")

        def wrapped(n_sentences, w=width):
            text = " ".join(sentence() for _ in range(n_sentences))
            out, line = [], ""
            for t in text.split():
                if line and len(line) + 1 + len(t) > w:
                    out.append(line + (" " if self.flowed else ""))
                    line = t
                else:
                    line = line + " " + t if line else t
            out.append(line)
            return out

        lines = []  # (depth, text)
        if rnd.random() < 0.7:
            g = rnd.choice(GREETINGS)
            lines += [(0, g % first_name(self.to) if "%s" in g else g), (0, "")]
        target = rnd.randint(512, MAX_SHORT)
        tail = []  # closing and signature
        if rnd.random() < 0.6:
            tail += [(0, ""), (0, rnd.choice(CLOSINGS)), (0, first_name(self.frm))]
        if rnd.random() < 0.7:
            tail += [(0, ""), (0, "-- ")] + [(0, l) for l in rnd.choice(SIGS)]
        # Each text is unique, so duplicates are only what a test makes.
        tail.append((0, "(note %d, node 2:5020/%d)" % (i, self.orig[2])))
        if self.reply:
            lines.append((0, "On %d %s %d, %s wrote:" % (self.day, MONTHS[self.month - 1], self.year, self.quoted)))
            if rnd.random() < 0.3:
                lines += [(2, l) for l in wrapped(rnd.randint(1, 2))]
                lines.append((2, ""))
            lines += [(1, l) for l in wrapped(rnd.randint(1, 4), width - 2)]
            lines.append((0, ""))

        def size(ls):
            return sum(len(t) + 2 * d + 1 for d, t in ls)

        budget = size(tail)
        while size(lines) + budget < target:
            r = rnd.random()
            if r < 0.08:
                block = [(0, " ".join(sentence() for _ in range(rnd.randint(3, 8))))]  # one long line
            elif r < 0.16:
                block = [(0, "- " + " ".join(word() for _ in range(rnd.randint(2, 7)))) for _ in range(rnd.randint(2, 5))]
            elif r < 0.26:
                block = [(0, rnd.choice(SHORT_LINES))]
            elif r < 0.30:
                block = [(0, "    " + rnd.choice(("ATZ&F1", "ATS0=1", "AT&C1&D2", "BAUD 38400", "INIT ATM0"))),
                         (0, "    " + rnd.choice(("PORT 1", "IRQ 4", "FIFO ON", "LOCKED 57600")))]
            elif r < 0.33:
                block = [(0, "From what I remember, " + sentence().lower())]  # an mbox quotes this line
            elif self.reply and r < 0.45:
                block = [(1, l) for l in wrapped(rnd.randint(1, 3), width - 2)] + [(0, "")]
                block += [(0, l) for l in wrapped(rnd.randint(1, 3))]
            else:
                block = [(0, l) for l in wrapped(rnd.randint(1, 5))]
            if size(lines) + size(block) + budget + 64 > MAX_SHORT:
                if size(lines) + budget >= 512:
                    break
                continue
            lines += block + [(0, "")]
        while lines and lines[-1] == (0, ""):
            lines.pop()
        self.parts = lines + tail
        self.lines = self.body("inet")

    def body(self, kind):
        out = []
        for depth, text in self.parts:
            if not depth:
                out.append(text)
                continue
            # FidoNet and QWK readers quote with the writer's initials
            # (" MV> ", " MV>> "), mail readers with "> " and ">> ".
            if kind in ("fido", "qwk", "legacy"):
                prefix = " %s%s " % (initials(self.quoted), ">" * depth)
            else:
                prefix = ">" * depth + " "
            out.append(prefix + text if text else prefix.rstrip())
        return out

    def codec(self, kind):
        if kind in ("fido", "qwk", "legacy"):
            return "cp437"
        return "utf-8" if self.utf8 else "latin-1"

    def encoded(self, s):
        """An RFC 2047 word for a header text that is not ASCII."""
        try:
            s.encode("ascii")
            return s
        except UnicodeEncodeError:
            cs = "UTF-8" if self.utf8 else "ISO-8859-1"
            b = s.encode(cs.lower().replace("iso-", "iso"))
            q = "".join(chr(c) if (chr(c).isalnum() and c < 128) else "_" if c == 32 else "=%02X" % c for c in b)
            return "=?%s?Q?%s?=" % (cs, q)

    def inet_head(self):
        m = self
        user = ascii_user(m.frm)
        date = "%s, %d %s %d %02d:%02d:%02d %s" % (
            DAYS[m.i % 7], m.day, MONTHS[m.month - 1], m.year, m.hour, m.minute, m.second,
            ["-0500", "+0100", "+0200", "GMT", "-0800"][m.i % 5])
        head = ["Return-Path: <%s@example.org>" % user]
        for k in range(m.received):
            head += [
                "Received: from mx%d.example.net (mx%d.example.net [198.51.100.%d])" % (k, k, (m.i + k) % 250 + 1),
                "\tby mail%d.example.org (8.9.3/8.9.3) with ESMTP id %08X" % (k, (m.i * 7919 + k) % 2**32),
                "\tfor <list@example.org>; %s" % date,
            ]
        if m.dkim:
            sig = "".join("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(m.i * 31 + k * 7) % 64]
                          for k in range(216))
            head += ["DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=s1;",
                     "\th=from:to:subject:date:message-id; bh=%s=;" % sig[:43],
                     "\tb=%s" % sig[:72], "\t %s" % sig[72:144], "\t %s" % sig[144:]]
        head += [
            "Date: %s" % date,
            "From: %s <%s@example.org>" % (self.encoded(m.frm), user),
            "To: Bench list <list@example.org>",
        ]
        if m.cc:
            head.append("Cc: %s <%s@example.net>" % (self.encoded(m.cc), ascii_user(m.cc)))
        head += ["Subject: %s" % self.encoded(m.subject), "Message-ID: <%d.%d.%X@example.org>" % (m.i, m.year, m.i * 40503)]
        if m.reply:
            refs = ["<%d.%d.%X@example.org>" % (m.i - k, m.year, (m.i - k) * 40503) for k in range(m.refs, 0, -1)]
            head.append("In-Reply-To: %s" % refs[-1])
            head.append("References: " + refs[0])
            head += ["\t" + r for r in refs[1:]]
        cs = "UTF-8" if m.utf8 else "ISO-8859-1"
        head += [
            "MIME-Version: 1.0",
            "Content-Type: text/plain; charset=%s%s" % (cs, "; format=flowed" if m.flowed else ""),
            "Content-Transfer-Encoding: 8bit",
            "User-Agent: Quill/4.%d (offline reader)" % (m.i % 9),
            "List-Id: Bench discussion <bench.list.example.org>",
            "List-Unsubscribe: <mailto:list-request@example.org?subject=unsubscribe>",
            "Precedence: list",
        ]
        return user, head


class corpus:
    """The messages first .. first + n - 1, made one at a time as they are
    written (a million would not fit in memory at once); each pass over them
    makes the same messages."""

    def __init__(self, n, seed, first=1, short=False):
        self.n, self.seed, self.first, self.short = n, seed, first, short

    def __len__(self):
        return self.n

    def __iter__(self):
        if self.short:
            rnd = random.Random("short-%d" % self.seed)
            return (Mail(rnd, i) for i in range(self.first, self.first + self.n))
        rnd = random.Random(self.seed)
        return (Message(rnd, i) for i in range(self.first, self.first + self.n))


def chunks(msgs, size):
    chunk = []
    for m in msgs:
        chunk.append(m)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def fido_body(m):
    b = []
    if m.netmail:
        b.append("\x01INTL %d:%d/%d %d:%d/%d" % (m.dest[:3] + m.orig[:3]))
    b.append("\x01MSGID: %d:%d/%d %08x" % (m.orig[:3] + (m.i * 2654435761 % 2**32,)))
    if m.i % 3 == 0:
        b.append("\x01REPLY: 2:5020/1 %08x" % (m.i * 40503 % 2**32))
    b.append("\x01PID: QuillMail 1.2")
    b.append("\x01CHRS: IBMPC 2")
    b += m.body("fido")
    if not m.netmail:
        b.append("--- QuillMail 1.2")
        b.append(" * Origin: Northern Lights BBS (%d:%d/%d)" % m.orig[:3])
        b.append("SEEN-BY: 5020/1 52 100 101 102 103 104 105 106 107 108 109 110")
        b.append("SEEN-BY: 5020/111 112 113 114 115 116 117 118 119 120")
        b.append("\x01PATH: 5020/%d 1" % m.orig[2])
    return "".join(l + "\r" for l in b).encode(m.codec("fido"))


def fido_date(m):
    return "%02d %s %02d  %02d:%02d:%02d" % (m.day, MONTHS[m.month - 1], m.year % 100, m.hour, m.minute, m.second)


def text_field(s, width, codec="latin-1"):
    b = s.encode(codec)[: width - 1]
    return b.ljust(width, b"\0")


def write_fido(msgs, out):
    os.makedirs(out, exist_ok=True)
    for number, m in enumerate(msgs, 1):
        cp = m.codec("fido")
        head = text_field(m.frm, 36, cp) + text_field(m.to, 36, cp) + text_field(m.subject, 72, cp)
        head += text_field(fido_date(m), 20)
        head += struct.pack("<13H", 0, m.dest[2], m.orig[2], 0, m.orig[1], m.dest[1], m.dest[0], m.orig[0],
                            m.dest[3], m.orig[3], 0, 1 if m.netmail else 0, 0)
        with open(os.path.join(out, "%d.MSG" % number), "wb") as f:
            f.write(head + fido_body(m) + b"\0")


def write_pkt(msgs, out, per_packet=500):
    """Type-2 packets from 2:5020/100 to 2:5020/1: echomail carries its AREA line."""
    os.makedirs(out, exist_ok=True)
    for p, chunk in enumerate(chunks(msgs, per_packet)):
        hdr = struct.pack("<12H", 100, 1, 1994, 0, 1, 0, 0, 0, 0, 2, 5020, 5020)
        hdr += b"\0\0" + b"\0" * 8 + struct.pack("<2H", 2, 2) + b"\0" * 20
        hdr = hdr.ljust(58, b"\0")
        body = bytearray(hdr)
        for m in chunk:
            body += struct.pack("<7H", 2, m.orig[2], m.dest[2], m.orig[1], m.dest[1], 1 if m.netmail else 0, 0)
            body += text_field(fido_date(m), 20)
            for s in (m.to, m.frm, m.subject):
                body += s.encode(m.codec("fido")) + b"\0"
            text = fido_body(m)
            if not m.netmail:
                text = b"AREA:BENCH.ECHO\r" + text
            body += text + b"\0"
        body += b"\0\0"
        with open(os.path.join(out, "%08x.PKT" % (p + 1)), "wb") as f:
            f.write(bytes(body))


def inet_head(m):
    if hasattr(m, "inet_head"):
        return m.inet_head()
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
        text = "\r\n".join(head) + "\r\n\r\n" + "\r\n".join(m.body("inet")) + "\r\n"
        with open(os.path.join(out, "msg%06d.txt" % m.i), "wb") as f:
            f.write(text.encode(m.codec("inet")))


def write_mbox(msgs, out):
    """One mbox: a "From " line per message, LF line ends, an empty line
    after each message; body lines beginning "From " are quoted with '>'."""
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "bench.mbox"), "wb") as f:
        for m in msgs:
            user, head = inet_head(m)
            stamp = "%s %s %2d %02d:%02d:%02d %d" % (DAYS[m.i % 7], MONTHS[m.month - 1], m.day, m.hour,
                                                   m.minute, m.second, m.year)
            body = [(">" + l if l.startswith("From ") else l) for l in m.body("inet")]
            text = "From %s@example.org %s\n" % (user, stamp) + "\n".join(head) + "\n\n" + "\n".join(body) + "\n\n"
            f.write(text.encode(m.codec("inet")))


def write_qwk(msgs, out, conferences=(1, 2, 3)):
    os.makedirs(out, exist_ok=True)
    recs = [b"Produced by the bench corpus".ljust(128, b" ")]
    for m in msgs:
        cp = m.codec("qwk")
        text = b"\xe3".join(l.encode(cp) for l in m.body("qwk")) + b"\xe3"
        blocks = (len(text) + 127) // 128
        text = text.ljust(blocks * 128, b" ")
        # Grouped by conference, as a mail door packs them.
        conf = conferences[(m.i - msgs.first) * len(conferences) // len(msgs)]
        head = bytearray(b" " * 128)
        head[0:1] = b"*" if m.netmail else b" "
        head[1:8] = str(m.i).ljust(7).encode()
        head[8:16] = ("%02d-%02d-%02d" % (m.month, m.day, m.year % 100)).encode()
        head[16:21] = ("%02d:%02d" % (m.hour, m.minute)).encode()
        head[21:46] = m.to.upper().encode(cp)[:25].ljust(25)
        head[46:71] = m.frm.upper().encode(cp)[:25].ljust(25)
        head[71:96] = m.subject.encode(cp)[:25].ljust(25)
        head[116:122] = str(blocks + 1).ljust(6).encode()
        head[122] = 0xE1
        head[123:125] = struct.pack("<H", conf)
        recs.append(bytes(head))
        recs += [text[k:k + 128] for k in range(0, len(text), 128)]
    with open(os.path.join(out, "MESSAGES.DAT"), "wb") as f:
        f.write(b"".join(recs))


def legacy_lines(m):
    return [l.encode(m.codec("legacy")) + b"\r\n" for l in m.body("legacy")]


SUB_MAX = 65535  # entries of a sub-board's index: its count is read as 16 bits


def sub_boards(n):
    """The sub-boards a legacy corpus of N messages fills, in order:
    GENERAL, then GENERAL2, GENERAL3 ... for what one index cannot count."""
    return ["GENERAL" if k == 0 else "GENERAL%d" % (k + 1) for k in range(max(1, (n + SUB_MAX - 1) // SUB_MAX))]


def write_legacy(msgs, out):
    boards = sub_boards(len(msgs))
    subs_ix = os.path.join(out, "INDX", "SUBS")
    mail_data = os.path.join(out, "DATA", "MAIL")
    for d in [subs_ix, mail_data] + [os.path.join(out, "DATA", "SUBS", b) for b in boards]:
        os.makedirs(d, exist_ok=True)
    entries = [[] for _ in boards]
    mail_entries = []
    for k, m in enumerate(msgs):
        cp = m.codec("legacy")
        board = k // SUB_MAX
        subs_data = os.path.join(out, "DATA", "SUBS", boards[board])
        written = 0x2D000000 + m.i * 3600
        name = "F%07d" % m.i
        sender = "%s@2:5020/%d" % (m.frm, m.orig[2])
        entries[board].append(b"%s%c%08X %s\r\n%08X %s\r\n%s\r\n" % (
            name.encode(), 32 + (4 if m.netmail else 0), written, sender.encode(cp),
            written + 60, m.to.encode(cp), m.subject.encode(cp)))
        head = b"From: %s\r\nTo: %s\r\nSubj: %s\r\nDate: %08X\r\n" % (
            m.frm.encode(cp), m.to.encode(cp), m.subject.encode(cp), written)
        with open(os.path.join(subs_data, name + ".MSG"), "wb") as f:
            f.write(head + b"".join(legacy_lines(m)))
        # Recipient and sender user numbers in hexadecimal, then a serial.
        mname = "%03X%03X%02X" % (1 + m.i % 4000, 1 + m.i // 4000 % 4000, m.i // 16000000 % 256)
        mail_entries.append(b"%s%c%08X%c%s\r\n%s\r\n%s\r\n" % (
            mname.encode(), 32 + 2, written, 32 if m.i % 2 else ord("N"), m.frm.encode(cp),
            m.to.encode(cp), m.subject.encode(cp)))
        with open(os.path.join(mail_data, mname + ".MSG"), "wb") as f:
            f.write(head + b"".join(legacy_lines(m)))
    for board, board_entries in zip(boards, entries):
        with open(os.path.join(subs_ix, board + ".IXT"), "wb") as f:
            f.write(("%d" % len(board_entries)).ljust(15).encode() + b"\r\n" + b"".join(board_entries))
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
    ap.add_argument("--short", action="store_true", help="the short-mail corpus (bodies of 0.5 to 4 KiB)")
    a = ap.parse_args()
    global MAX_BODY
    MAX_BODY = a.max_body
    msgs = corpus(a.n, a.seed, a.first, a.short)
    {"fido": write_fido, "pkt": write_pkt, "inet": write_inet, "mbox": write_mbox, "qwk": write_qwk,
     "legacy": write_legacy}[a.kind](msgs, a.dir)


if __name__ == "__main__":
    main()
