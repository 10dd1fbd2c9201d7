// The library's two writers: the one-message calls (vel_addcrc,
// vel_fastalloc_data, vel_addmsghdr) and the batch hold (vel_hold_*). The same
// messages stored through either give the same bytes in all six files; the
// hold commits a batch with its status write and reports how far a failed one
// got; the header writer tells which part of a record a failed write hit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/convhelp.h"
#include "inetimport/inet.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

std::uint32_t text_crc(const void* bytes, std::size_t n) { return crc32_text(bytes, n); }
std::uint32_t crc_of(const std::string& s) { return crc32_text(s.data(), s.size()); }

bytes_t entries(const std::vector<std::uint32_t>& crcs) {
    bytes_t b(crcs.size() * 4);
    for (std::size_t i = 0; i < crcs.size(); ++i) vel_put32(&b[4 * i], crcs[i]);
    return b;
}

std::vector<std::uint32_t> history_of(const std::string& base) {
    const bytes_t raw = read_file(base + ".VCH");
    std::vector<std::uint32_t> crcs;
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) crcs.push_back(vel_get32(&raw[i]));
    return crcs;
}

vel_status status_on_disk(const std::string& base) {
    const bytes_t vhd = read_file(base + ".VHD");
    vel_status st;
    if (vhd.size() >= 32) vel_decode_status(vhd.data() + 8, st);
    return st;
}

// A message to store: its header fields, its data fields (the first is the
// text the history is asked about) and its time stamps.
struct msg_spec {
    std::string from, to, subj;
    std::vector<std::string> texts;
    std::uint32_t time = 0;
};

// Text k of the table's messages. Equal k, equal text: a duplicate.
std::string text(int k) {
    if (k == 2) {
        std::string t;
        for (int i = 0; t.size() < 600; ++i) t += "line " + std::to_string(i) + " of a longer text\r";
        return t;
    }
    if (k == 3) return "";
    std::string t;
    for (int i = 0; i <= k % 4; ++i) t += "Text number " + std::to_string(k) + "\r";
    return t;
}

// The i-th message of a sequence, with text k: its other fields differ from
// those of every other message, so duplicates are told by the text alone.
msg_spec message(std::size_t i, int k) {
    msg_spec s;
    s.from = k == 4 ? std::string(3000, 'F') : "Sender " + std::to_string(i);
    s.to = "All";
    s.subj = i % 4 == 1 ? "" : "Subject " + std::to_string(i);
    s.texts = {text(k)};
    if (k == 2) s.texts.push_back("--- tail\r");
    s.time = 700000000u + 60u * static_cast<std::uint32_t>(i);
    return s;
}

std::uint32_t data_length(const msg_spec& s) {
    std::uint32_t n = 0;
    for (const auto& t : s.texts) n += static_cast<std::uint32_t>(t.size() + 2);
    return n;
}

void build(vel_message& m, const msg_spec& s) {
    vel_init_message(m);
    m.hdr.written.time = s.time - 3600;
    m.hdr.imported.time = s.time;
    m.hdr.imported.zone = 0x41E0;
    m.hdr.attr = m.idx.attr = (s.time / 60) % 2 ? MSG_PRIVATE : 0;
    m.idx.from_key = crc16_string(s.from.c_str());
    m.idx.to_key = crc16_string(s.to.c_str());
    m.idx.subj_crc = crc16_string(s.subj.c_str());
    ASSERT_EQ(vel_add_hfield(m, HF_SENDER, static_cast<std::uint16_t>(s.from.size()), s.from.data()), 0);
    ASSERT_EQ(vel_add_hfield(m, HF_RECIPIENT, static_cast<std::uint16_t>(s.to.size()), s.to.data()), 0);
    ASSERT_EQ(vel_add_hfield(m, HF_SUBJECT, static_cast<std::uint16_t>(s.subj.size()), s.subj.data()), 0);
}

void add_dfields(vel_message& m, const msg_spec& s) {
    for (const auto& t : s.texts) ASSERT_EQ(vel_add_dfield(m, DF_TEXT, static_cast<std::uint32_t>(t.size() + 2)), 0);
}

