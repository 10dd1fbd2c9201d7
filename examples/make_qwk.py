#!/usr/bin/env python3
"""Writes the sample QWK packet: unpacked as examples/qwk/MESSAGES.DAT, and
packed as the packet file examples/HARBOUR.QWK (a zip archive that holds a
short CONTROL.DAT and the same MESSAGES.DAT).

Run it again after changing a message; the files it writes are committed.
"""
import os
import struct
import zipfile

EXAMPLES = os.path.dirname(os.path.abspath(__file__))
HERE = os.path.join(EXAMPLES, "qwk")
PACKET_FILE = os.path.join(EXAMPLES, "HARBOUR.QWK")
# Fixed member times, so that the archive is the same on every run.
PACKED = (1994, 3, 22, 20, 0, 0)
RECORD = 128
LINE_END = b"\xe3"


def field(s, width):
    b = s.encode("latin-1")
    assert len(b) <= width
    return b.ljust(width, b" ")


def message(number, conference, status, date, time, to, frm, subject, lines, reference=""):
    text = b"".join(l.encode("latin-1") + LINE_END for l in lines)
    records = max(1, -(-len(text) // RECORD))
    text = text.ljust(records * RECORD, b" ")
    head = (
        status.encode("latin-1")
        + field(str(number), 7)
        + field(date, 8)
        + field(time, 5)
        + field(to, 25)
        + field(frm, 25)
        + field(subject, 25)
        + field("", 12)  # password
        + field(reference, 8)
        + field(str(1 + records), 6)
        + b"\xe1"  # active
        + struct.pack("<HH", conference, number)
        + b" "
    )
    assert len(head) == RECORD
    return head + text


GENERAL, MODEMS = 1, 7

MESSAGES = [
    message(
        1, GENERAL, " ", "03-19-94", "10:12", "ALL", "OLEK VARGA", "Meeting on Saturday",
        [
            "Hi all,",
            "",
            "the regional meeting is on Saturday at noon in the usual place. Bring",
            "your modems if you want to swap configurations, and do not forget the",
            "cables this time.",
            "",
            "Olek",
        ],
    ),
    message(
        2, GENERAL, "-", "03-20-94", "08:30", "OLEK VARGA", "MARTA LINDQVIST", "Re: Meeting on Saturday",
        [
            " OV> the regional meeting is on Saturday at noon",
            "",
            "I will be there, with the cables. Can someone bring the spare",
            "terminal for the demonstration?",
        ],
        reference="1",
    ),
    message(
        3, MODEMS, " ", "03-21-94", "22:47", "ALL", "INES HALVORSEN", "Init string for 14400",
        [
            "Has anyone got a working init string for the new 14400 external?",
            "Mine connects at 2400 with most boards and drops the line after",
            "a minute or two. I tried the one from the manual without luck.",
        ],
    ),
    message(
        4, MODEMS, "+", "03-22-94", "07:05", "INES HALVORSEN", "MARTA LINDQVIST", "Your modem",
        [
            "Ines,",
            "",
            "send me the exact model number and the firmware date shown at",
            "start-up; I have two of those here and can copy the settings that",
            "work for me. Call me in the evening if it is urgent.",
            "",
            "Marta",
        ],
    ),
    message(
        5, MODEMS, " ", "03-22-94", "19:40", "INES HALVORSEN", "OLEK VARGA", "Re: Init string for 14400",
        [
            " IH> Mine connects at 2400 with most boards",
            "",
            "Turn off the error correction fallback and try again; it fixed the",
            "same trouble here.",
        ],
        reference="3",
    ),
    message(
        6, GENERAL, " ", "01-15-01", "18:00", "ALL", "MARTA LINDQVIST", "Board moves next month",
        [
            "The board moves to the new line on the first of February.",
            "The old number stays up for a week after that.",
        ],
    ),
]


def main():
    os.makedirs(HERE, exist_ok=True)
    packet = field("Harbour Point BBS, sample packet for vel", RECORD) + b"".join(MESSAGES)
    with open(os.path.join(HERE, "MESSAGES.DAT"), "wb") as f:
        f.write(packet)
    # The board's description comes first; qwk2vel reads MESSAGES.DAT only.
    control = "\r\n".join(["Harbour Point BBS", "Harbour Point", "555-0100", "Marta Lindqvist, Sysop", ""])
    with zipfile.ZipFile(PACKET_FILE, "w") as z:
        for name, data in (("CONTROL.DAT", control.encode("latin-1")), ("MESSAGES.DAT", packet)):
            info = zipfile.ZipInfo(name, date_time=PACKED)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            z.writestr(info, data)


if __name__ == "__main__":
    main()
