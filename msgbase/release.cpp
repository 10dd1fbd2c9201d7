// Releasing blocks and adding references to data blocks.

#include <algorithm>

#include "msgbase/internal.h"

namespace {

// Entries are changed a chunk at a time: one read and one write per chunk
// instead of per entry, and no buffer in proportion to a length from a record.
constexpr std::uint32_t CHUNK_ENTRIES = PLAT_STREAM_BUFSIZE / 2;

enum step { STEP_OK, STEP_SEEK, STEP_READ, STEP_SEEK_BACK, STEP_WRITE };

// Applies `change` to the data-allocation entries of the blocks(length) blocks
// from the one holding byte `offset`. Entries read before a short read are
// still changed and written.
template <class F>
step walk_data_entries(std::uint32_t offset, std::uint32_t length, F change) {
    plat_stream* s = vel_base.dalloc_fp;
    const std::uint64_t first = offset / VEL_BLOCK;
    const std::uint32_t blocks = vel_data_blocks(length);
    std::uint8_t buf[CHUNK_ENTRIES * 2];
    plat_sclearerr(s);
    for (std::uint32_t done = 0; done < blocks;) {
        const std::uint32_t want = std::min(blocks - done, CHUNK_ENTRIES);
        const std::int64_t at = static_cast<std::int64_t>(2 * (first + done));
        if (plat_sseek(s, at, PLAT_SEEK_SET) != 0) return STEP_SEEK;
        const std::size_t got = plat_sread(s, buf, std::size_t{want} * 2) / 2;
        for (std::size_t i = 0; i < got; ++i) vel_put16(buf + 2 * i, change(vel_get16(buf + 2 * i)));
        if (got > 0) {
            if (plat_sseek(s, at, PLAT_SEEK_SET) != 0) return STEP_SEEK_BACK;
            if (plat_swrite(s, buf, got * 2) != got * 2 || plat_sflush(s) != 0) return STEP_WRITE;
        }
        if (got < want) return STEP_READ;
        done += want;
    }
    return STEP_OK;
}

}  // namespace

std::int16_t vel_free_data(std::uint32_t offset, std::uint32_t length, std::uint16_t refs) {
    const step r = walk_data_entries(offset, length, [refs](std::uint16_t count) {
        return static_cast<std::uint16_t>(refs > count ? 0 : count - refs);
    });
    switch (r) {
        case STEP_OK: return 0;
        case STEP_SEEK: return 1;
        case STEP_READ: return 2;
        case STEP_SEEK_BACK: return 3;
        case STEP_WRITE: return 4;
    }
    return 4;
}

std::int16_t vel_addref_data(std::uint32_t offset, std::uint32_t length, std::uint16_t refs) {
    const step r = walk_data_entries(offset, length, [refs](std::uint16_t count) {
        return static_cast<std::uint16_t>(count + refs);
    });
    switch (r) {
        case STEP_OK: return 0;
        case STEP_SEEK:  // a failed seek shows as the read that follows it
        case STEP_READ: return 1;
        case STEP_SEEK_BACK:
        case STEP_WRITE: return 2;
    }
    return 2;
}

std::int16_t vel_free_hdr(std::uint32_t offset, std::uint32_t length) {
    plat_stream* s = vel_base.halloc_fp;
    static const std::uint8_t zeros[PLAT_STREAM_BUFSIZE] = {};
    plat_sclearerr(s);
    if (plat_sseek(s, offset / VEL_BLOCK, PLAT_SEEK_SET) != 0) return 1;
    for (std::uint32_t left = vel_hdr_blocks(length); left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, sizeof zeros);
        if (plat_swrite(s, zeros, n) != n) return 1;
        left -= static_cast<std::uint32_t>(n);
    }
    return plat_sflush(s) == 0 ? 0 : 1;
}

std::int16_t vel_free_msg(const vel_message& msg, const vel_status& status) {
    // The fields lie back to back from data_offset: their blocks are one run.
    std::uint64_t data_len = 0;
    const std::size_t fields = std::min<std::size_t>(msg.hdr.total_dfields, msg.dfield.size());
    for (std::size_t k = 0; k < fields; ++k) data_len += msg.dfield[k].length;
    if (data_len > 0) {
        const std::int16_t rc =
            vel_free_data(msg.hdr.data_offset, static_cast<std::uint32_t>(std::min<std::uint64_t>(data_len, 0xFFFFFFFFu)), 1);
        if (rc != 0) return rc;
    }
    return vel_free_hdr(msg.idx.offset - status.header_offset, msg.hdr.length);
}
