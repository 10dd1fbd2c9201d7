// The CRC history: duplicates, the oldest dropped when full, and waiting.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <unordered_map>

#include "msgbase/keys.h"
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

// ---- twins: a message whose CRC has left the history ---------------------------------

namespace {

// A message as a test states it: its keys, header fields, written time and
// text. Its CRC is a stand-in (the library compares what the caller gives).
struct twin_msg {
    std::uint16_t to = 1, from = 2, subj = 3;
    std::string text;
    std::uint32_t written = 1000;
    std::vector<std::pair<std::uint16_t, std::string>> fields = {{HF_SENDER, "Marta"}, {HF_RECIPIENT, "All"},
                                                                 {HF_SUBJECT, "Node list"}};
};

std::uint32_t stand_in_crc(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

void build(vel_message& m, const twin_msg& t) {
    vel_init_message(m);
    m.idx.to_key = t.to;
    m.idx.from_key = t.from;
    m.idx.subj_crc = t.subj;
    m.hdr.written.time = t.written;
    m.hdr.imported.time = 5000;
    for (const auto& [type, data] : t.fields)
        ASSERT_EQ(vel_add_hfield(m, type, static_cast<std::uint16_t>(data.size()), data.data()), 0);
}

class Twins : public new_base_test {
protected:
    void TearDown() override {
        end();
        new_base_test::TearDown();
    }
    void begin(std::uint32_t max_crcs = 1) {
        if (vel_hold_active()) return;
        vel_hold_failure why;
        ASSERT_EQ(vel_hold_begin(max_crcs, vel_crc_rules{}, 0, &why), 0);
    }
    // Ends the hold: a message checked and not stored is left out.
    void end() {
        if (!vel_hold_active()) return;
        vel_hold_failure why;
        std::size_t committed;
        EXPECT_EQ(vel_hold_end(&why, &committed), 0);
    }
    // The duplicate test of `t` (by the whole message with `whole`, without a
    // probe with `no_probe`) in the open hold; a new one is stored when
    // `store`, with `kept` its text written from a copy only the batch holds.
    std::int16_t check(const twin_msg& t, bool whole = false, bool store = false, bool no_probe = false,
                       bool kept = false) {
        vel_message m;
        build(m, t);
        vel_dup_probe probe;
        probe.msg = &m;
        probe.text = t.text.data();
        probe.n = t.text.size();
        probe.whole = whole;
        const std::uint32_t crc = stand_in_crc(t.text + (whole ? t.fields.back().second : ""));
        const std::int16_t rc = vel_hold_addcrc(crc, no_probe ? nullptr : &probe);
        if (rc == 0 && store) {
            const std::uint32_t off = vel_hold_alloc_data(static_cast<std::uint32_t>(t.text.size() + 2));
            if (kept) {
                auto text = std::make_shared<const std::string>(t.text);
                const vel_dfield_bytes field[] = {{DF_TEXT, text->data(), text->size()}};
                EXPECT_TRUE(vel_hold_put_dfields_kept(off, field, std::move(text)));
            } else {
                static const std::uint8_t lead[2] = {0, 0};
                EXPECT_TRUE(vel_hold_put_data(off, lead, 2));
                EXPECT_TRUE(t.text.empty() || vel_hold_put_data(off + 2, t.text.data(), t.text.size()));
            }
            m.hdr.data_offset = off;
            EXPECT_EQ(vel_add_dfield(m, DF_TEXT, static_cast<std::uint32_t>(t.text.size() + 2)), 0);
            std::size_t item;
            EXPECT_EQ(vel_hold_store(m, &item), 0);
        }
        vel_free_msgmem(m);
        return rc;
    }
    // Each message stored in a hold of its own (a history of capacity 1
    // keeps only the last CRC).
    void store_each(const std::vector<twin_msg>& msgs, bool whole = false, std::uint32_t max_crcs = 1) {
        for (const twin_msg& t : msgs) {
            begin(max_crcs);
            EXPECT_EQ(check(t, whole, true), 0);
            end();
        }
    }
    // The result of each message's test in a hold of its own that stores
    // nothing, so that each case finds the base as the one before did.
    std::int16_t alone(const twin_msg& t, bool whole = false, bool no_probe = false) {
        begin();
        const std::int16_t rc = check(t, whole, false, no_probe);
        end();
        return rc;
    }
};

twin_msg with_text(twin_msg t, std::string text) {
    t.text = std::move(text);
    return t;
}

// A message with the usual sender and recipient keys.
twin_msg msg_of(std::uint16_t subj, std::string text) {
    twin_msg t;
    t.subj = subj;
    t.text = std::move(text);
    return t;
}

}  // namespace

TEST_F(Twins, SameKeysAndTextIsADuplicateOfAStoredMessage) {
    const twin_msg a = msg_of(3, "The node list segment is ready.");
    twin_msg b = msg_of(3, "Meeting on Saturday at noon.");
    b.subj = 4;
    store_each({a, b});
    ASSERT_EQ(check_base(base).msgs.size(), 2u);
    ASSERT_EQ(read_file(base + ".VCH").size(), 4u) << "the history holds only b's CRC";

    auto change = [&](auto f) {
        twin_msg t = a;
        f(t);
        return t;
    };
    struct Case {
        const char* what;
        twin_msg msg;
        std::int16_t expect;
    };
    const Case cases[] = {
        {"the same keys and text", a, 2},
        {"another recipient", change([](twin_msg& t) { t.to = 9; }), 0},
        {"another sender", change([](twin_msg& t) { t.from = 9; }), 0},
        {"another subject", change([](twin_msg& t) { t.subj = 9; }), 0},
        {"a text one byte shorter", change([](twin_msg& t) { t.text.pop_back(); }), 0},
        {"a text of the same length, one byte other", change([](twin_msg& t) { t.text[3] = 'X'; }), 0},
        {"another written time: the text alone counts", change([](twin_msg& t) { t.written = 7; }), 2},
        {"other header fields: the text alone counts", change([](twin_msg& t) { t.fields[0].second = "Olek"; }), 2},
        {"b's keys and text: a duplicate by the history", b, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(alone(c.msg), c.expect) << c.what;
    EXPECT_EQ(alone(a, false, true), 0) << "without a probe only the history is asked";
    EXPECT_EQ(alone(with_text(a, "")), 0) << "an empty text is no twin of a full one";

    // Nothing of it changed the base; a new message is stored after them.
    begin();
    EXPECT_EQ(check(change([](twin_msg& t) { t.subj = 9; }), false, true), 0);
    end();
    EXPECT_EQ(check_base(base).msgs.size(), 3u);
    EXPECT_EQ(read_file(base + ".VCH"), entries({stand_in_crc(a.text)}));
}

// The table against a plain list of every position's key and length, over
// adds one at a time and from records, lengths entered, cuts and growth: a
// walk gives every measured position of the key with the length asked for,
// every unmeasured one newest first, and none of another key.
TEST(KeyTable, AWalkGivesEveryPositionOfTheKeyInItsOrder) {
    using vel_detail::index_key;
    using vel_detail::key_table;
    constexpr std::uint32_t UNMEASURED = 0xFFFFFFFEu;
    struct position {
        std::uint64_t key;
        std::uint32_t len;  // UNMEASURED, KEYS_NO_TEXT or the text's length
    };
    std::vector<position> model;
    key_table t;
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&](std::uint64_t n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x % n;
    };
    // Few keys and lengths, so that chains hold many of one key.
    auto key_of = [](std::uint64_t k) { return index_key(static_cast<std::uint16_t>(k), 7, static_cast<std::uint16_t>(k * 3)); };
    auto walk = [&](std::uint64_t key, std::uint32_t len, bool measure) {
        std::vector<std::uint32_t> measured, unmeasured;
        const std::vector<position> before = model;
        t.each_measured(key, len, [&](std::uint32_t pos) {
            measured.push_back(pos);
            return true;
        });
        t.each_unmeasured(key, [&](std::uint32_t pos) {
            unmeasured.push_back(pos);
            if (measure) {
                const std::uint32_t l = model[pos].key % 5 == 0 ? vel_detail::KEYS_NO_TEXT : pos % 4;
                t.measured(pos, l);
                model[pos].len = l;
            }
            return true;
        });
        std::vector<std::uint32_t> want_unmeasured;
        for (std::uint32_t pos = static_cast<std::uint32_t>(model.size()); pos-- > 0;)
            if (before[pos].key == key && before[pos].len == UNMEASURED)
                want_unmeasured.push_back(pos);
        EXPECT_EQ(unmeasured, want_unmeasured);
        for (std::uint32_t pos = 0; pos < model.size(); ++pos) {
            const bool given = std::find(measured.begin(), measured.end(), pos) != measured.end();
            if (before[pos].key == key && before[pos].len == len) {
                EXPECT_TRUE(given) << pos;
            } else if (before[pos].key != key) {
                EXPECT_FALSE(given) << pos;
            }
        }
    };
    for (unsigned round = 0; round < 6000; ++round) {
        const unsigned op = static_cast<unsigned>(next(100));
        const std::uint64_t key = key_of(next(40));
        if (op < 40) {
            t.add(key);
            model.push_back({key, UNMEASURED});
        } else if (op < 60) {
            const auto len = static_cast<std::uint32_t>(next(4));
            t.add_measured(key, len);
            model.push_back({key, len});
        } else if (op < 64) {
            std::vector<std::uint8_t> recs(std::size_t{VEL_INDEX_SIZE} * 50);
            for (std::size_t i = 0; i < 50; ++i) {
                const std::uint64_t k = key_of(next(40));
                vel_put16(recs.data() + i * VEL_INDEX_SIZE, static_cast<std::uint16_t>(k));
                vel_put16(recs.data() + i * VEL_INDEX_SIZE + 2, static_cast<std::uint16_t>(k >> 16));
                vel_put16(recs.data() + i * VEL_INDEX_SIZE + 4, static_cast<std::uint16_t>(k >> 32));
                model.push_back({k, UNMEASURED});
            }
            t.add_records(recs.data(), 50);
        } else if (op < 67) {
            const auto n = static_cast<std::uint32_t>(model.size() - next(std::min<std::uint64_t>(model.size(), 30) + 1));
            t.cut(n);
            model.resize(n);
        } else {
            walk(key, static_cast<std::uint32_t>(next(4)), op < 80);
        }
        ASSERT_EQ(t.count(), model.size());
        if (testing::Test::HasFailure()) return;
    }
    for (std::uint32_t pos = 0; pos < model.size(); ++pos) EXPECT_EQ(t.tag_at(pos), key_table::tag(model[pos].key));
    EXPECT_GT(model.size(), 2000u) << "the table grew past its first buckets";
}

// The key table keeps a hash of each key, not the key: two keys alike in it
// are told apart by the records read, in the base and in the batch, and
// the stored message is still found by its own keys.
TEST_F(Twins, KeysTheTableHoldsAlikeAreToldApartByTheirRecords) {
    using vel_detail::index_key;
    using vel_detail::key_table;
    // Two keys whose hashes meet, by trying scattered keys until two do
    // (some 80,000 tries on average).
    std::unordered_map<std::uint32_t, std::uint64_t> seen;
    std::uint64_t k1 = 0, k2 = 0, x = 0x2545F4914F6CDD1Dull;
    for (std::uint32_t i = 0; k2 == 0 && i < (1u << 22); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t k = index_key(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(x >> 16),
                                          static_cast<std::uint16_t>(x >> 32));
        const auto [it, added] = seen.emplace(key_table::tag(k), k);
        if (!added && it->second != k) k1 = it->second, k2 = k;
    }
    ASSERT_NE(k2, 0u);
    auto keyed = [](std::uint64_t k, std::string text) {
        twin_msg t;
        t.to = static_cast<std::uint16_t>(k);
        t.from = static_cast<std::uint16_t>(k >> 16);
        t.subj = static_cast<std::uint16_t>(k >> 32);
        t.text = std::move(text);
        return t;
    };
    const std::string shared = "One text under two keys.";
    const twin_msg a = keyed(k1, shared), b = keyed(k2, shared);
    const twin_msg c = msg_of(77, "Another message."), c_other = msg_of(77, "Not c's text.");
    const twin_msg filler = msg_of(78, "Pushes the others out of the history.");
    for (const bool in_batch : {false, true}) {
        SCOPED_TRACE(in_batch ? "in the batch" : "in the base");
        if (in_batch) {
            begin();
            for (const twin_msg& t : {a, c, filler}) EXPECT_EQ(check(t, false, true), 0);
        } else {
            store_each({a, c, filler});
            begin();
        }
        // c's key makes the table, with a's position not read yet; what is
        // checked and not stored stays out of the history.
        EXPECT_EQ(check(c_other), 0);
        EXPECT_EQ(check(b), 0) << "b's keys are not a's";
        end();
        EXPECT_EQ(alone(a), 2) << "a is still found";
        TearDown();
        SetUp();
    }
}

TEST_F(Twins, TheWholeMessageCountsForTheMessageRule) {
    twin_msg m = msg_of(3, "Body of the message\n");
    m.fields.push_back({HF_RFC822_HEADER, "Message-ID: <1@example.org>"});
    const twin_msg other = msg_of(8, "Another body\n");
    store_each({m, other}, true);

    auto change = [&](auto f) {
        twin_msg t = m;
        f(t);
        return t;
    };
    struct Case {
        const char* what;
        twin_msg msg;
        std::int16_t expect;
    };
    const Case cases[] = {
        {"the same message", m, 2},
        {"another written time", change([](twin_msg& t) { t.written += 60; }), 0},
        {"a header line other", change([](twin_msg& t) { t.fields[3].second[12] = '2'; }), 0},
        {"a header line more", change([](twin_msg& t) { t.fields.push_back({HF_RFC822_HEADER, "X-A: b"}); }), 0},
        {"a header line fewer", change([](twin_msg& t) { t.fields.pop_back(); }), 0},
        {"the fields in another order", change([](twin_msg& t) { std::swap(t.fields[0], t.fields[1]); }), 0},
        {"another text", change([](twin_msg& t) { t.text = "Body of the massage\n"; }), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(alone(c.msg, true), c.expect) << c.what;
}

TEST_F(Twins, TheBatchsOwnMessagesAreTwinsAndOnlyThoseWrittenStay) {
    const twin_msg a = msg_of(3, "first"), b = msg_of(4, "second");
    begin();
    EXPECT_EQ(check(a, false, true), 0);
    EXPECT_EQ(check(b, false, true), 0);
    EXPECT_EQ(check(a), 2) << "a twin in the batch, not yet written";
    EXPECT_EQ(check(b), 1) << "the history holds b";
    // The batch is not written: its messages are nobody's twins afterwards.
    plat_fail_nth(PLAT_CALL_WRITE, 1, ENOSPC);
    vel_hold_failure why;
    std::size_t committed;
    EXPECT_EQ(vel_hold_end(&why, &committed), 1);
    plat_fail_clear();
    ASSERT_EQ(check_base(base, true).msgs.size(), 0u);
    EXPECT_EQ(alone(a), 0);

    store_each({a, b});
    EXPECT_EQ(alone(a), 2);
    const stored_base sb = check_base(base, true);
    ASSERT_EQ(sb.msgs.size(), 2u);
    EXPECT_EQ(sb.msgs[0].data[0], "first");
}

TEST_F(Twins, TextsTheBatchWritesFromWhereTheyAreAreComparedAsStored) {
    // Kept and copied texts side by side in one batch, of lengths that end
    // inside a block and on its edge.
    const twin_msg kept1 = msg_of(3, "kept " + std::string(300, 'k')), copied = msg_of(4, "copied"),
                   kept2 = msg_of(5, std::string(254, 'e')), empty = msg_of(6, "");
    begin();
    EXPECT_EQ(check(kept1, false, true, false, true), 0);
    EXPECT_EQ(check(copied, false, true), 0);
    EXPECT_EQ(check(kept2, false, true, false, true), 0);
    EXPECT_EQ(check(empty, false, true, false, true), 0);
    for (const twin_msg* t : {&kept1, &copied, &kept2}) EXPECT_EQ(check(*t), 2) << t->text.substr(0, 8);
    // The same keys and length, another byte: in the middle, and the last.
    std::string near = kept1.text;
    near[150] = 'x';
    EXPECT_EQ(check(with_text(kept1, near)), 0);
    near = kept2.text;
    near.back() = 'x';
    EXPECT_EQ(check(with_text(kept2, near)), 0);
    end();
    const stored_base sb = check_base(base, true);
    ASSERT_EQ(sb.msgs.size(), 4u);  // the two checked only are left out
    EXPECT_EQ(sb.msgs[0].data[0], kept1.text);
    EXPECT_EQ(sb.msgs[2].data[0], kept2.text);
    EXPECT_EQ(sb.msgs[3].data[0], "");
    EXPECT_EQ(alone(kept2), 2);
}

TEST_F(Twins, MessagesOtherWritersStoredMeanwhileAreFound) {
    const twin_msg a = msg_of(3, "stored by another writer");
    store_each({msg_of(7, "ours")});
    // Another program stores a and then b, one message at a time.
    for (const twin_msg& t : {a, msg_of(8, "and another")}) {
        vel_message m;
        build(m, t);
        ASSERT_EQ(vel_addcrc(1, stand_in_crc(t.text), 0), 0);
        ASSERT_EQ(vel_open_dataalloc(0), 0);
        m.hdr.data_offset = vel_fastalloc_data(static_cast<std::uint32_t>(t.text.size() + 2), 1);
        plat_sclose(vel_base.dalloc_fp);
        vel_base.dalloc_fp = nullptr;
        const std::string data = std::string(2, '\0') + t.text;
        ASSERT_EQ(plat_sseek(vel_base.data_fp, m.hdr.data_offset, PLAT_SEEK_SET), 0);
        ASSERT_EQ(plat_swrite(vel_base.data_fp, data.data(), data.size()), data.size());
        ASSERT_EQ(plat_sflush(vel_base.data_fp), 0);
        ASSERT_EQ(vel_add_dfield(m, DF_TEXT, static_cast<std::uint32_t>(data.size())), 0);
        vel_status now;
        ASSERT_EQ(vel_addmsghdr(m, now, 1, 0), 0);
        vel_free_msgmem(m);
    }
    EXPECT_EQ(alone(a), 2);
}

TEST_F(Twins, TheKeysAreThoseOfTheBaseOpen) {
    // Two bases of as many messages, with other keys: what the program
    // learnt of the one it had open is not the next one's.
    const twin_msg a = msg_of(3, "in the first base"), b = msg_of(6, "in the second base");
    const twin_msg filler = msg_of(5, "pushes the CRC out");
    store_each({a, filler});
    vel_close();
    const std::string second = dir + "/OTHER";
    ASSERT_EQ(open_new_base(second), 0);
    store_each({b, filler});
    EXPECT_EQ(alone(b), 2);
    EXPECT_EQ(alone(a), 0);
    vel_close();
    vel_base.path = base;
    ASSERT_EQ(vel_open(0), 0);
    EXPECT_EQ(alone(a), 2);
    EXPECT_EQ(alone(b), 0);
}

TEST_F(Twins, ALargeBaseFindsEveryTwinAndNoOther) {
    // More messages than a few groups of the key filter hold, each with keys
    // of its own: in a new run the first tests read the groups the filter
    // names, the later ones the table made once those add up to the whole
    // index.
    constexpr unsigned N = 3 * 4096 + 100;
    auto msg = [](unsigned i) {
        twin_msg t;
        t.to = static_cast<std::uint16_t>(i % 13);
        t.from = static_cast<std::uint16_t>(i / 13 % 61);
        t.subj = static_cast<std::uint16_t>(i);
        t.text = "text " + std::to_string(i);
        return t;
    };
    begin();
    for (unsigned i = 0; i < N; ++i) {
        EXPECT_EQ(check(msg(i), false, true), 0) << i;
        if (vel_hold_items() >= VEL_HOLD_MAX_MESSAGES) {
            end();
            begin();
        }
    }
    end();
    ASSERT_EQ(check_base(base).msgs.size(), N);
    // As a new run finds it: the keys in the filter from the start-up's pass.
    vel_close();
    vel_base.path = base;
    ASSERT_EQ(vel_open(0), 0);
    vel_start_keys(true);
    std::string problem;
    ASSERT_EQ(vel_start(1, 2000, 0, 0, st, &problem), 0) << problem;
    vel_start_keys(false);
    for (unsigned round = 0; round < 3; ++round) {
        for (const unsigned i : {0u, 4095u, 4096u, 9000u, N - 2}) EXPECT_EQ(alone(msg(i)), 2) << i;
        for (const unsigned i : {N, N + 1, N + 4096}) EXPECT_EQ(alone(msg(i)), 0) << i;
        EXPECT_EQ(alone(with_text(msg(17), "text 18")), 0);
    }
    EXPECT_EQ(alone(msg(N - 1)), 1) << "the history's own";
    // The table is made, and the filter gone: what is stored after it, in
    // the batch and then in the base, is found by the table alone.
    begin();
    for (unsigned i = N + 10; i < N + 20; ++i) EXPECT_EQ(check(msg(i), false, true), 0) << i;
    EXPECT_EQ(check(msg(N + 12)), 2) << "in the batch";
    end();
    for (const unsigned i : {N + 10u, N + 15u, N + 18u, 5u}) EXPECT_EQ(alone(msg(i)), 2) << i;
    EXPECT_EQ(alone(msg(N + 20)), 0);
}

TEST_F(Twins, WithoutAHistoryNothingIsADuplicate) {
    const twin_msg a = msg_of(3, "twice");
    store_each({a, a}, false, 0);
    EXPECT_EQ(check_base(base).msgs.size(), 2u);
    EXPECT_FALSE(file_exists(base + ".VCH"));
}

TEST_F(Twins, AStoredMessageThatCannotBeReadFailsTheTest) {
    const twin_msg a = msg_of(3, "read back");
    store_each({a, msg_of(4, "filler")});
    begin();
    plat_fail_nth(PLAT_CALL_READ, 1, EIO, true);
    EXPECT_EQ(check(a), -5);
    plat_fail_clear();
    EXPECT_EQ(check(a), 2) << "nothing was recorded";
}
