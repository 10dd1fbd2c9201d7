// qwk2vel: the MESSAGES.DAT file of an unpacked QWK packet into VEL bases, one
// base per conference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

// MESSAGES.DAT is a run of 128-byte records; record 0 is the packet's own
// header and is never read.
constexpr std::size_t QWK_RECORD = 128;

// A message's header record, already bounded: a record cut short at the end
// of the file is taken with zeros in place of the missing bytes.
using qwk_record = std::span<const std::uint8_t, QWK_RECORD>;

// Number of records the message covers, header included: the decimal reading
// of the 6-byte field at 116, taken as 16-bit unsigned. Below 2 the record is
// no message.
std::uint16_t qwk_block_count(qwk_record rec);
// The conference number (16-bit little-endian at 123).
std::uint16_t qwk_conference(qwk_record rec);
// The base path of a conference: its number as signed 16-bit decimal text
// (32768 to 65535 give -32768 to -1).
std::string qwk_base_name(std::uint16_t conference);
// MSG_PRIVATE and MSG_READ from the status character.
std::uint16_t qwk_attr(std::uint8_t status);
// Date MM-DD-YY at 8 and time HH:MM at 16 as local time (TZ rule), seconds
// since 1970 UTC. Each digit is the low four bits of its byte; years follow
// century_year.
std::uint32_t qwk_written(qwk_record rec);
// A 25-byte name or subject field at `off`: up to 25 bytes or a zero byte,
// cut at a tab, trailing bytes of 0x20 and below removed.
// REQUIRES: off + 25 <= QWK_RECORD (QWK_OFF_TO, QWK_OFF_FROM, QWK_OFF_SUBJECT).
std::string qwk_name(qwk_record rec, std::size_t off);

enum : std::size_t {
    QWK_OFF_STATUS = 0,
    QWK_OFF_TO = 21,
    QWK_OFF_FROM = 46,
    QWK_OFF_SUBJECT = 71,
    QWK_OFF_BLOCKS = 116,
    QWK_OFF_CONFERENCE = 123,
};

// Converts the bytes of text records (any length; a record cut short gives
// what it has) into `out`, which must have room for 2 x in.size() bytes:
// zero bytes dropped, 0xE3 made CR LF. Returns the bytes written.
std::size_t qwk_convert_text(std::span<const std::uint8_t> in, std::uint8_t* out);
// Length of `text` without its trailing bytes of 0x20 and below.
std::size_t qwk_trimmed_length(const std::uint8_t* text, std::size_t n);

// ---- reading ahead on a thread ------------------------------------------------------

// What the reader found at one step through the packet, in the packet's
// order: a message with everything that depends on the packet's bytes alone,
// or the point where the reading ended.
struct qwk_item {
    enum kind_t {
        MESSAGE,        // a message, its text converted and trimmed
        TEXT_UNREAD,    // a message whose text records could not be read
        NO_MEMORY,      // a message whose text buffer could not be had
        HEADER_UNREAD,  // a header record that could not be read: nothing follows
        END,            // the end of the packet
        FAILED,         // the reader itself failed (err; ENOMEM: no memory): nothing follows
    };
    kind_t kind = END;
    std::uint16_t conference = 0;
    const std::uint8_t* text = nullptr;  // MESSAGE: the stored text, L bytes
    std::size_t length = 0;
    std::uint32_t crc = 0;  // crc32_text of the L bytes
    // Every message kind: the message as the record gives it (attributes,
    // written time, the three names as fields), but for its imported time;
    // its field memory is the reader's. fields_failed: a name could not be added.
    vel_message msg;
    bool fields_failed = false;
    int err = 0;  // TEXT_UNREAD, HEADER_UNREAD: the read's error number (0: none); FAILED: why
};

// The message header record `rec` gives: cleared, with its attributes (from
// the status byte), its written time, and the three names as header fields
// with their index keys (the CRC-16 of the name in lower case). A name is at
// most 25 bytes, so the header record always has room. False when a field
// cannot be added (no memory); prints nothing.
bool qwk_begin_message(vel_message& msg, qwk_record rec);

// The packet as the reader takes it: MESSAGES.DAT's open handle (`fd`, read
// with `pread`) or its bytes in memory (`memory`, with fd -1), `length`
// bytes long.
struct qwk_packet_source {
    int fd = -1;
    std::span<const std::uint8_t> memory;
    std::int64_t length = 0;
    long (*pread)(int fd, void* buf, std::size_t n, std::int64_t off) = nullptr;
};

// Reads and converts the packet on a thread of its own, a bounded number of
// messages (and bytes) ahead of the caller, which takes the items in order.
// A read that fails is made again for the bytes of the current record or
// text alone, so that the failure is told at the first message whose bytes
// cannot be read, whatever the size of the reads.
struct qwk_reader;
// nullptr when no thread or memory could be had. The source stays open and
// unchanged until qwk_reader_stop.
qwk_reader* qwk_reader_start(const qwk_packet_source& source);
// The next item, good until the next call. After HEADER_UNREAD, NO_MEMORY,
// TEXT_UNREAD, END or FAILED no more are asked for.
qwk_item& qwk_reader_next(qwk_reader* r);
// Stops the thread at its next message, joins it and frees everything;
// nullptr is ignored.
void qwk_reader_stop(qwk_reader* r);

// The read the reader makes of MESSAGES.DAT (plat_pread_once); a test puts a
// failing one in its place.
extern long (*qwk_packet_pread)(int fd, void* buf, std::size_t n, std::int64_t off);

// ---- packet files ----------------------------------------------------------------

// The largest MESSAGES.DAT taken out of a packet file: far beyond any real
// packet, small enough to hold in memory.
constexpr std::size_t QWK_PACKET_MAX = std::size_t{256} << 20;

enum qwk_packet_result { QWK_PACKET_OK, QWK_PACKET_UNOPENED, QWK_PACKET_FAILED, QWK_PACKET_UNSUPPORTED };
// MESSAGES.DAT (its name in any case, in any folder of the archive; the first
// one) read out of the zip archive `path` into `out`, in memory only.
// QWK_PACKET_UNOPENED when the file cannot be opened; QWK_PACKET_FAILED with
// the reason in `why` when the file cannot be read, is
// no zip archive, holds no MESSAGES.DAT, or holds one that is damaged,
// encrypted or larger than `limit` bytes: nothing larger than `limit` is ever
// allocated. QWK_PACKET_UNSUPPORTED when the program was built without the
// archive library.
qwk_packet_result qwk_read_packet_file(const std::string& path, std::vector<std::uint8_t>& out, std::string& why,
                                       std::size_t limit = QWK_PACKET_MAX);

// The program. Returns the exit code; leaves the last base open.
int qwk2vel_main(int argc, char** argv);
