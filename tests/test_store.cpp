// The store steps every importer shares: start-up, the CRC claim, data
// allocation and writing, the header store, and the lines each prints.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/store.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

using namespace std::string_literals;

namespace {

class Store : public ::testing::Test {
protected:
    std::string dir, base;
    void SetUp() override {
        dir = fresh_dir();
        base = dir + "/AREA";
        vel_close();
        vel_base.path = base;
    }
    void TearDown() override {
        plat_fail_clear();
        vel_close();
    }
    // Runs a step with its console output captured.
    template <class F>
    std::string output_of(F step) {
        testing::internal::CaptureStdout();
        step();
        return testing::internal::GetCapturedStdout();
    }
    std::vector<std::uint32_t> history() {
        const bytes_t raw = read_file(base + ".VCH");
        std::vector<std::uint32_t> crcs;
        for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) crcs.push_back(vel_get32(&raw[i]));
        return crcs;
    }
};

// A header file: base header and a status record.
bytes_t header_file(std::uint32_t last, std::uint32_t total, std::uint32_t offset, std::uint32_t max_crcs,
                    std::size_t extra = 0) {
    bytes_t h(32 + extra, 0);
    const vel_basehdr bh{{'V', 'E', 'L', 0x1A}, VEL_VERSION, 32};
    vel_encode_basehdr(bh, h.data());
    vel_status st;
    st.last_msg = last;
    st.total_msgs = total;
    st.header_offset = offset;
    st.max_crcs = max_crcs;
    st.spare_limit = 2000;
    vel_encode_status(st, h.data() + 8);
    return h;
}

}  // namespace

