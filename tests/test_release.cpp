// Releasing data and header blocks, adding references, and releasing a message.

#include <gtest/gtest.h>

#include <cerrno>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

namespace {

using counts = std::vector<std::uint16_t>;

// Packs each count as 16 bits, low byte first, the layout of a .VDA file: entry i sits at byte 2 *
// i.
bytes_t table_bytes(const counts& c) {
    bytes_t b(c.size() * 2);
    for (std::size_t i = 0; i < c.size(); ++i) vel_put16(&b[2 * i], c[i]);
    return b;
}

counts table_counts(const bytes_t& b) {
    counts c(b.size() / 2);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = vel_get16(&b[2 * i]);
    return c;
}

// Fixture for tests that write allocation tables or store messages, run a release or addref call,
// close the tables and compare the files with the expected counts. The .VDA table has a 16-bit
// reference count for each 256-byte data block; the .VHA table has one byte for each header block,
// 0 meaning free.
class Release : public new_base_test {
protected:
    void TearDown() override {
        // Cleared first so that a failure still armed by a test that stopped early cannot hit the
        // closing calls below.
        plat_fail_clear();
        close_tables();
        new_base_test::TearDown();
    }
    void open_tables() {
        ASSERT_EQ(vel_open_dataalloc(0), 0);
        ASSERT_EQ(vel_open_hdralloc(0), 0);
    }
    void close_tables() {
        // Nulling each pointer makes a second call harmless, which matters because tests close the
        // tables themselves and TearDown does so again.
        for (plat_stream** s : {&vel_base.dalloc_fp, &vel_base.halloc_fp}) {
            if (*s) plat_sclose(*s);
            *s = nullptr;
        }
    }
    // Reads the file and not the open stream, so tests close the tables first to have all changes
    // on disk.
    counts data_table() { return table_counts(read_file(base + ".VDA")); }
    bytes_t hdr_table() { return read_file(base + ".VHA"); }
    // The stored message at `pos`, read back.
    vel_message read_back(std::uint32_t pos) {
        vel_message m;
        m.idx_pos = pos;
        // EXPECT is needed here because gtest's ASSERT macros work only in functions returning
        // void. The caller releases the returned message with vel_free_msgmem.
        EXPECT_EQ(vel_find_index(m), 0);
        EXPECT_EQ(vel_read_msghdr(m), 0);
        return m;
    }
};

}  // namespace

TEST_F(Release, DataCountsGoDownAndUpButNeverBelowZero) {
    struct data_case {
        const char* what;
        counts before;
        bool addref;
        std::uint32_t offset, length;
        std::uint16_t refs;
        int rc;
        counts after;
    };
    // The first entry is offset / 256 and the number of entries is the length rounded up to
    // blocks. Offset 255 with length 2 therefore touches entry 0 alone, though its bytes reach
    // into block 1. Running past the end fails with the same result as a failed read, 2 for free
    // and 1 for addref, and the table does not grow.
    const data_case cases[] = {
        {"one reference off two blocks", {3, 0, 1, 5}, false, 0, 512, 1, 0, {2, 0, 1, 5}},
        {"a count never goes below 0", {3, 0, 1, 5}, false, 256, 300, 4, 0, {3, 0, 0, 5}},
        {"an offset inside a block starts at that block", {1, 1, 1}, false, 300, 1, 1, 0, {1, 0, 1}},
        {"the block count comes from the length alone", {1, 1, 1}, false, 255, 2, 1, 0, {0, 1, 1}},
        {"length 0 touches nothing", {1, 1}, false, 0, 0, 1, 0, {1, 1}},
        {"references added", {3, 0, 1, 5}, true, 256, 512, 2, 0, {3, 2, 3, 5}},
        {"a count wraps at 16 bits", {0xFFFF, 7}, true, 0, 1, 1, 0, {0, 7}},
        {"past the end of the table: the entries before it are freed", {1, 1}, false, 256, 512, 1, 2, {1, 0}},
        {"past the end of the table: added to before it", {1, 1}, true, 256, 512, 1, 1, {1, 2}},
    };
    for (const data_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(base + ".VDA", table_bytes(c.before));
        ASSERT_EQ(vel_open_dataalloc(0), 0);
        const int rc = c.addref ? vel_addref_data(c.offset, c.length, c.refs) : vel_free_data(c.offset, c.length, c.refs);
        EXPECT_EQ(rc, c.rc);
        close_tables();
        EXPECT_EQ(data_table(), c.after);
    }
}

