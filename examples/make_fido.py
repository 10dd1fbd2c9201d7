#!/usr/bin/env python3
"""Writes the sample FidoNet area in examples/fido (numbered .MSG files).

Run it again after changing a message; the files it writes are committed.
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fido")


def msg(frm, to, subj, date, body, attr=0, orig=(2, 5020, 52, 0), dest=(2, 5020, 1, 0), charset="latin-1"):
    def text(s, width):
        b = s.encode(charset)
        assert len(b) < width
        return b.ljust(width, b"\0")

    head = text(frm, 36) + text(to, 36) + text(subj, 72) + text(date, 20)
    head += struct.pack(
        "<13H", 0, dest[2], orig[2], 0, orig[1], dest[1], dest[0], orig[0], dest[3], orig[3], 0, attr, 0
    )
    assert len(head) == 190
    return head + body


def lines(*ls, end=b"\r", charset="latin-1"):
    return b"".join(l.encode(charset) + end for l in ls)


MESSAGES = {
    # Netmail with zone and point kludges, private.
    1: msg(
        "Marta Lindqvist", "Olek Varga", "Node list update", "14 Mar 94  21:05:33",
        lines(
            "\x01INTL 2:5020/1 2:5020/52",
            "\x01FMPT 3",
            "\x01MSGID: 2:5020/52.3 5d1f0a22",
            "\x01PID: QuillMail 1.2",
            "Hello Olek,",
            "",
            "the new node list segment is ready; I will send it with tonight's",
            "poll. Please check the entry for the new point system before the",
            "weekly merge, the phone number changed last month.",
            "",
            "Regards, Marta",
        ),
        attr=0x0001, orig=(2, 5020, 52, 3), dest=(2, 5020, 1, 0),
    ),
    # Echomail with tear line, origin, SEEN-BY and PATH.
    2: msg(
        "Olek Varga", "All", "Meeting on Saturday", "Sat 19 Mar 94 10:12",
        lines(
            "\x01MSGID: 2:5020/1 7a00e513",
            "\x01CHRS: IBMPC 2",
            "Hi all,",
            "",
            "the regional meeting is on Saturday at noon in the usual place. Bring",
            "your modems if you want to swap configurations, and do not forget the",
            "cables this time.",
            "",
            "--- QuillMail 1.2",
            " * Origin: Harbour Point BBS (2:5020/1)",
            "SEEN-BY: 5020/1 52 100 101",
            "\x01PATH: 5020/1",
        ),
        orig=(2, 5020, 1, 0), dest=(0, 0, 0, 0),
    ),
    # A reply in the same echo, CR LF line ends and a soft return.
    3: msg(
        "Marta Lindqvist", "Olek Varga", "Re: Meeting on Saturday", "20 Mar 94  08:30:00",
        lines(
            "\x01MSGID: 2:5020/52.3 5d1f0b01",
            "\x01REPLY: 2:5020/1 7a00e513",
            " OV> the regional meeting is on Saturday at noon",
            "",
            "I will be there, with the cables.\x8d",
            "",
            "--- QuillMail 1.2",
            " * Origin: Lindqvist Point (2:5020/52.3)",
            "SEEN-BY: 5020/1 52",
            end=b"\r\n",
        ),
        orig=(2, 5020, 52, 3), dest=(0, 0, 0, 0),
    ),
    # Netmail without kludges from another zone.
    5: msg(
        "Ines Halvorsen", "Marta Lindqvist", "File request", "02 Apr 94  17:45:10",
        lines(
            "\x01INTL 2:5020/52 1:229/426",
            "\x01FLAGS FRQ",
            "Marta, could you send me the current point list? Thanks.",
        ),
        orig=(1, 229, 426, 0), dest=(2, 5020, 52, 0),
    ),
    # Echomail in the IBM PC set: box drawing and accented letters, in the
    # names too (veldump -u shows them as UTF-8).
    6: msg(
        "José Muñoz", "All", "Café on the pier", "25 Mar 94  19:02:11",
        lines(
            "\x01MSGID: 2:5020/1 1b2c3d4e",
            "\x01CHRS: IBMPC 2",
            "╔════════════════════════════╗",
            "║  Café «La Baleine» ─ menú  ║",
            "╟────────────────────────────╢",
            "║  Crêpe ......... 2½ coins  ║",
            "║  Kaffee groß ... ¼ pot     ║",
            "╚════════════════════════════╝",
            "Señor Björn says the crêpes are très bien.",
            "",
            "--- QuillMail 1.2",
            " * Origin: Harbour Point BBS (2:5020/1)",
            "SEEN-BY: 5020/1 52",
            charset="cp437",
        ),
        orig=(2, 5020, 1, 0), dest=(0, 0, 0, 0), charset="cp437",
    ),
    # Echomail in the Cyrillic DOS set, CP866.
    7: msg(
        "Вера Соколова", "Всем", "Встреча в субботу", "26 Mar 94  09:15:40",
        lines(
            "\x01MSGID: 2:5020/1 2c3d4e5f",
            "\x01CHRS: CP866 2",
            "Привет всем!",
            "",
            "Встреча клуба в субботу в полдень, как обычно.",
            "Приносите модемы и кабели.",
            "",
            "Вера",
            "",
            "--- QuillMail 1.2",
            " * Origin: Harbour Point BBS (2:5020/1)",
            "SEEN-BY: 5020/1 52",
            charset="cp866",
        ),
        orig=(2, 5020, 1, 0), dest=(0, 0, 0, 0), charset="cp866",
    ),
}


def main():
    os.makedirs(HERE, exist_ok=True)
    for number, data in MESSAGES.items():
        with open(os.path.join(HERE, f"{number}.MSG"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
