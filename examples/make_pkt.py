#!/usr/bin/env python3
"""Writes the sample FidoNet inbound in examples/pkt/inbound: a bare packet
(3B5C0001.PKT, type 2+) with netmail and echomail of two areas, and a bundle
(0000FFFE.MO0, a zip archive) holding two more packets (types 2 and 2.2);
and an areas file, examples/pkt/areas, naming a base for each area.

Run it again after changing a message; the files it writes are committed.
"""
import os
import struct
import zipfile

EXAMPLES = os.path.dirname(os.path.abspath(__file__))
HERE = os.path.join(EXAMPLES, "pkt")
INBOUND = os.path.join(HERE, "inbound")
# Fixed member times, so that the bundle is the same on every run.
PACKED = (1994, 3, 21, 22, 30, 0)

OURS = (2, 5020, 1, 0)     # the node tossing the mail
UPLINK = (2, 5020, 52, 0)  # the node the packets come from


def header(kind, orig, dest, password=b""):
    """The 58-byte packet header: kind "2", "2+" or "2.2"."""
    oz, onet, onode, opoint = orig
    dz, dnet, dnode, dpoint = dest
    h = bytearray(58)
    struct.pack_into("<HH", h, 0, onode, dnode)
    if kind == "2.2":
        struct.pack_into("<HH", h, 4, opoint, dpoint)
        struct.pack_into("<H", h, 16, 2)  # subversion
    else:
        struct.pack_into("<6H", h, 4, 1994, 2, 21, 22, 15, 0)  # March is month 2
    struct.pack_into("<HHH", h, 18, 2, onet, dnet)
    h[24] = 0xFE  # no registered product
    h[26:26 + len(password)] = password
    struct.pack_into("<HH", h, 34, oz, dz)
    if kind == "2+":
        struct.pack_into("<H", h, 40, 0x0100)  # the capability word, byte-swapped
        struct.pack_into("<HHHHHH", h, 44, 0x0001, oz, dz, opoint, dpoint, 0)
    if kind == "2.2":
        h[38:45] = b"fidonet"
        h[46:53] = b"fidonet"
    return bytes(h)


def packed(frm, to, subj, date, text, orig=UPLINK, dest=OURS, attr=0):
    def z(s):
        b = s.encode("cp437")
        return b + b"\0"

    fixed = struct.pack("<7H", 2, orig[2], dest[2], orig[1], dest[1], attr, 0)
    date = date.encode("ascii").ljust(20, b"\0")
    assert len(frm) < 36 and len(to) < 36 and len(subj) < 72
    return fixed + date + z(to) + z(frm) + z(subj) + text + b"\0"


def lines(*ls):
    return b"".join(l.encode("cp437") + b"\r" for l in ls)


def echo(area, msgid, body, origin="Harbour Point BBS (2:5020/52)", tz="0100"):
    return (
        lines("AREA:" + area)
        + lines("\x01MSGID: " + msgid, "\x01TZUTC: " + tz, "\x01CHRS: CP437 2")
        + lines(*body)
        + lines("--- QuillMail 1.2", " * Origin: " + origin, "SEEN-BY: 5020/1 52", "\x01PATH: 5020/52")
    )


def packet(kind, messages):
    return header(kind, UPLINK, OURS, b"HARBOUR") + b"".join(messages) + b"\0\0"


def main():
    os.makedirs(INBOUND, exist_ok=True)
    first = packet("2+", [
        packed("Marta Lindqvist", "Olek Varga", "Node list update", "21 Mar 94  22:05:33",
               lines("\x01INTL 2:5020/1 2:5020/52", "\x01FMPT 3", "\x01MSGID: 2:5020/52.3 5d1f0b01",
                     "\x01TZUTC: 0100",
                     "Hello Olek,", "", "the node list segment for this week is attached to tonight's poll.",
                     "", "Marta"),
               orig=(2, 5020, 52, 3), attr=0x0001),
        packed("Ines Halvorsen", "All", "Init string for 14400", "21 Mar 94  19:47:00",
               echo("HARBOUR.CHAT", "2:5020/52 5d1f0b02",
                    ["Does anyone have a working init string for the new 14400 modems?",
                     "Mine drops the line after a minute."])),
        packed("Olek Varga", "All", "Point segments", "21 Mar 94  20:10:00",
               echo("HARBOUR.TECH", "2:5020/52 5d1f0b03",
                    ["Point segments go to the hub by Thursday from now on."])),
    ])
    second = packet("2", [
        packed("Kari Nurmi", "Ines Halvorsen", "Re: Init string for 14400", "Mon 21 Mar 94 21:02",
               echo("HARBOUR.CHAT", "2:5020/52 5d1f0b04", ["ATZ, then AT&F1 &D2 &C1 works here."])),
    ])
    third = packet("2.2", [
        packed("Marta Lindqvist", "All", "Re: Point segments", "21 Mar 94  22:20:00",
               echo("HARBOUR.TECH", "2:5020/52 5d1f0b05", ["Thursday is fine for us."])),
    ])
    with open(os.path.join(INBOUND, "3B5C0001.PKT"), "wb") as f:
        f.write(first)
    with zipfile.ZipFile(os.path.join(INBOUND, "0000FFFE.MO0"), "w") as z:
        for name, data in (("3B5C0002.PKT", second), ("3B5C0003.PKT", third)):
            info = zipfile.ZipInfo(name, date_time=PACKED)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    with open(os.path.join(HERE, "areas"), "w") as f:
        f.write("# tag          base\n"
                "HARBOUR.CHAT   chat\n"
                "HARBOUR.TECH   tech\n"
                "NETMAIL        net\n")


if __name__ == "__main__":
    main()
