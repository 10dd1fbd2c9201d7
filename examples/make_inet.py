#!/usr/bin/env python3
"""Writes the sample Internet messages in examples/inet (one RFC 822 message per file).

Run it again after changing a message; the files it writes are committed.
"""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inet")


def message(headers, body):
    """Header lines, the empty line, the body; CR LF line ends as on DOS."""
    lines = list(headers) + [""] + list(body)
    return "".join(l + "\r\n" for l in lines).encode("latin-1")


MESSAGES = {
    # A plain message: sender with a name in parentheses, one recipient.
    "1.TXT": message(
        [
            "From: marta@harbour.example.org (Marta Lindqvist)",
            "To: olek@harbour.example.org",
            "Subject: Node list update",
            "Date: Mon, 14 Mar 1994 21:05:33 GMT",
            "Message-ID: <9403142105.AA01234@harbour.example.org>",
        ],
        [
            "Hello Olek,",
            "",
            "the new node list segment is ready; I will send it with tonight's",
            "poll. Please check the entry for the new point system before the",
            "weekly merge, the phone number changed last month.",
            "",
            "Regards, Marta",
        ],
    ),
    # A reply: In-Reply-To, and a Received line longer than one 80-character
    # piece, folded onto a continuation line.
    "2.TXT": message(
        [
            "Return-Path: <olek@harbour.example.org>",
            "Received: from relay.harbour.example.org (relay.harbour.example.org [192.0.2.17])"
            " by mail.lindqvist.example.net with SMTP id AA02001;",
            "\tSun, 20 Mar 1994 08:31:02 -0500",
            "From: Olek Varga <olek@harbour.example.org>",
            "To: marta@harbour.example.org",
            "Subject: Re: Node list update",
            "Date: Sun, 20 Mar 94 08:30 EST",
            "Message-ID: <9403201330.AA00087@harbour.example.org>",
            "In-Reply-To: <9403142105.AA01234@harbour.example.org>",
        ],
        [
            "> the new node list segment is ready",
            "",
            "Got it, thanks. The point entry looks right now; I merged it",
            "this morning.   ",
            "",
            "Olek",
        ],
    ),
    # A numeric zone, and a comment after it.
    "3.TXT": message(
        [
            "From: ines@fjord.example.net (Ines Halvorsen)",
            "To: marta@harbour.example.org",
            "Subject: File request",
            "Date: Tue, 5 Apr 1994 17:45:10 +0200 (CEST)",
            "X-Mailer: QuillMail 1.2",
        ],
        [
            "Marta, could you send me the current point list? Thanks.",
        ],
    ),
    # A list message with no To line: the recipient comes from X-Apparently-To.
    "4.TXT": message(
        [
            "Path: lists.example.org!harbour.example.org!olek",
            "From: olek@harbour.example.org (Olek Varga)",
            "Sender: owner-meeting@lists.example.org",
            "X-Apparently-To: meeting@lists.example.org",
            "Subject: Meeting on Saturday",
            "Date: 19 Mar 1994 10:12:00 -0500",
            "Precedence: bulk",
        ],
        [
            "Hi all,",
            "",
            "the regional meeting is on Saturday at noon in the usual place.",
            "Bring your modems if you want to swap configurations.",
        ],
    ),
}


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, data in MESSAGES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
