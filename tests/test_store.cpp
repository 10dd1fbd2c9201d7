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

#include "common/convhelp.h"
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

// A base path as the store upper-cases it for its lines.
std::string shown(std::string path) {
    ascii_upper_in_place(path);
    return path;
}

// A header file: base header and a status record.
std::vector<std::string> texts_of(const std::string& base) {
    std::vector<std::string> t;
    for (const auto& m : check_base(base, true).msgs) t.push_back(m.data.empty() ? "<none>" : m.data[0]);
    return t;
}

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
    std::string out = output_of([&] { EXPECT_TRUE(store_open_base(base, 1234, st)); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(st.max_crcs, 1234u);
    EXPECT_EQ(st.header_offset, 32u);
    EXPECT_EQ(read_file(base + ".VHD").size(), 32u);
    ASSERT_EQ(store_message("a", "b", "c", {"text"}, st), 0);
    vel_close();

    // An existing base keeps its status; the capacity asked for is for new ones.
    vel_status again;
    out = output_of([&] { EXPECT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, again)); });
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
        {"header offset", header_file(0, 0, 0, 2000), 0, 0, 0, 0, "status header_offset is 0, not 32"},
        {"short index", header_file(3, 3, 32, 2000, 768), 40, 3, 6, 3, "index file holds 2 records (40 bytes), the status counts 3"},
        {"longer index: a store stopped after its index write", header_file(2, 2, 32, 2000, 768), 60, 3, 6, 3,
         ""},
        {"history capacity", header_file(0, 0, 32, 16384), 0, 0, 0, 0, "status max_crcs is 16384, above 16383"},
        {"odd data table", header_file(0, 0, 32, 2000), 0, 0, 3, 0, "data-allocation file has an odd length (3 bytes)"},
        {"data table short of the data", header_file(1, 1, 32, 2000, 256), 20, 300, 2, 1,
         "data-allocation table covers 1 block, the data file has 2"},
        {"data table missing", header_file(1, 1, 32, 2000, 256), 20, 1, 0, 1,
         "data-allocation table covers 0 blocks, the data file has 1"},
        {"header table short of the records", header_file(2, 2, 32, 2000, 512), 40, 10, 2, 1,
         "header-allocation table covers 1 block, the header file has 2"},
        {"status cut short", bytes_t{'V', 'E', 'L', 0x1A, 0x10, 0x01, 32, 0, 0, 0, 0, 0}, 0, 0, 0, 0,
         "header file of 12 bytes, status record cut short"},
        {"a few bytes of a header", bytes_t{'V', 'E'}, 0, 0, 0, 0, "header file of 2 bytes, status record cut short"},
        {"more messages counted than numbers given", header_file(1, 2, 32, 2000, 512), 40, 10, 2, 2,
         "status counts 2 messages but last_msg is only 1"},
        {"no number left for the next message", header_file(0xFFFFFFFFu, 2, 32, 2000, 512), 40, 10, 2, 2,
         "status last_msg is 4294967295: no number is left for the next message"},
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
        const std::string out = output_of([&] { ok = store_open_base(base, VEL_CREATE_MAX_CRCS, st); });
        vel_close();
        if (c.problem.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, "damaged base " + shown(base) + ": " + c.problem + "\n");
        }
        EXPECT_EQ(snapshot(dir, "AREA"), before) << "no file changes at start-up";
    }
}

