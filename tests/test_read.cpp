// Reading a base back: the index search, the last record, message header locks,
// header records with their slots and memory rules, data fields, the read-only
// open, and what fido2vel stores read back through the library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/fido_fixture.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// The length written into the field's record is data.size(), so tests shape a field by its bytes
// alone.
struct raw_field {
    std::uint16_t type;
    std::string data;
};

// A header record as bytes: `h` (id and version as a writer sets them unless
// given), its data field records and header fields, no padding.
bytes_t record(vel_msghdr h, const std::vector<vel_dfield>& dfs, const std::vector<raw_field>& hfs) {
    // Zero means "not given" for the identifier, version, field count and length. A test that sets
    // one of them keeps its value even if it contradicts the fields passed in, which is how the
    // inconsistent records below are made.
    if (h.id[0] == 0) std::memcpy(h.id, VEL_MSG_ID, 4);
    if (h.version == 0) h.version = VEL_VERSION;
    if (h.total_dfields == 0) h.total_dfields = static_cast<std::uint16_t>(dfs.size());
    if (h.length == 0) {
        // 70 bytes of fixed header, 10 for each data field record, and 4 plus the data for each
        // header field. One data field with NAMES gives 70 + 10 + 7 + 7 + 6 = 100, the size that
        // the cut positions in the tests count on.
        std::size_t n = 70 + 10 * dfs.size();
        for (const auto& f : hfs) n += 4 + f.data.size();
        h.length = static_cast<std::uint16_t>(n);
    }
    bytes_t b(70);
    vel_encode_msghdr(h, b.data());
    for (const auto& d : dfs) {
        std::uint8_t raw[10];
        vel_encode_dfield(d, raw);
        b.insert(b.end(), raw, raw + 10);
    }
    for (const auto& f : hfs) {
        std::uint8_t raw[4];
        vel_encode_hfield({f.type, static_cast<std::uint16_t>(f.data.size())}, raw);
        b.insert(b.end(), raw, raw + 4);
        b.insert(b.end(), f.data.begin(), f.data.end());
    }
    return b;
}

// Sender, recipient and subject give a record that reads without error, while leaving out the
// sender or the subject gives -7. Together they take 20 bytes, and the cut positions below depend
// on that.
const std::vector<raw_field> NAMES = {{HF_SENDER, "Ann"}, {HF_RECIPIENT, "Bob"}, {HF_SUBJECT, "Hi"}};

class Read : public new_base_test {
protected:
    bytes_t head;  // base header and status of the new base
    void SetUp() override {
        // The base class has to create the base first, because its header file is read on the next
        // line.
        new_base_test::SetUp();
        head = read_file(base + ".VHD");
    }
    // Index records with these numbers, record i pointing at header block i.
    void write_index(const std::vector<std::uint32_t>& numbers, std::size_t extra_bytes = 0) {
        // Offset and attr are derived from the position, so a test can tell which record was
        // loaded: record 2 has offset 32 + 2 * 256 = 544 and attr 2. The extra bytes leave a
        // partial record at the end of the file.
        bytes_t b;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            vel_index ix;
            ix.number = numbers[i];
            ix.offset = static_cast<std::uint32_t>(32 + 256 * i);
            ix.attr = static_cast<std::uint16_t>(i);
            std::uint8_t raw[20];
            vel_encode_index(ix, raw);
            b.insert(b.end(), raw, raw + 20);
        }
        for (std::size_t i = 0; i < extra_bytes; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
        write_file(base + ".VID", b);
    }
    // The header file: the base's first 32 bytes, then `rec` at offset 32.
    void put_record(const bytes_t& rec) {
        bytes_t b = head;
        b.insert(b.end(), rec.begin(), rec.end());
        write_file(base + ".VHD", b);
    }
    int read_at(vel_message& m, std::uint32_t offset = 32) {
        // The message starts out empty, and the offset is what tells the library where the record
        // lies. The position 7 is a marker that the read is expected to leave alone.
        m = vel_message{};
        m.idx.offset = offset;
        m.idx_pos = 7;
        return vel_read_msghdr(m);
    }
};

void expect_no_field_memory(const vel_message& m) {
    EXPECT_EQ(m.total_hfields, 0);
    EXPECT_TRUE(m.hfield.empty());
    EXPECT_TRUE(m.hfield_dat.empty());
    EXPECT_TRUE(m.dfield.empty());
    // The slots point into the buffers of hfield_dat, so once those are released a slot that is
    // not null would be dangling.
    for (const char* slot : {m.to, m.to_user, m.from, m.from_user, m.replyto, m.replyto_user, m.subj})
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(m.to_code | m.from_code | m.replyto_code, 0);
    for (const vel_net& n : {m.to_net, m.from_net, m.replyto_net}) {
        EXPECT_EQ(n.type, 0);
        EXPECT_EQ(n.addr, nullptr);
    }
}

}  // namespace

// ---- the index -------------------------------------------------------------------

