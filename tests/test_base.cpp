// Opening, creating and locking a base.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// Exercises opening, creating, locking and the status record of a base against real files in a
// fresh folder. The code under test works on the global `vel_base`: SetUp points its path at AREA,
// a test then opens the base, and TearDown closes it and clears injected failures. Rival programs
// are played by second descriptors on the same files, or by a separate process. Time limits are
// checked from both sides, so a wait that gives up early fails as surely as one that overruns.
class Base : public ::testing::Test {
protected:
    std::string dir, base;
    void SetUp() override {
        dir = fresh_dir();
        base = dir + "/AREA";
        vel_base.path = base;
    }
    void TearDown() override {
        vel_close();
        plat_fail_clear();
    }
    // Another program's handle on a base file.
    int other_handle(const char* ext) {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void; a
        // failed open is reported and the test runs on. The caller closes the descriptor.
        int fd = -1;
        EXPECT_EQ(plat_open_shared(base + ext, &fd), PLAT_OK);
        return fd;
    }
};

// The steady clock never goes back, so a change of the system time during a wait cannot distort
// the limits.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST_F(Base, NewBaseIsAHeaderOf32BytesAndTwoEmptyFiles) {
    ASSERT_EQ(open_new_base(base), 0);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"AREA.VDT", "AREA.VHD", "AREA.VID"}));
    // Numbers are stored low byte first: 0x10, 0x01 is version 0x0110, and 0xD0, 0x07 is 0x07D0 =
    // 2000, the value read back as max_crcs below. The header offset of 32 places the first
    // message header right behind this record.
    EXPECT_EQ(read_file(base + ".VHD"),
              (bytes_t{'V', 'E', 'L', 0x1A, 0x10, 0x01, 32, 0,  // id, version, length
                       0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0,     // last_msg, total_msgs, header_offset
                       0xD0, 0x07, 0, 0, 0xD0, 0x07, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(read_file(base + ".VDT").empty());
    EXPECT_TRUE(read_file(base + ".VID").empty());

    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    EXPECT_EQ(st.header_offset, 32u);
    EXPECT_EQ(st.max_crcs, 2000u);
}

TEST_F(Base, OpenCreatesMissingFilesWithoutChecking) {
    ASSERT_EQ(vel_open(0), 0);
    // Opening makes the three files but writes no header; the 32 bytes come from creating the
    // base.
    EXPECT_EQ(plat_slength(vel_base.hdr_fp), 0);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"AREA.VDT", "AREA.VHD", "AREA.VID"}));
}

TEST_F(Base, OpenChecksIdentifierAndVersion) {
    struct Case {
        bytes_t header;
        int expect;
    };
    // Fewer than 8 bytes pass whatever they hold. From 8 bytes on, a wrong identifier gives -2,
    // its letter case included, and a version below 0x0110 gives -3: 0x0F, 0x01 is 0x010F, one too
    // low, while 0x11, 0x02 is 0x0211 and passes.
    const Case cases[] = {
        {{'V'}, 0},
        {{'X', 'Y', 'Z', 1, 2, 3, 4}, 0},  // 7 bytes: a base not yet created
        {{'V', 'E', 'L', 0x1A, 0x10, 0x01, 32, 0}, 0},
        {{'V', 'E', 'L', 0x1A, 0x11, 0x02, 32, 0}, 0},
        {{'V', 'E', 'L', 0x1B, 0x10, 0x01, 32, 0}, -2},
        {{'v', 'e', 'l', 0x1A, 0x10, 0x01, 32, 0}, -2},
        {{'V', 'E', 'L', 0x1A, 0x0F, 0x01, 32, 0}, -3},
        {{'V', 'E', 'L', 0x1A, 0x00, 0x00, 32, 0, 1, 2, 3}, -3},
    };
    for (const Case& c : cases) {
        write_file(base + ".VHD", c.header);
        EXPECT_EQ(vel_open(0), c.expect) << testing::PrintToString(c.header);
        if (c.expect != 0) {
            EXPECT_EQ(vel_base.hdr_fp, nullptr);
            // The check's lock went with the closed handle.
            int fd = other_handle(".VHD");
            // Bytes 0 to 31 are the range the base-header lock covers, so a lock left behind by
            // the refused open would make this fail.
            EXPECT_EQ(plat_lock(fd, 0, 32), PLAT_OK);
            plat_close(fd);
        }
        EXPECT_EQ(read_file(base + ".VHD"), c.header) << "the header file is never changed by opening";
        vel_close();
    }
}

