// The on-disk records: every field at its offset, little-endian.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "msgbase/msgbase.h"
#include "tests/testutil.h"

// Fills on-disk records with values whose bytes differ, encodes them and compares the result with
// literal byte lists, so a swapped byte or shifted field shows. The message header and index
// record are also decoded again. The remaining tests check how byte lengths round up to 256-byte
// blocks and that the header field table agrees with its lookup functions.
TEST(Records, MessageHeaderFieldsAtTheirOffsets) {
    vel_msghdr h;
    std::memcpy(h.id, VEL_MSG_ID, 4);
    h.reserved1 = 0x0102;
    h.version = VEL_VERSION;
    h.length = 0x0304;
    h.attr = 0x0506;
    h.xattr = 0x0708090A;
    h.reserved2 = 0x0B0C0D0E;
    h.written = {0x11121314, 0x1516};
    h.imported = {0x21222324, 0x2526};
    h.number = 0x31323334;
    // Setting just the first and last of the 28 reserved bytes pins both ends of the array. The
    // zeros expected between them rely on a new vel_msghdr starting zeroed.
    h.reserved3[0] = 0x41;
    h.reserved3[27] = 0x42;
    h.data_offset = 0x51525354;
    h.total_dfields = 0x6162;

    std::uint8_t raw[VEL_MSGHDR_SIZE];
    vel_encode_msghdr(h, raw);
    const bytes_t expect = {
        'V', 'H', 'D', 0x1A, 0x02, 0x01, 0x10, 0x01, 0x04, 0x03, 0x06, 0x05,  // id .. attr
        0x0A, 0x09, 0x08, 0x07, 0x0E, 0x0D, 0x0C, 0x0B,                       // xattr, reserved2
        0x14, 0x13, 0x12, 0x11, 0x16, 0x15, 0x24, 0x23, 0x22, 0x21, 0x26, 0x25,  // written, imported
        0x34, 0x33, 0x32, 0x31,                                               // number
        0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42,
        0x54, 0x53, 0x52, 0x51, 0x62, 0x61};
    ASSERT_EQ(expect.size(), VEL_MSGHDR_SIZE);
    EXPECT_EQ(bytes_t(raw, raw + VEL_MSGHDR_SIZE), expect);

    // Encoding the decoded copy covers every field at once: one that decoding missed would come
    // out with different bytes. Comparing the structs themselves would also compare padding.
    vel_msghdr back;
    vel_decode_msghdr(raw, back);
    std::uint8_t again[VEL_MSGHDR_SIZE];
    vel_encode_msghdr(back, again);
    EXPECT_EQ(std::memcmp(raw, again, VEL_MSGHDR_SIZE), 0);
}

TEST(Records, SmallRecordsAtTheirOffsets) {
    // Sized for the status record, the longest here at 24 bytes. Shorter records reuse the buffer,
    // so each check reads just its own length and ignores leftovers.
    std::uint8_t raw[24];

    vel_status st{0x01020304, 0x05060708, 32, 2000, 0x0A0B0C0D, 0x0E0F, 0};
    vel_encode_status(st, raw);
    EXPECT_EQ(bytes_t(raw, raw + 24),
              (bytes_t{4, 3, 2, 1, 8, 7, 6, 5, 32, 0, 0, 0, 0xD0, 0x07, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0x0F, 0x0E, 0, 0}));

    vel_index ix{0x0102, 0x0304, 0x0506, 0x0708, 0x090A0B0C, 0x0D0E0F10, 0x11121314};
    vel_encode_index(ix, raw);
    EXPECT_EQ(bytes_t(raw, raw + 20), (bytes_t{2, 1, 4, 3, 6, 5, 8, 7, 0x0C, 0x0B, 0x0A, 9, 0x10, 0x0F, 0x0E, 0x0D,
                                               0x14, 0x13, 0x12, 0x11}));
    vel_index ix2;
    vel_decode_index(raw, ix2);
    EXPECT_EQ(ix2.offset, ix.offset);
    EXPECT_EQ(ix2.time, ix.time);

    vel_encode_dfield({DF_TAIL, 0x01020304, 0x05060708}, raw);
    EXPECT_EQ(bytes_t(raw, raw + 10), (bytes_t{2, 0, 4, 3, 2, 1, 8, 7, 6, 5}));

    vel_encode_hfield({HF_SUBJECT, 0x0102}, raw);
    EXPECT_EQ(bytes_t(raw, raw + 4), (bytes_t{96, 0, 2, 1}));

    vel_encode_netaddr({2, 5020, 52, 1}, raw);
    EXPECT_EQ(bytes_t(raw, raw + 8), (bytes_t{2, 0, 0x9C, 0x13, 52, 0, 1, 0}));
}

TEST(Records, BlockCounts) {
    // The last case guards against rounding up with a 32-bit addition: 0xFFFFFFFF + 255 wraps to
    // 254, which would give 0 blocks.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 1}, {255, 1}, {256, 1}, {257, 2}, {512, 2}, {513, 3}, {0xFFFFFFFF, 0x01000000}};
    for (auto [len, blocks] : cases) {
        EXPECT_EQ(vel_hdr_blocks(len), blocks) << len;
        EXPECT_EQ(vel_data_blocks(len), blocks) << len;
    }
}

// The header field table is the one list readers work from: one row a type,
// names that tell the types apart, and no row for a type it does not know.
TEST(Records, HeaderFieldTableHasOneRowPerType) {
    std::set<std::uint16_t> types;
    std::set<std::string> names;
    for (const vel_hfield_kind& k : VEL_HFIELD_KINDS) {
        EXPECT_TRUE(types.insert(k.type).second) << k.type;
        EXPECT_TRUE(names.insert(k.name).second) << k.name;
        // Comparing addresses proves the lookup returns this very row, not a copy or another row
        // of the same type.
        EXPECT_EQ(vel_hfield_kind_of(k.type), &k);
        EXPECT_STREQ(vel_hfield_name(k.type), k.name);
    }
    EXPECT_EQ(vel_hfield_name(161), nullptr);
    EXPECT_EQ(vel_hfield_kind_of(0xFFFF), nullptr);
}