TEST_F(Read, FindIndexByNumber) {
    std::vector<std::uint32_t> one_to_ten(10);
    std::iota(one_to_ten.begin(), one_to_ten.end(), 1u);
    const std::vector<std::uint32_t> gap = {1, 2, 4, 5, 6, 7, 8, 9, 10};
    struct find_case {
        const char* what;
        std::vector<std::uint32_t> numbers;
        std::uint32_t want;
        int rc;
        std::uint32_t pos;
    };
    // An unsuccessful search gives 1, whether the number is below, between or above the stored
    // ones. The last case holds numbers with the top bit set, which would sort before 1 if they
    // were compared as signed values.
    const find_case cases[] = {
        {"empty index", {}, 1, 1, 0},
        {"one record, found", {5}, 5, 0, 0},
        {"one record, smaller", {5}, 4, 1, 0},
        {"one record, greater", {5}, 6, 1, 0},
        {"1 to 10: 7", one_to_ten, 7, 0, 6},
        {"1 to 10: 1", one_to_ten, 1, 0, 0},
        {"1 to 10: 10", one_to_ten, 10, 0, 9},
        {"1 to 10: 11 reads past the last record", one_to_ten, 11, 1, 0},
        {"a gap at 3", gap, 3, 1, 0},
        {"after the gap", gap, 4, 0, 2},
        {"two records: the first", {3, 9}, 3, 0, 0},
        {"two records: between", {3, 9}, 5, 1, 0},
        {"numbers as large as they come", {1, 0x80000000u, 0xFFFFFFFFu}, 0xFFFFFFFFu, 0, 2},
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_index(c.numbers);
        vel_message m;
        m.hdr.number = c.want;
        // 99 is a marker. It shows that a nonzero number decides the search whatever the position
        // says, and that a miss leaves the position as it was.
        m.idx_pos = 99;
        EXPECT_EQ(vel_find_index(m), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(m.idx_pos, c.pos);
            EXPECT_EQ(m.idx.number, c.want);
            // The offset proves that the record itself was loaded: number 7 in 1 to 10 is at
            // position 6 and has offset 32 + 256 * 6 = 1568.
            EXPECT_EQ(m.idx.offset, 32 + 256 * c.pos);
        } else {
            EXPECT_EQ(m.idx_pos, 99u) << "position untouched when not found";
        }
    }

    // Every number of a long index with gaps, and every missing one.
    std::vector<std::uint32_t> odd;
    // The index holds 1, 3, 5 and so on up to 1999, which makes 1000 records.
    for (std::uint32_t n = 1; n < 2000; n += 2) odd.push_back(n);
    write_index(odd);
    for (std::uint32_t n = 1; n <= 2001; ++n) {
        vel_message m;
        m.hdr.number = n;
        // Odd numbers below 2000 are found; even ones and 2001, which lies past the last record,
        // are not.
        ASSERT_EQ(vel_find_index(m), n % 2 ? (n < 2000 ? 0 : 1) : 1) << n;
        // Number 7 is the fourth odd number, so its position is (7 - 1) / 2 = 3.
        if (n % 2 && n < 2000) {
            ASSERT_EQ(m.idx_pos, (n - 1) / 2);
        }
    }
}

TEST_F(Read, FindIndexByPosition) {
    // The numbers are out of order on purpose: with no message number set, the search goes by
    // idx_pos and the stored numbers play no part.
    write_index({7, 3, 99});
    vel_message m;
    m.idx_pos = 2;
    ASSERT_EQ(vel_find_index(m), 0);
    EXPECT_EQ(m.idx.number, 99u) << "whatever its number";
    EXPECT_EQ(m.idx.attr, 2);
    EXPECT_EQ(m.idx_pos, 2u);
    // Three records have positions 0 to 2, so 3 is the first one past the end.
    m.idx_pos = 3;
    EXPECT_EQ(vel_find_index(m), 1);
    // At 20 bytes a record this position lies almost 80 GiB into the file, beyond what 32 bits can
    // count. It has to give the same result as any other position past the end.
    m.idx_pos = 0xFFFFFFFFu;
    EXPECT_EQ(vel_find_index(m), 1);
}

TEST_F(Read, IndexOf45Bytes) {
    write_index({1, 2}, 5);
    vel_message m;
    m.hdr.number = 2;
    ASSERT_EQ(vel_find_index(m), 0);
    EXPECT_EQ(m.idx_pos, 1u);
    m.hdr.number = 3;
    EXPECT_EQ(vel_find_index(m), 1) << "the partial record does not count";

    const bytes_t vid = read_file(base + ".VID");
    ASSERT_EQ(vid.size(), 45u);
    vel_index expect, last;
    // The last record is taken as the final 20 bytes of the file, here from byte 45 - 20 = 25, and
    // not as the last whole record, which starts at byte 20. With a partial record at the end,
    // vel_last_index and vel_find_index therefore see different records.
    vel_decode_index(vid.data() + 25, expect);
    ASSERT_EQ(vel_last_index(last), 0);
    EXPECT_EQ(last.number, expect.number);
    EXPECT_EQ(last.offset, expect.offset);
    EXPECT_EQ(last.time, expect.time);
    EXPECT_EQ(last.to_key, expect.to_key);
}

TEST_F(Read, LastIndex) {
    vel_index ix;
    EXPECT_EQ(vel_last_index(ix), -1) << "empty";
    // 19 bytes is one short of a record and counts as an empty index.
    write_file(base + ".VID", bytes_t(19, 1));
    EXPECT_EQ(vel_last_index(ix), -1) << "19 bytes";
    write_index({4, 8});
    ASSERT_EQ(vel_last_index(ix), 0);
    EXPECT_EQ(ix.number, 8u);
    EXPECT_EQ(ix.offset, 288u);
    // A read error gives -2, so a caller can tell an unreadable index from an empty one, which
    // gives -1.
    plat_fail_nth(PLAT_CALL_READ, 1, EIO);
    EXPECT_EQ(vel_last_index(ix), -2);
    plat_fail_clear();
    // An earlier failure on the stream does not stop the next read.
    EXPECT_EQ(vel_last_index(ix), 0);
}

