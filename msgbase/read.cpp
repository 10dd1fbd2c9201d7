// Reading stored messages back: the index, a message's header lock, header
// records and data fields, and the read-only open that looking at a base needs.

#include <cstring>
#include <new>

#include "msgbase/internal.h"
#include "msgbase/reading.h"

using namespace vel_detail;

namespace {

// The fixed header is what one message's lock covers.
constexpr std::uint32_t MSGHDR_LOCK_LEN = VEL_MSGHDR_SIZE;

// On success the stream takes over fd; if plat_sopen fails, fd is still ours and has to be closed
// here or it leaks. When the open itself fails, out is left untouched, which is why vel_open_read
// nulls all three streams first.
bool open_read_stream(const char* ext, plat_stream*& out) {
    int fd;
    if (plat_open_read_nolink(base_file(ext), &fd) != PLAT_OK) return false;
    out = plat_sopen(fd, false);
    if (!out) {
        plat_close(fd);
        return false;
    }
    return true;
}

// pos counts records from 0, not bytes. The product is taken in 64 bits so a high position can't
// wrap. A position past the end shows up as a short read, and out is then left as it was, which
// vel_find_index relies on.
bool read_index_at(plat_stream* s, std::uint32_t pos, vel_index& out) {
    std::uint8_t raw[VEL_INDEX_SIZE];
    plat_sseek(s, std::int64_t{VEL_INDEX_SIZE} * pos, PLAT_SEEK_SET);
    if (plat_sread(s, raw, sizeof raw) != sizeof raw) return false;
    vel_decode_index(raw, out);
    return true;
}

// The first two bytes of a reader's buffer (length + 1 bytes, zero-filled).
std::uint16_t u16_of(const std::vector<std::uint8_t>& buf) {
    // Low byte first: 0x34 0x12 gives 0x1234. A one-byte field 0x34 takes its high byte from the
    // extra zero and gives 0x0034, and an empty field has only that zero and gives 0.
    return static_cast<std::uint16_t>(buf[0] | (buf.size() > 1 ? buf[1] << 8 : 0));
}

// The text and address slots borrow buf's memory rather than copy it, so buf must not be resized
// afterwards. Growing hfield_dat is harmless, since moving an inner vector keeps its heap block.
// An unknown type fills no slot but its record and data stay in the message, and when a type
// repeats the last one wins.
void fill_slot(vel_message& m, std::uint16_t type, const std::vector<std::uint8_t>& buf) {
    const vel_hfield_kind* kind = vel_hfield_kind_of(type);
    if (!kind) return;
    const char* text = reinterpret_cast<const char*>(buf.data());
    switch (kind->slot) {
        case VEL_SLOT_FROM: m.from = text; break;
        case VEL_SLOT_FROM_CODE: m.from_code = u16_of(buf); break;
        case VEL_SLOT_FROM_NETTYPE: m.from_net.type = u16_of(buf); break;
        case VEL_SLOT_FROM_NETADDR: m.from_net.addr = buf.data(); break;
        case VEL_SLOT_FROM_USER: m.from_user = text; break;
        case VEL_SLOT_REPLYTO: m.replyto = text; break;
        case VEL_SLOT_REPLYTO_CODE: m.replyto_code = u16_of(buf); break;
        case VEL_SLOT_REPLYTO_NETTYPE: m.replyto_net.type = u16_of(buf); break;
        case VEL_SLOT_REPLYTO_NETADDR: m.replyto_net.addr = buf.data(); break;
        case VEL_SLOT_REPLYTO_USER: m.replyto_user = text; break;
        case VEL_SLOT_TO: m.to = text; break;
        case VEL_SLOT_TO_CODE: m.to_code = u16_of(buf); break;
        case VEL_SLOT_TO_NETTYPE: m.to_net.type = u16_of(buf); break;
        case VEL_SLOT_TO_NETADDR: m.to_net.addr = buf.data(); break;
        case VEL_SLOT_TO_USER: m.to_user = text; break;
        case VEL_SLOT_SUBJ: m.subj = text; break;
        case VEL_SLOT_NONE: break;
    }
}

// The state every failure after the fixed header leaves: no field memory, no
// slots; idx, idx_pos and hdr stay.
std::int16_t fail_empty(vel_message& m, std::int16_t rc) {
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // The slots must be nulled along with it because they point into hfield_dat. hdr.total_dfields
    // keeps its value, so it can exceed dfield.size() after a failure.
    std::vector<vel_dfield>().swap(m.dfield);
    std::vector<std::vector<std::uint8_t>>().swap(m.hfield_dat);
    std::vector<vel_hfield>().swap(m.hfield);
    m.total_hfields = 0;
    m.to = m.to_user = m.from = m.from_user = nullptr;
    m.replyto = m.replyto_user = m.subj = nullptr;
    m.to_code = m.from_code = m.replyto_code = 0;
    m.to_net = m.from_net = m.replyto_net = vel_net{};
    return rc;
}

}  // namespace

