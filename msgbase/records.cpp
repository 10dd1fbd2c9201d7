// Field-by-field little-endian coding of the on-disk records.

#include <cstring>

#include "msgbase/msgbase.h"

// Converts records between their in-memory structs and fixed byte layouts, one encode and decode
// pair per record type. A pair must use the same offsets, since a field moved on one side alone
// would read back as something else. Numbers go through the vel_put and vel_get helpers at
// explicit offsets, so struct padding never reaches the disk. Buffer sizes are not checked here:
// the caller supplies room for the whole record. The functions at the end turn byte lengths into
// block counts and look up header field types.
void vel_encode_basehdr(const vel_basehdr& r, std::uint8_t* out) {
    std::memcpy(out, r.id, 4);
    vel_put16(out + 4, r.version);
    vel_put16(out + 6, r.length);
}

void vel_decode_basehdr(const std::uint8_t* in, vel_basehdr& r) {
    std::memcpy(r.id, in, 4);
    r.version = vel_get16(in + 4);
    r.length = vel_get16(in + 6);
}

void vel_encode_status(const vel_status& r, std::uint8_t* out) {
    vel_put32(out + 0, r.last_msg);
    vel_put32(out + 4, r.total_msgs);
    vel_put32(out + 8, r.header_offset);
    vel_put32(out + 12, r.max_crcs);
    vel_put32(out + 16, r.spare_limit);
    vel_put16(out + 20, r.spare_word);
    vel_put16(out + 22, r.reserved);
}

// Reads 24 bytes. With the 8 of the base header in front, that makes the 32 that status_rules
// demands of header_offset.
void vel_decode_status(const std::uint8_t* in, vel_status& r) {
    r.last_msg = vel_get32(in + 0);
    r.total_msgs = vel_get32(in + 4);
    r.header_offset = vel_get32(in + 8);
    r.max_crcs = vel_get32(in + 12);
    r.spare_limit = vel_get32(in + 16);
    r.spare_word = vel_get16(in + 20);
    r.reserved = vel_get16(in + 22);
}

// Takes 6 bytes with no padding, which is why the message header can place two of these at 20 and
// 26 and its number at 32.
void vel_encode_when(const vel_when& r, std::uint8_t* out) {
    vel_put32(out, r.time);
    vel_put16(out + 4, r.zone);
}

void vel_decode_when(const std::uint8_t* in, vel_when& r) {
    r.time = vel_get32(in);
    r.zone = vel_get16(in + 4);
}

void vel_encode_msghdr(const vel_msghdr& r, std::uint8_t* out) {
    std::memcpy(out, r.id, 4);
    vel_put16(out + 4, r.reserved1);
    vel_put16(out + 6, r.version);
    vel_put16(out + 8, r.length);
    vel_put16(out + 10, r.attr);
    vel_put32(out + 12, r.xattr);
    vel_put32(out + 16, r.reserved2);
    vel_encode_when(r.written, out + 20);
    vel_encode_when(r.imported, out + 26);
    vel_put32(out + 32, r.number);
    // Copied as raw bytes, so what was read is written back unchanged; 36 + 28 ends at 64, where
    // data_offset begins.
    std::memcpy(out + 36, r.reserved3, 28);
    vel_put32(out + 64, r.data_offset);
    vel_put16(out + 68, r.total_dfields);
}

void vel_decode_msghdr(const std::uint8_t* in, vel_msghdr& r) {
    std::memcpy(r.id, in, 4);
    r.reserved1 = vel_get16(in + 4);
    r.version = vel_get16(in + 6);
    r.length = vel_get16(in + 8);
    r.attr = vel_get16(in + 10);
    r.xattr = vel_get32(in + 12);
    r.reserved2 = vel_get32(in + 16);
    vel_decode_when(in + 20, r.written);
    vel_decode_when(in + 26, r.imported);
    r.number = vel_get32(in + 32);
    std::memcpy(r.reserved3, in + 36, 28);
    r.data_offset = vel_get32(in + 64);
    r.total_dfields = vel_get16(in + 68);
}

void vel_encode_dfield(const vel_dfield& r, std::uint8_t* out) {
    vel_put16(out, r.type);
    // The 32-bit offset sits at byte 2, right behind the 16-bit type, so a record is 10 packed
    // bytes.
    vel_put32(out + 2, r.offset);
    vel_put32(out + 6, r.length);
}

void vel_decode_dfield(const std::uint8_t* in, vel_dfield& r) {
    r.type = vel_get16(in);
    r.offset = vel_get32(in + 2);
    r.length = vel_get32(in + 6);
}

void vel_encode_hfield(const vel_hfield& r, std::uint8_t* out) {
    vel_put16(out, r.type);
    // This length counts the bytes that follow the 4-byte field header, not the header itself.
    vel_put16(out + 2, r.length);
}

void vel_decode_hfield(const std::uint8_t* in, vel_hfield& r) {
    r.type = vel_get16(in);
    r.length = vel_get16(in + 2);
}

void vel_encode_index(const vel_index& r, std::uint8_t* out) {
    vel_put16(out + 0, r.to_key);
    vel_put16(out + 2, r.from_key);
    vel_put16(out + 4, r.subj_crc);
    vel_put16(out + 6, r.attr);
    vel_put32(out + 8, r.offset);
    vel_put32(out + 12, r.number);
    vel_put32(out + 16, r.time);
}

void vel_decode_index(const std::uint8_t* in, vel_index& r) {
    r.to_key = vel_get16(in + 0);
    r.from_key = vel_get16(in + 2);
    r.subj_crc = vel_get16(in + 4);
    r.attr = vel_get16(in + 6);
    r.offset = vel_get32(in + 8);
    r.number = vel_get32(in + 12);
    r.time = vel_get32(in + 16);
}

void vel_encode_netaddr(const vel_netaddr& r, std::uint8_t* out) {
    vel_put16(out + 0, r.zone);
    vel_put16(out + 2, r.net);
    vel_put16(out + 4, r.node);
    vel_put16(out + 6, r.point);
}

void vel_decode_netaddr(const std::uint8_t* in, vel_netaddr& r) {
    r.zone = vel_get16(in + 0);
    r.net = vel_get16(in + 2);
    r.node = vel_get16(in + 4);
    r.point = vel_get16(in + 6);
}

std::uint32_t vel_hdr_blocks(std::uint32_t length) {
    // Rounds up to 256-byte blocks: 0 gives 0, 256 gives 1, 257 gives 2. Adding 255 before the
    // shift would wrap for lengths near the 32-bit limit.
    return (length >> 8) + ((length & 0xFF) ? 1u : 0u);
}

std::uint32_t vel_data_blocks(std::uint32_t length) { return vel_hdr_blocks(length); }

// Gives a pointer into the table itself, not a copy, or null for a type the table doesn't list.
const vel_hfield_kind* vel_hfield_kind_of(std::uint16_t type) {
    for (const vel_hfield_kind& k : VEL_HFIELD_KINDS)
        if (k.type == type) return &k;
    return nullptr;
}

const char* vel_hfield_name(std::uint16_t type) {
    const vel_hfield_kind* k = vel_hfield_kind_of(type);
    // An unlisted type gives null, so test the result before printing it.
    return k ? k->name : nullptr;
}