TEST_F(Read, SearchOfAnIndexOutOfOrderEnds) {
    std::vector<std::uint32_t> numbers(300);
    std::iota(numbers.begin(), numbers.end(), 1u);
    // The seed is fixed so that a failure shows up again on the next run.
    std::mt19937 rng(11);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(numbers.begin(), numbers.end(), rng);
        write_index(numbers);
        for (std::uint32_t want = 1; want <= 301; ++want) {
            vel_message m;
            m.hdr.number = want;
            // The search counts on ascending numbers, so in a shuffled index it may miss a number
            // that is there. What has to hold is that it ends, and that a hit is the number asked
            // for. 301 is not in the index at all.
            if (vel_find_index(m) == 0) {
                ASSERT_EQ(m.idx.number, want);
            }
        }
    }
}

// ---- header records --------------------------------------------------------------

TEST_F(Read, StoredMessagesReadBackAsWritten) {
    // The four messages cover short names, names of 100 and 150 characters, an empty line within
    // the text, and a message with every part empty.
    ASSERT_EQ(store_message("a", "b", "c", {"Hi"}, st, 1000), 0);
    ASSERT_EQ(store_message(std::string(100, 'F'), std::string(60, 'T'), "Subj", {std::string(300, 'x')}, st, 2000), 0);
    ASSERT_EQ(store_message(std::string(150, 'G'), "Bo", "", {"one", "", "two!"}, st, 3000), 0);
    ASSERT_EQ(store_message("", "", "", {}, st, 4000), 0);

    // The expected values come from read_base and not from the library functions under test, so a
    // mistake in those cannot hide on both sides of the comparison.
    const stored_base b = read_base(base);
    ASSERT_EQ(b.msgs.size(), 4u);
    for (std::size_t i = 0; i < b.msgs.size(); ++i) {
        SCOPED_TRACE(i);
        const stored_msg& want = b.msgs[i];
        vel_message m;
        m.hdr.number = want.hdr.number;
        ASSERT_EQ(vel_find_index(m), 0);
        EXPECT_EQ(m.idx_pos, i);
        ASSERT_EQ(vel_read_msghdr(m), 0);
        EXPECT_EQ(m.idx_pos, i);
        // Encoding both headers back to their 70 bytes compares every stored part at once, without
        // naming each member.
        bytes_t got_hdr(70), want_hdr(70);
        vel_encode_msghdr(m.hdr, got_hdr.data());
        vel_encode_msghdr(want.hdr, want_hdr.data());
        EXPECT_EQ(got_hdr, want_hdr);
        ASSERT_EQ(m.dfield.size(), want.dfields.size());
        for (std::size_t k = 0; k < m.dfield.size(); ++k) {
            EXPECT_EQ(m.dfield[k].type, want.dfields[k].type);
            EXPECT_EQ(m.dfield[k].offset, want.dfields[k].offset);
            EXPECT_EQ(m.dfield[k].length, want.dfields[k].length);
            std::vector<std::uint8_t> text;
            ASSERT_EQ(vel_read_dfield(m, static_cast<std::uint16_t>(k), text), 0);
            EXPECT_EQ(to_string(text), want.data[k]);
        }
        ASSERT_EQ(m.total_hfields, want.hfields.size());
        for (std::size_t k = 0; k < want.hfields.size(); ++k) {
            EXPECT_EQ(m.hfield[k].type, want.hfields[k].type);
            EXPECT_EQ(m.hfield[k].length, want.hfields[k].data.size());
            // The buffer holds one byte more than the field, a closing zero that lets the slots be
            // used as C strings. hfield.length does not count that byte.
            ASSERT_EQ(m.hfield_dat[k].size(), want.hfields[k].data.size() + 1);
            EXPECT_EQ(std::string(m.hfield_dat[k].begin(), m.hfield_dat[k].end() - 1), want.hfields[k].data);
            EXPECT_EQ(m.hfield_dat[k].back(), 0) << "zero-terminated";
        }
        EXPECT_STREQ(m.from, hfield(want, HF_SENDER).c_str());
        EXPECT_STREQ(m.to, hfield(want, HF_RECIPIENT).c_str());
        EXPECT_STREQ(m.subj, hfield(want, HF_SUBJECT).c_str());
        vel_free_msgmem(m);
    }
}