// Needs msg.idx filled in beforehand. The message is reset except for idx and idx_pos, so a number
// the caller put in hdr is replaced by what the file holds. The fixed header gives the total
// length, then come the data field records, then header fields until that length is used up.
std::int16_t vel_detail::read_msghdr(plat_stream* s, vel_message& msg, std::uint32_t* consumed) {
    plat_sclearerr(s);
    plat_sseek(s, msg.idx.offset, PLAT_SEEK_SET);
    const vel_index idx = msg.idx;
    const std::uint32_t idx_pos = msg.idx_pos;
    msg = vel_message{};
    msg.idx = idx;
    msg.idx_pos = idx_pos;
    if (consumed) *consumed = 0;

    std::uint8_t raw[VEL_MSGHDR_SIZE] = {};
    const std::size_t got = plat_sread(s, raw, sizeof raw);
    // Decoded before the checks, so hdr is filled even for -1, -2 and -9; raw starts zeroed so a
    // short read still decodes defined bytes. Those three returns need no fail_empty, as nothing
    // beyond the fixed header has been set since the reset.
    vel_decode_msghdr(raw, msg.hdr);
    if (got != sizeof raw) return -1;
    if (std::memcmp(msg.hdr.id, VEL_MSG_ID, 4) != 0) return -2;
    if (msg.hdr.version < VEL_VERSION) return -9;

    const std::uint32_t length = msg.hdr.length;
    // p counts bytes from the start of the message header, fixed part included, to compare
    // directly with length.
    std::uint32_t p = VEL_MSGHDR_SIZE;
    try {
        if (msg.hdr.total_dfields != 0) {
            if (!plat_alloc_ok()) return fail_empty(msg, -3);
            msg.dfield.reserve(msg.hdr.total_dfields);
        }
        for (std::uint32_t i = 0; i < msg.hdr.total_dfields && p < length; ++i) {
            std::uint8_t rec[VEL_DFIELD_SIZE];
            if (plat_sread(s, rec, sizeof rec) != sizeof rec) return fail_empty(msg, -4);
            vel_dfield d;
            vel_decode_dfield(rec, d);
            msg.dfield.push_back(d);
            p += VEL_DFIELD_SIZE;
        }
        // The loop above also stops when p reaches length, so a count larger than the header has
        // room for ends here.
        if (msg.dfield.size() < msg.hdr.total_dfields) return fail_empty(msg, -8);

        while (p < length) {
            if (!plat_alloc_ok()) return fail_empty(msg, -3);
            // Both vectors and total_hfields grow together before the read, keeping hfield[i] and
            // hfield_dat[i] a pair.
            msg.hfield_dat.emplace_back();
            if (!plat_alloc_ok()) return fail_empty(msg, -3);
            msg.hfield.emplace_back();
            ++msg.total_hfields;

            std::uint8_t rec[VEL_HFIELD_SIZE];
            if (plat_sread(s, rec, sizeof rec) != sizeof rec) return fail_empty(msg, -5);
            vel_hfield& f = msg.hfield.back();
            vel_decode_hfield(rec, f);
            p += VEL_HFIELD_SIZE;

            std::vector<std::uint8_t>& buf = msg.hfield_dat.back();
            if (!plat_alloc_ok()) return fail_empty(msg, -3);
            // The extra zero byte terminates the text slots: a 5-byte field gets 6 bytes, and an
            // empty one gets a single zero, so its slot is "" and not null.
            buf.assign(std::size_t{f.length} + 1, 0);
            if (f.length != 0 && plat_sread(s, buf.data(), f.length) != f.length) return fail_empty(msg, -6);
            fill_slot(msg, f.type, buf);
            p += f.length;
        }
    } catch (const std::bad_alloc&) {
        return fail_empty(msg, -3);
    }
    // Tests that the fields are present, not that they have content; an empty subject passes.
    if (!msg.from || !msg.to || !msg.subj) return fail_empty(msg, -7);
    // Set on success only, so it stays 0 on failure. It can exceed hdr.length when the last field
    // runs past it.
    if (consumed) *consumed = p;
    return 0;
}

