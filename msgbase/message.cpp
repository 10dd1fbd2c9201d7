// Building a message in memory and storing its header and index records.

#include <algorithm>
#include <cstring>
#include <new>

#include "msgbase/internal.h"
#include "msgbase/writerules.h"

using namespace vel_detail;

void vel_init_message(vel_message& msg) {
    msg = vel_message{};
    std::memcpy(msg.hdr.id, VEL_MSG_ID, 4);
    msg.hdr.version = VEL_VERSION;
    // Room for the text's data field, taken where the message is begun: a
    // thread that reads ahead begins it, and then releases it, itself.
    try {
        msg.dfield.reserve(1);
    } catch (const std::bad_alloc&) {
        // vel_add_dfield asks again, and tells.
    }
}

std::int16_t vel_add_hfield(vel_message& msg, std::uint16_t type, std::uint16_t length, const void* data) {
    const std::size_t n = msg.total_hfields;
    // A field that would take the record past what its 16-bit length can say
    // would corrupt the record.
    if (n == 0xFFFF || header_record_length(msg) + VEL_HFIELD_SIZE + length > VEL_MAX_HDR_LENGTH) return 5;
    std::int16_t step = 1;  // the result when the current step finds no memory
    try {
        if (!plat_alloc_ok()) return step;
        // Room grows by doubling, so many fields cost no copy each.
        if (msg.hfield.capacity() < n + 1) msg.hfield.reserve(std::max<std::size_t>(8, 2 * n));
        step = 2;
        if (!plat_alloc_ok()) return step;
        if (msg.hfield_dat.capacity() < n + 1) msg.hfield_dat.reserve(std::max<std::size_t>(8, 2 * n));
        step = 4;
        std::vector<std::uint8_t> buf;
        if (length > 0) {
            if (!plat_alloc_ok()) return step;
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            buf.assign(bytes, bytes + length);
        }
        // Both lists have room now: nothing below can fail.
        msg.hfield.push_back({type, length});
        msg.hfield_dat.push_back(std::move(buf));
    } catch (const std::bad_alloc&) {
        return step;
    }
    msg.total_hfields = static_cast<std::uint16_t>(n + 1);
    return 0;
}

std::int16_t vel_add_dfield(vel_message& msg, std::uint16_t type, std::uint32_t length) {
    const std::size_t n = msg.hdr.total_dfields;
    if (n == 0xFFFF || header_record_length(msg) + VEL_DFIELD_SIZE > VEL_MAX_HDR_LENGTH) return 2;
    try {
        if (!plat_alloc_ok()) return 1;
        msg.dfield.push_back({type, vel_data_length(msg), length});
    } catch (const std::bad_alloc&) {
        return 1;
    }
    msg.hdr.total_dfields = static_cast<std::uint16_t>(n + 1);
    return 0;
}

std::uint32_t vel_dfields_length(std::span<const vel_dfield_bytes> fields) {
    std::uint32_t n = 0;
    for (const vel_dfield_bytes& d : fields) n += data_field_length(d.n);
    return n;
}

std::int16_t vel_add_dfields(vel_message& msg, std::span<const vel_dfield_bytes> fields) {
    for (const vel_dfield_bytes& d : fields)
        if (const std::int16_t rc = vel_add_dfield(msg, d.type, data_field_length(d.n))) return rc;
    return 0;
}

std::uint16_t vel_hdr_length(const vel_message& msg) {
    return static_cast<std::uint16_t>(header_record_length(msg));
}

std::uint32_t vel_hdr_room(const vel_message& msg) {
    const std::uint32_t used = header_record_length(msg);
    return used < VEL_MAX_HDR_LENGTH ? VEL_MAX_HDR_LENGTH - used : 0;
}

std::uint32_t vel_data_length(const vel_message& msg) {
    // A message whose read failed keeps the count it read but no list.
    const std::size_t n_fields = std::min<std::size_t>(msg.hdr.total_dfields, msg.dfield.size());
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < n_fields; ++i) n += msg.dfield[i].length;
    return n;
}

namespace {

// Fast allocation: `blocks` entries at the end of the table under `s`.
std::uint32_t alloc_at_end(plat_stream* s, std::uint32_t blocks, const std::uint8_t* entry, std::size_t width) {
    plat_sclearerr(s);
    if (plat_sseek(s, 0, PLAT_SEEK_END) != 0) return VEL_ALLOC_FAIL;
    const std::int64_t len = plat_stell(s);
    if (len < 0) return VEL_ALLOC_FAIL;
    const std::uint32_t offset = table_end_offset(static_cast<std::uint64_t>(len), width, 0, blocks);
    if (offset == VEL_ALLOC_FAIL || !append_entries(s, static_cast<std::uint64_t>(len), blocks, entry, width))
        return VEL_ALLOC_FAIL;
    return offset;
}

}  // namespace

