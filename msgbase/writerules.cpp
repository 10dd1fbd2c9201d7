// The rules of writing a base that both writers follow (see writerules.h).

#include "msgbase/writerules.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace vel_detail {

// ---- numbering ------------------------------------------------------------------

void count_messages(vel_status& status, std::uint32_t n) {
    status.last_msg += n;
    status.total_msgs += n;
}

void number_message(vel_message& msg, vel_status& status, std::uint32_t hdr_offset) {
    msg.hdr.number = msg.idx.number = status.last_msg + 1;
    msg.idx.offset = status.header_offset + hdr_offset;
    msg.idx.time = msg.hdr.imported.time;
    msg.idx_pos = status.total_msgs;
    count_messages(status, 1);
}

// ---- allocation at a table's end ------------------------------------------------

std::uint32_t table_end_offset(std::uint64_t len, std::size_t width, std::uint64_t taken, std::uint64_t blocks) {
    // Blocks past what a 32-bit offset reaches would be given the offset of
    // blocks at the start of the file.
    const std::uint64_t first = len / width + taken;
    if (first + blocks > VEL_MAX_BLOCKS) return VEL_ALLOC_FAIL;
    return static_cast<std::uint32_t>(first * VEL_BLOCK);
}

namespace {

// One run of entries, its room kept between calls: an allocation costs no
// memory of its own.
std::vector<std::uint8_t> run_room;

// `blocks` copies of `entry` in run_room; false when there is no memory.
bool fill_run(std::uint32_t blocks, const std::uint8_t* entry, std::size_t width) {
    try {
        run_room.resize(std::size_t{blocks} * width);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The first entry, then the run so far copied after itself.
    std::uint8_t* p = run_room.data();
    const std::size_t n = run_room.size();
    if (n == 0) return true;
    std::memcpy(p, entry, width);
    for (std::size_t have = width; have < n; have *= 2) std::memcpy(p + have, p, std::min(have, n - have));
    return true;
}

}  // namespace

bool write_entries(plat_stream* s, std::uint32_t blocks, const std::uint8_t* entry, std::size_t width) {
    if (blocks == 0) return true;
    if (!fill_run(blocks, entry, width)) return false;
    return plat_swrite(s, run_room.data(), run_room.size()) == run_room.size() && plat_sflush(s) == 0;
}

bool append_entries(plat_stream* s, std::uint64_t at, std::uint32_t blocks, const std::uint8_t* entry,
                    std::size_t width) {
    if (write_entries(s, blocks, entry, width)) return true;
    (void)plat_truncate(plat_sfd(s), static_cast<std::int64_t>(at));  // the allocation has failed either way
    return false;
}

bool append_entries(int fd, std::uint64_t at, std::uint32_t blocks, const std::uint8_t* entry, std::size_t width) {
    if (blocks == 0) return true;
    if (fill_run(blocks, entry, width) &&
        plat_pwrite(fd, run_room.data(), run_room.size(), static_cast<std::int64_t>(at)) ==
            static_cast<long>(run_room.size()))
        return true;
    (void)plat_truncate(fd, static_cast<std::int64_t>(at));  // the failure is reported either way
    return false;
}

// ---- the CRC history --------------------------------------------------------------

void history_image::assign(const std::uint8_t* p, std::size_t n) {
    b.assign(p, p + n);
    head = 0;
}

void history_image::clear() {
    b.clear();
    head = 0;
}

void history_image::compact() {
    if (head > 4096 && head > b.size() / 2) {
        b.erase(b.begin(), b.begin() + static_cast<long>(head));
        head = 0;
    }
}

std::size_t history_compared(const history_image& h, std::uint32_t max_crcs) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(h.size() / 4, max_crcs));
}