// The importers' steps, one message at a time: the history asked first (or,
// with `data_first`, after the data is written, which a duplicate then
// leaves behind), the data blocks allocated at the table's end, the data
// written and flushed, the header stored. The number of messages stored.
std::size_t store_one_by_one(const std::vector<msg_spec>& msgs, std::uint32_t max_crcs, bool data_first) {
    vel_status st;
    EXPECT_EQ(vel_read_status(st), 0);
    std::size_t stored = 0;
    for (const msg_spec& s : msgs) {
        vel_message m;
        build(m, s);
        const std::uint32_t crc = crc_of(s.texts[0]);
        if (!data_first) {
            const std::int16_t rc = vel_addcrc(max_crcs, crc, 0);
            EXPECT_GE(rc, 0);
            if (rc == 1) {
                vel_free_msgmem(m);
                continue;
            }
        }
        EXPECT_EQ(vel_open_dataalloc(0), 0);
        const std::uint32_t off = vel_fastalloc_data(data_length(s), 1);
        plat_sclose(vel_base.dalloc_fp);
        vel_base.dalloc_fp = nullptr;
        EXPECT_NE(off, VEL_ALLOC_FAIL);
        m.hdr.data_offset = off;
        std::uint32_t at = off;
        for (const auto& t : s.texts) {
            static const std::uint8_t lead[2] = {0, 0};
            plat_sseek(vel_base.data_fp, at, PLAT_SEEK_SET);
            plat_swrite(vel_base.data_fp, lead, 2);
            plat_swrite(vel_base.data_fp, t.data(), t.size());
            at += static_cast<std::uint32_t>(t.size() + 2);
        }
        EXPECT_EQ(plat_sflush(vel_base.data_fp), 0);
        if (data_first) {
            const std::int16_t rc = vel_addcrc(max_crcs, crc, 0);
            EXPECT_GE(rc, 0);
            if (rc == 1) {
                vel_free_msgmem(m);
                continue;
            }
        }
        add_dfields(m, s);
        EXPECT_EQ(vel_addmsghdr(m, st, 1, 0), 0);
        vel_free_msgmem(m);
        ++stored;
    }
    return stored;
}

// One message into the open hold, in the same order of steps. `check` false
// leaves the history out (INET2VEL's way); `kept`: its texts written from
// where they are, in a copy only the batch holds. Whether it was stored.
bool hold_one(const msg_spec& s, bool data_first, bool check = true, bool kept = false) {
    vel_message m;
    build(m, s);
    const std::uint32_t crc = crc_of(s.texts[0]);
    if (check && !data_first && vel_hold_addcrc(crc) == 1) {
        vel_free_msgmem(m);
        return false;
    }
    // Laid out by the library here, by hand in store_one_by_one: the bases
    // they make are compared.
    auto texts = std::make_shared<std::vector<std::string>>(s.texts);
    std::vector<vel_dfield_bytes> fields;
    for (const auto& t : *texts) fields.push_back({DF_TEXT, t.data(), t.size()});
    EXPECT_EQ(vel_dfields_length(fields), data_length(s));
    const std::uint32_t off = vel_hold_alloc_data(vel_dfields_length(fields));
    EXPECT_NE(off, VEL_ALLOC_FAIL);
    m.hdr.data_offset = off;
    if (kept)
        EXPECT_TRUE(vel_hold_put_dfields_kept(off, fields, std::move(texts)));
    else
        EXPECT_TRUE(vel_hold_put_dfields(off, fields));
    std::size_t item = 0;
    if (check && data_first && vel_hold_addcrc(crc) == 1) {
        EXPECT_TRUE(vel_hold_close_item(&item, false));
        vel_free_msgmem(m);
        return false;
    }
    EXPECT_EQ(vel_add_dfields(m, fields), 0);
    EXPECT_EQ(vel_hold_store(m, &item), 0);
    vel_free_msgmem(m);
    return true;
}

// The same through the hold, `batch` messages a batch at most; with `kept`
// every other message's texts are written from where they are.
std::size_t store_in_batches(const std::vector<msg_spec>& msgs, std::uint32_t max_crcs, bool data_first,
                             std::size_t batch, bool kept = false) {
    std::size_t stored = 0;
    auto end = [] {
        vel_hold_failure why;
        std::size_t committed = 0;
        const std::size_t items = vel_hold_items();
        EXPECT_EQ(vel_hold_end(&why, &committed), 0);
        EXPECT_EQ(committed, items);
        EXPECT_EQ(why.step, VEL_STEP_NONE);
    };
    for (const msg_spec& s : msgs) {
        if (!vel_hold_active()) {
            vel_hold_failure why;
            EXPECT_EQ(vel_hold_begin(max_crcs, vel_crc_rules{text_crc, nullptr}, 0, &why), 0);
        }
        if (hold_one(s, data_first, true, kept && (&s - msgs.data()) % 2 == 0)) ++stored;
        if (vel_hold_items() >= batch) end();
    }
    if (vel_hold_active()) end();
    return stored;
}

// Opens `base` as a new base of capacity `max_crcs`, its history file (when
// given) as an earlier run left it.
void new_base(const std::string& base, std::uint32_t max_crcs, const bytes_t* history) {
    vel_close();
    vel_base.path = base;
    ASSERT_EQ(vel_open(0), 0);
    ASSERT_EQ(vel_create(max_crcs, 2000, 0, 0), 0);
    if (history) write_file(base + ".VCH", *history);
}

}  // namespace