TEST_F(Store, StartUpFailuresPrintTheirLine) {
    // A new base whose header cannot be written is left empty, not half made.
    vel_status st;
    plat_fail_nth(PLAT_CALL_FLUSH, 1, ENOSPC);
    std::string out = output_of([&] { EXPECT_FALSE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); });
    plat_fail_clear();
    EXPECT_EQ(out, "error writing " + shown(base) + ".VHD\n");
    EXPECT_TRUE(read_file(base + ".VHD").empty());
    vel_close();
    out = output_of([&] { EXPECT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); });
    EXPECT_EQ(out, "");
    vel_close();

    // The header file refused by the system.
    plat_fail_nth(PLAT_CALL_OPEN, 1, EIO);
    out = output_of([&] { EXPECT_FALSE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); });
    EXPECT_EQ(out, "vel_open returned 2\n");
    plat_fail_clear();

    // Every read of the start-up failing in turn: vel_open's check of the base
    // header reads as a short header, the status read as a read error.
    vel_close();
    plat_fail_clear();
    ASSERT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st));
    const unsigned long reads = plat_call_count(PLAT_CALL_READ);
    std::set<std::string> lines;
    for (unsigned nth = 1; nth <= reads; ++nth) {
        vel_close();
        plat_fail_nth(PLAT_CALL_READ, nth, EIO);
        bool ok = false;
        out = output_of([&] { ok = store_open_base(base, VEL_CREATE_MAX_CRCS, st); });
        plat_fail_clear();
        if (!ok) lines.insert(out);
    }
    EXPECT_EQ(lines, (std::set<std::string>{"vel_open returned -2\n", "error reading " + shown(base) + ".VHD\n"}));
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

// An empty or missing header file is a new base only while every other file
// of it is empty too: beside a file with bytes in it, the header was lost,
// and creating would cut the texts.
TEST_F(Store, AnEmptyOrMissingHeaderFileBesideBytesIsRefused) {
    const char* const others[] = {".VDT", ".VID", ".VDA", ".VHA", ".VCH"};
    for (const bool missing : {false, true}) {
        for (const char* full : others) {
            SCOPED_TRACE(std::string(full) + (missing ? ", header file missing" : ", header file empty"));
            dir = fresh_dir();
            base = dir + "/AREA";
            if (!missing) write_file(base + ".VHD", "");
            for (const char* e : others) write_file(base + e, "");
            write_file(base + full, bytes_t(std::string(full) == ".VHA" ? 1 : 514, 1));
            const auto before = snapshot(dir, "AREA");
            vel_status st;
            bool ok = true;
            const std::string out = output_of([&] { ok = store_open_base(base, VEL_CREATE_MAX_CRCS, st); });
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, "damaged base " + shown(base) + ": header file " + (missing ? "missing" : "empty") +
                               " but " + shown(base) + full + " holds " +
                               (std::string(full) == ".VHA" ? "1 byte" : "514 bytes") + "\n");
            // The library's own call decides the same.
            if (!missing) {
                EXPECT_EQ(vel_create_if_empty(2000, 2000, 0, 0), 3);
            }
            vel_close();
            EXPECT_EQ(snapshot(dir, "AREA"), before) << "no file changes at start-up";
        }
    }
    // Every file there and empty: a new base.
    dir = fresh_dir();
    base = dir + "/AREA";
    for (const char* e : {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"}) write_file(base + e, "");
    vel_status st;
    EXPECT_EQ(output_of([&] { EXPECT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); }), "");
    vel_close();
    EXPECT_EQ(read_file(base + ".VHD").size(), 32u);
    check_base(base);
}

namespace {

// One whole message through the one store call, its CRC checked first (as
// fido2vel and qwk2vel do). With `room_left`, the header fields leave that
// little room in the record, so that its data field cannot be added.
store_result store_one(vel_status& st, const std::string& text, std::uint32_t crc, std::uint32_t room_left = 0) {
    vel_message msg;
    vel_init_message(msg);
    for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT}) vel_add_hfield(msg, type, 1, "x");
    if (room_left) {
        const std::string filler(vel_hdr_room(msg) - VEL_HFIELD_SIZE - room_left, 'f');
        EXPECT_EQ(vel_add_hfield(msg, HF_RFC822_HEADER, static_cast<std::uint16_t>(filler.size()), filler.data()), 0);
    }
    const store_dfield field[] = {{DF_TEXT, text.data(), text.size()}};
    store_request request;
    request.dfields = field;
    request.history = store_request::CRC_BEFORE_DATA;
    request.crc = crc;
    request.unit = "blocks";
    return store_message(msg, request, st);
}

}  // namespace

