// The CRC history: duplicates, the oldest dropped when full, and waiting.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

namespace {

// Checks the add and remove calls of the CRC history by their return code and by the exact bytes
// left in the file. A test writes a starting file, calls vel_addcrc or vel_delcrc with a capacity,
// a CRC and a number of seconds to wait, then reads the file back. Neither call takes a path, so
// both depend on the base that the inherited fixture sets up. An add gives 0 for a new entry and 1
// for a duplicate, a removal gives 0 when done and 1 when nothing matched, and failures are
// negative. Tests that make platform calls fail must clear that state before they go on.
class History : public new_base_test {
protected:
    std::string vch;
    void SetUp() override {
        // This override replaces the inherited SetUp, so without the explicit call the base would
        // not be prepared.
        new_base_test::SetUp();
        vch = base + ".VCH";
    }
};

// Builds the file image: four bytes per CRC, lowest byte first whatever the host's byte order.
// 0x0909 becomes 09 09 00 00.
bytes_t entries(std::initializer_list<std::uint32_t> crcs) {
    bytes_t b;
    for (std::uint32_t c : crcs)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
    return b;
}

}  // namespace

TEST_F(History, Cases) {
    struct Case {
        const char* what;
        bool file_exists;
        bytes_t before;
        std::uint32_t max_crcs, crc;
        int expect;
        bytes_t after;
    };
    // With capacity 3 on {1, 2, 3, 7, 5} only 1, 2 and 3 are compared, so the 7 in fourth place is
    // missed and the add gives 0. Then 1 is dropped, 7 follows 2 and 3, and the file shrinks from
    // 20 to 12 bytes. In the six-byte row the CRC 0x0909 begins with the same two bytes as the
    // leftover 9, 9, so comparing the partial entry as if padded with zeros would wrongly give 1.
    const Case cases[] = {
        {"a missing file is created", false, {}, 5, 7, 0, entries({7})},
        {"new entries go last", true, entries({1, 2}), 5, 7, 0, entries({1, 2, 7})},
        {"a duplicate changes nothing", true, entries({1, 7, 2}), 5, 7, 1, entries({1, 7, 2})},
        {"full: the oldest is dropped", true, entries({1, 2, 3}), 3, 7, 0, entries({2, 3, 7})},
        {"full: the oldest still counts", true, entries({7, 2, 3}), 3, 7, 1, entries({7, 2, 3})},
        {"capacity 1", true, entries({1}), 1, 7, 0, entries({7})},
        {"lowered capacity: only the oldest are compared", true, entries({1, 2, 3, 7, 5}), 3, 7, 0,
         entries({2, 3, 7})},
        {"lowered capacity: a duplicate among them", true, entries({1, 2, 3, 4, 5}), 3, 2, 1,
         entries({1, 2, 3, 4, 5})},
        {"a partial entry is not compared, the new one takes its place", true, bytes_t{7, 0, 0, 0, 9, 9}, 5,
         0x0909, 0, bytes_t{7, 0, 0, 0, 9, 9, 0, 0}},
        {"a whole entry before a partial one is compared", true, bytes_t{7, 0, 0, 0, 9}, 5, 7, 1,
         bytes_t{7, 0, 0, 0, 9}},
    };
    for (const Case& c : cases) {
        // The previous row leaves its file behind; without this the missing-file row would not
        // start from nothing.
        std::filesystem::remove(vch);
        if (c.file_exists) write_file(vch, c.before);
        EXPECT_EQ(vel_addcrc(c.max_crcs, c.crc, 0), c.expect) << c.what;
        EXPECT_EQ(read_file(vch), c.after) << c.what;
    }
    // Written over a partial entry, not after it, the new one stays on the
    // 4-byte grid and is found by the next run, as are those after it.
    write_file(vch, bytes_t{7, 0, 0, 0, 9, 9});
    EXPECT_EQ(vel_addcrc(5, 0x0909, 0), 0);
    EXPECT_EQ(vel_addcrc(5, 0x0909, 0), 1);
    // The file is 8 bytes long by now, so this entry lands at offset 8 and makes it 12.
    EXPECT_EQ(vel_addcrc(5, 8, 0), 0);
    EXPECT_EQ(vel_addcrc(5, 8, 0), 1);
    EXPECT_EQ(read_file(vch), entries({7, 0x0909, 8}));
}

