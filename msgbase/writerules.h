// The rules of writing a base, once for both writers: the one-message calls
// (vel_addmsghdr, vel_fastalloc_data, vel_fastalloc_hdr, vel_addcrc,
// vel_delcrc) and the batch writer (vel_hold_*) number messages, append table
// entries, roll the CRC history, lay out data fields and encode header
// records only through these, so a base holds the same bytes whichever of
// them stored its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "msgbase/msgbase.h"

struct plat_stream;

namespace vel_detail {

// ---- numbering ------------------------------------------------------------------

// Gives `msg` its place as the next message `status` counts: number
// last_msg + 1 (fixed header and index record), index position total_msgs,
// index offset header_offset + `hdr_offset` (its first header block, counted
// from header_offset), index time the time of its import stamp; `status` then
// counts it. The caller decides when the status reaches the file.
void number_message(vel_message& msg, vel_status& status, std::uint32_t hdr_offset);
// `status` counting `n` more stored messages: numbers and positions are
// counted separately, each grows by n.
void count_messages(vel_status& status, std::uint32_t n);

// ---- allocation at a table's end ------------------------------------------------

// The byte offset (data file; header file counted from header_offset) of the
// first of `blocks` blocks taken at the end of a table of `len` bytes with
// `width`-byte entries, after `taken` blocks already given out there and not
// yet written; VEL_ALLOC_FAIL when they would pass VEL_MAX_BLOCKS. A table of
// odd length gets its entries at its very end, as if the odd byte were not
// there.
std::uint32_t table_end_offset(std::uint64_t len, std::size_t width, std::uint64_t taken, std::uint64_t blocks);

// Writes `blocks` copies of the `width`-byte `entry` at the stream's position
// in one write and flushes them, so that a full disk shows as a failed
// allocation rather than as blocks that another writer will be given again.
bool write_entries(plat_stream* s, std::uint32_t blocks, const std::uint8_t* entry, std::size_t width);

// Appends `blocks` copies of `entry` at `at`, the table's end, in one write:
// through `s` (positioned at `at`; write_entries) or straight to the plain
// handle `fd`. Entries that reached the file only in part are cut off again,
// so the table keeps whole entries. False when not all were written.
bool append_entries(plat_stream* s, std::uint64_t at, std::uint32_t blocks, const std::uint8_t* entry,
                    std::size_t width);
bool append_entries(int fd, std::uint64_t at, std::uint32_t blocks, const std::uint8_t* entry, std::size_t width);

// ---- the CRC history --------------------------------------------------------------

// A history file's bytes in memory, oldest entry first, as a writer changes
// them. Dropping the oldest entry moves `head`, so a full history costs no copy
// per message; until compact() the bytes before `head` are the entries
// dropped, so the image as read stays at the front of `b`.
struct history_image {
    std::vector<std::uint8_t> b;
    std::size_t head = 0;
    std::size_t size() const { return b.size() - head; }
    const std::uint8_t* data() const { return b.data() + head; }
    // Throws std::bad_alloc.
    void assign(const std::uint8_t* p, std::size_t n);
    void clear();
    // Lets go of dropped entries once they are most of the buffer.
    void compact();
};

// The entries a new CRC is compared with: the whole ones, at most max_crcs of
// them (a history over a lowered capacity holds more, never compared).
std::size_t history_compared(const history_image& h, std::uint32_t max_crcs);
// Whether `crc` is among them.
bool history_holds(const history_image& h, std::uint32_t max_crcs, std::uint32_t crc);
// The image as the file holds it once the new `crc` is added. A full history
// (max_crcs entries or more, as after the capacity was lowered) keeps its first
// max_crcs but the oldest, then `crc`: it stays at max_crcs entries. Otherwise
// `crc` goes after the last whole entry, over a part of one left at the end,
// so every entry stays where the next reader looks for it. True when the
// oldest entry was dropped, its value in *dropped. Throws std::bad_alloc.
bool history_roll(history_image& h, std::uint32_t max_crcs, std::uint32_t crc, std::uint32_t* dropped);
// Writes the image `h` over the history file `fd`, which holds `file_len`
// bytes beginning with the `was_len` bytes `was`: only what follows them when
// the image begins with them, else all of it from the start; then the file is
// cut to the image's length when it was longer. Writing before cutting leaves
// a whole history on disk at every moment. False when a write or the cut
// failed.
bool history_write(int fd, const history_image& h, const std::uint8_t* was, std::size_t was_len,
                   std::uint64_t file_len);
// Undoes history_write of `h` (whole or in part): the bytes of `was` it wrote
// over are put back and the file is cut to `file_len` again. A failure here
// leaves more entries than were stored: the next run takes those messages for
// duplicates, nothing worse.
void history_put_back(int fd, const history_image& h, const std::uint8_t* was, std::size_t was_len,
                      std::uint64_t file_len);

// ---- the data fields ----------------------------------------------------------------

// A message's data fields lie back to back from its data offset, each a lead
// word of 0 and then its bytes: a field of n bytes has the length n + 2 in
// its record, and the next begins after it.
constexpr std::size_t DATA_LEAD_SIZE = 2;
inline constexpr std::uint8_t DATA_LEAD[DATA_LEAD_SIZE] = {0, 0};
inline std::uint32_t data_field_length(std::size_t n) { return static_cast<std::uint32_t>(n + DATA_LEAD_SIZE); }

// The one layout of a message's data: `fields` from `offset`, each lead word
// and then each field's bytes (when it has any) handed to put(offset, bytes,
// n), which gives false when it could not take them (each lead word is
// DATA_LEAD itself). False at the first such part; nothing after it is
// handed on.
template <class Put>
bool lay_out_data_fields(std::uint32_t offset, std::span<const vel_dfield_bytes> fields, Put put) {
    for (const vel_dfield_bytes& d : fields) {
        if (!put(offset, DATA_LEAD, DATA_LEAD_SIZE)) return false;
        offset += static_cast<std::uint32_t>(DATA_LEAD_SIZE);
        if (d.n > 0 && !put(offset, d.bytes, d.n)) return false;
        offset += static_cast<std::uint32_t>(d.n);
    }
    return true;
}

// ---- the header record ------------------------------------------------------------

// Length of the header record of `msg` before padding, in 32 bits:
// 70 + 10 per data field + 4 plus the data length per header field.
inline std::uint32_t header_record_length(const vel_message& msg) {
    std::uint32_t n = VEL_MSGHDR_SIZE + VEL_DFIELD_SIZE * std::uint32_t{msg.hdr.total_dfields};
    for (std::uint16_t i = 0; i < msg.total_hfields; ++i) n += VEL_HFIELD_SIZE + msg.hfield[i].length;
    return n;
}

// One part of an encoded header record: where it ends, counted from the
// record's start, and the result vel_write_msghdr gives when it is not written.
struct record_part {
    std::uint32_t end;
    std::int16_t code;
};

// The one encoder of a header record, the only place where its bytes are laid
// out: the fixed header (-2), the data field records (-3), each header field's
// record (-4) and data (-5), then zeros up to the end of its last block (-6).
// The record is appended to `out`; `parts`, when given, receives the parts in
// that order, their ends counted from the record's start. 0 encoded; -3 the message holds fewer data field records than
// hdr.total_dfields (a message whose read failed): only the fixed header is
// encoded. Throws std::bad_alloc.
std::int16_t encode_header_record(const vel_message& msg, std::vector<std::uint8_t>& out,
                                  std::vector<record_part>* parts = nullptr);

}  // namespace vel_detail