TEST_F(Store, CrcOfAMessageThatFailsIsTakenBack) {
    vel_status st;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); }).empty());
    ASSERT_EQ(store_one(st, "seven", 7), STORE_STORED);
    // A message that fails after its CRC check: the CRC stays out of the
    // batch, and of the file when the batch is written (its line waits for
    // that too, behind the lines of the messages stored before).
    std::string out = output_of([&] {
        EXPECT_EQ(store_one(st, "eight", 8, 5), STORE_FAILED);
        EXPECT_EQ(store_one(st, "eight", 8), STORE_STORED) << "not a duplicate";
        EXPECT_TRUE(history().empty()) << "the batch is not written yet";
        EXPECT_EQ(store_finish(0), 0);
    });
    EXPECT_EQ(out, "alloc error\n");
    EXPECT_EQ(history(), (std::vector<std::uint32_t>{7, 8}));

    out = output_of([&] { EXPECT_EQ(store_one(st, "again", 8), STORE_DUPLICATE); });
    EXPECT_EQ(out, "\nDuplicate message\n");
    EXPECT_EQ(store_finish(0), 0);
    plat_fail_nth(PLAT_CALL_LENGTH, 1, EIO);
    out = output_of([&] { EXPECT_EQ(store_one(st, "ten", 10), STORE_FAILED); });
    EXPECT_EQ(out, "vel_addcrc returned -4\n");
    vel_close();
    EXPECT_EQ(texts_of(base), (std::vector<std::string>{"seven", "eight"}));
}

TEST_F(Store, AMessageWhoseCrcLeftTheHistoryIsKnownByItsKeysAndText) {
    // Each message with a header line and text of its own; the keys are
    // those of "x" for every one. With `whole`, its CRC is of the whole
    // message (mbox2vel's rule).
    auto store = [&](vel_status& st, const std::string& line, const std::string& text, bool whole) {
        vel_message msg;
        vel_init_message(msg);
        for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT}) vel_add_hfield(msg, type, 1, "x");
        msg.idx.to_key = msg.idx.from_key = msg.idx.subj_crc = crc16_string("x");
        vel_add_hfield(msg, HF_RFC822_HEADER, static_cast<std::uint16_t>(line.size()), line.data());
        const store_dfield field[] = {{DF_TEXT, text.data(), text.size()}};
        store_request request;
        request.dfields = field;
        request.history = store_request::CRC_BEFORE_DATA;
        request.whole_message = whole;
        request.crc = whole ? crc32_message(msg, text.data(), text.size()) : crc32_text(text.data(), text.size());
        return store_message(msg, request, st);
    };
    vel_status st;
    // A history of one entry: each message's CRC pushes out the one before.
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, 1, st)); }).empty());
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the whole message" : "the text");
        const std::string a = whole ? "whole a" : "text a", b = whole ? "whole b" : "text b";
        ASSERT_EQ(store(st, "X-Line: 1", a, whole), STORE_STORED);
        ASSERT_EQ(store(st, "X-Line: 1", b, whole), STORE_STORED);
        EXPECT_EQ(store_finish(0), 0);
        std::string out = output_of([&] {
            EXPECT_EQ(store(st, "X-Line: 1", a, whole), STORE_DUPLICATE);
            EXPECT_EQ(store(st, "X-Line: 2", a, whole), whole ? STORE_STORED : STORE_DUPLICATE)
                << "another header line";
            EXPECT_EQ(store_finish(0), 0);
        });
        EXPECT_EQ(out, whole ? "\nDuplicate message\n" : "\nDuplicate message\n\nDuplicate message\n");
    }
    // A message of the same keys that cannot be read back ends the run.
    plat_fail_nth(PLAT_CALL_READ, 1, EIO, true);
    const std::string out = output_of([&] { EXPECT_EQ(store(st, "X-Line: 1", "text a", false), STORE_FAILED); });
    plat_fail_clear();
    EXPECT_EQ(out, "vel_addcrc returned -5\n");
    EXPECT_EQ(store_finish(1), 1);
    vel_close();
    EXPECT_EQ(texts_of(base), (std::vector<std::string>{"text a", "text b", "whole a", "whole b", "whole a"}));
}