TEST_F(Read, ResultOfEveryRecord) {
    const vel_dfield one_field{DF_TEXT, 0, 4};
    struct record_case {
        const char* what;
        bytes_t rec;
        int rc;
    };
    // The header announces one data field record, but a length of 70 ends right after the fixed
    // header and leaves no room for its 10 bytes, hence -8.
    vel_msghdr dfields_only;
    dfields_only.total_dfields = 1;
    dfields_only.length = 70;
    vel_msghdr old;
    // A version below the library's own is refused with -9, while the higher 0x0200 further down
    // is read like a current record.
    old.version = 0x010F;
    vel_msghdr bad_id;
    // The first byte is not zero, so record() keeps this identifier and does not fill in the usual
    // one.
    std::memcpy(bad_id.id, "VHD\x1B", 4);
    // This record is 100 bytes long. The data field record fills bytes 70 to 79, the first header
    // field's record 80 to 83 and its data "Ann" 84 to 86. Cuts at 69, 75, 82 and 85 thus end
    // inside the fixed header, the data field record, the field record and its data, giving -1,
    // -4, -5 and -6.
    const bytes_t full = record({}, {one_field}, NAMES);
    auto cut = [](bytes_t b, std::size_t n) {
        b.resize(n);
        return b;
    };
    vel_msghdr version_above;
    version_above.version = 0x0200;
    const record_case cases[] = {
        {"a whole record", full, 0},
        {"a newer version", record(version_above, {one_field}, NAMES), 0},
        {"the fixed header cut short", cut(full, 69), -1},
        {"no record at all", {}, -1},
        {"another identifier", record(bad_id, {}, NAMES), -2},
        {"an older version", record(old, {}, NAMES), -9},
        {"a data field record cut short", cut(full, 75), -4},
        {"length ends before the data field records", record(dfields_only, {one_field}, NAMES), -8},
        {"a header field record cut short", cut(full, 82), -5},
        {"a header field's data cut short", cut(full, 85), -6},
        {"no subject", record({}, {}, {{HF_SENDER, "Ann"}, {HF_RECIPIENT, "Bob"}}), -7},
        {"no sender", record({}, {}, {{HF_RECIPIENT, "Bob"}, {HF_SUBJECT, "Hi"}}), -7},
        {"empty names count as present", record({}, {}, {{HF_SENDER, ""}, {HF_RECIPIENT, ""}, {HF_SUBJECT, ""}}), 0},
    };
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the bytes in the file change from case to case; the length inside a cut record
        // still states the full size, so the reader runs into the end of the file.
        put_record(c.rec);
        vel_message m;
        EXPECT_EQ(read_at(m), c.rc);
        vel_free_msgmem(m);
    }
}

TEST_F(Read, SlotsTakeTheirFields) {
    vel_netaddr a{2, 5020, 52, 3};
    const std::string addr = netaddr_bytes(a);
    // A two-byte value may come with fewer or more bytes than it needs: one byte fills the low
    // half, no bytes give 0, and bytes after the second are ignored, so 0xBEEF followed by "zz"
    // stays 0xBEEF.
    put_record(record({}, {},
                      {{HF_SENDER, "first"},
                       {HF_SENDER, "Ann"},  // the last of a type wins
                       {HF_SENDER_CODE, u16_bytes(0x1234)},
                       {HF_SENDER_NETTYPE, std::string(1, '\x02')},  // one byte: the high byte is 0
                       {HF_SENDER_NETADDR, addr},
                       {HF_SENDER_USER, "12"},
                       {HF_REPLYTO, "r@x"},
                       {HF_REPLYTO_CODE, ""},  // no bytes: 0
                       {HF_REPLYTO_NETTYPE, u16_bytes(NET_INTERNET)},
                       {HF_REPLYTO_NETADDR, "r@x.y"},
                       {HF_REPLYTO_USER, ""},
                       {HF_RECIPIENT, "Bob"},
                       {HF_RECIPIENT_CODE, u16_bytes(0xBEEF) + "zz"},
                       {HF_RECIPIENT_NETTYPE, u16_bytes(NET_FIDO)},
                       {HF_RECIPIENT_NETADDR, std::string("\x01\0", 2)},
                       {HF_RECIPIENT_USER, "7"},
                       {HF_FIDO_PID, "kept, but no slot"},
                       {HF_SUBJECT, ""}}));
    vel_message m;
    ASSERT_EQ(read_at(m), 0);
    EXPECT_EQ(m.idx.offset, 32u);
    EXPECT_EQ(m.idx_pos, 7u);
    // All 18 fields are counted, including the first sender that the second one replaces and the
    // type that has no slot. Later lines index the list in this order: 1 is "Ann", 16 the field
    // without a slot and 17 the subject.
    EXPECT_EQ(m.total_hfields, 18);
    EXPECT_STREQ(m.from, "Ann");
    // The slot is the field's own buffer and not a copy, so it is valid only until the message's
    // memory is freed.
    EXPECT_EQ(m.from, reinterpret_cast<const char*>(m.hfield_dat[1].data()));
    EXPECT_EQ(m.from_code, 0x1234);
    EXPECT_EQ(m.from_net.type, 2);
    ASSERT_NE(m.from_net.addr, nullptr);
    // Reading 8 bytes is allowed here because the field was stored with 8. The slot carries no
    // length; that is found in the hfield entry.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.from_net.addr), 8), addr);
    EXPECT_STREQ(m.from_user, "12");
    EXPECT_STREQ(m.replyto, "r@x");
    EXPECT_EQ(m.replyto_code, 0);
    EXPECT_EQ(m.replyto_net.type, NET_INTERNET);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.replyto_net.addr), "r@x.y");
    EXPECT_STREQ(m.replyto_user, "");
    EXPECT_STREQ(m.to, "Bob");
    EXPECT_EQ(m.to_code, 0xBEEF);
    EXPECT_EQ(m.to_net.type, NET_FIDO);
    // This address field holds just two bytes, so only its start is looked at.
    EXPECT_EQ(m.to_net.addr[0], 1);
    EXPECT_STREQ(m.to_user, "7");
    EXPECT_STREQ(m.subj, "");
    // A field of length 0 reads back as one byte holding 0.
    EXPECT_EQ(m.hfield_dat[17], bytes_t{0});
    EXPECT_EQ(m.hfield[17].length, 0);
    EXPECT_EQ(to_string(m.hfield_dat[16]), std::string("kept, but no slot") + '\0');
    vel_free_msgmem(m);
    // Freeing clears the slots too, so no pointer into the released buffers remains.
    EXPECT_EQ(m.from, nullptr);
}

