// A small sound base and a table of ways to damage it, shared by the checker's
// and veldump's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "tests/testutil.h"

// Three messages stored the way the importers store them:
//   1 "Ann" -> "Bob"  header block 0 (at 32),        data block 0, one field "Hello"
//   2 150 x 'F' -> "Cy"  header blocks 1-2 (at 288), data block 1, fields "a" and "b"
//   3 "Dee" -> "Eve"  header block 3 (at 800),       data blocks 2-3, 300 x 'x'
// Header file 1056 bytes, data file 814, index 60, both tables 4 entries.
inline void make_sample_base(const std::string& base) {
    // A failed ASSERT returns from this helper only, so the calling test runs on unless it checks
    // for a fatal failure itself.
    ASSERT_EQ(open_new_base(base), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    ASSERT_EQ(store_message("Ann", "Bob", "One", {"Hello"}, st, 1000), 0);
    // The long sender pushes this header record into a second block: 70 fixed bytes, two data
    // fields of 10, and header fields of 154, 6 and 7 bytes make 257, one more than a block of
    // 256.
    ASSERT_EQ(store_message(std::string(150, 'F'), "Cy", "Two", {"a", "b"}, st, 2000), 0);
    // With its 2-byte lead word the text takes 302 bytes, so it fills block 2 and 46 bytes of
    // block 3. The data file ends there, at 512 + 302 = 814.
    ASSERT_EQ(store_message("Dee", "Eve", "Three", {std::string(300, 'x')}, st, 3000), 0);
    // Closed so that the damage functions can rewrite the files by path.
    vel_close();
}

// Overwrites bytes in place by rewriting the whole file. A patch that reaches past the end
// lengthens the file, with zeros in any gap: one byte at offset 8 turns the 8-byte data-allocation
// file into one of 9.
inline void patch_file(const std::string& path, std::size_t off, const bytes_t& bytes) {
    bytes_t b = read_file(path);
    if (b.size() < off + bytes.size()) b.resize(off + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(off));
    write_file(path, b);
}
// Writes the value through vel_put32, in the form the base files use for their 32-bit fields.
inline void patch32(const std::string& path, std::size_t off, std::uint32_t v) {
    std::uint8_t raw[4];
    vel_put32(raw, v);
    patch_file(path, off, bytes_t(raw, raw + 4));
}
// A length above the current size would extend the file instead; a failure throws.
inline void cut_file(const std::string& path, std::size_t len) { std::filesystem::resize_file(path, len); }

struct damage_case {
    const char* what;
    // Gets the base path without an extension and adds that of the file it damages.
    std::function<void(const std::string& base)> damage;
    const char* problem;  // a part of one of the lines reported
};

// Offsets and expected texts are worked out from the layout make_sample_base gives, so a change to
// its messages or their order means going through this table again. Each case counts on an
// undamaged sample base.
inline std::vector<damage_case> damage_table() {
    // These helpers are captured by value in the cases below, because the table outlives this
    // function.
    const auto vhd = [](const std::string& b) { return b + ".VHD"; };
    const auto vid = [](const std::string& b) { return b + ".VID"; };
    const auto vdt = [](const std::string& b) { return b + ".VDT"; };
    const auto vda = [](const std::string& b) { return b + ".VDA"; };
    const auto vha = [](const std::string& b) { return b + ".VHA"; };
    // Header file: the status starts at 8 with last_msg, then the record count, header_offset and
    // max_crcs, 4 bytes each. Records start at 32, 288 and 800; within one, the length is at +8,
    // the number at +32, the data offset at +64 and the data fields from +70. Index records take
    // 20 bytes: attributes at +6, header offset at +8, number at +12, time at +16. Allocation
    // entries take 2 bytes for data blocks and 1 for header blocks.
    return {
        {"header record truncated in its fields", [=](auto b) { cut_file(vhd(b), 288 + 100); },
         "short read of a header field's data (truncated)"},
        {"header record truncated in its padding", [=](auto b) { cut_file(vhd(b), 288 + 260); },
         "header record truncated"},
        {"wrong record id", [=](auto b) { patch_file(vhd(b), 288, {'X'}); }, "does not begin with \"VHD\" 0x1A"},
        {"record version too old", [=](auto b) { patch_file(vhd(b), 288 + 6, {0x0F}); }, "version is below 0x0110"},
        {"index pointing past the header file", [=](auto b) { patch32(vid(b), 20 + 8, 5000); },
         "index record 1 (message 2): header record offset 5000 points past the end of the header file"},
        {"number out of order",
         [=](auto b) {
             // The third message becomes number 1 in both the index and its header record.
             // Changing only one would also make the two differ, which is another case; this way
             // only the order, 1 after 2, is wrong.
             patch32(vid(b), 40 + 12, 1);
             patch32(vhd(b), 800 + 32, 1);
         },
         "index record 2 (message 1): number out of order"},
        {"data field past the end of the data file", [=](auto b) { cut_file(vdt(b), 600); },
         "index record 2 (message 3): data field 0: bytes 512-813 lie past the end of the data file"},
        {"allocation entry 0 under a stored data block", [=](auto b) { patch_file(vda(b), 6, {0, 0}); },
         "data block 3: allocation entry 0 under the data of message 3"},
        {"allocation entry 0 under a stored header block", [=](auto b) { patch_file(vha(b), 1, {0, 0}); },
         "header blocks 1-2: allocation entry 0 under the record of message 2"},
        {"base identifier", [=](auto b) { patch_file(vhd(b), 0, {'X'}); }, "base header does not begin"},
        {"header file shorter than its status", [=](auto b) { cut_file(vhd(b), 20); }, "header file of 20 bytes, status record cut short"},
        {"header_offset", [=](auto b) { patch32(vhd(b), 8 + 8, 64); }, "header_offset is 64, not 32"},
        {"max_crcs too large", [=](auto b) { patch32(vhd(b), 8 + 12, 20000); }, "max_crcs is 20000, above 16383"},
        {"status counts more records than the index holds", [=](auto b) { patch32(vhd(b), 8 + 4, 4); },
         "index file holds 3 records (60 bytes), the status counts 4"},
        {"status claiming four billion messages",
         [=](auto b) {
             // last_msg and the record count are raised together, while the index still holds 3
             // records.
             patch32(vhd(b), 8, 0xFFFFFFFFu);
             patch32(vhd(b), 8 + 4, 0xFFFFFFFFu);
         },
         "the status counts 4294967295"},
        {"number above last_msg", [=](auto b) { patch32(vhd(b), 8, 2); }, "number above last_msg 2"},
        {"number differs from the header record's", [=](auto b) { patch32(vhd(b), 32 + 32, 9); },
         "header record has number 9"},
        {"attributes differ", [=](auto b) { patch_file(vid(b), 6, {1}); }, "attributes 0001 differ"},
        {"time differs", [=](auto b) { patch32(vid(b), 16, 7); }, "time 7 differs"},
        {"length says less than the fields take", [=](auto b) { patch_file(vhd(b), 32 + 8, {99}); },
         "header fields take 101 bytes, the record's length says 99"},
        {"padding not zero", [=](auto b) { patch_file(vhd(b), 32 + 200, {1}); }, "padding after the header record"},
        {"lead word not zero", [=](auto b) { patch_file(vdt(b), 256 + 3, {1}); }, "data field 1: lead word is not 0"},
        {"data fields not back to back", [=](auto b) { patch32(vhd(b), 288 + 70 + 10 + 2, 4); },
         "data field 1: starts at 4, not at 3"},
        {"data offset inside a block", [=](auto b) { patch32(vhd(b), 32 + 64, 10); },
         "data offset 10 is not at the start of a data block"},
        {"header offset inside a block", [=](auto b) { patch32(vid(b), 8, 33); },
         "offset 33 is not at the start of a header block"},
        {"two records in one header block",
         [=](auto b) {
             // Index record 1 now points to 800, the header of message 3, so messages 2 and 3 both
             // claim block (800 - 32) / 256 = 3.
             patch32(vid(b), 20 + 8, 800);
         },
         "header block 3: shared by the records of messages 2, 3"},
        {"two messages on one data block", [=](auto b) { patch32(vhd(b), 800 + 64, 256); },
         "data block 1: used by more messages than their reference counts: messages 2, 3"},
        {"data-allocation file of odd length", [=](auto b) { patch_file(vda(b), 8, {1}); }, "odd length (9 bytes)"},
        {"data-allocation table short of the data file", [=](auto b) { cut_file(vda(b), 4); },
         "data-allocation table covers 2 blocks, the data file has 4"},
        {"header-allocation table short of the header file", [=](auto b) { cut_file(vha(b), 2); },
         "header-allocation table covers 2 blocks, the header file has 4"},
        {"header-allocation entry of another value", [=](auto b) { patch_file(vha(b), 0, {2}); },
         "header-allocation entries neither 0 nor 1: 1"},
        {"CRC history over its capacity",
         [=](auto b) {
             // The capacity drops to 2 while the 12 bytes written next make three 4-byte entries.
             patch32(vhd(b), 8 + 12, 2);
             write_file(b + ".VCH", bytes_t(12, 7));
         },
         "CRC history holds 3 entries, more than max_crcs 2"},
        {"CRC history with a partial entry", [=](auto b) { write_file(b + ".VCH", bytes_t(6, 7)); },
         "CRC history has a partial entry (6 bytes)"},
        {"a record without its subject",
         [=](auto b) {
             // The last 7 bytes are the subject's 4-byte field head and "One". Shortening the
             // length from 101 to 94 leaves them outside the fields, so the file size stays the
             // same and only the record's own length hides the subject.
             patch_file(vhd(b), 32 + 8, {101 - 7});  // the subject field ends the record
         },
         "no sender, recipient or subject field"},
    };
}