TEST(Writers, BothWritersStoreTheSameBytes) {
    // Entries of an earlier run's history that are no text of the table.
    auto other = [](std::uint32_t i) { return 0x5EED0000u + i; };
    bytes_t full_2000;
    {
        std::vector<std::uint32_t> h;
        h.push_back(crc_of(text(1)));  // the oldest: compared, then dropped
        for (std::uint32_t i = 1; i < 1999; ++i) h.push_back(other(i));
        h.push_back(crc_of(text(3)));
        full_2000 = entries(h);
    }
    // A capacity lowered to 5 below a history of 8 entries and a part of one:
    // text 4 lies past what is compared.
    bytes_t lowered = entries({other(0), other(1), crc_of(text(2)), other(3), other(4), other(5), crc_of(text(4)), other(7)});
    lowered.insert(lowered.end(), {0xAB, 0xCD});
    bytes_t partial = entries({other(0), other(1), crc_of(text(1))});
    partial.insert(partial.end(), {1, 2, 3});

    struct Case {
        const char* what;
        std::uint32_t max_crcs;
        bool data_first;
        std::size_t batch;
        const bytes_t* history;
        std::vector<int> texts;  // text k of each message, in order
        std::size_t stored;
        std::size_t history_entries;
        std::vector<int> history_tail;  // the texts of the newest entries afterwards
    };
    const Case cases[] = {
        {"no history: duplicates are stored", 0, false, 4, nullptr, {0, 1, 0, 2, 3, 1, 4}, 7, 0, {}},
        {"capacity 5 fills and rolls", 5, false, 3, nullptr, {0, 1, 2, 3, 4, 0, 5, 6, 0, 7, 1, 8, 2}, 12, 5,
         {0, 7, 1, 8, 2}},
        {"capacity 5, data written before the check", 5, true, 4, nullptr, {0, 1, 2, 3, 4, 0, 5, 6, 0, 7, 1, 8, 2},
         12, 5, {0, 7, 1, 8, 2}},
        {"capacity 2000 with duplicates, one batch", 2000, false, 100, nullptr, {0, 1, 2, 0, 3, 1, 4, 4}, 5, 5,
         {0, 1, 2, 3, 4}},
        {"capacity 2000, a message a batch, data first", 2000, true, 1, nullptr, {0, 1, 2, 0, 3, 1, 4, 4}, 5, 5,
         {0, 1, 2, 3, 4}},
        {"a full history of 2000 from an earlier run", 2000, false, 2, &full_2000, {1, 0, 1, 3, 5, 2}, 4, 2000,
         {0, 1, 5, 2}},
        {"a capacity lowered below the history", 5, false, 4, &lowered, {4, 2, 0, 2}, 2, 5, {4, 0}},
        {"a part of an entry at the end of the history", 2000, false, 4, &partial, {0, 1, 0}, 1, 4, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<msg_spec> msgs;
        for (std::size_t i = 0; i < c.texts.size(); ++i) msgs.push_back(message(i, c.texts[i]));
        const std::string dir = fresh_dir();
        const std::string one = dir + "/ONE", batched = dir + "/BATCH";

        new_base(one, c.max_crcs, c.history);
        EXPECT_EQ(store_one_by_one(msgs, c.max_crcs, c.data_first), c.stored);
        vel_close();
        new_base(batched, c.max_crcs, c.history);
        EXPECT_EQ(store_in_batches(msgs, c.max_crcs, c.data_first, c.batch), c.stored);
        vel_close();
        new_base(dir + "/KEPTS", c.max_crcs, c.history);
        EXPECT_EQ(store_in_batches(msgs, c.max_crcs, c.data_first, c.batch, true), c.stored);
        vel_close();

        const auto a = snapshot(dir, "ONE");
        for (const char* other : {"BATCH", "KEPTS"}) {
            const auto b = snapshot(dir, other);
            ASSERT_EQ(a.size(), b.size());
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
                EXPECT_EQ(ia->first.substr(3), ib->first.substr(5));
                EXPECT_TRUE(ia->second == ib->second) << ia->first << " and " << ib->first << " differ";
            }
        }
        EXPECT_EQ(file_exists(one + ".VCH"), c.max_crcs > 0 || c.history);

        const stored_base sb = check_base(one, c.data_first);
        EXPECT_EQ(sb.msgs.size(), c.stored);
        const auto hist = history_of(one);
        EXPECT_EQ(hist.size(), c.history_entries);
        for (std::size_t i = 0; i < c.history_tail.size() && i < hist.size(); ++i)
            EXPECT_EQ(hist[hist.size() - c.history_tail.size() + i], crc_of(text(c.history_tail[i]))) << "entry " << i;
    }
}

// ---- the hold on its own ------------------------------------------------------------

class Hold : public new_base_test {
protected:
    void TearDown() override {
        if (vel_hold_active()) {
            vel_hold_failure why;
            std::size_t committed;
            (void)vel_hold_end(&why, &committed);
        }
        new_base_test::TearDown();
    }
    void begin(std::uint32_t max_crcs = 2000) {
        vel_hold_failure why;
        ASSERT_EQ(vel_hold_begin(max_crcs, vel_crc_rules{text_crc, nullptr}, 0, &why), 0);
    }
};