TEST_F(Read, LengthBoundsWhatIsRead) {
    // The record holds a fourth field that its length leaves out.
    bytes_t rec = record({}, {}, NAMES);
    // NAMES without data fields makes 70 + 7 + 7 + 6 = 90 bytes, and this is the length the header
    // keeps stating.
    const std::uint16_t length = static_cast<std::uint16_t>(rec.size());
    const bytes_t extra = record({}, {}, {{HF_FIDO_PID, "left out"}});
    // Skipping the first 70 bytes drops the second record's fixed header and leaves one bare field
    // of 4 + 8 = 12 bytes. The file then holds 102 bytes behind a length of 90, and the reader has
    // to stop at 90.
    rec.insert(rec.end(), extra.begin() + 70, extra.end());
    vel_put16(rec.data() + 8, length);
    put_record(rec);
    vel_message m;
    ASSERT_EQ(read_at(m), 0);
    EXPECT_EQ(m.total_hfields, 3);
    vel_free_msgmem(m);
}

TEST_F(Read, FailuresLeaveNoFieldMemory) {
    const vel_dfield one_field{DF_TEXT, 0, 4};
    // Two data fields and NAMES make 110 bytes: data field records at 70 to 89, the first header
    // field's record at 90 to 93 and its data from 94. The cuts at 85, 92 and 95 fall inside these
    // parts in turn.
    const bytes_t full = record({}, {one_field, one_field}, NAMES);
    struct failure_case {
        const char* what;
        bytes_t rec;
        unsigned alloc_nth;  // 0: none fails
        int rc;
    };
    auto cut = [](bytes_t b, std::size_t n) {
        b.resize(n);
        return b;
    };
    vel_msghdr short_length;
    short_length.total_dfields = 2;
    // Two data field records would need the length to reach 90, so 80 ends after the first of
    // them.
    short_length.length = 80;
    // The allocation numbers follow the order of the reader's work: one for the data field list,
    // then three for each header field, namely the two list entries and the buffer. Three fields
    // make 1 + 3 * 3 = 10, so number 10 is the subject's buffer. A change in how the reader
    // allocates shifts these numbers.
    const failure_case cases[] = {
        {"no memory for the data field list", full, 1, -3},
        {"no memory for a field list entry", full, 2, -3},
        {"no memory for the other field list", full, 3, -3},
        {"no memory for a field buffer", full, 4, -3},
        {"no memory for the last buffer", full, 10, -3},
        {"a data field record cut short", cut(full, 85), 0, -4},
        {"length ends inside the data field records", record(short_length, {one_field, one_field}, NAMES), 0, -8},
        {"a header field record cut short", cut(full, 92), 0, -5},
        {"a header field's data cut short", cut(full, 95), 0, -6},
        {"no subject", record({}, {one_field}, {{HF_SENDER, "Ann"}, {HF_RECIPIENT, "Bob"}}), 0, -7},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        put_record(c.rec);
        vel_message m;
        m.idx.offset = 32;
        // The index values are markers that a failed read has to leave alone, so the caller still
        // knows which message it was working on.
        m.idx.number = 42;
        m.idx_pos = 5;
        // Memory left from an earlier message is released, not leaked.
        ASSERT_EQ(vel_add_hfield(m, HF_SENDER, 3, "Old"), 0);
        if (c.alloc_nth) plat_fail_nth(PLAT_CALL_ALLOC, c.alloc_nth, 0);
        EXPECT_EQ(vel_read_msghdr(m), c.rc);
        plat_fail_clear();
        expect_no_field_memory(m);
        EXPECT_EQ(m.idx.number, 42u);
        EXPECT_EQ(m.idx.offset, 32u);
        EXPECT_EQ(m.idx_pos, 5u);
        EXPECT_EQ(std::memcmp(m.hdr.id, VEL_MSG_ID, 4), 0) << "the fixed header read stays";
        // The field count sits in the last two bytes of the fixed header, at 68 and 69. After a
        // failure it still shows the stored count although dfield is empty, so loops have to go by
        // dfield.size().
        EXPECT_EQ(m.hdr.total_dfields, c.rec.size() >= 70 ? vel_get16(c.rec.data() + 68) : 0);
        // Freeing a message that holds no field memory has to be harmless, because callers do it
        // after failed reads as well.
        vel_free_msgmem(m);
        expect_no_field_memory(m);
    }
}

