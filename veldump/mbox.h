// A stored message as an entry of an mbox file, for mail readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "veldump/charset.h"

// Whether the message came from Internet mail: it has stored RFC 822 fields
// or an Internet sender.
bool from_internet_mail(const vel_message& m);

// The entry: a "From " line (the sender's address, else MAILER-DAEMON, and
// the written time in asctime form, UTC), the header, an empty line, the
// texts (`texts`: its DF_TEXT and DF_TAIL fields in stored order) with LF
// line ends and "From " at a line start written ">From ", and an empty line.
//
// Header: From (Sender for later sender fields), To, Subject, Date in the
// message's zone, Message-ID, In-Reply-To, Return-Path or Path, the FidoNet
// addresses and control lines as X-FTN- lines, and then every stored header
// line in stored order, LF-ended. A header that a stored line gives is not
// made again; a stored line that is no header field (an envelope "From "
// line, the later piece of a long mapped line) is left out, as is the empty
// line that ended the stored header. A message not from Internet mail gets
// MIME lines naming `charset` (the set its texts are in) and its names and
// subject in RFC 2047 words where they are not ASCII; `table` converts them.
std::string mbox_entry(const vel_message& m, const std::vector<std::vector<std::uint8_t>>& texts,
                       const std::string& charset, charset_table& table);