TEST_F(Release, AddrefThenFreeLeavesTheTableAsItWas) {
    // More than one chunk of entries, from a block in the middle of the table.
    counts before(3000);
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint16_t>(i % 5);
    write_file(base + ".VDA", table_bytes(before));
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    // Offset 10 * 256 + 17 falls in block 10 and the length covers 2500 blocks, so entries 10 to
    // 2509 change. The checks below look at both edges and the untouched neighbour on each side.
    ASSERT_EQ(vel_addref_data(10 * 256 + 17, 2500 * 256, 3), 0);
    close_tables();
    counts mid = data_table();
    EXPECT_EQ(mid[9], before[9]);
    EXPECT_EQ(mid[10], before[10] + 3);
    EXPECT_EQ(mid[2509], before[2509] + 3);
    EXPECT_EQ(mid[2510], before[2510]);

    ASSERT_EQ(vel_open_dataalloc(0), 0);
    // Adding before freeing is what makes the round trip exact. Freed first, an entry of 1 would
    // stop at 0 and then end at 3.
    ASSERT_EQ(vel_free_data(10 * 256 + 17, 2500 * 256, 3), 0);
    close_tables();
    EXPECT_EQ(data_table(), before);
}

TEST_F(Release, HeaderBlocksAreFreed) {
    struct hdr_case {
        const char* what;
        bytes_t before;
        std::uint32_t offset, length;
        bytes_t after;
    };
    // Unlike the data table, this one accepts a block past its end: freeing block 2 of a one-entry
    // table writes entry 2, and the skipped entry 1 reads as 0, also free.
    const hdr_case cases[] = {
        {"a record of 300 bytes frees two blocks", {1, 1, 1, 1, 1}, 256, 300, {1, 0, 0, 1, 1}},
        {"an exact block", {1, 1, 1}, 0, 256, {0, 1, 1}},
        {"an offset inside a block", {1, 1, 1}, 300, 1, {1, 0, 1}},
        {"length 0 frees nothing", {1, 1}, 0, 0, {1, 1}},
        {"past the end the table grows with free entries", {1}, 512, 256, {1, 0, 0}},
    };
    for (const hdr_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(base + ".VHA", c.before);
        ASSERT_EQ(vel_open_hdralloc(0), 0);
        EXPECT_EQ(vel_free_hdr(c.offset, c.length), 0);
        close_tables();
        EXPECT_EQ(hdr_table(), c.after);
    }
}

TEST_F(Release, EveryFailureHasItsResult) {
    struct fail_case {
        const char* what;
        int call;  // 0 free_data, 1 addref_data, 2 free_hdr
        plat_call fail;
        unsigned nth;
        int rc;
    };
    // The nth value picks the call of that kind to fail. Freeing data seeks twice, once to read
    // the entries and once to go back and write them, so the second seek gives result 3. A failed
    // write and a failed flush share result 4.
    const fail_case cases[] = {
        {"free: seeking to the entries", 0, PLAT_CALL_SEEK, 1, 1},
        {"free: reading them", 0, PLAT_CALL_READ, 1, 2},
        {"free: seeking back", 0, PLAT_CALL_SEEK, 2, 3},
        {"free: writing them", 0, PLAT_CALL_WRITE, 1, 4},
        {"free: the flush that writes them", 0, PLAT_CALL_FLUSH, 1, 4},
        {"addref: reading", 1, PLAT_CALL_READ, 1, 1},
        {"addref: writing", 1, PLAT_CALL_WRITE, 1, 2},
        {"header: seeking", 2, PLAT_CALL_SEEK, 1, 1},
        {"header: writing", 2, PLAT_CALL_WRITE, 1, 1},
    };
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(base + ".VDA", table_bytes({2, 2}));
        write_file(base + ".VHA", bytes_t{1, 1});
        open_tables();
        // Armed after the tables are open, so calls made while opening are not counted, and
        // cleared before closing, so the failure hits just the call under test.
        plat_fail_nth(c.fail, c.nth, EIO);
        const int rc = c.call == 0   ? vel_free_data(0, 512, 1)
                       : c.call == 1 ? vel_addref_data(0, 512, 1)
                                     : vel_free_hdr(0, 512);
        plat_fail_clear();
        EXPECT_EQ(rc, c.rc);
        close_tables();
        // Nothing was changed before the failure.
        EXPECT_EQ(data_table(), (counts{2, 2}));
        EXPECT_EQ(hdr_table(), (bytes_t{1, 1}));
    }
}