TEST_F(Store, StartUpCreatesANewBaseAndReadsAnOldOne) {
    vel_status st;
    std::string out = output_of([&] { EXPECT_TRUE(store_open_base(1234, st)); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(st.max_crcs, 1234u);
    EXPECT_EQ(st.header_offset, 32u);
    EXPECT_EQ(read_file(base + ".VHD").size(), 32u);
    ASSERT_EQ(store_message("a", "b", "c", {"text"}, st), 0);
    vel_close();

    // An existing base keeps its status; the capacity asked for is for new ones.
    vel_status again;
    out = output_of([&] { EXPECT_TRUE(store_open_base(VEL_CREATE_MAX_CRCS, again)); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(again.max_crcs, 1234u);
    EXPECT_EQ(again.last_msg, 1u);
}

TEST_F(Store, DamagedBaseIsRefusedBeforeAnythingIsWritten) {
    struct damage {
        const char* what;
        bytes_t vhd;
        std::size_t vid, vdt, vda, vha;  // file lengths; vda/vha 0 means no file
        std::string problem;             // "" for a base that is sound
    };
    const damage cases[] = {
        {"header offset", header_file(0, 0, 0, 2000), 0, 0, 0, 0, "header offset 0, not 32"},
        {"short index", header_file(3, 3, 32, 2000, 768), 40, 3, 6, 3, "index file holds 2 of 3 records"},
        {"longer index: a store stopped after its index write", header_file(2, 2, 32, 2000, 768), 60, 3, 6, 3,
         ""},
        {"history capacity", header_file(0, 0, 32, 16384), 0, 0, 0, 0, "CRC history capacity 16384 above 16383"},
        {"odd data table", header_file(0, 0, 32, 2000), 0, 0, 3, 0, "data allocation file of odd length 3"},
        {"data table short of the data", header_file(1, 1, 32, 2000, 256), 20, 300, 2, 1,
         "data allocation file covers 1 of 2 data blocks"},
        {"data table missing", header_file(1, 1, 32, 2000, 256), 20, 1, 0, 1,
         "data allocation file covers 0 of 1 data blocks"},
        {"header table short of the records", header_file(2, 2, 32, 2000, 512), 40, 10, 2, 1,
         "header allocation file covers 1 of 2 header blocks"},
        {"status cut short", bytes_t{'V', 'E', 'L', 0x1A, 0x10, 0x01, 32, 0, 0, 0, 0, 0}, 0, 0, 0, 0,
         "header file of 12 bytes, status record cut short"},
        {"a few bytes of a header", bytes_t{'V', 'E'}, 0, 0, 0, 0, "header file of 2 bytes, status record cut short"},
        {"more messages counted than numbers given", header_file(1, 2, 32, 2000, 512), 40, 10, 2, 2,
         "status counts 2 messages but the last number given is 1"},
        {"no number left for the next message", header_file(0xFFFFFFFFu, 2, 32, 2000, 512), 40, 10, 2, 2,
         "last message number 4294967295 leaves none for the next message"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        dir = fresh_dir() + "/" + std::to_string(&c - cases);
        std::filesystem::create_directories(dir);
        base = dir + "/AREA";
        vel_base.path = base;
        write_file(base + ".VHD", c.vhd);
        write_file(base + ".VID", bytes_t(c.vid, 0));
        write_file(base + ".VDT", bytes_t(c.vdt, 'x'));
        if (c.vda) write_file(base + ".VDA", bytes_t(c.vda, 1));
        if (c.vha) write_file(base + ".VHA", bytes_t(c.vha, 1));
        const auto before = snapshot(dir, "AREA");

        vel_status st;
        bool ok = false;
        const std::string out = output_of([&] { ok = store_open_base(VEL_CREATE_MAX_CRCS, st); });
        vel_close();
        if (c.problem.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, "damaged base " + base + ": " + c.problem + "\n");
        }
        EXPECT_EQ(snapshot(dir, "AREA"), before) << "no file changes at start-up";
    }
}

TEST_F(Store, StartUpFailuresPrintTheirLine) {
    // A new base whose header cannot be written is left empty, not half made.
    vel_status st;
    plat_fail_nth(PLAT_CALL_FLUSH, 1, ENOSPC);
    std::string out = output_of([&] { EXPECT_FALSE(store_open_base(VEL_CREATE_MAX_CRCS, st)); });
    plat_fail_clear();
    EXPECT_EQ(out, "error writing " + base + ".VHD\n");
    EXPECT_TRUE(read_file(base + ".VHD").empty());
    vel_close();
    out = output_of([&] { EXPECT_TRUE(store_open_base(VEL_CREATE_MAX_CRCS, st)); });
    EXPECT_EQ(out, "");
    vel_close();

    // The header file refused by the system.
    plat_fail_nth(PLAT_CALL_OPEN, 1, EIO);
    out = output_of([&] { EXPECT_FALSE(store_open_base(VEL_CREATE_MAX_CRCS, st)); });
    EXPECT_EQ(out, "vel_open returned 2\n");
    plat_fail_clear();

    // Every read of the start-up failing in turn: vel_open's check of the base
    // header reads as a short header, the status read as a read error.
    vel_close();
    plat_fail_clear();
    ASSERT_TRUE(store_open_base(VEL_CREATE_MAX_CRCS, st));
    const unsigned long reads = plat_call_count(PLAT_CALL_READ);
    std::set<std::string> lines;
    for (unsigned nth = 1; nth <= reads; ++nth) {
        vel_close();
        plat_fail_nth(PLAT_CALL_READ, nth, EIO);
        bool ok = false;
        out = output_of([&] { ok = store_open_base(VEL_CREATE_MAX_CRCS, st); });
        plat_fail_clear();
        if (!ok) lines.insert(out);
    }
    EXPECT_EQ(lines, (std::set<std::string>{"vel_open returned -2\n", "error reading " + base + ".VHD\n"}));
    EXPECT_EQ(read_file(base + ".VHD").size(), 32u);
}

TEST_F(Store, StartUpLockNotObtainedIsNotACreate) {
    vel_status st;
    ASSERT_EQ(open_new_base(base), 0);
    int other = -1;
    ASSERT_EQ(plat_open_shared(base + ".VHD", &other), PLAT_OK);
    ASSERT_EQ(plat_lock(other, 0, 32), PLAT_OK);
    std::string problem;
    EXPECT_EQ(vel_start(2000, 2000, 0, 0, st, &problem), 1);
    plat_close(other);
    EXPECT_EQ(vel_start(2000, 2000, 0, 0, st, &problem), 0);
}

TEST_F(Store, ClaimedCrcIsTakenBackUnlessKept) {
    vel_status st;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(VEL_CREATE_MAX_CRCS, st)); }).empty());
    EXPECT_EQ(store_check_crc(st, 7), STORE_CRC_NEW);
    {
        EXPECT_EQ(store_check_crc(st, 8), STORE_CRC_NEW);
        store_crc_claim claim(st, 8);
        EXPECT_EQ(history(), (std::vector<std::uint32_t>{7, 8}));
    }
    EXPECT_EQ(history(), (std::vector<std::uint32_t>{7}));
    {
        EXPECT_EQ(store_check_crc(st, 9), STORE_CRC_NEW);
        store_crc_claim claim(st, 9);
        claim.keep();
    }
    EXPECT_EQ(history(), (std::vector<std::uint32_t>{7, 9}));

    std::string out = output_of([&] { EXPECT_EQ(store_check_crc(st, 9), STORE_CRC_DUPLICATE); });
    EXPECT_EQ(out, "\nDuplicate message\n");
    plat_fail_nth(PLAT_CALL_LENGTH, 1, EIO);
    out = output_of([&] { EXPECT_EQ(store_check_crc(st, 10), STORE_CRC_FAILED); });
    EXPECT_EQ(out, "vel_addcrc returned -4\n");
}

