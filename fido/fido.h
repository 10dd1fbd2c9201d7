// FidoNet messages: the date_time text, the body's conversion and the storing
// of one stored message (*.MSG), shared by fido2vel and pkt2vel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/convhelp.h"
#include "msgbase/msgbase.h"

struct plat_stream;

constexpr std::size_t FIDO_HDR_LEN = 190;
// Offsets in that stored-message header (the fields a tosser writes).
enum : std::size_t {
    FIDO_OFF_FROM = 0,
    FIDO_OFF_TO = 36,
    FIDO_OFF_SUBJECT = 72,
    FIDO_OFF_DATE = 144,
    FIDO_OFF_DEST_NODE = 166,
    FIDO_OFF_ORIG_NODE = 168,
    FIDO_OFF_COST = 170,
    FIDO_OFF_ORIG_NET = 172,
    FIDO_OFF_DEST_NET = 174,
    FIDO_OFF_DEST_ZONE = 176,
    FIDO_OFF_ORIG_ZONE = 178,
    FIDO_OFF_DEST_POINT = 180,
    FIDO_OFF_ORIG_POINT = 182,
    FIDO_OFF_ATTR = 186,
};
// Highest message-file number the driver tries.
constexpr std::uint32_t FIDO_MAX_NUMBER = 65535;

// ---- date_time text ------------------------------------------------------------

// Seconds since 1970 UTC of a FidoNet date_time field (NUL-terminated, at most
// 20 bytes are looked at), taken as local time of the TZ zone.
std::uint32_t fido_date_to_time(const char* date_time);
// The calendar fields the two layouts give, as read (nothing validated).
struct fido_date {
    int year = 1900, month = 12, day = 0, hour = 0, minute = 0, second = 0;
};
fido_date fido_date_fields(const char* date_time);
// The instant of a date_time field written `east_minutes` east of UTC (the
// offset of a TZUTC line; west is negative), in the calendar of the local-time
// rule; before 1970 gives 0, past the 32-bit range 0xFFFFFFFF.
std::uint32_t fido_date_to_time_at(const char* date_time, int east_minutes);
// The offset east of UTC, in minutes, that a TZUTC line's value gives:
// [+-]hhmm (blanks around it allowed), hh up to 23 and mm up to 59. False for
// anything else, which leaves the local-time rule.
bool fido_tzutc(std::string_view value, int* east_minutes);

// ---- body conversion -----------------------------------------------------------

using fido_bytes = uninit_bytes;

struct fido_body_out {
    fido_bytes text;  // CR LF lines, long lines broken
    fido_bytes tail;  // from the tear or origin line on
    bool origin_seen = false;
    bool cut = false;  // header fields left out because the record was full
};

// One pass over the body: text and tail into `out`, control and SEEN-BY lines as
// header fields of `msg`, addresses corrected from INTL, FMPT, TOPT and the
// origin line. A field that would leave the header record less than `reserve`
// bytes of room is left out and sets out.cut; the fields after it that fit are
// still added. 0, or the first non-zero result of vel_add_hfield (the message
// then holds the fields added before it).
int convert_fido_body(std::span<const std::uint8_t> body, vel_message& msg,
                      vel_netaddr& sender, vel_netaddr& recipient, fido_body_out& out,
                      std::uint32_t reserve = 0);

// What one pass made, wherever its bytes went.
struct fido_body_made {
    std::size_t text_len = 0, tail_len = 0;
    bool origin_seen = false;
    bool cut = false;
};

// A header field the conversion found: `len` bytes of the body at `off`.
struct fido_field_ref {
    std::uint16_t type;
    std::uint16_t len;
    std::uint32_t off;
};

// The same pass for a message built later (on another thread): the text at
// `out` and the tail right after it (room for 2 x the body's bytes), the
// fields in `fields` as places in the body, with `room` the header record's
// room before them (vel_hdr_room of the message they will go into). Touches
// no shared state; throws std::bad_alloc when `fields` cannot grow.
void convert_fido_body_refs(std::span<const std::uint8_t> body, std::uint32_t room, std::uint32_t reserve,
                            vel_netaddr& sender, vel_netaddr& recipient, std::uint8_t* out,
                            std::vector<fido_field_ref>& fields, fido_body_made& made);

// ---- one message file ----------------------------------------------------------

