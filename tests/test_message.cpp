// Building a message and storing it: lengths, numbering, placement, padding,
// every byte of the files, and the result codes.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

namespace {

// Tests that store into a base with no messages yet. The first store in each gets number 1,
// position 0 and header offset 32. `base` is the path without its extension, and `st` is the
// caller's copy of the status record.
class Store : public new_base_test {
protected:
    // Tries the lock a store takes, on the 32 bytes of the base header, through a handle of its
    // own, since a lock belongs to the handle that took it. Closing that handle also gives the
    // lock back, so the probe leaves nothing locked for the next step of a test.
    bool lock_is_free() {
        int fd;
        EXPECT_EQ(plat_open_shared(base + ".VHD", &fd), PLAT_OK);
        bool free = plat_lock(fd, 0, 32) == PLAT_OK;
        plat_close(fd);
        return free;
    }
};

// Hand-made little-endian bytes for the expected files.
void le16(bytes_t& b, std::uint16_t v) {
    // Low byte first: 0x0110 becomes the bytes 10 01.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(bytes_t& b, std::uint32_t v) {
    // Low half first, so 2000 (0x000007D0) becomes D0 07 00 00.
    le16(b, static_cast<std::uint16_t>(v));
    le16(b, static_cast<std::uint16_t>(v >> 16));
}
void text(bytes_t& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace

TEST(Message, HeaderLengthOfTheSmallestMessage) {
    vel_message m;
    vel_init_message(m);
    ASSERT_EQ(vel_add_hfield(m, HF_SENDER, 1, "a"), 0);
    ASSERT_EQ(vel_add_hfield(m, HF_RECIPIENT, 1, "b"), 0);
    ASSERT_EQ(vel_add_hfield(m, HF_SUBJECT, 1, "c"), 0);
    ASSERT_EQ(vel_add_dfield(m, DF_TEXT, 7), 0);
    // 70 fixed bytes, 10 for the data field record, and 4 + 1 for each of the three header fields:
    // 70 + 10 + 15 = 95.
    EXPECT_EQ(vel_hdr_length(m), 95);
    EXPECT_EQ(m.total_hfields, 3);
    EXPECT_EQ(m.hfield_dat[1], bytes_t{'b'});

    // A field of length 0 has no buffer and adds only its 4-byte record.
    ASSERT_EQ(vel_add_hfield(m, HF_SENDER_USER, 0, nullptr), 0);
    EXPECT_EQ(vel_hdr_length(m), 99);
    EXPECT_TRUE(m.hfield_dat[3].empty());

    vel_free_msgmem(m);
    EXPECT_EQ(m.total_hfields, 0);
    EXPECT_TRUE(m.hfield.empty());
    EXPECT_TRUE(m.hfield_dat.empty());
    EXPECT_TRUE(m.dfield.empty());
    // Only the fixed part is left. The count of data fields must go back to 0 along with the
    // lists, or the length would still include their 10-byte records.
    EXPECT_EQ(vel_hdr_length(m), 70);
}

// A data field starts where the one before it ends, counted from the start of the message's own
// data. The + 2 in each length is the 16-bit word stored in front of the text. 102 + 52 = 154
// bytes fit in one 256-byte block.
TEST(Message, DataFieldsLieBackToBack) {
    vel_message m;
    vel_init_message(m);
    ASSERT_EQ(vel_add_dfield(m, DF_TEXT, 100 + 2), 0);
    ASSERT_EQ(vel_add_dfield(m, DF_TAIL, 50 + 2), 0);
    ASSERT_EQ(m.hdr.total_dfields, 2);
    EXPECT_EQ(m.dfield[0].offset, 0u);
    EXPECT_EQ(m.dfield[0].length, 102u);
    EXPECT_EQ(m.dfield[1].offset, 102u);
    EXPECT_EQ(m.dfield[1].length, 52u);
    EXPECT_EQ(vel_data_length(m), 154u);
    EXPECT_EQ(vel_data_blocks(vel_data_length(m)), 1u);
}

TEST(Message, FieldsThatFindNoMemoryLeaveTheMessageAsItWas) {
    vel_message m;
    vel_init_message(m);
    ASSERT_EQ(vel_add_hfield(m, HF_SENDER, 3, "Ann"), 0);
    // The three allocations of vel_add_hfield in turn: field list, buffer list, data buffer.
    for (int nth = 1; nth <= 3; ++nth) {
        plat_fail_nth(PLAT_CALL_ALLOC, static_cast<unsigned>(nth), 0);
        // The results are 1, 2 and 4 for the three allocations. When a later one fails, the lists
        // that had already grown must shrink again, or the count and the two lists would disagree
        // about how many fields there are.
        EXPECT_EQ(vel_add_hfield(m, HF_SUBJECT, 2, "Hi"), nth == 3 ? 4 : nth);
        EXPECT_EQ(m.total_hfields, 1);
        EXPECT_EQ(m.hfield.size(), 1u);
        EXPECT_EQ(m.hfield_dat.size(), 1u);
        plat_fail_clear();
    }
    plat_fail_nth(PLAT_CALL_ALLOC, 1, 0);
    EXPECT_EQ(vel_add_dfield(m, DF_TEXT, 10), 1);
    EXPECT_EQ(m.hdr.total_dfields, 0);
    plat_fail_clear();

    // A record longer than its 16-bit length can say is refused too.
    std::string big(65535 - 70 - 4 - 3 - 4, 'x');
    EXPECT_EQ(vel_add_hfield(m, HF_FIDO_SEENBY, static_cast<std::uint16_t>(big.size()), big.data()), 0);
    EXPECT_EQ(vel_hdr_length(m), 65535);
    EXPECT_EQ(vel_hdr_room(m), 0u);
    EXPECT_EQ(vel_add_hfield(m, HF_SUBJECT, 0, nullptr), 5);
    EXPECT_EQ(vel_add_dfield(m, DF_TEXT, 2), 2);
    EXPECT_EQ(m.total_hfields, 2);
}

// Stores three messages whose headers take one block with padding, exactly one block, and one byte
// more than a block. It then builds each of the five files by hand and compares them whole, so a
// shift of a single byte anywhere shows.
TEST_F(Store, ThreeMessagesByteForByte) {
    ASSERT_EQ(store_message("a", "b", "c", {"Hi"}, st, 1000), 0);
    // 70 + 10 + (4 + 100) + (4 + 60) + (4 + 4) = 256: exactly one block.
    ASSERT_EQ(store_message(std::string(100, 'F'), std::string(60, 'T'), "Subj", {std::string(300, 'x')}, st, 2000), 0);
    // 70 + 20 + 3 * 4 + 155 = 257: two blocks.
    ASSERT_EQ(store_message(std::string(150, 'G'), "Bo", "Sub", {"one", "two!"}, st, 3000), 0);

    bytes_t vhd;
    text(vhd, "VEL\x1A");
    le16(vhd, 0x0110);
    le16(vhd, 32);
    le32(vhd, 3);     // last_msg
    le32(vhd, 3);     // total_msgs
    le32(vhd, 32);    // header_offset
    le32(vhd, 2000);  // max_crcs
    le32(vhd, 2000);  // spare_limit
    le16(vhd, 0);
    le16(vhd, 0);

    // Appends the fixed part of a message header, 70 bytes in all. The field records and the
    // header fields must follow in that order, and then zeros up to the next multiple of 256.
    auto msghdr = [&](std::uint16_t length, std::uint32_t imported, std::uint32_t number, std::uint32_t data_offset,
                      std::uint16_t dfields) {
        text(vhd, "VHD\x1A");
        le16(vhd, 0);
        le16(vhd, 0x0110);
        le16(vhd, length);
        le16(vhd, 0);      // attr
        le32(vhd, 0);      // xattr
        le32(vhd, 0);      // reserved2
        le32(vhd, 0);      // written
        le16(vhd, 0);
        le32(vhd, imported);
        le16(vhd, 0);
        le32(vhd, number);
        vhd.insert(vhd.end(), 28, 0);
        le32(vhd, data_offset);
        le16(vhd, dfields);
    };
    // One 10-byte data field record. `off` counts from the message's data offset, not from the
    // start of the data file.
    auto dfield = [&](std::uint32_t off, std::uint32_t len) {
        le16(vhd, DF_TEXT);
        le32(vhd, off);
        le32(vhd, len);
    };
    auto hf = [&](std::uint16_t type, const std::string& s) {
        le16(vhd, type);
        le16(vhd, static_cast<std::uint16_t>(s.size()));
        text(vhd, s);
    };

    msghdr(95, 1000, 1, 0, 1);
    dfield(0, 4);
    hf(HF_SENDER, "a");
    hf(HF_RECIPIENT, "b");
    hf(HF_SUBJECT, "c");
    // 256 - 95 = 161 zeros fill the block.
    vhd.insert(vhd.end(), 161, 0);

    // The data starts at 256, because the 4 bytes of the first message took a whole block. Its own
    // 2 + 300 bytes take two blocks, which puts the third message's data at 256 + 512 = 768.
    msghdr(256, 2000, 2, 256, 1);
    dfield(0, 302);
    hf(HF_SENDER, std::string(100, 'F'));
    hf(HF_RECIPIENT, std::string(60, 'T'));
    hf(HF_SUBJECT, "Subj");

    msghdr(257, 3000, 3, 768, 2);
    dfield(0, 5);
    // The second field follows the 2 + 3 bytes of "one" and is 2 + 4 bytes long.
    dfield(5, 6);
    hf(HF_SENDER, std::string(150, 'G'));
    hf(HF_RECIPIENT, "Bo");
    hf(HF_SUBJECT, "Sub");
    // 257 bytes need two blocks, so 512 - 257 = 255 zeros follow.
    vhd.insert(vhd.end(), 255, 0);
    ASSERT_EQ(vhd.size(), 32u + 256 * 4);
    EXPECT_EQ(read_file(base + ".VHD"), vhd);

    bytes_t vdt;
    le16(vdt, 0);
    text(vdt, "Hi");
    vdt.resize(256, 0);  // the rest of the block is never written
    le16(vdt, 0);
    text(vdt, std::string(300, 'x'));
    // The second message ends at 256 + 302 = 558, and the gap up to 768 reads as zeros. Nothing is
    // padded after the last message, so the file ends at 768 + 11 = 779.
    vdt.resize(768, 0);
    le16(vdt, 0);
    text(vdt, "one");
    le16(vdt, 0);
    text(vdt, "two!");
    EXPECT_EQ(read_file(base + ".VDT"), vdt);

    bytes_t vid;
    // The headers take 1, 1 and 2 blocks after the 32-byte base header: 32, 32 + 256 and 288 +
    // 256.
    const std::uint32_t offsets[] = {32, 288, 544};
    const std::uint32_t times[] = {1000, 2000, 3000};
    for (int i = 0; i < 3; ++i) {
        le16(vid, 0);  // keys: the test's messages leave them 0
        le16(vid, 0);
        le16(vid, 0);
        le16(vid, 0);
        le32(vid, offsets[i]);
        le32(vid, static_cast<std::uint32_t>(i + 1));
        le32(vid, times[i]);
    }
    EXPECT_EQ(read_file(base + ".VID"), vid);

    // The data table has a 16-bit count for each data block (1 + 2 + 1 blocks), the header table
    // one byte for each header block (1 + 1 + 2 blocks).
    EXPECT_EQ(read_file(base + ".VDA"), (bytes_t{1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(read_file(base + ".VHA"), (bytes_t{1, 1, 1, 1}));
}

TEST_F(Store, FirstMessageAndNumbersCountedApartFromPositions) {
    vel_message m;
    // 254 characters and the 2-byte word in front fill one data block exactly, so the table gets a
    // single 2-byte entry.
    ASSERT_EQ(store_message("a", "b", "c", {std::string(254, 't')}, st, 1, &m), 0);
    EXPECT_EQ(m.hdr.number, 1u);
    EXPECT_EQ(m.idx_pos, 0u);
    EXPECT_EQ(m.idx.offset, 32u);
    EXPECT_EQ(m.hdr.data_offset, 0u);
    EXPECT_EQ(read_file(base + ".VDA").size(), 2u) << "one data block";
    ASSERT_EQ(store_message("a", "b", "c", {"x"}, st, 1, &m), 0);
    EXPECT_EQ(m.hdr.number, 2u);
    EXPECT_EQ(m.idx_pos, 1u);
    EXPECT_EQ(st.last_msg, 2u);
    EXPECT_EQ(st.total_msgs, 2u);

    // The status record on disk is what counts, not the caller's copy.
    vel_status disk = st;
    // The two counts are set apart on purpose. The next number comes from last_msg (41 + 1 = 42)
    // and the index position from total_msgs (40), so mixing them up would show. The caller's
    // zeroed status is overwritten with the new values.
    disk.last_msg = 41;
    disk.total_msgs = 40;
    ASSERT_EQ(vel_write_status(disk), 0);
    plat_sflush(vel_base.hdr_fp);
    vel_status stale{};
    ASSERT_EQ(store_message("a", "b", "c", {"x"}, stale, 1, &m), 0);
    EXPECT_EQ(m.hdr.number, 42u);
    EXPECT_EQ(m.idx_pos, 40u);
    EXPECT_EQ(stale.last_msg, 42u);
    EXPECT_EQ(stale.total_msgs, 41u);
    const bytes_t vid = read_file(base + ".VID");
    ASSERT_EQ(vid.size(), 41u * 20);
    vel_index ix;
    vel_decode_index(vid.data() + 40 * 20, ix);
    EXPECT_EQ(ix.number, 42u);
}

TEST_F(Store, StoreResultsAndTheLockIsAlwaysReleased) {
    // Another program holds the base-header lock.
    {
        // A second handle in the same process stands for the other program, as locks are held by
        // the handle.
        int fd;
        ASSERT_EQ(plat_open_shared(base + ".VHD", &fd), PLAT_OK);
        ASSERT_EQ(plat_lock(fd, 0, 32), PLAT_OK);
        vel_message m;
        vel_init_message(m);
        EXPECT_EQ(vel_addmsghdr(m, st, 1, 0), 1);
        plat_close(fd);
    }
    // Another program holds the header-allocation file.
    {
        int fd;
        ASSERT_EQ(plat_open_exclusive(base + ".VHA", &fd), PLAT_OK);
        vel_message m;
        vel_init_message(m);
        EXPECT_EQ(vel_addmsghdr(m, st, 1, 0), -2);
        // A store that gives up after taking the lock must still release it, while the other
        // handle keeps the allocation file.
        EXPECT_TRUE(lock_is_free());
        plat_close(fd);
    }
    // The flushes of one store in order: header-allocation entry, header
    // record, index record, status record. The status is written last, so no
    // failure counts a message whose records are not all in their files.
    const std::pair<unsigned, int> flushes[] = {{1, -1}, {2, -2}, {3, 1}, {4, 3}};
    for (auto [nth, expect] : flushes) {
        vel_message m;
        vel_init_message(m);
        vel_add_hfield(m, HF_SENDER, 1, "a");
        plat_fail_nth(PLAT_CALL_FLUSH, nth, 28 /* ENOSPC */);
        EXPECT_EQ(vel_addmsghdr(m, st, 1, 0), expect) << "flush " << nth;
        plat_fail_clear();
        EXPECT_TRUE(lock_is_free()) << "flush " << nth;
        // The allocation file must be closed after a failure too. It is opened exclusively, so a
        // handle left open would make the next store end with -2.
        EXPECT_EQ(vel_base.halloc_fp, nullptr);
        // When the fourth flush fails, the 20-byte index record is already in the file, but the
        // status does not count it. The next store gets position 0 again and writes over it.
        EXPECT_EQ(read_file(base + ".VID").size(), nth < 4 ? 0u : 20u)
            << "no index record before the header record is in the file, flush " << nth;
        vel_status on_disk;
        ASSERT_EQ(vel_read_status(on_disk), 0);
        EXPECT_EQ(on_disk.last_msg, 0u) << "flush " << nth;
        EXPECT_EQ(on_disk.total_msgs, 0u) << "flush " << nth;
        EXPECT_EQ(st.total_msgs, 0u) << "the caller's status counts no message either";
        vel_free_msgmem(m);
    }
    // The next store takes the number and position the failed ones did not get.
    vel_message m;
    vel_init_message(m);
    vel_add_hfield(m, HF_SENDER, 1, "a");
    EXPECT_EQ(vel_addmsghdr(m, st, 1, 0), 0);
    EXPECT_EQ(m.hdr.number, 1u);
    EXPECT_EQ(m.idx_pos, 0u);
    EXPECT_EQ(st.total_msgs, 1u);
    vel_free_msgmem(m);
}

TEST_F(Store, StatusThatCannotBeReadStoresNothing) {
    // 20 bytes are less than the 32-byte status record, so reading it comes up short. The store
    // ends with 2 before it has created the header-allocation file.
    plat_truncate(plat_sfd(vel_base.hdr_fp), 20);
    vel_message m;
    vel_init_message(m);
    EXPECT_EQ(vel_addmsghdr(m, st, 1, 0), 2);
    EXPECT_TRUE(lock_is_free());
    EXPECT_FALSE(file_exists(base + ".VHA"));
}

TEST_F(Store, HeaderWriterResults) {
    vel_message m;
    vel_init_message(m);
    // No allocation is made here, so the test sets the place itself: the first byte after the base
    // header.
    m.idx.offset = 32;
    plat_fail_nth(PLAT_CALL_SEEK, 1, 5);
    EXPECT_EQ(vel_write_msghdr(m), -1);
    plat_fail_clear();

    // A field's data too big for the buffer goes straight to the file.
    std::string big(3000, 'q');
    ASSERT_EQ(vel_add_hfield(m, HF_SUBJECT, static_cast<std::uint16_t>(big.size()), big.data()), 0);
    plat_fail_nth(PLAT_CALL_WRITE, 1, 28);
    EXPECT_EQ(vel_write_msghdr(m), -5);
    plat_fail_clear();
    // The same message can be written again at the same offset once the fault is gone.
    EXPECT_EQ(vel_write_msghdr(m), 0);
    EXPECT_EQ(vel_write_msg(m), 0);
    vel_free_msgmem(m);
}

TEST_F(Store, FastAllocationAppendsAndFailsWhenTheTableCannotBeWritten) {
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    // 300 bytes take two blocks, each entry set to the second argument, so the next data starts at
    // 512. The one block after it gets the value 3, and the end moves to 768.
    EXPECT_EQ(vel_fastalloc_data(300, 1), 0u);
    EXPECT_EQ(vel_fastalloc_data(1, 3), 512u);
    EXPECT_EQ(vel_fastalloc_data(0, 1), 768u) << "no blocks, the offset of the end";
    plat_fail_nth(PLAT_CALL_WRITE, 1, 28);
    EXPECT_EQ(vel_fastalloc_data(10, 1), VEL_ALLOC_FAIL);
    plat_fail_clear();
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    // Three 16-bit entries: 1, 1 and 3. The allocation that failed left nothing behind, not even
    // when the stream was closed.
    EXPECT_EQ(read_file(base + ".VDA"), (bytes_t{1, 0, 1, 0, 3, 0}));

    ASSERT_EQ(vel_open_hdralloc(0), 0);
    // 513 bytes are one more than two blocks, so three are taken and the next header block starts
    // at 768.
    EXPECT_EQ(vel_fastalloc_hdr(513), 0u);
    EXPECT_EQ(vel_fastalloc_hdr(1), 768u);
    plat_sclose(vel_base.halloc_fp);
    vel_base.halloc_fp = nullptr;
    EXPECT_EQ(read_file(base + ".VHA"), (bytes_t{1, 1, 1, 1}));
}

TEST_F(Store, AllocationStopsWhereOffsetsWouldWrap) {
    // Tables (sparse files) one block short of what 32-bit offsets reach.
    const std::uint64_t last = VEL_MAX_BLOCKS - 1;
    write_file(base + ".VDA", "");
    write_file(base + ".VHA", "");
    std::filesystem::resize_file(base + ".VDA", 2 * last);
    std::filesystem::resize_file(base + ".VHA", last);
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    EXPECT_EQ(vel_fastalloc_data(257, 1), VEL_ALLOC_FAIL) << "the second block would start at 4 GiB";
    EXPECT_EQ(vel_fastalloc_data(256, 1), 0xFFFFFF00u);
    EXPECT_EQ(vel_fastalloc_data(1, 1), VEL_ALLOC_FAIL) << "nothing written for a failure";
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    // The table grew by one entry only: neither refused request added to it.
    EXPECT_EQ(std::filesystem::file_size(base + ".VDA"), 2 * VEL_MAX_BLOCKS);

    ASSERT_EQ(vel_open_hdralloc(0), 0);
    EXPECT_EQ(vel_fastalloc_hdr(300), VEL_ALLOC_FAIL);
    EXPECT_EQ(vel_fastalloc_hdr(200), 0xFFFFFF00u);
    EXPECT_EQ(vel_fastalloc_hdr(200), VEL_ALLOC_FAIL);
    plat_sclose(vel_base.halloc_fp);
    vel_base.halloc_fp = nullptr;
    EXPECT_EQ(std::filesystem::file_size(base + ".VHA"), VEL_MAX_BLOCKS);
}

TEST_F(Store, SearchedHeaderAllocationReusesAFreeRun) {
    // A 300-byte header needs two blocks. The gap at block 1 is too short, so the search goes on
    // to blocks 3 and 4, which gives 3 * 256 = 768 after the base header. The table keeps its five
    // entries.
    write_file(base + ".VHA", bytes_t{1, 0, 1, 0, 0});
    vel_message m;
    vel_init_message(m);
    std::string s(300 - 70 - 4, 's');
    ASSERT_EQ(vel_add_hfield(m, HF_SUBJECT, static_cast<std::uint16_t>(s.size()), s.data()), 0);
    ASSERT_EQ(vel_addmsghdr(m, st, 0, 0), 0);
    EXPECT_EQ(m.idx.offset, 32u + 768);
    EXPECT_EQ(read_file(base + ".VHA"), (bytes_t{1, 0, 1, 1, 1}));
    vel_free_msgmem(m);
}