TEST_F(Release, MessageWhoseFieldsShareABlockIsReleasedOnce) {
    // Fields of 200 and 100 bytes: the second starts inside the first block and
    // ends in the second.
    ASSERT_EQ(store_message("Ann", "Bob", "One", {"before"}, st), 0);
    // Each text takes 2 bytes more in the data file, hence 198 and 98 for fields of 200 and 100.
    // Released one by one, both fields would count as one block starting at entry 1, taking two
    // references there and none from entry 2. The 300 bytes must be released as one run.
    ASSERT_EQ(store_message("Cy", "Dee", "Two", {std::string(198, 'a'), std::string(98, 'b')}, st), 0);
    ASSERT_EQ(store_message("Eve", "Fay", "Three", {"after"}, st), 0);
    ASSERT_EQ(data_table(), (counts{1, 1, 1, 1}));
    ASSERT_EQ(hdr_table(), (bytes_t{1, 1, 1}));

    vel_message m = read_back(1);
    ASSERT_EQ(m.dfield.size(), 2u);
    ASSERT_EQ(m.dfield[1].offset, 200u);

    // A second reference on both blocks, as a message sharing the text would add.
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    ASSERT_EQ(vel_addref_data(m.hdr.data_offset, 300, 1), 0);
    close_tables();
    ASSERT_EQ(data_table(), (counts{1, 2, 2, 1}));

    ASSERT_EQ(vel_lock_basehdr(0), 0);
    open_tables();
    EXPECT_EQ(vel_free_msg(m, st), 0);
    close_tables();
    vel_unlock_basehdr();
    // Each block lost exactly one reference; the neighbours kept theirs.
    EXPECT_EQ(data_table(), (counts{1, 1, 1, 1}));
    EXPECT_EQ(hdr_table(), (bytes_t{1, 0, 1}));

    // Released again, the blocks become free and stay at 0.
    write_file(base + ".VHA", bytes_t{1, 1, 1});
    open_tables();
    EXPECT_EQ(vel_free_msg(m, st), 0);
    EXPECT_EQ(vel_free_msg(m, st), 0);
    close_tables();
    EXPECT_EQ(data_table(), (counts{1, 0, 0, 1}));
    EXPECT_EQ(hdr_table(), (bytes_t{1, 0, 1}));
    vel_free_msgmem(m);
}

TEST_F(Release, MessageOfTwoHeaderBlocks) {
    ASSERT_EQ(store_message("Ann", "Bob", "One", {"x"}, st), 0);
    // The fixed header of 70 bytes plus a 200-character name passes 256, so the record needs two
    // header blocks. Without text it owns no data block, and the single data entry belongs to the
    // first message.
    ASSERT_EQ(store_message(std::string(200, 'F'), "Bob", "Two", {}, st), 0);
    ASSERT_EQ(hdr_table(), (bytes_t{1, 1, 1}));
    vel_message m = read_back(1);
    EXPECT_EQ(m.hdr.total_dfields, 0);
    open_tables();
    EXPECT_EQ(vel_free_msg(m, st), 0);
    close_tables();
    EXPECT_EQ(hdr_table(), (bytes_t{1, 0, 0}));
    EXPECT_EQ(data_table(), (counts{1}));
    vel_free_msgmem(m);
}

TEST_F(Release, DataFailureKeepsTheHeaderBlocks) {
    ASSERT_EQ(store_message("Ann", "Bob", "One", {"x"}, st), 0);
    vel_message m = read_back(0);
    open_tables();
    plat_fail_nth(PLAT_CALL_WRITE, 1, EIO);
    // Result 4 is the one vel_free_data gives for a failed write. It shows that data is released
    // before the header and that a failure there ends the call, leaving the header block
    // allocated.
    EXPECT_EQ(vel_free_msg(m, st), 4);
    plat_fail_clear();
    close_tables();
    EXPECT_EQ(data_table(), (counts{1}));
    EXPECT_EQ(hdr_table(), (bytes_t{1}));
    vel_free_msgmem(m);
}