TEST_F(Base, OpenReportsWhichFileCouldNotBeOpened) {
    const std::pair<const char*, int> cases[] = {{".VHD", 2}, {".VDT", 1}, {".VID", 3}};
    for (auto [ext, expect] : cases) {
        // Clears the previous round's obstacle and whatever files the open made, so that just one
        // name is blocked at a time. The next line makes the folder itself again.
        fs::remove_all(dir);
        fs::create_directories(base + ext);  // a folder cannot be opened as a file
        EXPECT_EQ(vel_open(0), expect) << ext;
        // Whichever file failed, all three streams must be null: a failed open leaves nothing half
        // open.
        EXPECT_EQ(vel_base.hdr_fp, nullptr);
        EXPECT_EQ(vel_base.data_fp, nullptr);
        EXPECT_EQ(vel_base.index_fp, nullptr);
    }
}

TEST_F(Base, OpenWaitsForTheBaseHeaderLock) {
    ASSERT_EQ(open_new_base(base), 0);
    // Our own handle has to go first, so that each vel_open below starts from a closed base.
    vel_close();
    int fd = other_handle(".VHD");
    ASSERT_EQ(plat_lock(fd, 0, 32), PLAT_OK);

    // Starts the call counts afresh, so the single lock attempt expected below belongs to this
    // open alone.
    plat_fail_clear();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vel_open(0), -1);
    EXPECT_LT(seconds_since(t0), 0.5);
    EXPECT_EQ(plat_call_count(PLAT_CALL_LOCK), 1u) << "a time-out of 0 makes one attempt";
    EXPECT_EQ(vel_base.hdr_fp, nullptr);

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vel_open(2), -1);
    const double waited = seconds_since(t0);
    // The time-out is in seconds. The lower limit leaves a little for clock rounding, the upper
    // one for the last retry and a busy machine.
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 3.0);

    // Closing the descriptor drops its lock, so a single attempt is enough for the open that
    // follows.
    plat_close(fd);
    EXPECT_EQ(vel_open(0), 0);
}

TEST_F(Base, DataAllocationFileIsHeldExclusively) {
    ASSERT_EQ(open_new_base(base), 0);
    int other = -1;
    ASSERT_EQ(plat_open_exclusive(base + ".VDA", &other), PLAT_OK);

    auto t0 = std::chrono::steady_clock::now();
    // -2 means the file was still held by another when the time ran out; other open failures give
    // -1, as the next test shows.
    EXPECT_EQ(vel_open_dataalloc(1), -2);
    EXPECT_GE(seconds_since(t0), 0.9);
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_EQ(vel_base.dalloc_fp, nullptr);
    EXPECT_EQ(vel_open_hdralloc(0), 0) << "the header-allocation file is a lock of its own";
    plat_sclose(vel_base.halloc_fp);
    // The stream was closed directly, so the pointer is reset by hand: `vel_base` outlives this
    // step and must not keep a closed stream.
    vel_base.halloc_fp = nullptr;

    // The other program lets go while we wait: the open succeeds then. It is
    // a process of its own, as a bulletin-board system is: a handle of this
    // one is the program's own thread's to close.
    plat_close(other);
    const std::string ready = dir + "/held";
    int holder_rc = -1;
    std::thread holder([&] {
        holder_rc = std::system((shell_quote(std::string(VEL_TEST_BIN_DIR) + "/file_holder") + " " +
                                 shell_quote(base + ".VDA") + " 300 " + shell_quote(ready))
                                    .c_str());
    });
    // A limit, so that a holder that never starts fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!file_exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t0 = std::chrono::steady_clock::now();
    // Noted now but asserted only after the join: an ASSERT returns from the test at once, and
    // destroying a thread not yet joined ends the whole program. The join also makes holder_rc
    // ready to read.
    const bool held = file_exists(ready);
    EXPECT_EQ(vel_open_dataalloc(10), 0);
    // Far below the 10 seconds allowed, so the open must notice the release soon and not sit out
    // its time.
    EXPECT_LT(seconds_since(t0), 2.0);
    holder.join();
    ASSERT_TRUE(held) << "file_holder never held the file";
    ASSERT_EQ(holder_rc, 0);
    ASSERT_NE(vel_base.dalloc_fp, nullptr);

    // While we hold it, the other side is refused.
    EXPECT_EQ(plat_open_exclusive(base + ".VDA", &other), PLAT_REFUSED);
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
}

