// A stored message as an entry of an mbox file, for mail readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "msgbase/msgbase.h"
#include "veldump/charset.h"

// Whether the message came from Internet mail: it has stored RFC 822 fields
// or an Internet sender.
bool from_internet_mail(const vel_message& m);

// The Message-ID, angle brackets included, that a FidoNet MSGID value stands
// for, and so a REPLY value that names it. "Z:N/F[.P][@DOMAIN] SERIAL" (16-bit
// numbers, a domain of letters, digits, '-' and '_', 1 to 8 hex digits) gives
// <serial@pP.fF.nN.zZ[.domain].ftn.invalid>, the serial as 8 lower-case
// digits, the numbers without leading zeros, the domain lower-cased: the
// spellings of one address give one ID. Any other value gives
// <escaped@msgid.ftn.invalid>, letters, digits, '-' and '_' kept and every
// other byte as =XX. "" for an empty value or one of more than 96 bytes.
std::string ftn_message_id(std::string_view value);

// The newsgroup of the base at `base_path`: the last part of the path,
// lower-cased, with every byte but a-z, 0-9, '+', '-', '_' and a '.' between
// two of them as '_'.
std::string newsgroup_name(std::string_view base_path);

// A message's Message-ID and the one it answers ("": none). Internet mail:
// its stored Message-ID, as it is. A FidoNet message: ftn_message_id of its
// MSGID and its REPLY. Any other message, or one whose ID would be empty:
// <NUMBER.IMPORTED@GROUP.vel.invalid>, the message number, the time imported
// and `group`, which no other message of any base has.
struct mbox_ids {
    std::string id, parent;
};
mbox_ids message_ids(const vel_message& m, const std::string& group);

// Each Message-ID's parent in the base, from message_ids.
using mbox_parents = std::unordered_map<std::string, std::string>;

// Where an entry goes: its newsgroup, and its base's parents for References
// (nullptr: only the parent itself).
struct mbox_place {
    std::string group;
    const mbox_parents* parents = nullptr;
};

// The entry: a "From " line (the sender's address, else MAILER-DAEMON, and
// the written time, or the time imported for a message without a date, in
// asctime form, UTC), the header, an empty line, the texts (`texts`: its
// DF_TEXT and DF_TAIL fields in stored order) with LF line ends and "From "
// at a line start written ">From ", and an empty line.
//
// Header: From (Sender for later sender fields; MAILER-DAEMON when there is
// no sender), To (none without a recipient), Subject (none when empty), Date
// in the message's zone, Message-ID, In-Reply-To and References (message_ids;
// References the chain of parents, the first one first), Newsgroups
// (`place.group`), Return-Path or Path, the FidoNet addresses and control
// lines as X-FTN- lines, and then every stored header line in stored order,
// LF-ended. A header that a stored line gives is not made again; a stored
// line that is no header field (an envelope "From " line, the later piece of
// a long mapped line) is left out, as is the empty line that ended the stored
// header. Names and subjects that are not ASCII are RFC 2047 words, read in
// `charset` (the set its texts are in; `table` converts). A message not from
// Internet mail gets MIME lines naming `charset`, and so does Internet mail
// with a text that is not ASCII and no stored Content-Type line.
std::string mbox_entry(const vel_message& m, const std::vector<std::vector<std::uint8_t>>& texts,
                       const std::string& charset, charset_table& table, const mbox_place& place);