// Returns 2, 1 or 3 when the header, data or index file won't open, and -2 or -3 for a wrong id or
// too low a version. Each failure closes the streams opened before it.
std::int16_t vel_open_read() {
    vel_base.hdr_fp = vel_base.data_fp = vel_base.index_fp = nullptr;
    if (!open_read_stream(".VHD", vel_base.hdr_fp)) return 2;
    // A header file shorter than the base header skips the id and version checks and is still
    // opened.
    if (plat_slength(vel_base.hdr_fp) >= static_cast<std::int64_t>(VEL_BASEHDR_SIZE)) {
        std::uint8_t raw[VEL_BASEHDR_SIZE] = {};
        plat_sread(vel_base.hdr_fp, raw, sizeof raw);
        vel_basehdr bh;
        vel_decode_basehdr(raw, bh);
        const std::int16_t rc = std::memcmp(bh.id, VEL_BASE_ID, 4) != 0 ? -2 : bh.version < VEL_VERSION ? -3 : 0;
        if (rc != 0) {
            close_stream(vel_base.hdr_fp);
            return rc;
        }
        plat_sseek(vel_base.hdr_fp, 0, PLAT_SEEK_SET);
    }
    if (!open_read_stream(".VDT", vel_base.data_fp)) {
        close_stream(vel_base.hdr_fp);
        return 1;
    }
    if (!open_read_stream(".VID", vel_base.index_fp)) {
        close_stream(vel_base.data_fp);
        close_stream(vel_base.hdr_fp);
        return 3;
    }
    return 0;
}

// Number 0 means look up by idx_pos; any other number is searched for and idx_pos is set to where
// it was found. msg is unchanged when nothing is found.
std::int16_t vel_find_index(vel_message& msg) {
    plat_stream* s = vel_base.index_fp;
    plat_sclearerr(s);
    if (msg.hdr.number == 0) return read_index_at(s, msg.idx_pos, msg.idx) ? 0 : 1;

    const std::int64_t len = plat_slength(s);
    if (len <= 0) return 1;
    // The division drops an incomplete record at the end.
    const std::uint64_t records = static_cast<std::uint64_t>(len) / VEL_INDEX_SIZE;
    const std::uint32_t n = records > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(records);
    if (n == 0) return 1;

    const std::uint32_t want = msg.hdr.number;
    std::uint32_t low = 0, high = n, mid = n / 2;
    // The range halves at every step of an index in order; one out of order can
    // stop the halving, and then the search ends as not found.
    for (int step = 0; step < 64; ++step) {
        vel_index rec;
        if (!read_index_at(s, mid, rec)) return 1;
        // With one candidate left, a mismatch settles it. For 10, 20, 30, 40 and want 25: mid 2
        // (30) sets high to 2, mid 1 (20) sets low to 1 and mid to 2, and 30 fails here.
        if (high - 1 == low && rec.number != want) return 1;
        if (want < rec.number) {
            high = mid;
            mid = low + (high - low) / 2;
        } else if (want > rec.number) {
            low = mid;
            // Rounds up, so mid can reach high. Wanting 50 in the same four records goes to mid 2,
            // 3 and then 4, where the read past the end returns not found.
            mid = high - (high - low) / 2;
        } else {
            msg.idx = rec;
            msg.idx_pos = mid;
            return 0;
        }
    }
    return 1;
}