TEST_F(History, SameTextTwiceAndCapacityZero) {
    // Capacity 0 gives the same 0 as a recorded entry, so only the file check tells the two apart.
    EXPECT_EQ(vel_addcrc(0, 7, 0), 0);
    EXPECT_FALSE(file_exists(vch)) << "capacity 0 touches nothing";
    EXPECT_EQ(vel_addcrc(2000, 0xCBF43926, 0), 0);
    EXPECT_EQ(vel_addcrc(2000, 0xCBF43926, 0), 1);
    EXPECT_EQ(read_file(vch), entries({0xCBF43926}));
    EXPECT_EQ(vel_addcrc(0, 0xCBF43926, 0), 0) << "duplicate detection off";
}

TEST_F(History, ErrorsLeaveTheFileAlone) {
    write_file(vch, entries({1, 2}));
    // Each failure is set to hit the first call of its kind, and the distinct codes -3 and -4 show
    // which step stopped the add.
    plat_fail_nth(PLAT_CALL_ALLOC, 1, 0);
    EXPECT_EQ(vel_addcrc(5, 7, 0), -3);
    plat_fail_nth(PLAT_CALL_LENGTH, 1, 5);
    EXPECT_EQ(vel_addcrc(5, 7, 0), -4);
    plat_fail_clear();
    EXPECT_EQ(read_file(vch), entries({1, 2}));
    // The handle was closed each time: we can take the file now.
    int fd;
    ASSERT_EQ(plat_open_exclusive(vch, &fd), PLAT_OK);
    plat_close(fd);

    std::filesystem::remove(vch);
    // A folder in the file's place makes the open fail for a reason that waiting cannot cure, so
    // the 3 seconds allowed must go unused.
    std::filesystem::create_directories(vch);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vel_addcrc(5, 7, 3), -1) << "not a sharing conflict: no waiting";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

TEST_F(History, WaitsWhileAnotherProgramHoldsTheFile) {
    write_file(vch, entries({1}));
    int fd;
    ASSERT_EQ(plat_open_exclusive(vch, &fd), PLAT_OK);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vel_addcrc(5, 7, 2), -2);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound is just under the 2 seconds asked for, to tolerate timer rounding; the upper
    // one leaves room for a slow machine.
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 3.0);
    plat_close(fd);
    EXPECT_EQ(read_file(vch), entries({1}));
    // A result of 0, not 1, also shows that the timed-out call recorded nothing.
    EXPECT_EQ(vel_addcrc(5, 7, 0), 0);
}

TEST_F(History, TakingBackTheNewestEqualEntry) {
    struct Case {
        const char* what;
        bytes_t before;
        std::uint32_t max_crcs, crc;
        int expect;
        bytes_t after;
    };
    // In {7, 2, 7, 3} the third entry goes and 3 moves up into its place, leaving 12 bytes. With
    // capacity 2 on {1, 2, 7} the 7 is in third place, outside the range searched, so the result
    // is 1 and the file stays as it is.
    const Case cases[] = {
        {"the last entry", entries({1, 2, 7}), 5, 7, 0, entries({1, 2})},
        {"the newest of two equal ones", entries({7, 2, 7, 3}), 5, 7, 0, entries({7, 2, 3})},
        {"the only entry", entries({7}), 5, 7, 0, entries({})},
        {"not there", entries({1, 2}), 5, 7, 1, entries({1, 2})},
        {"beyond a lowered capacity it is not looked for", entries({1, 2, 7}), 2, 7, 1, entries({1, 2, 7})},
        {"a partial entry at the end goes with it", bytes_t{7, 0, 0, 0, 9}, 5, 7, 0, bytes_t{}},
    };
    for (const Case& c : cases) {
        write_file(vch, c.before);
        EXPECT_EQ(vel_delcrc(c.max_crcs, c.crc, 0), c.expect) << c.what;
        EXPECT_EQ(read_file(vch), c.after) << c.what;
    }
    std::filesystem::remove(vch);
    EXPECT_EQ(vel_delcrc(0, 7, 0), 0);
    EXPECT_FALSE(file_exists(vch)) << "capacity 0 touches nothing";
}

