// Internet (RFC 822) messages into a VEL base: dates, header lines, and the
// import of one message, as INET2VEL stores a message file and the mailbox
// importer each message of a mailbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "msgbase/msgbase.h"

// What one read of a header line gives at most: longer lines come in pieces.
constexpr std::size_t INET_PIECE_MAX = 80;

// ---- dates -----------------------------------------------------------------------

// The value of a Date line (text after the colon) as a written time stamp.
// Read by tokens: comments in parentheses dropped; blanks, tabs and commas
// separate; an all-letter first token (the weekday) skipped; then day, month,
// year, hh:mm[:ss] and the zone. With a GMT, UT, US-name or numeric zone the
// seconds are the true instant; without one (or with a military letter or an
// unknown text) the calendar time is local time by the TZ rule. Never fails:
// missing fields read as 0, before 1970 gives 0.
vel_when parse_rfc822_date(std::string_view value);

// ---- header lines ----------------------------------------------------------------

// The value of a header line: what follows its first colon, blanks and tabs
// after the colon skipped, up to the first CR or LF (trailing blanks stay).
// Empty when the line holds no colon.
std::string_view header_value(std::string_view line);

// What a header line is, by its name: the text before the first colon with
// trailing blanks and tabs removed, compared whole and without regard to case.
enum inet_row {
    INET_REPLYTO,    // Return-Path, Path
    INET_DATE,       // Date
    INET_SENDER,     // From, Sender
    INET_SUBJECT,    // Subject
    INET_RECIPIENT,  // To, and X- names that hold "To" in this case
    INET_MSGID,      // Message-ID
    INET_REPLYID,    // In-Reply-To
    INET_VERBATIM,   // anything else, a line without a colon included
};
inet_row header_row(std::string_view line);

// A From or Sender value: "address (name)" splits into both, anything else
// is a name alone. A name without its ")" runs to the end of the value.
struct inet_sender {
    bool has_address = false;
    std::string_view address, name;
};
inet_sender split_sender(std::string_view value);

// ---- the header block --------------------------------------------------------------

// The header block as read piece by piece: each piece is what one read of at
// most INET_PIECE_MAX bytes gives (a whole line, or a part of a longer one;
// never empty).
struct inet_header {
    bool partial = false;  // the last piece stopped inside its line
    // When set, what the base keeps of a sender's name, a recipient and a
    // subject value, in place of the value as read (decoded messages).
    std::string (*decode)(std::string_view value, void* ctx) = nullptr;
    void* decode_ctx = nullptr;
    // Room kept for header fields added after the header lines.
    std::uint32_t reserve = 0;
};
enum inet_piece_result {
    INET_PIECE_TAKEN,      // mapped into header fields; the block goes on
    INET_PIECE_LAST,       // the empty line that ends the block (kept as a field)
    INET_PIECE_FULL,       // not taken: the record has no room left, the text begins with it
    INET_PIECE_NO_MEMORY,  // a field could not be added
};
// Maps one piece into header fields, index keys and the written time of `msg`,
// keeping the room the fields after the header block need.
inet_piece_result inet_header_piece(std::string_view piece, inet_header& header, vel_message& msg);

// ---- one message file --------------------------------------------------------------

enum inet_import_result {
    INET_STORED = 0,
    INET_FATAL = 1,      // its line is printed; the program ends with exit code 1
    INET_DUPLICATE = 2,  // only with INET_CHECK_HISTORY: not stored, nothing printed
};

// Whether an import asks the base's CRC history. INET2VEL has no duplicate
// check. The mailbox importer asks about the CRC-32 of the whole message as
// the base stores it (crc32_message: every header field, the written time and
// the text, so two messages with the same body and other header lines are
// both stored), before the data is written, and counts a duplicate instead of
// printing a line for it. Computed from what is stored, it lets any writer
// that comes after a killed one recognise the uncounted records it left.
enum inet_history { INET_NO_HISTORY, INET_CHECK_HISTORY };

// The header block of `file` mapped into `msg` (inet_header_piece, piece by
// piece, each a line read of at most INET_PIECE_MAX bytes) up to the empty
// line that ends it, the end of the file, or the first piece the record has
// no room for (then *cut is set and that piece begins the text, so no byte is
// lost). Gives where the body begins, or INET_NO_MEMORY.
constexpr std::size_t INET_NO_MEMORY = static_cast<std::size_t>(-1);
std::size_t inet_header_block(std::span<const std::uint8_t> file, vel_message& msg, bool* cut);

// The longest body a data field can hold (its length, with the lead word, in
// 32 bits).
constexpr std::uint64_t INET_MAX_BODY = VEL_ALLOC_FAIL - 2u;

// A message file parsed and ready to store: everything inet_message_import
// does before it touches the base, so that it can be done ahead, on another
// thread. The body is a part of the bytes it was parsed from.
struct inet_prepared {
    enum state_t { READY, NO_MEMORY, TOO_LARGE, READ_FAILED } state = READY;
    vel_message msg;
    std::span<const std::uint8_t> body;
    bool cut = false;        // the header block did not fit: its rest begins the body
    std::uint32_t crc = 0;   // with INET_CHECK_HISTORY: crc32_message of the message
    bool keep_fields = false;  // inet_message_store leaves msg's fields to the owner
    // When set, it keeps `body` as it is: stored from there (store_request::data_owner).
    std::shared_ptr<const void> body_owner;
    std::string decoded;     // the text, when messages are decoded (mime.h): `body` is in it
};
// Parses `file` into *out (state READY; NO_MEMORY: a field could not be
// added; TOO_LARGE: the body is longer than INET_MAX_BODY), stored as it came
// or decoded as inet_current_decoding (mime.h) says. Prints nothing and
// touches no base; safe on any thread.
void inet_message_prepare(std::span<const std::uint8_t> file, inet_history history, inet_prepared& out);
// The same for a message too long to hold, decoded as it is read: `head` is
// its start (the whole header block at least), `more` gives the rest in
// pieces (mime_more, mime.h); READ_FAILED when it fails. Only for decoding
// (inet_current_decoding), where what is stored is not the bytes read.
using inet_more = std::function<long(std::uint8_t* buf, std::size_t n)>;
void inet_message_prepare_read(std::span<const std::uint8_t> head, const inet_more& more, inet_history history,
                               inet_prepared& out);
// Stores a prepared message as inet_message_import does, with the imported
// time of now; `p` is used up (its fields released unless p.keep_fields). Results and printed lines as there,
// and for READ_FAILED "error reading %s\n" with the reason of the read that failed.
// REQUIRES: as inet_message_import.
inet_import_result inet_message_store(inet_prepared& p, const std::string& path, vel_status& status,
                                      inet_history history = INET_NO_HISTORY);

// Imports one message, the bytes of `file` (header lines, an empty line, the
// body), into the open base. `path` names it in the lines it prints.
// REQUIRES: store_open_base succeeded (with the history checked, for
// INET_CHECK_HISTORY).
inet_import_result inet_message_import(std::span<const std::uint8_t> file, const std::string& path,
                                       vel_status& status, inet_history history = INET_NO_HISTORY);