std::int16_t vel_last_index(vel_index& idx) {
    plat_stream* s = vel_base.index_fp;
    plat_sclearerr(s);
    const std::int64_t len = plat_slength(s);
    if (len < static_cast<std::int64_t>(VEL_INDEX_SIZE)) return -1;
    std::uint8_t raw[VEL_INDEX_SIZE];
    plat_sseek(s, len - static_cast<std::int64_t>(VEL_INDEX_SIZE), PLAT_SEEK_SET);
    if (plat_sread(s, raw, sizeof raw) != sizeof raw) return -2;
    vel_decode_index(raw, idx);
    return 0;
}

// The range comes from msg.idx.offset, so the index must be looked up first, and idx must not
// change before vel_unlock_msghdr. Reading the header in between is fine, as read_msghdr preserves
// idx.
std::int16_t vel_lock_msghdr(const vel_message& msg, unsigned timeout) {
    const int fd = plat_sfd(vel_base.hdr_fp);
    const std::uint32_t off = msg.idx.offset;
    return wait_for(timeout, true, [&] { return plat_lock(fd, off, MSGHDR_LOCK_LEN); }) == WAIT_OK ? 0 : -1;
}

std::int16_t vel_unlock_msghdr(const vel_message& msg) {
    return plat_unlock(plat_sfd(vel_base.hdr_fp), msg.idx.offset, MSGHDR_LOCK_LEN) == PLAT_OK ? 0 : -1;
}

std::int16_t vel_read_msghdr(vel_message& msg) { return read_msghdr(vel_base.hdr_fp, msg); }

std::int16_t vel_read_dfield(const vel_message& msg, std::uint16_t k, std::vector<std::uint8_t>& text) {
    // The second test alone is not enough: after a failed header read the count remains while
    // dfield is empty.
    if (k >= msg.dfield.size() || k >= msg.hdr.total_dfields) return 1;
    const vel_dfield& d = msg.dfield[k];
    // d.length includes the two-byte lead word, so 10 means 8 bytes of text and 2 is a valid empty
    // field.
    if (d.length < 2) return 2;
    plat_stream* s = vel_base.data_fp;
    plat_sclearerr(s);
    const std::int64_t file_len = plat_slength(s);
    // Summed in 64 bits; in 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass the check below.
    const std::uint64_t at = std::uint64_t{msg.hdr.data_offset} + d.offset;
    // Checked before anything is allocated, so a damaged length costs nothing.
    if (file_len < 0 || at + d.length > static_cast<std::uint64_t>(file_len)) return 3;
    try {
        if (!plat_alloc_ok()) return -3;
        text.assign(d.length - 2, 0);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    std::uint8_t lead[2];
    if (plat_sseek(s, static_cast<std::int64_t>(at), PLAT_SEEK_SET) != 0 || plat_sread(s, lead, 2) != 2 ||
        plat_sread(s, text.data(), text.size()) != text.size())
        return 3;
    // On 4 the text has already been read into the caller's vector; only the return code tells it
    // apart from success.
    return vel_get16(lead) == 0 ? 0 : 4;
}

// Only for codes from vel_read_msghdr: vel_open_read uses -2 and -3 with other meanings.
const char* vel_read_msghdr_cause(std::int16_t rc) {
    switch (rc) {
        case -1: return "a short read of the 70-byte fixed header";
        case -2: return "it does not begin with \"VHD\" 0x1A";
        case -9: return "its version is below 0x0110";
        case -3: return "no memory to read it";
        case -4: return "a short read of a data field record";
        case -8: return "its length ends before all its data field records";
        case -5: return "a short read of a header field record (truncated)";
        case -6: return "a short read of a header field's data (truncated)";
        case -7: return "it has no sender, recipient or subject field";
        default: return "it cannot be read";
    }
}

const char* vel_read_dfield_cause(std::int16_t rc) {
    switch (rc) {
        case 1: return "there is no such data field";
        case 2: return "it is shorter than its lead word";
        case 3: return "it lies past the end of the data file or cannot be read";
        case 4: return "its lead word is not 0";
        case -3: return "no memory to read it";
        default: return "it cannot be read";
    }
}