// Data put before the CRC check (subs2vel's order) stays in the batch when
// the message is a duplicate; a rerun of nothing but duplicates still ends
// its batches at the batch's limits, so that memory and the time the base
// is held stay those of a batch.
TEST_F(Store, DuplicatesAfterTheirDataEndTheirBatchesAsStoredMessagesDo) {
    auto store = [&](vel_status& st, std::uint32_t k) {
        vel_message msg;
        vel_init_message(msg);
        for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT}) vel_add_hfield(msg, type, 1, "x");
        const std::string text = std::to_string(k) + std::string(4000, 't');
        const store_dfield field[] = {{DF_TEXT, text.data(), text.size()}};
        store_request request;
        request.dfields = field;
        request.history = store_request::CRC_AFTER_DATA;
        request.crc = 1000 + k;
        request.unit = "blocks";
        return store_message(msg, request, st);
    };
    constexpr std::uint32_t N = 400;  // above a batch's messages and data
    vel_status st;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); }).empty());
    for (std::uint32_t k = 0; k < N; ++k) ASSERT_EQ(store(st, k), STORE_STORED);
    EXPECT_EQ(store_finish(0), 0);
    const auto blocks_once = std::filesystem::file_size(base + ".VDA");
    std::size_t most = 0;
    const std::string out = output_of([&] {
        for (std::uint32_t k = 0; k < N; ++k) {
            ASSERT_EQ(store(st, k), STORE_DUPLICATE);
            most = std::max(most, vel_hold_data_bytes());
        }
        EXPECT_EQ(store_finish(0), 0);
    });
    EXPECT_LE(most, VEL_HOLD_MAX_DATA + 4096);
    std::string lines;
    for (std::uint32_t k = 0; k < N; ++k) lines += "\nDuplicate message\n";
    EXPECT_EQ(out, lines);
    // Every duplicate's data blocks stay allocated, as in one batch.
    EXPECT_EQ(std::filesystem::file_size(base + ".VDA"), 2 * blocks_once);
    vel_close();
    EXPECT_EQ(texts_of(base).size(), N);
}

// A rerun whose duplicates are known before their data (the other
// importers' order) puts nothing in the batch, but the batch holds the base:
// it ends when it is old, as after a stored message, so that a program
// waiting for the base gets its turn during a long rerun.
TEST_F(Store, ARunOfDuplicatesLeavesTheBaseFreeOnceItsBatchIsOld) {
    vel_status st;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); }).empty());
    ASSERT_EQ(store_one(st, "seven", 7), STORE_STORED);
    EXPECT_EQ(store_finish(0), 0);
    const auto before = read_file(base + ".VHD");
    bool freed = false;
    const std::string out = output_of([&] {
        for (int k = 0; k < 2 * VEL_HOLD_MAX_MS && !freed; ++k) {
            ASSERT_EQ(store_one(st, "seven", 7), STORE_DUPLICATE);
            freed = !vel_hold_active();
            plat_sleep_ms(1);
        }
    });
    EXPECT_TRUE(freed) << "the batch of duplicates ended";
    EXPECT_EQ(store_finish(0), 0);
    EXPECT_EQ(read_file(base + ".VHD"), before) << "and wrote nothing";
    EXPECT_TRUE(out.starts_with("\nDuplicate message\n"));
}