// The FIDO_HDR_LEN-byte header of a message file into `msg` (a message just
// made by vel_init_message): the private bit, the written time, the sender,
// recipient and subject fields with their index keys; the two parties'
// addresses into `sender` and `recipient`. False when a field could not be
// added (no memory); the message then holds the fields added before it.
bool fido_map_header(const std::uint8_t* hdr, vel_message& msg, vel_netaddr& sender, vel_netaddr& recipient);

enum fido_import_result {
    FIDO_STORED = 0,
    FIDO_DUPLICATE = 1,
    FIDO_SHORT = 2,  // shorter than its header: reported and skipped
    FIDO_FATAL = 3,  // its line is printed; the program ends with exit code 1
};

// Imports the message file whose bytes are `raw` into the open base.
// `upper_path` is the file's path as the driver printed it.
// REQUIRES: store_open_base succeeded.
fido_import_result fido_message_import_bytes(std::span<const std::uint8_t> raw, const std::string& upper_path,
                                             vel_status& status);

// The work on a message file that depends on its bytes alone, done ahead on
// the reader's thread: the header's addresses, the body's conversion and the
// text's CRC-32, into `out` (fido_made_room(n) bytes for a file of n bytes);
// `fields` is the thread's own scratch. The bytes used; 0 for a file shorter
// than its header or when memory ran out (then the file is imported as
// fido_message_import_bytes imports it).
// (Every field noted takes at least 5 bytes of the header record.)
constexpr std::size_t fido_made_fields_room = sizeof(fido_field_ref) * (VEL_MAX_HDR_LENGTH / (VEL_HFIELD_SIZE + 1) + 1);
constexpr std::size_t fido_made_room(std::size_t n) { return 64 + 2 * n + fido_made_fields_room; }
std::size_t fido_convert_ahead(std::span<const std::uint8_t> raw, std::uint8_t* out, std::size_t room,
                               std::vector<fido_field_ref>& fields);
// fido_message_import_bytes for a file whose conversion `made` (what
// fido_convert_ahead put out, non-empty) was done ahead.
fido_import_result fido_message_import_made(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> made,
                                            const std::string& upper_path, vel_status& status);

// ---- one packed message ---------------------------------------------------------

// A packed message tossed into the open base, stored as fido2vel stores the
// stored message a tosser writes from it: `hdr` the FIDO_HDR_LEN-byte header
// of that file, `body` its body (the text without its AREA line, its NUL
// kept). Besides: `area_field` ("AREA:TAG", or empty), a control-line field
// right after the three names, for a message kept outside its area's base;
// the written time the true instant of a TZUTC line where the text has one
// that reads; the duplicate check by the message's identity
// (crc32_fido_identity), a duplicate counted, not told. `name` names the
// message in "header fields of %s cut".
// REQUIRES: store_open_base succeeded.
//  FIDO_STORED, FIDO_DUPLICATE; FIDO_FATAL, its line printed.
fido_import_result fido_message_toss(const std::uint8_t* hdr, std::span<const std::uint8_t> body,
                                     std::string_view area_field, const std::string& name, vel_status& status);

// The work on a packed message that depends on its bytes alone, done ahead
// on a worker thread: the parties' addresses and the body's conversion, the
// text at `text` (the tail right after it), the fields as places in the body.
struct fido_toss_ahead {
    vel_netaddr sender, recipient;
    fido_body_made made;
    const std::uint8_t* text = nullptr;
    std::vector<fido_field_ref> fields;
};
// Converts for fido_message_toss_made, touching no shared state, into `out`
// (fido_toss_room(body.size()) bytes, the caller's until the message is
// stored); its room is that of a message whose area field is
// `area_field_len` bytes (0: none). False when memory ran out (the message
// is then tossed as by fido_message_toss).
constexpr std::size_t fido_toss_room(std::size_t body_len) { return 2 * body_len; }
bool fido_toss_convert(const std::uint8_t* hdr, std::span<const std::uint8_t> body, std::size_t area_field_len,
                       std::uint8_t* out, fido_toss_ahead& a);
// fido_message_toss for a message fido_toss_convert converted ahead: the same
// fields, records and lines. With `texts` (the owner of the memory
// fido_toss_convert wrote into, which then stays as it is while held) the
// batch keeps it and writes the text and tail from there, copying neither.
fido_import_result fido_message_toss_made(const std::uint8_t* hdr, std::span<const std::uint8_t> body,
                                          std::string_view area_field, const fido_toss_ahead& a,
                                          const std::string& name, vel_status& status,
                                          std::shared_ptr<const void> texts = nullptr);