TEST_F(Hold, ABatchIsCountedOnlyWhenItEnds) {
    begin();
    ASSERT_TRUE(hold_one(message(0, 0), false));
    EXPECT_FALSE(hold_one(message(1, 0), true)) << "a duplicate of a text earlier in the batch";
    ASSERT_TRUE(hold_one(message(2, 4), false));
    EXPECT_EQ(vel_hold_items(), 3u);
    EXPECT_EQ(vel_hold_closed_items(), 3u);
    EXPECT_EQ(vel_hold_status().last_msg, 2u);
    EXPECT_EQ(vel_hold_status().total_msgs, 2u);
    // Nothing reached the files yet: a reader sees the base as it was.
    EXPECT_EQ(read_file(base + ".VHD").size(), 32u);
    EXPECT_EQ(status_on_disk(base).total_msgs, 0u);
    EXPECT_EQ(read_file(base + ".VID").size(), 0u);
    EXPECT_EQ(read_file(base + ".VDA").size(), 0u);
    EXPECT_EQ(read_file(base + ".VHA").size(), 0u);
    EXPECT_EQ(read_file(base + ".VCH").size(), 0u);

    vel_hold_failure why;
    std::size_t committed = 0;
    EXPECT_EQ(vel_hold_end(&why, &committed), 0);
    EXPECT_EQ(committed, 3u);
    EXPECT_FALSE(vel_hold_active());
    EXPECT_EQ(status_on_disk(base).last_msg, 2u);
    EXPECT_EQ(history_of(base), (std::vector<std::uint32_t>{crc_of(text(0)), crc_of(text(4))}));
    const stored_base b = check_base(base, true);  // the duplicate's data block is left unused
    ASSERT_EQ(b.msgs.size(), 2u);
    EXPECT_EQ(b.msgs[0].idx.offset, 32u);
    EXPECT_EQ(b.msgs[1].idx.offset, 32u + 256u) << "header records back to back";
    EXPECT_EQ(b.msgs[1].hdr.data_offset, 2u * 256u) << "after the duplicate's data block";
    EXPECT_EQ(texts(b), (std::vector<std::string>{text(0), text(4)}));
}

