#!/usr/bin/env python3
"""Writes the sample legacy store in examples/legacy: two sub-boards and the
mail store of a bulletin-board system, as a copy from a DOS disk leaves them
(folder and file names in whatever case the copy gave them).

- FIDOTECH, a FidoNet echo (message files F...), imported with
  `VELBBS=examples/legacy subs2vel fidotech`;
- QLINK, an area of network type Q (message files Q...);
- the mail store, imported with `VELBBS=examples/legacy mail2vel`.

mail2vel takes a message's time imported from its file's time stamp, which a
checkout sets to when it was made.

Run it again after changing a message; the files it writes are committed.
"""
import calendar
import os
import shutil

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "legacy")


def stamp(y, mo, d, h, mi, s=0):
    """A time as the index holds it: seconds since 1970 UTC, 8 hex digits."""
    return "%08X" % calendar.timegm((y, mo, d, h, mi, s))


def line(text):
    b = text.encode("latin-1") + b"\r\n"
    assert len(b) <= 80, text
    return b


def sub_entry(name, attr, written, imported, sender, recipient, subject):
    """Three index lines: name, attribute byte (bits + 32), time written, a
    blank, sender; time imported, a blank, recipient; subject."""
    assert len(name) == 8
    return (line(name + chr(32 + attr) + written + " " + sender)
            + line(imported + " " + recipient) + line(subject))


def mail_entry(name, attr, written, read, sender, recipient, subject):
    """Three index lines: name (recipient and sender codes first), attribute
    byte, time written, the read mark (a blank when read), sender;
    recipient; subject."""
    assert len(name) == 8
    return (line(name + chr(32 + attr) + written + (" " if read else "N") + sender)
            + line(recipient) + line(subject))


def message(frm, to, subject, date, *text):
    """Four header lines, then the text with CR LF line ends."""
    head = line("From: " + frm) + line("To: " + to) + line("Subj: " + subject) + line("Date: " + date)
    return head + b"".join(line(t) for t in text)


PRIVATE = 0x04

FIDOTECH = [
    ("F0000001", 0, stamp(1994, 3, 14, 21, 5, 33), stamp(1994, 3, 15, 6, 0),
     "Marta Lindqvist@2:5020/52.3", "All", "Modem init strings for the new boards",
     message("Marta Lindqvist", "All", "Modem init strings", "14 Mar 94 21:05",
             "Hello all,",
             "",
             "the new boards answer fine with AT&F&C1&D2 followed by S0=1. Anything",
             "else and they drop the carrier after the first file.",
             "",
             "Marta")),
    ("F0000002", 0, stamp(1994, 3, 15, 8, 30), stamp(1994, 3, 15, 9, 0),
     "Olek Varga @ 2:5020/1", "Marta Lindqvist", "Re: Modem init strings for the new boards",
     message("Olek Varga", "Marta Lindqvist", "Re: Modem init strings", "15 Mar 94 08:30",
             " ML> the new boards answer fine with AT&F&C1&D2",
             "",
             "Same here, but mine also needed the error correction forced on.",
             "",
             "Olek")),
    ("f0000003", PRIVATE, stamp(1994, 3, 16, 19, 12), stamp(1994, 3, 16, 20, 0),
     "Sysop", "Olek Varga", "Node segment",
     message("Sysop", "Olek Varga", "Node segment", "16 Mar 94 19:12",
             "Olek, the new segment is in the files area; please check your entry.")),
]

QLINK = [
    ("Q0000001", 0, stamp(1994, 4, 2, 17, 45), stamp(1994, 4, 2, 18, 0),
     "Hanne Borg@HUB.NORD.7", "All", "Weekend meeting",
     message("Hanne Borg", "All", "Weekend meeting", "02 Apr 94 17:45",
             "The meeting is on Saturday at noon in the usual place.",
             "Bring your own cables this time.")),
    ("Q0000002", 0, stamp(1994, 4, 3, 10, 2), stamp(1994, 4, 3, 11, 0),
     "Tomas Ek", "Hanne Borg", "Re: Weekend meeting",
     message("Tomas Ek", "Hanne Borg", "Re: Weekend meeting", "03 Apr 94 10:02",
             "I will be there, with the cables.")),
]

XATTR_0002 = 0x10
ATTR_0020 = 0x02

# File names: recipient code, sender code, then two more characters. 00A is
# user 10, 005 user 5, 001 user 1; G00 is user 4096.
MAIL = [
    ("00A0050A", 0, stamp(1994, 3, 17, 12, 0), True,
     "Marta Lindqvist", "Olek Varga", "Saturday",
     message("Marta Lindqvist", "Olek Varga", "Saturday", "17 Mar 94 12:00",
             "Olek, can you bring the spare modem on Saturday?")),
    ("00500A0B", 0, stamp(1994, 3, 17, 18, 40), False,
     "Olek Varga", "Marta Lindqvist", "Re: Saturday",
     message("Olek Varga", "Marta Lindqvist", "Re: Saturday", "17 Mar 94 18:40",
             "Yes, it is packed already.")),
    ("G000010C", XATTR_0002 | ATTR_0020, stamp(1994, 3, 18, 9, 15), False,
     "Sysop", "Ines Pahl", "Welcome to the board",
     message("Sysop", "Ines Pahl", "Welcome to the board", "18 Mar 94 09:15",
             "Welcome, Ines. Your account is open; the rules are in bulletin 1.")),
    ("0010000D", 0, stamp(1994, 3, 19, 22, 5), True,
     "Kari Nurmi@2:5020/77", "Sysop", "Point application",
     message("Kari Nurmi", "Sysop", "Point application", "19 Mar 94 22:05",
             "I would like to apply for a point address on your system.")),
]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def disk_name(name, n):
    """As a copy from a DOS disk may name the file: every other one in lower case."""
    return name.upper() + ".MSG" if n % 2 == 0 else name.lower() + ".msg"


def main():
    shutil.rmtree(HERE, ignore_errors=True)
    for index_name, folder, entries in [("FIDOTECH.IXT", "FIDOTECH", FIDOTECH), ("qlink.ixt", "Qlink", QLINK)]:
        # The index header: 17 bytes beginning with the entry count.
        head = str(len(entries)).ljust(15).encode() + b"\r\n"
        write(os.path.join(HERE, "INDX", "SUBS", index_name),
              head + b"".join(sub_entry(*e[:7]) for e in entries))
        for n, e in enumerate(entries):
            write(os.path.join(HERE, "data", "subs", folder, disk_name(e[0], n)), e[7])
    write(os.path.join(HERE, "INDX", "Mail.ixt"), b"".join(mail_entry(*e[:7]) for e in MAIL))
    for n, e in enumerate(MAIL):
        write(os.path.join(HERE, "data", "mail", disk_name(e[0], n)), e[7])


if __name__ == "__main__":
    main()