TEST_F(Read, DataFields) {
    // Three lines make three data fields: a short one, an empty one and one of 600 bytes.
    ASSERT_EQ(store_message("Ann", "Bob", "Hi", {"first", "", std::string(600, 'z')}, st), 0);
    vel_message m;
    m.hdr.number = 1;
    ASSERT_EQ(vel_find_index(m), 0);
    ASSERT_EQ(vel_read_msghdr(m), 0);
    std::vector<std::uint8_t> text;
    ASSERT_EQ(vel_read_dfield(m, 0, text), 0);
    EXPECT_EQ(to_string(text), "first");
    ASSERT_EQ(vel_read_dfield(m, 1, text), 0);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(vel_read_dfield(m, 2, text), 0);
    EXPECT_EQ(to_string(text), std::string(600, 'z'));
    // Valid indexes are 0 to 2; one past the last gives 1.
    EXPECT_EQ(vel_read_dfield(m, 3, text), 1);

    // The damage goes into a copy, so `m` keeps its good field list for the allocation failure at
    // the end.
    vel_message bad = m;
    // A field's length includes the two bytes of its lead word, so 1 is too short to hold even
    // that.
    bad.dfield[0].length = 1;
    EXPECT_EQ(vel_read_dfield(bad, 0, text), 2);
    bad.dfield[0].length = 0xFFFFFFF0u;  // checked against the file before any allocation
    EXPECT_EQ(vel_read_dfield(bad, 0, text), 3);
    // 7 is the proper length of this field, 2 for the lead word and 5 for "first". With the length
    // right again, the wrong offset is what has to be noticed: the word read there is no valid
    // lead word.
    bad.dfield[0].length = 7;
    bad.dfield[0].offset = 1;  // starts on the first field's lead word's second byte
    EXPECT_EQ(vel_read_dfield(bad, 0, text), 4);
    plat_fail_nth(PLAT_CALL_ALLOC, 1, 0);
    // The field is intact here and was read correctly above, so -3 comes from the refused
    // allocation alone.
    EXPECT_EQ(vel_read_dfield(m, 0, text), -3);
    plat_fail_clear();
    vel_free_msgmem(m);
}

// ---- message header locks ----------------------------------------------------------

TEST_F(Read, LockAgainstAnotherHandle) {
    ASSERT_EQ(store_message("Ann", "Bob", "One", {"1"}, st), 0);
    ASSERT_EQ(store_message("Cy", "Dee", "Two", {"2"}, st), 0);
    vel_message one, two;
    one.hdr.number = 1;
    two.hdr.number = 2;
    ASSERT_EQ(vel_find_index(one), 0);
    ASSERT_EQ(vel_find_index(two), 0);

    int other = -1;
    // The second handle on the same file plays the part of another program using the base.
    ASSERT_EQ(plat_open_shared(base + ".VHD", &other), PLAT_OK);
    ASSERT_EQ(plat_lock(other, one.idx.offset, 70), PLAT_OK);

    EXPECT_EQ(vel_lock_msghdr(one, 0), -1) << "one attempt";
    const auto t0 = std::chrono::steady_clock::now();
    // The second argument is the waiting time in seconds. With 0 there is a single attempt; with 1
    // the call keeps trying for about a second before it gives up. The bounds of 0.9 and 3.0 leave
    // room for a coarse timer and a busy machine.
    EXPECT_EQ(vel_lock_msghdr(one, 1), -1);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    // The lock covers one message's header, so a locked message does not block work on the others.
    EXPECT_EQ(vel_lock_msghdr(two, 0), 0) << "another message's header is free";
    EXPECT_EQ(vel_unlock_msghdr(two), 0);

    ASSERT_EQ(plat_unlock(other, one.idx.offset, 70), PLAT_OK);
    ASSERT_EQ(vel_lock_msghdr(one, 0), 0);
    EXPECT_EQ(plat_lock(other, one.idx.offset, 70), PLAT_REFUSED) << "held against the other handle";
    // The lock reaches from byte 0 to byte 69 of the record: the last byte of the fixed header is
    // refused to the other handle, and the next one is free.
    EXPECT_EQ(plat_lock(other, one.idx.offset + 69, 1), PLAT_REFUSED);
    EXPECT_EQ(plat_lock(other, one.idx.offset + 70, 1), PLAT_OK) << "the rest of the record is not locked";
    EXPECT_EQ(vel_unlock_msghdr(one), 0);
    EXPECT_EQ(vel_unlock_msghdr(one), -1) << "not locked any more";
    // The other handle can take the lock again, which shows that the unlock reached the file and
    // not just the library's own bookkeeping.
    EXPECT_EQ(plat_lock(other, one.idx.offset, 70), PLAT_OK);
    plat_close(other);
}

// ---- the read-only open ---------------------------------------------------------------