TEST_F(Hold, AFailedBatchTellsHowFarItGot) {
    // A: stored without asking the history; B: a duplicate found after its
    // data was written; C and D: new texts. The writes of a batch, in order.
    const bytes_t before = entries({crc_of(text(1))});
    struct Case {
        unsigned nth_write;
        vel_hold_step step;
        std::int16_t code;
        std::size_t item;      // the first item not stored
        std::uint32_t stored;  // messages the status counts afterwards
    };
    const Case cases[] = {
        {1, VEL_STEP_DALLOC_WRITE, -1, 0, 0},  {2, VEL_STEP_DATA_WRITE, 0, 0, 0},
        {3, VEL_STEP_HALLOC_WRITE, -1, 0, 0},  {4, VEL_STEP_HEADER_WRITE, -2, 0, 0},
        {5, VEL_STEP_INDEX_WRITE, 1, 0, 0},    {6, VEL_STEP_HISTORY_WRITE, -5, 2, 1},
        {7, VEL_STEP_STATUS_WRITE, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("write " + std::to_string(c.nth_write));
        vel_close();
        dir = fresh_dir();
        base = dir + "/AREA";
        ASSERT_EQ(open_new_base(base), 0);
        write_file(base + ".VCH", before);

        begin();
        ASSERT_TRUE(hold_one(message(0, 0), false, false));
        ASSERT_FALSE(hold_one(message(1, 1), true));
        ASSERT_TRUE(hold_one(message(2, 2), false));
        ASSERT_TRUE(hold_one(message(3, 4), false));
        plat_fail_nth(PLAT_CALL_WRITE, c.nth_write, ENOSPC);
        vel_hold_failure why;
        std::size_t committed = 99;
        EXPECT_EQ(vel_hold_end(&why, &committed), 1);
        plat_fail_clear();
        EXPECT_EQ(why.step, c.step);
        EXPECT_EQ(why.code, c.code);
        EXPECT_EQ(why.item, c.item);
        EXPECT_EQ(committed, c.item);
        EXPECT_FALSE(vel_hold_active());

        const vel_status st = status_on_disk(base);
        EXPECT_EQ(st.last_msg, c.stored);
        EXPECT_EQ(st.total_msgs, c.stored);
        EXPECT_EQ(vel_hold_status().total_msgs, c.stored);
        EXPECT_EQ(read_file(base + ".VCH"), before) << "no CRC of a message not stored";
        // Every block the batch took for what is not stored is given back
        // (B's too, which lies after A's), and the files end where A's end.
        EXPECT_EQ(check_base(base).msgs.size(), c.stored);
        EXPECT_EQ(read_file(base + ".VDA").size(), 2u * c.stored);
        EXPECT_EQ(read_file(base + ".VHA").size(), c.stored);
        EXPECT_LE(read_file(base + ".VDT").size(), 256u * c.stored);
        EXPECT_EQ(read_file(base + ".VHD").size(), 32u + 256u * c.stored);

        // The next batch takes the next number and the blocks given back.
        begin();
        ASSERT_TRUE(hold_one(message(4, 5), false));
        EXPECT_EQ(vel_hold_end(&why, &committed), 0);
        const stored_base b = check_base(base);
        ASSERT_EQ(b.msgs.size(), c.stored + 1);
        EXPECT_EQ(b.msgs.back().data[0], text(5));
        EXPECT_EQ(b.msgs.back().hdr.data_offset, 256u * c.stored);
        EXPECT_EQ(history_of(base), (std::vector<std::uint32_t>{crc_of(text(1)), crc_of(text(5))}));
    }
}

TEST_F(Hold, AFailedBatchThatCannotGiveBackItsBlocksLeavesASoundBase) {
    // The status write fails after everything else reached the files. Then
    // come the cuts: the history's put-back, the data file, its table, the
    // header file, its table. A table is cut only after its file. Each cut
    // failing in turn leaves a sound base that the next batch stores into.
    struct Case {
        unsigned nth_trunc;
        std::size_t vdt, vda, vhd, vha;  // lengths afterwards
        std::size_t next;                // messages after the next batch
    };
    const Case cases[] = {
        // The history may hold the batch's CRCs: nothing is given back, and
        // the next batch counts the messages, whole as they are.
        {1, 1140, 10, 800, 3, 4},
        {2, 1140, 10, 32, 0, 1},
        {3, 0, 10, 32, 0, 1},
        {4, 0, 0, 800, 3, 1},
        {5, 0, 0, 32, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cut " + std::to_string(c.nth_trunc));
        vel_close();
        dir = fresh_dir();
        base = dir + "/AREA";
        ASSERT_EQ(open_new_base(base), 0);
        begin();
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(hold_one(message(static_cast<std::size_t>(k), k), false));
        plat_fail_nth(PLAT_CALL_WRITE, 7, ENOSPC);
        plat_fail_nth(PLAT_CALL_TRUNC, c.nth_trunc, EIO);
        vel_hold_failure why;
        std::size_t committed = 99;
        EXPECT_EQ(vel_hold_end(&why, &committed), 1);
        plat_fail_clear();
        EXPECT_EQ(why.step, VEL_STEP_STATUS_WRITE);
        EXPECT_EQ(read_file(base + ".VDT").size(), c.vdt);
        EXPECT_EQ(read_file(base + ".VDA").size(), c.vda);
        EXPECT_EQ(read_file(base + ".VHD").size(), c.vhd);
        EXPECT_EQ(read_file(base + ".VHA").size(), c.vha);
        EXPECT_EQ(check_base(base, true).msgs.size(), 0u);

        begin();
        ASSERT_TRUE(hold_one(message(3, 3), false));
        EXPECT_EQ(vel_hold_end(&why, &committed), 0);
        const stored_base b = check_base(base, true);
        ASSERT_EQ(b.msgs.size(), c.next);
        EXPECT_EQ(b.msgs.back().data[0], text(3));
    }
}

TEST_F(Hold, ASyncThatFailsGivesBackNothingAMessageMayNeed) {
    // With VEL_SYNC=1 each file of a batch is made durable before the next is
    // written; the last two syncs are the status record's flush and sync.
    // When the status's sync fails, the batch reports a failure but the
    // status in the file counts its messages: their blocks stay theirs. When
    // the history's sync fails, the status is not written, but the history
    // holds the batch's CRCs: the blocks stay, and the next batch counts the
    // messages whole.
    scoped_env sync("VEL_SYNC");
    plat_setenv("VEL_SYNC", "1");
    struct Case {
        const char* what;
        unsigned from_end;      // the sync that fails, counted from the last
        std::uint32_t counted;  // messages the status counts afterwards
    };
    const Case cases[] = {{"clean", 0, 3}, {"the status's sync", 1, 3}, {"the history's sync", 3, 0}};
    unsigned long flushes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vel_close();
        dir = fresh_dir();
        base = dir + "/AREA";
        ASSERT_EQ(open_new_base(base), 0);
        begin();
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(hold_one(message(static_cast<std::size_t>(k), k), false));
        plat_fail_clear();
        if (c.from_end > 0) plat_fail_nth(PLAT_CALL_FLUSH, static_cast<unsigned>(flushes + 1 - c.from_end), EIO);
        vel_hold_failure why;
        std::size_t committed = 99;
        EXPECT_EQ(vel_hold_end(&why, &committed), c.from_end > 0 ? 1 : 0);
        if (c.from_end == 0) flushes = plat_call_count(PLAT_CALL_FLUSH);
        plat_fail_clear();
        EXPECT_EQ(why.step, c.from_end > 0 ? VEL_STEP_SYNC : VEL_STEP_NONE);
        EXPECT_EQ(status_on_disk(base).total_msgs, c.counted);
        EXPECT_EQ(check_base(base, c.counted == 0).msgs.size(), c.counted);

        begin();
        ASSERT_TRUE(hold_one(message(3, 3), false));
        EXPECT_EQ(vel_hold_end(&why, &committed), 0);
        EXPECT_EQ(texts(check_base(base)), (std::vector<std::string>{text(0), text(1), text(2), text(3)}));
    }
}

TEST_F(Hold, AnAbandonedItemTakesItsCrcBack) {
    // A history at its capacity of 2: taking text 0 in drops text 1.
    write_file(base + ".VCH", entries({crc_of(text(1)), crc_of(text(2))}));
    begin(2);
    std::size_t item = 99;
    EXPECT_FALSE(vel_hold_close_item(&item, true)) << "no item open";

    // A message that failed after its check and its data allocation.
    EXPECT_EQ(vel_hold_addcrc(crc_of(text(0))), 0);
    EXPECT_NE(vel_hold_alloc_data(10), VEL_ALLOC_FAIL);
    EXPECT_TRUE(vel_hold_close_item(&item, true));
    EXPECT_EQ(item, 0u);
    EXPECT_EQ(vel_hold_addcrc(crc_of(text(1))), 1) << "the entry text 0 pushed out is back";
    EXPECT_TRUE(hold_one(message(0, 0), false)) << "and text 0 is new again";
    EXPECT_EQ(vel_hold_items(), 2u);
    // A message still being built when the batch ends failed too.
    EXPECT_EQ(vel_hold_addcrc(crc_of(text(5))), 0);

    vel_hold_failure why;
    std::size_t committed = 0;
    EXPECT_EQ(vel_hold_end(&why, &committed), 0);
    EXPECT_EQ(committed, 3u);
    EXPECT_EQ(history_of(base), (std::vector<std::uint32_t>{crc_of(text(2)), crc_of(text(0))}));
    EXPECT_EQ(check_base(base, true).msgs.size(), 1u);
}

TEST_F(Hold, AMessageThatCannotBeStoredTakesNoNumber) {
    begin(0);
    vel_message bad;
    build(bad, message(0, 0));
    ASSERT_EQ(vel_add_dfield(bad, DF_TEXT, 10), 0);
    bad.hdr.total_dfields = 2;  // what a failed read leaves: more counted than held
    bad.hdr.data_offset = vel_hold_alloc_data(20);
    std::size_t item = 0;
    EXPECT_EQ(vel_hold_store(bad, &item), 3);
    vel_free_msgmem(bad);
    EXPECT_EQ(vel_hold_status().last_msg, 0u);
    EXPECT_EQ(vel_hold_status().total_msgs, 0u);
    EXPECT_TRUE(vel_hold_close_item(&item, true));  // as the store steps end a failed message

    ASSERT_TRUE(hold_one(message(1, 1), false));
    vel_hold_failure why;
    std::size_t committed = 0;
    EXPECT_EQ(vel_hold_end(&why, &committed), 0);
    EXPECT_EQ(committed, 2u);
    const stored_base b = check_base(base, true);
    ASSERT_EQ(b.msgs.size(), 1u);
    EXPECT_EQ(b.msgs[0].hdr.number, 1u);
    EXPECT_EQ(b.msgs[0].idx.offset, 32u) << "the first header block, not one after the failed message's";
}

// The base is written on the program's own thread only: a worker is refused
// the hold before anything of it is read, also while the program's own
// thread holds it (a worker told "held" then would write into its batch).
TEST_F(Hold, AWorkerThreadIsRefusedTheHold) {
    const std::vector<std::string> before = list_dir(dir);
    const auto try_on_worker = [] {
        vel_hold_failure why;
        std::int16_t rc = -1;
        plat_thread([&] { rc = vel_hold_begin(2000, vel_crc_rules{text_crc, nullptr}, 0, &why); }).join();
        EXPECT_EQ(rc, VEL_NOT_OWN_THREAD);
        EXPECT_EQ(why.step, VEL_STEP_THREAD);
        EXPECT_EQ(why.code, VEL_NOT_OWN_THREAD);
    };
    try_on_worker();
    EXPECT_FALSE(vel_hold_active());
    EXPECT_EQ(list_dir(dir), before) << "no history or table file opened";

    begin();
    ASSERT_TRUE(hold_one(message(0, 0), false));
    try_on_worker();
    ASSERT_TRUE(vel_hold_active());
    EXPECT_EQ(vel_hold_items(), 1u);
    vel_hold_failure why;
    std::size_t committed = 0;
    EXPECT_EQ(vel_hold_end(&why, &committed), 0);
    EXPECT_EQ(committed, 1u);
    EXPECT_EQ(texts(check_base(base)), (std::vector<std::string>{text(0)}));

    // A thread that is no plat_thread is the program's own, as the platform
    // counts it.
    std::int16_t rc = -1;
    std::thread own([&] { rc = vel_hold_begin(0, vel_crc_rules{text_crc, nullptr}, 0, &why); });
    own.join();
    EXPECT_EQ(rc, 0);
}

// ---- the header writer ------------------------------------------------------------------

using HeaderWriter = new_base_test;

TEST_F(HeaderWriter, TellsWhichPartAFailedWriteHit) {
    // Each record makes its stream write out at the part named; that write,
    // made to fail, gives the part's result.
    struct Case {
        const char* what;
        std::vector<std::size_t> fields;  // header field data lengths
        std::size_t dfields;
        std::int16_t code;
    };
    const Case cases[] = {
        {"data field records past the buffer", {1}, 205, -3},
        {"a header field record across the buffer's end", {1972, 1}, 0, -4},
        {"a header field's data past the buffer", {1, 3000}, 1, -5},
        {"the padding across the buffer's end", {5000, 2040}, 0, -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(plat_truncate(plat_sfd(vel_base.hdr_fp), 32), PLAT_OK);
        vel_message m;
        vel_init_message(m);
        for (std::size_t len : c.fields) {
            const std::string data(len, 'd');
            ASSERT_EQ(vel_add_hfield(m, HF_SUBJECT, static_cast<std::uint16_t>(len), data.data()), 0);
        }
        for (std::size_t i = 0; i < c.dfields; ++i) ASSERT_EQ(vel_add_dfield(m, DF_TEXT, 2), 0);
        m.hdr.length = vel_hdr_length(m);
        m.idx.offset = 32;
        plat_fail_clear();
        ASSERT_EQ(vel_write_msghdr(m), 0);
        const unsigned writes = static_cast<unsigned>(plat_call_count(PLAT_CALL_WRITE));
        ASSERT_GT(writes, 0u);
        ASSERT_EQ(plat_sflush(vel_base.hdr_fp), 0);
        const bytes_t whole = read_file(base + ".VHD");
        EXPECT_EQ(whole.size(), 32u + vel_hdr_blocks(m.hdr.length) * 256u);

        plat_fail_nth(PLAT_CALL_WRITE, writes, ENOSPC);
        EXPECT_EQ(vel_write_msghdr(m), c.code);
        plat_fail_clear();
        (void)plat_sflush(vel_base.hdr_fp);
        vel_free_msgmem(m);
    }

    // A message whose read failed counts data fields it does not hold: its
    // fixed header is written, nothing after it.
    plat_truncate(plat_sfd(vel_base.hdr_fp), 32);
    vel_message m;
    vel_init_message(m);
    m.hdr.total_dfields = 3;
    m.idx.offset = 32;
    EXPECT_EQ(vel_write_msghdr(m), -3);
    ASSERT_EQ(plat_sflush(vel_base.hdr_fp), 0);
    EXPECT_EQ(read_file(base + ".VHD").size(), 32u + VEL_MSGHDR_SIZE);
}

// ---- sharing the base with a long import -------------------------------------------

// A long import on a slow disk and, beside it, short imports one after the
// other: each gets the base between two of the long one's batches, and
// waits for it at little cost in processor time.
TEST(FairShare, AShortImportGetsTheBaseBesideALongOne) {
    const std::string dir = fresh_dir();
    // Small messages: the long import's batches end at 256 messages, and each
    // is written with six writes that wait DELAY_MS each; it goes on at full
    // speed once the short ones are done.
    constexpr unsigned DELAY_MS = 20, LONG_MSGS = 256 * 100, TRIES = 20, SHORT_MSGS = 3;
    constexpr double BATCH_S = 6 * DELAY_MS / 1000.0;
    std::string mbox;
    for (unsigned i = 0; i < LONG_MSGS; ++i) {
        const std::string n = std::to_string(i);
        mbox += "From long@example.org Mon Mar 14 21:05:33 1994\nFrom: long@example.org\nTo: all\nSubject: part " + n +
                "\n\nPart " + n + " of the long import.\n\n";
    }
    write_file(dir + "/long.mbox", mbox);
    fs::create_directories(dir + "/in");
    for (unsigned k = 1; k <= SHORT_MSGS; ++k)
        write_file(dir + "/in/" + std::to_string(k) + ".TXT",
                   "From: short@example.org\nTo: all\nSubject: short " + std::to_string(k) + "\n\nA short one.\n");

    // What a short import costs without waiting, into a base of its own (the
    // better of two runs: the first also reads the zone rules).
    double alone = 1e9;
    for (int k = 0; k < 2; ++k) {
        const std::clock_t cpu0 = std::clock();
        ASSERT_EQ(run_here(inet2vel_main, dir, {"in/*.TXT", "ALONE"}).rc, 0);
        alone = std::min(alone, static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC);
    }

    std::atomic<bool> long_done{false};
    int long_rc = -1;
    std::thread long_run([&] {
        const std::string cmd = "cd " + shell_quote(dir) + " && " +
                                shell_quote(std::string(VEL_TEST_BIN_DIR) + "/slow_mbox2vel") + " " +
                                std::to_string(DELAY_MS) + " long.mbox T fast > long.out 2>&1";
        long_rc = std::system(cmd.c_str());
        long_done = true;
    });
    // The short imports begin once the long one is storing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status_on_disk(dir + "/T").total_msgs == 0 && !long_done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<double> took;
    double cpu = 0;
    for (unsigned t = 0; t < TRIES && !long_done; ++t) {
        // Spread over the long import's batches, so that the tries come at
        // every moment of one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (t * 53) % 130));
        const std::clock_t cpu0 = std::clock();
        const auto t0 = std::chrono::steady_clock::now();
        const run_result r = run_here(inet2vel_main, dir, {"in/*.TXT", "T"});
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu += static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        EXPECT_EQ(r.rc, 0) << "try " << t << ": " << r.out << r.err;
        EXPECT_FALSE(long_done) << "try " << t << " ended after the long import";
    }
    write_file(dir + "/fast", "");
    long_run.join();
    EXPECT_EQ(long_rc, 0) << to_string(read_file(dir + "/long.out"));
    ASSERT_EQ(took.size(), TRIES) << "the long import ended before the short ones";

    // About two batches each: the one being written when it came, and one
    // more when its start-up check and its batch needed a turn each, with
    // room for a gap missed on a busy machine.
    std::string times;
    double waited = 0;
    for (double s : took) {
        times += " " + std::to_string(s);
        waited += s;
    }
    for (unsigned t = 0; t < TRIES; ++t) EXPECT_LT(took[t], 3 * BATCH_S) << "try " << t << ", all:" << times;
    // The waiting itself, beside what the imports do anyway.
    EXPECT_LT(cpu - TRIES * alone, 0.05 * waited)
        << cpu << " s of processor time in " << waited << " s, " << alone << " s a run alone, tries:" << times;

    const stored_base b = check_base(dir + "/T");
    EXPECT_EQ(b.msgs.size(), LONG_MSGS + TRIES * SHORT_MSGS);
    EXPECT_EQ(std::count_if(b.msgs.begin(), b.msgs.end(),
                            [](const stored_msg& m) { return hfield(m, HF_SENDER) == "short@example.org"; }),
              TRIES * SHORT_MSGS);
}

// Batches shorter than VEL_HOLD_MAX_MS, back to back, the next taken at once:
// the writer still leaves the base free after VEL_SHARE_AFTER_MS of them, and
// an importer started beside it gets in.
TEST(FairShare, AWriterOfShortBatchesLetsOthersIn) {
    const std::string dir = fresh_dir(), base = dir + "/T";
    ASSERT_EQ(open_new_base(base), 0);
    fs::create_directories(dir + "/in");
    for (unsigned k = 1; k <= 3; ++k)
        write_file(dir + "/in/" + std::to_string(k) + ".TXT",
                   "From: short@example.org\nTo: all\nSubject: short " + std::to_string(k) + "\n\nA short one.\n");
    std::atomic<bool> short_done{false};
    run_result r;
    double took = 0;
    std::thread short_run([&] {
        const auto t0 = std::chrono::steady_clock::now();
        r = run("INET2VEL", dir, {"in/*.TXT", "T"});
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        short_done = true;
    });
    // One message a batch, written with six writes of 8 ms each, for at most
    // 8 seconds: the base is free only for the microseconds between two.
    plat_delay_calls(PLAT_CALL_WRITE, 8);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::size_t stored = 0;
    while (!short_done && std::chrono::steady_clock::now() < until) {
        vel_hold_failure why;
        std::size_t committed = 0;
        if (vel_hold_begin(2000, vel_crc_rules{text_crc, nullptr}, VEL_TIMEOUT, &why) != 0 ||
            !hold_one(message(stored, static_cast<int>(stored) + 10), false) || vel_hold_end(&why, &committed) != 0)
            break;
        ++stored;
    }
    plat_delay_calls(PLAT_CALL_WRITE, 0);
    short_run.join();
    EXPECT_FALSE(vel_hold_active());
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // Its start-up check and its batch may each need a turn of their own.
    EXPECT_LT(took, 4 * VEL_SHARE_AFTER_MS / 1000.0) << "with " << stored << " batches beside it";
    vel_close();
    const stored_base b = check_base(base);
    EXPECT_EQ(b.msgs.size(), stored + 3);
}