TEST_F(Base, AllocationFileOpenFailuresOtherThanSharingAreNotRetried) {
    ASSERT_EQ(open_new_base(base), 0);
    // A folder under the file's name fails for a reason that waiting cannot cure, so the 5 seconds
    // must not be spent.
    fs::create_directories(base + ".VDA");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vel_open_dataalloc(5), -1);
    EXPECT_LT(seconds_since(t0), 1.0);

    // Makes the next allocation fail, after the file itself could be opened. The exclusive open
    // below would be refused if that descriptor had leaked.
    plat_fail_nth(PLAT_CALL_ALLOC, 1, 0);
    EXPECT_EQ(vel_open_hdralloc(0), -3) << "no stream";
    EXPECT_EQ(vel_base.halloc_fp, nullptr);
    int fd;
    EXPECT_EQ(plat_open_exclusive(base + ".VHA", &fd), PLAT_OK) << "the file was closed again";
    plat_close(fd);
}

TEST_F(Base, BaseHeaderLockAndUnlock) {
    ASSERT_EQ(open_new_base(base), 0);
    EXPECT_EQ(vel_unlock_basehdr(), -1) << "not locked";
    ASSERT_EQ(vel_lock_basehdr(0), 0);
    int fd = other_handle(".VHD");
    EXPECT_EQ(plat_lock(fd, 0, 32), PLAT_REFUSED);
    EXPECT_EQ(plat_lock(fd, 32, 70), PLAT_OK) << "only the first 32 bytes are locked";
    EXPECT_EQ(vel_unlock_basehdr(), 0);
    // This lock also serves as the obstacle for our own attempt on the next line, until the
    // descriptor is closed.
    EXPECT_EQ(plat_lock(fd, 0, 32), PLAT_OK);
    EXPECT_EQ(vel_lock_basehdr(0), -1);
    plat_close(fd);
    EXPECT_EQ(vel_lock_basehdr(0), 0);
    EXPECT_EQ(vel_unlock_basehdr(), 0);
}

TEST_F(Base, StatusRecordReadAndWritten) {
    ASSERT_EQ(open_new_base(base), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    st.last_msg = 41;
    st.total_msgs = 40;
    st.max_crcs = 7;
    ASSERT_EQ(vel_write_status(st), 0);
    // read_file does not see bytes still in the stream's buffer, so they are pushed out first.
    plat_sflush(vel_base.hdr_fp);
    bytes_t vhd = read_file(base + ".VHD");
    ASSERT_EQ(vhd.size(), 32u);
    vel_status disk;
    // The status record follows the 8 bytes of identifier, version and length, and its 24 bytes
    // fill the header up to 32.
    vel_decode_status(vhd.data() + 8, disk);
    EXPECT_EQ(disk.last_msg, 41u);
    EXPECT_EQ(disk.total_msgs, 40u);
    EXPECT_EQ(disk.max_crcs, 7u);

    // Another program's change is seen by the next read.
    int fd = other_handle(".VHD");
    std::uint8_t five[4] = {5, 0, 0, 0};
    // Writes 5, low byte first, over last_msg at offset 8, behind the back of our open stream; a
    // read served from old buffered bytes would still give 41.
    ASSERT_EQ(plat_pwrite(fd, five, 4, 8), 4);
    plat_close(fd);
    ASSERT_EQ(vel_read_status(st), 0);
    EXPECT_EQ(st.last_msg, 5u);

    ASSERT_EQ(vel_trunc_hdrfile(0), 0);
    EXPECT_EQ(plat_slength(vel_base.hdr_fp), 0);
    EXPECT_EQ(vel_read_status(st), 1) << "fewer than 24 bytes";
}

TEST_F(Base, CreateEmptiesABaseWithMessages) {
    ASSERT_EQ(open_new_base(base), 0);
    vel_status st;
    vel_read_status(st);
    ASSERT_EQ(vel_addcrc(st.max_crcs, 0x12345678, 0), 0);
    ASSERT_EQ(store_message("a", "b", "c", {"text"}, st), 0);
    ASSERT_EQ(store_message("d", "e", "f", {std::string(600, 'x')}, st), 0);
    // The CRC and the two messages have added three files to the basic three; vel_create has to
    // remove these again.
    EXPECT_EQ(list_dir(dir).size(), 6u);

    ASSERT_EQ(vel_create(100, 50, 3, 0), 0);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"AREA.VDT", "AREA.VHD", "AREA.VID"}));
    bytes_t vhd = read_file(base + ".VHD");
    ASSERT_EQ(vhd.size(), 32u);
    vel_status fresh;
    vel_decode_status(vhd.data() + 8, fresh);
    EXPECT_EQ(fresh.last_msg, 0u);
    EXPECT_EQ(fresh.total_msgs, 0u);
    EXPECT_EQ(fresh.header_offset, 32u);
    EXPECT_EQ(fresh.max_crcs, 100u);
    EXPECT_EQ(fresh.spare_limit, 50u);
    EXPECT_EQ(fresh.spare_word, 3u);
    EXPECT_TRUE(read_file(base + ".VDT").empty());
    EXPECT_TRUE(read_file(base + ".VID").empty());
    EXPECT_EQ(vel_unlock_basehdr(), -1) << "the lock was released";

    // A fresh store after it starts again at message 1, at the start of the files.
    vel_read_status(st);
    ASSERT_EQ(store_message("a", "b", "c", {"text"}, st), 0);
    stored_base b = read_base(base);
    ASSERT_EQ(b.msgs.size(), 1u);
    EXPECT_EQ(b.msgs[0].hdr.number, 1u);
    EXPECT_EQ(b.msgs[0].idx.offset, 32u);
    EXPECT_EQ(b.msgs[0].hdr.data_offset, 0u);
}