TEST(ReadOnly, OpensWithoutCreatingOrChanging) {
    const std::string dir = fresh_dir();
    const std::string base = dir + "/AREA";
    // The open base is one shared object, so its path has to be set before each open.
    vel_base.path = base;
    EXPECT_EQ(vel_open_read(), 2) << "no base";
    EXPECT_TRUE(list_dir(dir).empty()) << "nothing created";

    ASSERT_EQ(open_new_base(base), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    ASSERT_EQ(store_message("Ann", "Bob", "One", {"text"}, st), 0);
    vel_close();
    // This copy of every file serves twice: to show that reading changed no byte, and to restore
    // the base before each damage case.
    std::map<std::string, bytes_t> before;
    for (const auto& n : list_dir(dir)) before[n] = read_file(dir + "/" + n);

    vel_base.path = base;
    ASSERT_EQ(vel_open_read(), 0);
    ASSERT_EQ(vel_read_status(st), 0);
    EXPECT_EQ(st.total_msgs, 1u);
    // The refused write is followed by the byte comparison below, so the file has to be unchanged
    // as well as the call reporting failure.
    EXPECT_EQ(vel_write_status(st), 1) << "a read-only stream writes nothing";
    vel_message m;
    m.hdr.number = 1;
    ASSERT_EQ(vel_find_index(m), 0);
    ASSERT_EQ(vel_read_msghdr(m), 0);
    EXPECT_STREQ(m.subj, "One");
    vel_free_msgmem(m);
    vel_close();
    for (const auto& [n, data] : before) EXPECT_EQ(read_file(dir + "/" + n), data) << n;

    struct open_case {
        const char* what;
        std::function<void()> damage;
        int rc;
    };
    // The eight bytes are the identifier, the version and the header size, low byte first; the
    // first case differs only in the identifier, the second only in the version. Their count is
    // passed because a plain C string would end at the zero byte. A missing data file gives 1 and
    // a missing index 3, while no files at all gave 2 above.
    const open_case cases[] = {
        {"wrong identifier", [&] { write_file(base + ".VHD", std::string("VEX\x1A\x10\x01\x20\0", 8)); }, -2},
        {"older version", [&] { write_file(base + ".VHD", std::string("VEL\x1A\x0F\x01\x20\0", 8)); }, -3},
        {"shorter than a base header: not checked", [&] { write_file(base + ".VHD", "VEL"); }, 0},
        {"no data file", [&] { fs::remove(base + ".VDT"); }, 1},
        {"no index file", [&] { fs::remove(base + ".VID"); }, 3},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Writing every file back also brings back one that the previous case removed, so each
        // case starts from a whole base with a single fault.
        for (const auto& [n, data] : before) write_file(dir + "/" + n, data);
        c.damage();
        // The listing is taken after the damage: opening must not create the file that is missing.
        const auto files = list_dir(dir);
        vel_base.path = base;
        EXPECT_EQ(vel_open_read(), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(vel_base.hdr_fp, nullptr);
            EXPECT_EQ(vel_base.data_fp, nullptr);
        }
        // Close is called after failed opens too, so it has to cope with streams that are null.
        vel_close();
        EXPECT_EQ(list_dir(dir), files);
    }
}

// ---- what every importer stores, read back ---------------------------------------------

namespace {

// Every message of the base at `base` read through the library agrees with
// the files read directly: fixed header, fields in order, slots, data; `also`
// checks more of each message as the library read it.
void reads_back_through_the_library(
    const std::string& base, const std::function<void(const stored_msg&, const vel_message&)>& also = {}) {
    SCOPED_TRACE(base);
    const stored_base b = check_base(base);
    // Only one base can be open at a time through vel_base, so one left open by earlier work is
    // closed before the path changes.
    vel_close();
    vel_base.path = base;
    ASSERT_EQ(vel_open_read(), 0);
    for (const stored_msg& want : b.msgs) {
        SCOPED_TRACE(want.hdr.number);
        vel_message m;
        m.hdr.number = want.hdr.number;
        // The search goes by number, so this also shows that each number in the base can be found
        // through the index.
        ASSERT_EQ(vel_find_index(m), 0);
        ASSERT_EQ(vel_read_msghdr(m), 0);
        bytes_t got_hdr(70), want_hdr(70);
        vel_encode_msghdr(m.hdr, got_hdr.data());
        vel_encode_msghdr(want.hdr, want_hdr.data());
        EXPECT_EQ(got_hdr, want_hdr);
        ASSERT_EQ(m.total_hfields, want.hfields.size());
        for (std::size_t k = 0; k < want.hfields.size(); ++k) {
            EXPECT_EQ(m.hfield[k].type, want.hfields[k].type);
            EXPECT_EQ(std::string(m.hfield_dat[k].begin(), m.hfield_dat[k].end() - 1), want.hfields[k].data);
        }
        // A slot takes the last field of its type.
        auto last = [&](std::uint16_t type) {
            std::string v = "<none>";
            for (const auto& f : want.hfields)
                if (f.type == type) v = f.data;
            return v;
        };
        EXPECT_STREQ(m.from, last(HF_SENDER).c_str());
        EXPECT_STREQ(m.to, last(HF_RECIPIENT).c_str());
        EXPECT_STREQ(m.subj, last(HF_SUBJECT).c_str());
        ASSERT_EQ(m.dfield.size(), want.data.size());
        for (std::uint16_t k = 0; k < m.dfield.size(); ++k) {
            std::vector<std::uint8_t> text;
            ASSERT_EQ(vel_read_dfield(m, k, text), 0);
            EXPECT_EQ(to_string(text), want.data[k]);
        }
        // This has to run before the memory is freed, because the slots it looks at point into the
        // message's buffers. Without a second argument `also` is empty and is skipped.
        if (also) also(want, m);
        vel_free_msgmem(m);
    }
    vel_close();
}

}  // namespace

// ---- what fido2vel stores, read back ---------------------------------------------------

TEST(ReadFido2vel, EveryMessageReadsBackThroughTheLibrary) {
    const std::string root = fresh_dir();
    fs::create_directories(root + "/msgs");
    fido_fixture net;
    net.from = "Ann Smith";
    net.to = "Bob Jones";
    // The byte 0x81 lies outside ASCII, so the subject shows whether such characters pass through
    // unchanged.
    net.subject = "Netmail \x81";
    net.attr = 1;
    net.body = "\x01INTL 2:5020/1 2:5020/52\r\x01" "FMPT 3\r\x01MSGID: 2:5020/52.3 12345678\rHello Bob,\r\rsee you.\r";
    fido_fixture echo;
    echo.from = "Cy";
    echo.to = "All";
    echo.subject = "Echo";
    echo.body = "Text\r--- Tear\r * Origin: Somewhere (2:5020/52)\rSEEN-BY: 5020/1 52\r\x01PATH: 5020/52\r";
    // Empty names still have to be stored as fields, since a record without them could not be read
    // back.
    fido_fixture empty;
    empty.from = "";
    empty.to = "";
    empty.subject = "";
    empty.body = "";
    write_file(root + "/msgs/1.MSG", fido_msg(net));
    write_file(root + "/msgs/2.MSG", fido_msg(echo));
    write_file(root + "/msgs/3.MSG", fido_msg(empty));
    std::string out;
    // The time zone is set so that stored times do not depend on the machine. The name "area" is
    // given in lower case and the base is then looked for as AREA.
    ASSERT_EQ(run_program("fido2vel", {"msgs", "area"}, root, &out, {"TZ=GMT0"}), 0) << out;

    const std::string base = root + "/AREA";
    // Beyond the shared read-back: the index slots and the sender's net address.
    reads_back_through_the_library(base, [](const stored_msg& want, const vel_message& m) {
        EXPECT_EQ(m.idx.offset, want.idx.offset);
        EXPECT_EQ(m.idx.from_key, want.idx.from_key);
        EXPECT_STREQ(m.from, hfield(want, HF_SENDER).c_str());
        EXPECT_STREQ(m.to, hfield(want, HF_RECIPIENT).c_str());
        EXPECT_STREQ(m.subj, hfield(want, HF_SUBJECT).c_str());
        // The extra checks run for all three messages, so even the one with empty names has to
        // carry a Fido address for its sender.
        EXPECT_EQ(m.from_net.type, NET_FIDO);
        ASSERT_NE(m.from_net.addr, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.from_net.addr), 8), hfield(want, HF_SENDER_NETADDR));
    });
    const stored_base b = read_base(base);
    ASSERT_EQ(b.msgs.size(), 3u);
    // The shared check has closed the base, so it is opened again for the index query.
    vel_base.path = base;
    ASSERT_EQ(vel_open_read(), 0);
    vel_index last;
    ASSERT_EQ(vel_last_index(last), 0);
    EXPECT_EQ(last.number, 3u);
    vel_close();
    // The netmail's sender point and the private bit came through.
    EXPECT_EQ(hfield(b.msgs[0], HF_SENDER_NETADDR), netaddr_bytes({2, 5020, 52, 3}));
    EXPECT_EQ(b.msgs[0].hdr.attr, MSG_PRIVATE);
    EXPECT_EQ(b.msgs[1].dfields.size(), 2u) << "text and tail";

    vel_check_report r;
    // The library's own check has to find nothing wrong with what the importer wrote, and to count
    // the same three messages.
    ASSERT_EQ(vel_check_base(base, r), 0);
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    EXPECT_EQ(r.messages, 3u);
}