bool history_holds(const history_image& h, std::uint32_t max_crcs, std::uint32_t crc) {
    const std::size_t n = history_compared(h, max_crcs);
    const std::uint8_t* p = h.data();
    for (std::size_t i = 0; i < n; ++i)
        if (vel_get32(p + 4 * i) == crc) return true;
    return false;
}

bool history_roll(history_image& h, std::uint32_t max_crcs, std::uint32_t crc, std::uint32_t* dropped) {
    const std::uint64_t cap = std::uint64_t{max_crcs} * 4;
    bool full = h.size() >= cap;
    if (full) {
        // The first max_crcs entries but the oldest: what lies past them (a
        // lowered capacity) goes.
        if (cap == 0) return false;  // no history: nothing is kept
        *dropped = vel_get32(h.data());
        h.b.resize(h.head + static_cast<std::size_t>(cap));
        h.head += 4;
    } else {
        h.b.resize(h.head + h.size() / 4 * 4);
    }
    std::uint8_t e[4];
    vel_put32(e, crc);
    h.b.insert(h.b.end(), e, e + 4);
    return full;
}

namespace {

// Where history_write starts: after `was` when the image keeps it in front.
std::size_t history_kept(const history_image& h, const std::uint8_t* was, std::size_t was_len) {
    return h.size() >= was_len && std::equal(was, was + was_len, h.data()) ? was_len : 0;
}

}  // namespace

bool history_write(int fd, const history_image& h, const std::uint8_t* was, std::size_t was_len,
                   std::uint64_t file_len) {
    const std::size_t n = h.size();
    const std::size_t from = history_kept(h, was, was_len);
    const std::size_t more = n - from;
    if (more > 0 && plat_pwrite(fd, h.data() + from, more, static_cast<std::int64_t>(from)) != static_cast<long>(more))
        return false;
    return n >= file_len || plat_truncate(fd, static_cast<std::int64_t>(n)) == PLAT_OK;
}

void history_put_back(int fd, const history_image& h, const std::uint8_t* was, std::size_t was_len,
                      std::uint64_t file_len) {
    const std::size_t from = history_kept(h, was, was_len);
    if (from == was_len || plat_pwrite(fd, was, was_len, 0) == static_cast<long>(was_len))
        (void)plat_truncate(fd, static_cast<std::int64_t>(file_len));
}

// ---- the header record ------------------------------------------------------------

std::int16_t encode_header_record(const vel_message& msg, std::vector<std::uint8_t>& out,
                                  std::vector<record_part>* parts) {
    const std::uint32_t length = header_record_length(msg);
    if (parts) parts->clear();
    const std::size_t start = out.size();
    out.resize(start + std::size_t{vel_hdr_blocks(length)} * VEL_BLOCK);
    std::uint8_t* const first = out.data() + start;
    auto part = [&](const std::uint8_t* end, std::int16_t code) {
        if (parts && (parts->empty() || first + parts->back().end != end))
            parts->push_back({static_cast<std::uint32_t>(end - first), code});
    };
    std::uint8_t* p = first;
    vel_encode_msghdr(msg.hdr, p);
    p += VEL_MSGHDR_SIZE;
    part(p, -2);
    if (msg.dfield.size() < msg.hdr.total_dfields) {
        out.resize(start + VEL_MSGHDR_SIZE);
        return -3;
    }
    for (std::size_t i = 0; i < msg.hdr.total_dfields; ++i, p += VEL_DFIELD_SIZE) vel_encode_dfield(msg.dfield[i], p);
    part(p, -3);
    for (std::size_t i = 0; i < msg.total_hfields; ++i) {
        vel_encode_hfield(msg.hfield[i], p);
        p += VEL_HFIELD_SIZE;
        part(p, -4);
        const std::size_t len = msg.hfield[i].length;
        if (len > 0) std::memcpy(p, msg.hfield_dat[i].data(), len);
        p += len;
        part(p, -5);
    }
    part(out.data() + out.size(), -6);  // the padding
    return 0;
}

}  // namespace vel_detail