TEST_F(Base, CreateWaitsForTheLockOnAnExistingBase) {
    ASSERT_EQ(open_new_base(base), 0);
    int fd = other_handle(".VHD");
    ASSERT_EQ(plat_lock(fd, 0, 32), PLAT_OK);
    // 1 reports that the lock was not obtained. vel_create_if_empty gives it too, although the
    // base already exists.
    EXPECT_EQ(vel_create(2000, 2000, 0, 0), 1);
    EXPECT_EQ(vel_create_if_empty(2000, 2000, 0, 0), 1);
    plat_close(fd);
}

TEST_F(Base, CreateIfEmptyLeavesAnExistingBaseAlone) {
    ASSERT_EQ(open_new_base(base), 0);
    vel_status st;
    vel_read_status(st);
    ASSERT_EQ(store_message("a", "b", "c", {"text"}, st), 0);
    const bytes_t before = read_file(base + ".VHD");
    EXPECT_EQ(vel_create_if_empty(2000, 2000, 0, 0), 0);
    // A base made anew would have last_msg 0 where this one has 1, so equal bytes prove it was
    // left alone.
    EXPECT_EQ(read_file(base + ".VHD"), before);
    EXPECT_EQ(vel_unlock_basehdr(), -1) << "the lock was released";
}

TEST_F(Base, WaitingCostsNoProcessorTime) {
    ASSERT_EQ(open_new_base(base), 0);
    // Another program holds the base-header lock, or the data-allocation file
    // open, for longer than the wait. The rule is the same for every
    // time-out: two seconds show it.
    int lock_fd, vda_fd;
    ASSERT_EQ(plat_open_shared(base + ".VHD", &lock_fd), PLAT_OK);
    ASSERT_EQ(plat_lock(lock_fd, 0, 32), PLAT_OK);
    ASSERT_EQ(plat_open_exclusive(base + ".VDA", &vda_fd), PLAT_OK);
    const struct {
        const char* what;
        std::int16_t (*wait)();
        std::int16_t timed_out;
    } cases[] = {
        {"base-header lock", [] { return vel_lock_basehdr(2); }, -1},
        {"data-allocation file", [] { return vel_open_dataalloc(2); }, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat_fail_clear();
        // std::clock counts the processor time of the program, not time passed: a sleeping wait
        // hardly moves it, a busy loop moves it as fast as the steady clock.
        const std::clock_t cpu0 = std::clock();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.wait(), c.timed_out);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        EXPECT_GE(waited, 1.9);
        EXPECT_LT(waited, 3.0);
        EXPECT_LT(cpu, 0.05 * waited) << "a wait of " << waited << " s used " << cpu << " s of processor time";
        // One case retries opens and the other retries locks, so the sum serves both. With a gap
        // of 50 ms, for instance, 2000 / 50 asks for at least 40 tries in the two seconds.
        const unsigned long tries = plat_call_count(PLAT_CALL_OPEN) + plat_call_count(PLAT_CALL_LOCK);
        // Often enough to find the gap a long writer leaves between batches.
        EXPECT_GE(tries, 2000u / VEL_SHARE_GAP_MS) << "a try at least every " << VEL_SHARE_GAP_MS << " ms";
    }
    plat_close(vda_fd);
    plat_close(lock_fd);
}