TEST_F(Store, EveryStepPrintsItsFailure) {
    vel_status st;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(VEL_CREATE_MAX_CRCS, st)); }).empty());
    std::uint32_t off = 1;

    struct step_case {
        const char* what;
        plat_call call;
        unsigned nth;
        std::function<bool()> step;
        std::string line;
    };
    vel_message msg;
    vel_init_message(msg);
    vel_add_hfield(msg, HF_SENDER, 1, "a");
    vel_add_hfield(msg, HF_RECIPIENT, 1, "b");
    vel_add_hfield(msg, HF_SUBJECT, 1, "c");
    const step_case cases[] = {
        {"data table refused", PLAT_CALL_OPEN, 1, [&] { return store_alloc_data(10, "blocks", &off); },
         "error opening " + base + ".VDA\n"},
        {"data table full", PLAT_CALL_WRITE, 1, [&] { return store_alloc_data(10, "records", &off); },
         "error -1 allocating records\r\n"},
        {"data file full", PLAT_CALL_FLUSH, 1,
         [&] {
             store_data_begin(0);
             store_data_field("text", 4);
             return store_data_end();
         },
         "error writing " + base + ".VDT\n"},
        {"header table full", PLAT_CALL_WRITE, 1, [&] { return store_header(msg, st); },
         "vel_addmsghdr returned -1\n"},
        {"no memory for a data field", PLAT_CALL_ALLOC, 1, [&] { return store_add_dfield(msg, DF_TEXT, 2); },
         "alloc error\n"},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        plat_fail_nth(c.call, c.nth, ENOSPC);
        bool ok = true;
        const std::string out = output_of([&] { ok = c.step(); });
        plat_fail_clear();
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, c.line);
    }
    EXPECT_EQ(read_file(base + ".VDA").size(), 0u) << "a failed allocation leaves no entry";
    EXPECT_EQ(read_file(base + ".VHA").size(), 0u);

    // And without faults every step goes through.
    EXPECT_TRUE(store_alloc_data(300, "blocks", &off));
    EXPECT_EQ(off, 0u);
    store_data_begin(off);
    store_data_field("text", 4);
    EXPECT_TRUE(store_data_end());
    EXPECT_TRUE(store_add_dfield(msg, DF_TEXT, 6));
    EXPECT_TRUE(store_header(msg, st));
    EXPECT_EQ(st.total_msgs, 1u);
    vel_free_msgmem(msg);
    vel_close();
    check_base(base, true);
}