TEST(ReadImporters, EverySampleReadsBackThroughTheLibrary) {
    const std::string root = fresh_dir();
    const std::string examples = VEL_EXAMPLES;
    std::string out;
    ASSERT_EQ(run_program("fido2vel", {examples + "/fido", "area"}, root, &out, {"TZ=GMT0"}), 0) << out;
    reads_back_through_the_library(root + "/AREA");

    // The packet's bases are named 1 and 7 after its conferences and appear in the working folder,
    // so they get a folder of their own.
    fs::create_directories(root + "/qwk");
    ASSERT_EQ(run_program("qwk2vel", {examples + "/qwk"}, root + "/qwk", &out, {"TZ=GMT0"}), 0) << out;
    for (const char* conference : {"/1", "/7"}) reads_back_through_the_library(root + "/qwk" + conference);

    ASSERT_EQ(run_program("INET2VEL", {examples + "/inet/*.TXT", "inet"}, root, &out, {"TZ=GMT0"}), 0) << out;
    reads_back_through_the_library(root + "/INET");

    fs::create_directories(root + "/legacy");
    // These two importers are pointed at the old system's data through an environment variable and
    // not through an argument.
    const std::vector<std::string> env = {"TZ=GMT0", "VELBBS=" + examples + "/legacy"};
    for (const char* sub : {"fidotech", "qlink"}) {
        ASSERT_EQ(run_program("subs2vel", {sub}, root + "/legacy", &out, env), 0) << out;
    }
    ASSERT_EQ(run_program("mail2vel", {}, root + "/legacy", &out, env), 0) << out;
    // The bases are read only after all three runs have ended, so this also shows that a later run
    // left the earlier bases intact.
    for (const char* base : {"/FIDOTECH", "/QLINK", "/MAIL"}) reads_back_through_the_library(root + "/legacy" + base);
}