std::uint32_t vel_fastalloc_data(std::uint32_t length, std::uint16_t refs) {
    std::uint8_t entry[2];
    vel_put16(entry, refs);
    return alloc_at_end(vel_base.dalloc_fp, vel_data_blocks(length), entry, 2);
}

std::uint32_t vel_fastalloc_hdr(std::uint32_t length) {
    const std::uint8_t entry[1] = {1};
    return alloc_at_end(vel_base.halloc_fp, vel_hdr_blocks(length), entry, 1);
}

std::int16_t vel_addmsghdr(vel_message& msg, vel_status& status, std::uint16_t fast, unsigned timeout) {
    if (vel_lock_basehdr(timeout) != 0) return 1;
    if (vel_read_status(status) != 0) {
        (void)vel_unlock_basehdr();  // held since the top of the store
        return 2;
    }
    std::int16_t rc = vel_open_hdralloc(timeout);
    if (rc != 0) {
        (void)vel_unlock_basehdr();  // held since the top of the store
        return rc;
    }
    msg.hdr.length = vel_hdr_length(msg);
    std::uint32_t offset = fast ? vel_fastalloc_hdr(msg.hdr.length) : vel_alloc_hdr(msg.hdr.length);
    if (offset == VEL_ALLOC_FAIL) {
        (void)vel_unlock_basehdr();  // held since the top of the store
        close_stream(vel_base.halloc_fp);
        return -1;
    }
    // Counted in a copy: the status in the file, and the caller's, change only
    // once the message's records are in their files.
    vel_status next = status;
    number_message(msg, next, offset);
    close_stream(vel_base.halloc_fp);

    // Header record, index record, status record, each flushed before the
    // next: no index record points at a header record that is not in the file,
    // and the status never counts a record that is not there.
    std::int16_t result = vel_write_msghdr(msg);
    if (plat_sflush(vel_base.hdr_fp) != 0 && result == 0) result = -2;
    if (result == 0) {
        result = vel_write_index(msg);
        if (plat_sflush(vel_base.index_fp) != 0 && result == 0) result = 1;
    }
    if (result == 0) {
        if (vel_write_status(next) != 0 || plat_sflush(vel_base.hdr_fp) != 0)
            result = 3;
        else
            status = next;
    }
    (void)vel_unlock_basehdr();  // held since the top of the store
    return result;
}

std::int16_t vel_write_msg(const vel_message& msg) {
    std::int16_t rc = vel_write_msghdr(msg);
    if (rc != 0) return rc;
    return vel_write_index(msg);
}

namespace {

// The last record written and its parts, their room kept between messages.
std::vector<std::uint8_t> record_room;
std::vector<record_part> parts_room;

}  // namespace

std::int16_t vel_write_msghdr(const vel_message& msg) {
    plat_stream* s = vel_base.hdr_fp;
    plat_sclearerr(s);
    if (plat_sseek(s, msg.idx.offset, PLAT_SEEK_SET) != 0) return -1;
    std::int16_t encoded;
    try {
        record_room.clear();
        encoded = encode_header_record(msg, record_room, &parts_room);
    } catch (const std::bad_alloc&) {
        return -2;  // nothing written
    }
    // Part by part, so that a write that fails tells which part is missing.
    std::uint32_t at = 0;
    for (const record_part& part : parts_room) {
        const std::size_t n = part.end - at;
        if (plat_swrite(s, record_room.data() + at, n) != n) return part.code;
        at = part.end;
    }
    return encoded;
}

std::int16_t vel_write_index(const vel_message& msg) {
    std::uint8_t raw[VEL_INDEX_SIZE];
    vel_encode_index(msg.idx, raw);
    plat_sclearerr(vel_base.index_fp);
    // A failed seek would put the record over another one.
    if (plat_sseek(vel_base.index_fp, std::int64_t{VEL_INDEX_SIZE} * msg.idx_pos, PLAT_SEEK_SET) != 0) return 1;
    return plat_swrite(vel_base.index_fp, raw, sizeof raw) == sizeof raw ? 0 : 1;
}

void vel_free_msgmem(vel_message& msg) {
    std::vector<vel_dfield>().swap(msg.dfield);
    std::vector<std::vector<std::uint8_t>>().swap(msg.hfield_dat);
    std::vector<vel_hfield>().swap(msg.hfield);
    msg.total_hfields = 0;
    msg.hdr.total_dfields = 0;
    // The slots pointed into the buffers just released.
    msg.to = msg.to_user = msg.from = msg.from_user = nullptr;
    msg.replyto = msg.replyto_user = msg.subj = nullptr;
    msg.to_code = msg.from_code = msg.replyto_code = 0;
    msg.to_net = msg.from_net = msg.replyto_net = vel_net{};
}