TEST_F(Store, ABaseOpenedAgainKeepsWhatItsDuplicateTestLearnt) {
    // Messages of the same keys, texts of their own lengths, and a history
    // of one entry: each duplicate test reads the stored messages of those
    // keys, each once for its text length, and then only those of its own
    // length. What it learnt of a base stays across a visit to another base
    // and back, while the keys it holds are still those of the index.
    auto store_keyed = [&](vel_status& st, const std::string& text, std::uint32_t crc, std::uint16_t key) {
        vel_message msg;
        vel_init_message(msg);
        for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT}) vel_add_hfield(msg, type, 1, "x");
        msg.idx.to_key = msg.idx.from_key = msg.idx.subj_crc = key;
        const store_dfield field[] = {{DF_TEXT, text.data(), text.size()}};
        store_request request;
        request.dfields = field;
        request.history = store_request::CRC_BEFORE_DATA;
        request.crc = crc;
        request.tell_duplicate = false;
        return store_message(msg, request, st);
    };
    // The reads of a new text of a length none has, then of a duplicate of
    // the fourth message, after a visit to another base.
    auto reads_after_a_visit = [&](const std::string& b, bool keep) {
        vel_keep_keys(keep);
        vel_status st;
        vel_close();
        vel_base.path = b;
        EXPECT_TRUE(output_of([&] { EXPECT_TRUE(store_open_base(b, 1, st)); }).empty());
        for (std::uint32_t k = 1; k <= 20; ++k) EXPECT_EQ(store_keyed(st, std::string(k, 'a'), k, 7), STORE_STORED);
        EXPECT_EQ(store_finish(0), 0);
        vel_close();
        const std::string other = b + "-OTHER";
        vel_base.path = other;
        EXPECT_TRUE(output_of([&] { EXPECT_TRUE(store_open_base(other, 1, st)); }).empty());
        EXPECT_EQ(store_keyed(st, "elsewhere", 1, 7), STORE_STORED);
        EXPECT_EQ(store_finish(0), 0);
        vel_close();
        vel_base.path = b;
        EXPECT_TRUE(output_of([&] { EXPECT_TRUE(store_open_base(b, 1, st)); }).empty());
        const unsigned long before = plat_call_count(PLAT_CALL_READ);
        EXPECT_EQ(store_keyed(st, std::string(30, 'b'), 30, 7), STORE_STORED);
        EXPECT_EQ(store_keyed(st, "aaaa", 4, 7), STORE_DUPLICATE);
        const unsigned long reads = plat_call_count(PLAT_CALL_READ) - before;
        EXPECT_EQ(store_finish(0), 0);
        vel_close();
        vel_keep_keys(false);
        return reads;
    };
    const unsigned long kept = reads_after_a_visit(dir + "/KEPT", true);
    const unsigned long learnt_again = reads_after_a_visit(dir + "/AGAIN", false);
    EXPECT_LE(kept, 5u) << "the history and status, the fourth message's record and text";
    EXPECT_GE(learnt_again, kept + 40) << "each stored message read again for its record";

    // Keys another writer changed meanwhile: what was kept is not taken
    // back, and the test reads the files again.
    vel_keep_keys(true);
    vel_status st;
    vel_close();
    vel_base.path = base;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, 1, st)); }).empty());
    for (std::uint32_t k = 1; k <= 3; ++k) ASSERT_EQ(store_keyed(st, std::string(k, 'a'), k, 7), STORE_STORED);
    ASSERT_EQ(store_keyed(st, "aaaa", 4, 7), STORE_STORED);
    ASSERT_EQ(store_keyed(st, "a", 1, 7), STORE_DUPLICATE) << "the table is made";
    ASSERT_EQ(store_finish(0), 0);
    vel_close();
    bytes_t index = read_file(base + ".VID");
    for (std::size_t at = 0; at < 6; at += 2) vel_put16(index.data() + at, 9);
    write_file(base + ".VID", index);
    vel_base.path = base;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, 1, st)); }).empty());
    EXPECT_EQ(store_keyed(st, "a", 100, 9), STORE_DUPLICATE) << "the first message has the keys the index now gives";
    EXPECT_EQ(store_keyed(st, "aa", 101, 7), STORE_DUPLICATE);
    EXPECT_EQ(store_finish(0), 0);
    vel_close();
    vel_keep_keys(false);
    EXPECT_EQ(texts_of(base), (std::vector<std::string>{"a", "aa", "aaa", "aaaa"}));
}