TEST_F(History, AdditionThatPushedOutTheOldestIsTakenBackAlone) {
    write_file(vch, entries({1, 2, 3}));
    // The add turns {1, 2, 3} into {2, 3, 7}; the removal then leaves two entries, not the
    // original three.
    ASSERT_EQ(vel_addcrc(3, 7, 0), 0);
    ASSERT_EQ(vel_delcrc(3, 7, 0), 0);
    EXPECT_EQ(read_file(vch), entries({2, 3})) << "the dropped entry stays dropped";
    EXPECT_EQ(vel_addcrc(3, 1, 0), 0) << "so its text is new again";
}

TEST_F(History, WriteFailuresRecordNothing) {
    struct Case {
        const char* what;
        bytes_t before;
        std::uint32_t max_crcs;
        plat_call call;
    };
    const Case cases[] = {
        {"appending", entries({1, 2}), 5, PLAT_CALL_WRITE},
        {"rewriting a full history", entries({1, 2, 3}), 3, PLAT_CALL_WRITE},
        {"reading", entries({1, 2}), 5, PLAT_CALL_READ},
    };
    for (const Case& c : cases) {
        write_file(vch, c.before);
        // Set anew for each row, since the failure must hit the first read or write of this add.
        // Both kinds give -5.
        plat_fail_nth(c.call, 1, 28 /* ENOSPC */);
        EXPECT_EQ(vel_addcrc(c.max_crcs, 7, 0), -5) << c.what;
        plat_fail_clear();
        EXPECT_EQ(read_file(vch), c.before) << c.what;
        // Run with failures cleared, the removal finds no 7, which confirms that the failed add
        // left no entry behind.
        EXPECT_EQ(vel_delcrc(c.max_crcs, 7, 0), 1) << c.what;
    }
}

TEST_F(History, CapacityNeverAllocatesMoreThanTheFileHolds) {
    // A capacity of four thousand million entries on a file of two: the call
    // reads what is there instead of asking for 16 GB.
    write_file(vch, entries({1, 2}));
    // Four bytes times 0xFFFFFFFF is 17179869180, which does not fit in 32 bits. Finding 2, the
    // last entry, shows that the whole file is still compared.
    EXPECT_EQ(vel_addcrc(0xFFFFFFFFu, 2, 0), 1);
    EXPECT_EQ(vel_addcrc(0xFFFFFFFFu, 7, 0), 0);
    EXPECT_EQ(read_file(vch), entries({1, 2, 7}));
    EXPECT_EQ(vel_delcrc(0xFFFFFFFFu, 1, 0), 0);
    EXPECT_EQ(read_file(vch), entries({2, 7}));
}

TEST_F(History, RefusedAccessRightsFailAtOnce) {
    // A history file the user may not write: the open is refused by the
    // system, not by another program, so there is nothing to wait for.
    for (int err : {EACCES, EPERM}) {
        // Set once for both calls below, so the failure has to outlast the first open.
        plat_fail_nth(PLAT_CALL_OPEN, 1, err, true);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vel_addcrc(5, 7, 10), -1);
        EXPECT_EQ(vel_delcrc(5, 7, 10), -1);
        // Each call may wait 10 seconds, so finishing both within one second shows that neither
        // waited.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
        plat_fail_clear();
    }
}