// A worker that tries to store is refused with nothing of the run touched:
// the batch open on the program's own thread is written as it was, and the
// refusal is the worker's one line on standard error.
TEST_F(Store, AWorkerThreadIsRefused) {
    vel_status st;
    ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); }).empty());
    std::string err;
    const std::string out = output_of([&] {
        ASSERT_EQ(store_one(st, "own", 1), STORE_STORED);
        const vel_status seen = st;
        store_result worker = STORE_STORED;
        testing::internal::CaptureStderr();
        plat_thread([&] {
            vel_status copy = seen;
            worker = store_one(copy, "worker", 2);
        }).join();
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(worker, STORE_FAILED);
        ASSERT_EQ(store_one(st, "own again", 3), STORE_STORED);
        EXPECT_EQ(store_finish(0), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, std::string("vel: ") + STORE_NOT_OWN_THREAD);
    vel_close();
    EXPECT_EQ(texts_of(base), (std::vector<std::string>{"own", "own again"}));
    EXPECT_EQ(history(), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(Store, EveryStepOfABatchPrintsItsFailure) {
    // Each case: two messages in one batch, and one call failing. The hold is
    // taken at the first step (history, data table, lock, header table); the
    // batch is written at store_finish: data-table entries, data, header-table
    // entries, header records, index records, history, status.
    struct step_case {
        const char* what;
        plat_call call;
        unsigned nth;  // counted from the first store step
        std::string line;
        const char* file;  // the base file standard error names
        std::vector<std::string> stored;  // what the base holds afterwards
    };
    const step_case cases[] = {
        {"history refused", PLAT_CALL_OPEN, 1, "vel_addcrc returned -1\n", ".VCH", {}},
        {"data table refused", PLAT_CALL_OPEN, 2, "error opening %.VDA\n", ".VDA", {}},
        {"header table refused", PLAT_CALL_OPEN, 3, "vel_addmsghdr returned -1\n", ".VHA", {}},
        {"data table full", PLAT_CALL_WRITE, 1, "error -1 allocating blocks\r\n", ".VDA", {}},
        {"data file full", PLAT_CALL_WRITE, 2, "error writing %.VDT\n", ".VDT", {}},
        {"header table full", PLAT_CALL_WRITE, 3, "vel_addmsghdr returned -1\n", ".VHA", {}},
        {"header file full", PLAT_CALL_WRITE, 4, "vel_addmsghdr returned -2\n", ".VHD", {}},
        {"index file full", PLAT_CALL_WRITE, 5, "vel_addmsghdr returned 1\n", ".VID", {}},
        {"history full", PLAT_CALL_WRITE, 6, "vel_addcrc returned -5\n", ".VCH", {}},
        {"status not written", PLAT_CALL_FLUSH, 1, "vel_addmsghdr returned 3\n", ".VHD", {}},
        {"nothing fails", PLAT_CALL_WRITE, 1000, "", "", {"one", "two"}},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        dir = fresh_dir() + "/" + std::to_string(&c - cases);
        std::filesystem::create_directories(dir);
        base = dir + "/AREA";
        vel_close();
        vel_base.path = base;
        vel_status st;
        ASSERT_TRUE(output_of([&] { ASSERT_TRUE(store_open_base(base, VEL_CREATE_MAX_CRCS, st)); }).empty());
        plat_fail_clear();
        plat_fail_nth(c.call, c.nth, ENOSPC);
        int rc = -1;
        const std::string out = output_of([&] {
            if (store_one(st, "one", 1) == STORE_STORED && store_one(st, "two", 2) == STORE_STORED)
                rc = store_finish(0);
            else
                rc = store_finish(1);
        });
        plat_fail_clear();
        std::string line = c.line;
        if (const auto at = line.find('%'); at != std::string::npos) line.replace(at, 1, shown(base));
        EXPECT_EQ(out, line);
        EXPECT_EQ(rc, line.empty() ? 0 : 1);
        // And at the end, on standard error, the file of the step and why.
        testing::internal::CaptureStderr();
        (void)output_of([&] { (void)store_exit(rc); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line.empty() ? "" : "vel: " + base + c.file + ": No space left on device\n");
        vel_close();
        EXPECT_EQ(texts_of(base), c.stored);
        if (!c.stored.empty()) {
            EXPECT_EQ(history(), (std::vector<std::uint32_t>{1, 2}));
        } else {
            EXPECT_TRUE(history().empty()) << "no CRC of a message not stored";
        }
    }
}
