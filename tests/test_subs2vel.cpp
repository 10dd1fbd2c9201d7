// subs2vel run as a program: one sub-board of a legacy store, the console
// output, exit codes and the base it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "legacy/legacy.h"
#include "subsimport/subs.h"
#include "common/store.h"
#include "tests/testutil.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// One entry of a sub-board index, column by column.
struct entry {
    // Must be exactly eight characters, because every later column of the line is counted from it;
    // entry_lines checks this.
    std::string name;  // columns 0-7
    // A blank is 32, so the default entry has no attribute bits set. '%' is 37, which is 32 + 5,
    // and so sets bits 0x01 and 0x04.
    char attr = ' ';   // column 8: the legacy bits plus 32
    // Eight hexadecimal digits in columns 9-16 of the first line.
    std::string written = "2F5E1A00";
    // Column 17, between the time and the sender. It is a field of its own so that a test can put
    // a digit there and show that it is not read as part of the time.
    char col17 = ' ';
    std::string sender = "Ann";
    // Columns 0-7 of the second line, in the same hexadecimal form as `written`.
    std::string imported = "2F5E1B00";
    // Column 8 of the second line, the counterpart of col17; the recipient starts right after it.
    char col8 = ' ';
    std::string recipient = "Bob";
    std::string subject = "Hi";
};

// Lays an entry out as three CR LF lines: name to sender, imported time to recipient, then the
// subject. The length check is an EXPECT because gtest's ASSERT macros need a function returning
// void; a name of the wrong length is reported, but the shifted lines are still returned.
std::string entry_lines(const entry& e) {
    EXPECT_EQ(e.name.size(), 8u) << e.name;
    return e.name + e.attr + e.written + e.col17 + e.sender + "\r\n" + e.imported + e.col8 + e.recipient +
           "\r\n" + e.subject + "\r\n";
}

// The 17-byte header with the count, then the entries.
std::string index_file(const std::string& count, const std::vector<entry>& entries) {
    // The count is text, so that tests can also pass one that is no number, is signed or disagrees
    // with the entries.
    std::string s = count;
    // Fifteen columns and the CR LF make the 17 bytes. A shorter count is padded with blanks, and
    // one longer than 15 characters would be cut.
    s.resize(15, ' ');
    s += "\r\n";
    for (const entry& e : entries) s += entry_lines(e);
    return s;
}
// The ordinary case, in which the header tells the true number of entries.
std::string index_file(const std::vector<entry>& entries) {
    return index_file(std::to_string(entries.size()), entries);
}

// Four header lines, then the text.
std::string message_file(const std::string& text) {
    // The four lines are the same for every message and serve only as lines to be skipped. Sender,
    // recipient, subject and times are expected from the index, so a test may give an entry
    // another sender without touching its message file.
    return "From: Ann\r\nTo: Bob\r\nDate: 14-03-94 21:05\r\nSubj: Hi\r\n" + text;
}

// The store lies in <root>/bbs; the base is made in <root>.
void put_index(const std::string& root, const std::string& data, const std::string& sub = "GENERAL") {
    // Creating folders that already exist is no error, so a test can call this again to replace an
    // index that put_sub wrote.
    fs::create_directories(root + "/bbs/INDX/SUBS");
    write_file(root + "/bbs/INDX/SUBS/" + sub + ".IXT", data);
}
void put_msg(const std::string& root, const std::string& name, const std::string& data,
             const std::string& sub = "GENERAL") {
    // Makes the sub-board's folder but none that a name itself contains. For a name such as
    // IN/SIDE1 the caller has to create IN first.
    fs::create_directories(root + "/bbs/DATA/SUBS/" + sub);
    write_file(root + "/bbs/DATA/SUBS/" + sub + "/" + name + ".MSG", data);
}
// An index of `entries`, each with a message file whose text is its name.
void put_sub(const std::string& root, const std::vector<entry>& entries) {
    put_index(root, index_file(entries));
    // Using the name as text gives entries with different names different texts, so none is
    // dropped as a duplicate, and the stored text tells which file it came from. Its CR LF is gone
    // once stored.
    for (const entry& e : entries) put_msg(root, e.name, message_file(e.name + "\r\n"));
}

// "bbs" is relative, so it is found from the folder the program runs in, the test's root. The
// fixed time zone goes with the zone of 0 that EntryReadBackFieldByField expects.
const std::vector<std::string> ENV = {"TZ=GMT0", "VELBBS=bbs"};

// The sub code is lower case by default, while the base, the index path and the messages are
// expected with GENERAL, so nearly every test also covers the change to upper case.
run_result subs2vel(const std::string& root, const std::vector<std::string>& args = {"general"},
                    const std::vector<std::string>& env = ENV) {
    return run("subs2vel", root, args, env);
}

std::string progress(unsigned n, unsigned count) {
    char s[32];
    // Numbers are padded to four columns, the first on the left and the second on the right: entry
    // 1 of 3 gives "   1 of 3   " and a CR. Two ten-digit numbers would need 26 bytes with the
    // NUL, so the buffer is large enough.
    std::snprintf(s, sizeof s, "%4u of %-4u\r", n, count);
    return s;
}
// The progress lines of entries 1 to `last`.
std::string progress_to(unsigned last, unsigned count) {
    std::string s;
    // Since each line ends in a CR alone, the captured output is simply the lines joined together.
    // With `last` 0 the result is empty.
    for (unsigned n = 1; n <= last; ++n) s += progress(n, count);
    return s;
}

// Starts with a line feed because the progress line before it ends in a CR alone; without it the
// words would overwrite that line on a console.
const std::string DUPLICATE = "\nDuplicate message\n";

// Expected index key of a name or subject. No case is changed here, so the caller must pass the
// text in lower case already.
std::uint16_t key(const std::string& lower) { return crc16_string(lower.c_str()); }

// A message file's path as the program prints it: upper case and backslashes for the folders,
// whatever the disk uses. The name is put in unchanged, so a slash within it stays a slash.
std::string msg_path(const std::string& name) { return "BBS\\DATA\\SUBS\\GENERAL\\" + name + ".MSG"; }

}  // namespace

// ---- start-up -------------------------------------------------------------------

TEST(Subs2vel, UsageAndEnvironmentAreCheckedFirst) {
    // Each case breaks one start-up condition, except the second, which breaks two in order to
    // show which is reported first.
    struct start_case {
        const char* what;
        std::vector<std::string> args;
        // "VELBBS" without an equals sign stands for the variable being unset.
        std::vector<std::string> env;
        std::string out;
    };
    const start_case cases[] = {
        {"no sub code", {}, ENV, "usage: subs2vel <sub_code>\r\n"},
        {"no sub code, no VELBBS either", {}, {"VELBBS"}, "usage: subs2vel <sub_code>\r\n"},
        {"VELBBS unset", {"general"}, {"VELBBS"},
         "VELBBS environment variable must be set.\r\nexample: SET VELBBS=C:\\VELBBS\r\n"},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        // The store is complete and usable, so the failure can come from nothing but the arguments
        // or the environment.
        put_sub(root, {{.name = "A0000001"}});
        const run_result r = subs2vel(root, c.args, c.env);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        // With only the store's own folder left, the run must have ended before it created a
        // single base file.
        EXPECT_EQ(list_dir(root), (std::vector<std::string>{"bbs"})) << "no base is opened";
    }
}

TEST(Subs2vel, IndexOrBaseThatCannotBeOpenedEndsTheRun) {
    struct open_case {
        const char* what;
        // When given, it is written as GENERAL.VHD before the run, so that the program meets a
        // base that already exists.
        std::string vhd;  // empty: no header file beforehand
        bool index;
        std::string out;
        // Everything in the root afterwards. A refused header leaves no .VDT or .VID beside it,
        // while a missing index is noticed after all three files were created.
        std::vector<std::string> left;
    };
    // With the eight bytes in front of it, this makes a header file of 32 bytes. The two bad
    // headers differ from each other in the signature and in one byte after it, which is what
    // separates -2 from -3.
    const std::string status(24, '\0');
    const open_case cases[] = {
        {"no index for the sub code", "", false, "error opening BBS\\INDX\\SUBS\\GENERAL.IXT\r\n",
         {"GENERAL.VDT", "GENERAL.VHD", "GENERAL.VID", "bbs"}},
        {"base of another format", "XEL\x1A\x10\x01\x20\x00"s + status, true, "vel_open returned -2\n",
         {"GENERAL.VHD", "bbs"}},
        {"base of an older version", "VEL\x1A\x0F\x01\x20\x00"s + status, true, "vel_open returned -3\n",
         {"GENERAL.VHD", "bbs"}},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        // The index folder exists in every case, so in the first one it is the index file alone
        // that is missing.
        fs::create_directories(root + "/bbs/INDX/SUBS");
        if (c.index) put_sub(root, {{.name = "A0000001"}});
        if (!c.vhd.empty()) write_file(root + "/GENERAL.VHD", c.vhd);
        const run_result r = subs2vel(root);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(list_dir(root), c.left);
        // The base is made only once the index is open: a missing one leaves
        // the files the open made, empty.
        EXPECT_EQ(to_string(read_file(root + "/GENERAL.VHD")), c.vhd);
    }
}

TEST(Subs2vel, StoreFoundInAnyCaseAndBaseNamedAfterTheSubCode) {
    // A copy from a DOS disk: names in whatever case the copy gave them.
    const std::string root = fresh_dir();
    // No folder here is spelled as the program builds it, and VELBBS below differs from the disk
    // as well and uses a backslash.
    fs::create_directories(root + "/Legacy/bbs/indx/Subs");
    fs::create_directories(root + "/Legacy/bbs/Data/subs/General");
    // The second entry is lower case while its file is A0000002.Msg, and the first is the other
    // way round, so both directions of the comparison are needed.
    write_file(root + "/Legacy/bbs/indx/Subs/general.ixt", index_file({{.name = "A0000001"}, {.name = "a0000002"}}));
    write_file(root + "/Legacy/bbs/Data/subs/General/a0000001.msg", message_file("one"));
    write_file(root + "/Legacy/bbs/Data/subs/General/A0000002.Msg", message_file("two"));
    // The sub code comes in mixed case and still gives GENERAL. A second argument changes nothing.
    const run_result r = subs2vel(root, {"General", "ignored"}, {"TZ=GMT0", "VELBBS=legacy\\Bbs"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, progress_to(2, 2));
    // This is the full set of six files of a base with messages; the .VCH, .VDA and .VHA files are
    // missing from the cases above in which nothing was stored.
    EXPECT_EQ(list_dir(root), (std::vector<std::string>{"GENERAL.VCH", "GENERAL.VDA", "GENERAL.VDT", "GENERAL.VHA",
                                                        "GENERAL.VHD", "GENERAL.VID", "Legacy"}));
    const stored_base b = check_base(root + "/GENERAL");
    EXPECT_EQ(texts(b), (std::vector<std::string>{"one", "two"}));
    // Both limits are what a base gets when the program itself creates it.
    EXPECT_EQ(b.status.max_crcs, 2000u);
    EXPECT_EQ(b.status.spare_limit, 2000u);
}

TEST(Subs2vel, LongPathsAndSubCodesAreNotCut) {
    const std::string root = fresh_dir();
    // The folder has 126 characters and the code 44, so the path of the message file comes to 126
    // + 11 + 44 + 13 = 194 characters. A fixed buffer for short DOS paths would cut it.
    const std::string folder = "store-" + std::string(120, 'x');
    // Already in upper case, so the same string serves for the folder, the index and the base name
    // that is checked at the end.
    const std::string code = "AREA" + std::string(40, 'L');
    fs::create_directories(root + "/" + folder + "/INDX/SUBS");
    fs::create_directories(root + "/" + folder + "/DATA/SUBS/" + code);
    write_file(root + "/" + folder + "/INDX/SUBS/" + code + ".IXT", index_file({{.name = "A0000001"}}));
    write_file(root + "/" + folder + "/DATA/SUBS/" + code + "/A0000001.MSG", message_file("long"));
    const run_result r = subs2vel(root, {code}, {"TZ=GMT0", "VELBBS=" + folder});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(texts(check_base(root + "/" + code)), (std::vector<std::string>{"long"}));
}

// ---- what one entry yields ------------------------------------------------------

TEST(Subs2vel, EntryReadBackFieldByField) {
    const std::string root = fresh_dir();
    entry e;
    e.name = "F0000001";
    e.attr = '%';  // bits 0x01 and 0x04
    e.written = "2F5E1A00";
    // Exercises three rules at once: the name ends at the '@' and loses the blank before it, the
    // address is parsed, and what follows the address after the tab is dropped.
    e.sender = "Marta Lindqvist @2:5020/52.3\t; from the old system";
    // Lower-case digits must give the same value as upper-case ones.
    e.imported = "2f5e1b00";
    // The blanks at the end, like the tab after the subject, must not reach the stored field or
    // the key made from it.
    e.recipient = "Olek Varga   ";
    e.subject = "Node List update\t";
    put_index(root, index_file({e}));
    put_msg(root, e.name, message_file("Hello Olek,\r\n\r\nthe segment is ready.\r\n"));
    const run_result r = subs2vel(root);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, progress(1, 1));

    const stored_base b = check_base(root + "/GENERAL");
    ASSERT_EQ(b.msgs.size(), 1u);
    const stored_msg& m = b.msgs[0];
    // The order is part of the check: address and network type come ahead of the sender they
    // belong to.
    EXPECT_EQ(fields(m), (std::vector<field>{
                             {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 52, 3})},
                             {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
                             {HF_SENDER, "Marta Lindqvist"},
                             {HF_RECIPIENT, "Olek Varga"},
                             {HF_SUBJECT, "Node List update"},
                         }));
    // The line ends within the text are kept and only the last CR LF goes.
    EXPECT_EQ(m.data, (std::vector<std::string>{"Hello Olek,\r\n\r\nthe segment is ready."}));
    ASSERT_EQ(m.dfields.size(), 1u);
    EXPECT_EQ(m.dfields[0].type, DF_TEXT);
    // '%' carries 0x01, which becomes MSG_ATTR_0004, and 0x04, which becomes MSG_PRIVATE. The
    // numbers do not match between the two systems, so the bits have to be translated one by one.
    EXPECT_EQ(m.hdr.attr, MSG_ATTR_0004 | MSG_PRIVATE);
    EXPECT_EQ(m.hdr.xattr, 0u);
    EXPECT_EQ(m.hdr.written.time, 0x2F5E1A00u);
    EXPECT_EQ(m.hdr.imported.time, 0x2F5E1B00u);
    // The index record takes the imported time, not the written one.
    EXPECT_EQ(m.idx.time, 0x2F5E1B00u);
    EXPECT_EQ(m.hdr.written.zone, 0);
    EXPECT_EQ(m.hdr.imported.zone, 0);
    // Keys are made from the trimmed, lower-case text. Here the network address has already been
    // split off, so it plays no part in the sender's key.
    EXPECT_EQ(m.idx.from_key, key("marta lindqvist"));
    EXPECT_EQ(m.idx.to_key, key("olek varga"));
    EXPECT_EQ(m.idx.subj_crc, key("node list update"));
    EXPECT_EQ(m.hdr.number, 1u);
    EXPECT_EQ(m.hdr.data_offset, 0u);
    // The history holds the CRC of exactly the bytes written.
    const bytes_t vch = read_file(root + "/GENERAL.VCH");
    // Four bytes for each stored message, so one message gives exactly four.
    ASSERT_EQ(vch.size(), 4u);
    EXPECT_EQ(vel_get32(vch.data()), crc32_text(m.data[0].data(), m.data[0].size()));
}

TEST(Subs2vel, NetworkTypeFromTheFileNameAndSenderSplitAtTheLastAt) {
    struct net_case {
        std::string name;
        std::string sender;
        // Empty where the file name gives no network type, even if the sender contains an address.
        std::vector<field> before;  // the fields ahead of HF_SENDER
        std::string from;
    };
    // The expected bytes of the type field for each of the three letters that select a network.
    const std::string fido = u16_bytes(NET_FIDO), p = u16_bytes(NET_P), q = u16_bytes(NET_Q);
    // F, P and Q select a network in either case; other first characters give neither field,
    // though the sender is still cut at its last '@'. "Di@2:5020/1@1:2/3" therefore keeps
    // "Di@2:5020/1" as the name. A Fido address that cannot be parsed is left out, while for P and
    // Q the rest of the sender is stored as it stands: a leading blank stays, and "Cy@" gives an
    // empty address field.
    const net_case cases[] = {
        {"F0000001", "Ann@1:2/3.4", {{HF_SENDER_NETADDR, netaddr_bytes({1, 2, 3, 4})}, {HF_SENDER_NETTYPE, fido}}, "Ann"},
        {"f0000002", "Ann@1:2/3.4", {{HF_SENDER_NETADDR, netaddr_bytes({1, 2, 3, 4})}, {HF_SENDER_NETTYPE, fido}}, "Ann"},
        {"F0000003", "Ann Smith", {{HF_SENDER_NETTYPE, fido}}, "Ann Smith"},
        {"F0000004", "Di@2:5020/1@1:2/3", {{HF_SENDER_NETADDR, netaddr_bytes({1, 2, 3, 0})}, {HF_SENDER_NETTYPE, fido}},
         "Di@2:5020/1"},
        {"F0000005", "Ed Smith\t@ comment 1:2/3", {{HF_SENDER_NETTYPE, fido}}, "Ed Smith"},
        {"P0000006", "Bea @ p.node", {{HF_SENDER_NETADDR, " p.node"}, {HF_SENDER_NETTYPE, p}}, "Bea"},
        {"p0000007", "Bea", {{HF_SENDER_NETTYPE, p}}, "Bea"},
        {"Q0000008", "Cy@q@host", {{HF_SENDER_NETADDR, "host"}, {HF_SENDER_NETTYPE, q}}, "Cy@q"},
        {"q0000009", "Cy", {{HF_SENDER_NETTYPE, q}}, "Cy"},
        {"Q000000A", "Cy@", {{HF_SENDER_NETADDR, ""}, {HF_SENDER_NETTYPE, q}}, "Cy"},
        {"A000000B", "Gus@1:2/3", {}, "Gus"},
        {"1000000C", "Gus@host@x", {}, "Gus@host"},
        {"G000000D", "Gus", {}, "Gus"},
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (const net_case& c : cases) entries.push_back({.name = c.name, .sender = c.sender});
    put_sub(root, entries);
    const run_result r = subs2vel(root);
    ASSERT_EQ(r.rc, 0);
    const stored_base b = check_base(root + "/GENERAL");
    // Checked with ASSERT because the loop below uses the index of a case as the index of its
    // message.
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const net_case& c = cases[i];
        SCOPED_TRACE(c.name + " " + c.sender);
        std::vector<field> want = c.before;
        // Recipient and subject are the defaults of `entry`, so after the network fields each
        // message must end in the same three kinds of field.
        want.insert(want.end(), {{HF_SENDER, c.from}, {HF_RECIPIENT, "Bob"}, {HF_SUBJECT, "Hi"}});
        EXPECT_EQ(fields(b.msgs[i]), want);
        // For "Cy@q" the key covers the '@' that stayed in the name, since it is made from what
        // was stored.
        EXPECT_EQ(b.msgs[i].idx.from_key, key(ascii_lower_copy(c.from)));
        // put_sub used the name as text, so this shows that each header is paired with the text of
        // its own file.
        EXPECT_EQ(b.msgs[i].data[0], c.name);
    }
}

TEST(Subs2vel, LegacyAttributeBits) {
    // Each character is the sum of its bits and 32: '\'' is 39 = 32 + 7 and sets the three known
    // bits, '?' is 63 = 32 + 31 and adds two that must be ignored. '\xA2' is 162 = 32 + 130; it is
    // negative where char is signed, yet must still give just bit 0x02.
    const std::pair<char, std::uint16_t> cases[] = {
        {' ', 0},                          // no bits
        {'!', MSG_ATTR_0004},              // 0x01
        {'"', MSG_ATTR_0020},              // 0x02
        {'$', MSG_PRIVATE},                // 0x04
        {'\'', MSG_ATTR_0004 | MSG_ATTR_0020 | MSG_PRIVATE},
        {'(', 0},                          // 0x08, no meaning here
        {'0', 0},                          // 0x10
        {'?', MSG_ATTR_0004 | MSG_ATTR_0020 | MSG_PRIVATE},  // 0x1F
        {'\xA2', MSG_ATTR_0020},           // 0x82
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    // A one-digit number completes the eight-character name, so this way of naming works for ten
    // cases at most.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        entries.push_back({.name = "A000000" + std::to_string(i), .attr = cases[i].first});
    put_sub(root, entries);
    ASSERT_EQ(subs2vel(root).rc, 0);
    const stored_base b = check_base(root + "/GENERAL");
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(1, cases[i].first));
        EXPECT_EQ(b.msgs[i].hdr.attr, cases[i].second);
        // The attribute is kept in both the header and the index record, and the two must agree.
        EXPECT_EQ(b.msgs[i].idx.attr, cases[i].second);
        EXPECT_EQ(b.msgs[i].hdr.xattr, 0u);
    }
}

TEST(Subs2vel, HexadecimalTimesStopAtABlank) {
    struct time_case {
        std::string written;  // columns 9-16 of line 1
        char col17;
        std::string imported;  // columns 0-7 of line 2
        char col8;
        std::uint32_t written_time, imported_time;
    };
    // At most eight digits are read and the first blank ends them: "0001 2AB" gives 1, not 0x12AB,
    // and eight blanks give 0. "ffffffff" must use the full 32 bits without being limited to a
    // signed value. In the fifth case a reader without the eight-digit limit would take the '9' or
    // '5' that follows as one more digit.
    const time_case cases[] = {
        {"2F5E1A00", ' ', "2F5E1B00", ' ', 0x2F5E1A00u, 0x2F5E1B00u},
        {"2f5e1a00", ' ', "ffffffff", ' ', 0x2F5E1A00u, 0xFFFFFFFFu},
        {"0001 2AB", ' ', "12 45678", ' ', 0x1u, 0x12u},          // a blank inside ends the time
        {" 2F5E1A0", ' ', "        ", ' ', 0u, 0u},              // so does one in front
        {"12345678", '9', "1A2B3C4D", '5', 0x12345678u, 0x1A2B3C4Du},  // the column after is never a digit
        {"00000000", ' ', "00000001", ' ', 0u, 1u},
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const time_case& c = cases[i];
        entries.push_back({.name = "A000000" + std::to_string(i), .written = c.written, .col17 = c.col17,
                           .imported = c.imported, .col8 = c.col8});
    }
    put_sub(root, entries);
    ASSERT_EQ(subs2vel(root).rc, 0);
    const stored_base b = check_base(root + "/GENERAL");
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].written + " / " + cases[i].imported);
        EXPECT_EQ(b.msgs[i].hdr.written.time, cases[i].written_time);
        EXPECT_EQ(b.msgs[i].hdr.imported.time, cases[i].imported_time);
        EXPECT_EQ(b.msgs[i].idx.time, cases[i].imported_time);
        // However early the digits stop, the next field is found by its column and not by where
        // the number ended.
        EXPECT_EQ(fields(b.msgs[i]).at(0), (field{HF_SENDER, "Ann"})) << "the sender still starts at column 18";
        EXPECT_EQ(hfield(b.msgs[i], HF_RECIPIENT), "Bob") << "the recipient still starts at column 9";
    }
}

// ---- the index --------------------------------------------------------------------

TEST(Subs2vel, TheHeaderCountsTheEntries) {
    const std::vector<entry> three = {{.name = "A0000001"}, {.name = "A0000002"}, {.name = "A0000003"}};
    // An entry whose message file exists, so that when it is cut short below, only the missing
    // lines can keep it from being stored.
    const std::string partial = entry_lines({.name = "A0000004"});
    struct count_case {
        const char* what;
        std::string index;
        std::string out;
        // Texts in the base afterwards; they equal the names of the entries that were read whole.
        std::vector<std::string> stored;
    };
    // The progress line is printed before its entry is read. Thus a count of 5 over three entries
    // shows "4 of 5" before the end is found, and a cut fourth entry still shows "4 of 4". Either
    // way the run ends with 0 and keeps what it stored. A count of 65538 is 65536 + 2 and so gives
    // two entries.
    const count_case cases[] = {
        {"count 0", index_file("0", three), "", {}},
        {"an empty index file", "", "", {}},
        {"a header without a number", index_file("none", three), "", {}},
        {"fewer counted than there are", index_file("2", three), progress_to(2, 2), {"A0000001", "A0000002"}},
        {"more counted than there are: ends quietly", index_file("5", three), progress_to(4, 5),
         {"A0000001", "A0000002", "A0000003"}},
        {"blanks and a sign before the count", index_file("   +3", three), progress_to(3, 3),
         {"A0000001", "A0000002", "A0000003"}},
        {"only the low 16 bits count", index_file("65538", three), progress_to(2, 2), {"A0000001", "A0000002"}},
        {"an entry cut after its first line", index_file("4", three) + partial.substr(0, partial.find('\n') + 1),
         progress_to(4, 4), {"A0000001", "A0000002", "A0000003"}},
        {"an entry cut after its second line",
         index_file("4", three) + partial.substr(0, partial.find('\n', partial.find('\n') + 1) + 1),
         progress_to(4, 4), {"A0000001", "A0000002", "A0000003"}},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        // Wanted for its message files; the index it writes is replaced two lines further down by
        // the one of the case.
        put_sub(root, three);
        // Without this file, reading a cut entry by mistake would show up as a file that cannot be
        // opened rather than as a wrongly stored message.
        put_msg(root, "A0000004", message_file("four"));
        put_index(root, c.index);
        const run_result r = subs2vel(root);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.out);
        // With no entry read, a base must still have been made, and it must be a sound one with no
        // messages.
        EXPECT_EQ(texts(check_base(root + "/GENERAL")), c.stored);
    }
}

TEST(Subs2vel, IndexLinesAreReadEightyBytesAtATime) {
    // A subject of 100 bytes: its last 20 bytes are read as the next entry's
    // first line, and the entries after it are read out of step.
    const std::string root = fresh_dir();
    put_msg(root, "A0000001", message_file("one"));
    put_msg(root, "A0000002", message_file("two"));
    // The name that the out-of-step entry is expected to ask for. If the file were missing, the
    // run would end with an error there.
    put_msg(root, "ssssssss", message_file("out of step"));
    // The second subject line is 98 + 2 = 100 bytes: 80 are the subject, and 18 's' with the CR LF
    // become the third entry's first line, whose name is "ssssssss". The true first line of
    // A0000003 is then read as the second line, and its true second line, "2F5E1B00 Cy", as the
    // subject. The count of 3 ends the run before the remaining "Hi" is read.
    put_index(root, index_file("3", {{.name = "A0000001", .subject = std::string(78, 't')},
                                     {.name = "A0000002", .subject = std::string(98, 's')},
                                     {.name = "A0000003", .recipient = "Cy"}}));
    const run_result r = subs2vel(root);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, progress_to(3, 3));
    const stored_base b = check_base(root + "/GENERAL");
    ASSERT_EQ(b.msgs.size(), 3u);
    EXPECT_EQ(hfield(b.msgs[0], HF_SUBJECT), std::string(78, 't')) << "80 bytes with the line end fit";
    EXPECT_EQ(hfield(b.msgs[1], HF_SUBJECT), std::string(80, 's'));
    EXPECT_EQ(b.msgs[2].data[0], "out of step");
    EXPECT_EQ(hfield(b.msgs[2], HF_SUBJECT), "2F5E1B00 Cy");
}

// ---- the text -------------------------------------------------------------------

TEST(Subs2vel, TextStreamedThroughTheBuffer) {
    struct text_case {
        const char* what;
        std::string text;    // after the four header lines
        std::string stored;  // what the data file holds
    };
    // The s suffix keeps the NULs: as a plain C string the literal would end at the first one and
    // add nothing.
    const std::string nuls4 = "\0\0\0\0"s;
    // The first piece holds 254 bytes of text, as two of its block's 256 go to the lead word, and
    // later pieces hold 256. A short piece is known to be the last and loses its final CR LF; a
    // full one is written before the end is seen and keeps it. So 251 + 2 = 253 bytes lose the CR
    // LF, while 252 + 2 = 254 keep it. NULs at the end of a piece are dropped even when it is
    // full.
    const text_case cases[] = {
        {"final CR LF dropped", "Hello\r\nWorld\r\n", "Hello\r\nWorld"},
        {"no line end", "no line end", "no line end"},
        {"only the four header lines", "", ""},
        {"ends at byte 253: short read, CR LF dropped", std::string(251, 'b') + "\r\n", std::string(251, 'b')},
        {"ends at byte 254: the end is seen on the next read", std::string(252, 'a') + "\r\n",
         std::string(252, 'a') + "\r\n"},
        {"CR LF split over the first two pieces", std::string(253, 'c') + "\r\n", std::string(253, 'c') + "\r\n"},
        {"ends at byte 509", std::string(507, 'e') + "\r\n", std::string(507, 'e')},
        {"ends at byte 254 + 256", std::string(508, 'd') + "\r\n", std::string(508, 'd') + "\r\n"},
        {"NULs ending the first piece", std::string(250, 'f') + nuls4 + std::string(46, 'g'),
         std::string(250, 'f') + std::string(46, 'g')},
        {"NULs ending the second piece", std::string(254, 'h') + std::string(250, 'i') + "\0\0\0\0\0\0"s + "j",
         std::string(254, 'h') + std::string(250, 'i') + "j"},
        {"NULs at the end, then the CR LF before them", "abc\r\n\0\0\0"s, "abc"},
        {"a NUL inside a piece stays", "x\0y"s, "x\0y"s},
        {"only the last line end goes", "abc\r\n\r\n", "abc\r\n"},
        {"a final LF alone stays", "lf\n", "lf\n"},
        {"NULs and CR LF in the last piece, none in a full one", std::string(252, 'k') + "\0\0\r\n"s,
         std::string(252, 'k')},
        {"several blocks", std::string(1000, 'm') + "\r\n", std::string(1000, 'm')},
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string name = std::to_string(i);
        // Pads on the left to eight characters: case 3 becomes "TTTTTTT3" and case 12 "TTTTTT12".
        // The texts are all stored differently, so none is lost as a duplicate and the messages
        // keep the order of the cases.
        name.insert(0, 8 - name.size(), 'T');
        entries.push_back({.name = name});
        put_msg(root, name, message_file(cases[i].text));
    }
    put_index(root, index_file(entries));
    const run_result r = subs2vel(root);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, progress_to(static_cast<unsigned>(std::size(cases)), static_cast<unsigned>(std::size(cases))));

    // Blocks are allocated for the length the directory entry gives, which can
    // be more than the text written.
    const stored_base b = check_base(root + "/GENERAL", true);
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    const bytes_t vch = read_file(root + "/GENERAL.VCH");
    const bytes_t vda = read_file(root + "/GENERAL.VDA");
    ASSERT_EQ(vch.size(), 4 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const text_case& c = cases[i];
        const stored_msg& m = b.msgs[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m.data.at(0), c.stored);
        // The two bytes added are the lead word, which the field's length includes.
        EXPECT_EQ(m.dfields.at(0).length, c.stored.size() + 2) << "the field holds what was written";
        // The CRC covers the text after trimming and without the lead word. It has to be the same
        // bytes that were written, or the same message would not be recognised on a later run.
        EXPECT_EQ(vel_get32(&vch[4 * i]), crc32_text(c.stored.data(), c.stored.size()));
        // Messages lie one after another here, so a message's blocks end where the next one's
        // begin. For the last one the end comes from the allocation file, which has two bytes for
        // each 256-byte block.
        const std::uint32_t next = i + 1 < b.msgs.size() ? b.msgs[i + 1].hdr.data_offset
                                                         : static_cast<std::uint32_t>(vda.size() / 2 * 256);
        // Allocation goes by the text before trimming. The case of 252 'k', two NULs and a CR LF
        // has 256 + 2 = 258 bytes and takes two blocks, though the 252 + 2 = 254 bytes stored
        // would fit in one.
        EXPECT_EQ((next - m.hdr.data_offset) / 256, vel_data_blocks(static_cast<std::uint32_t>(c.text.size() + 2)))
            << "blocks for the computed length";
    }
}

TEST(Subs2vel, HeaderLinesOnlyCountByTheirLength) {
    // A header line is whatever one read of up to 80 bytes returns. The 98 'H' with CR LF
    // therefore use up two of the four reads, "2" and "3" the others, and "4" falls into the text.
    // 79 'H' and the LF are exactly 80 bytes and count once. When the file ends within the header
    // lines, the message is stored with an empty text.
    const std::pair<std::string, std::string> cases[] = {
        {"one\r\ntwo\r\nthree\r\nfour\r\n", ""},
        {"one\r\ntwo\r\nthree\r\nfour\r\nbody1", "body1"},
        {"a\nb\nc\nd\ntext2", "text2"},
        {"a\rb\nc\nd\ne\ntext3", "text3"},                              // a CR alone ends no line
        {std::string(98, 'H') + "\r\n2\r\n3\r\n4\r\nbody4", "4\r\nbody4"},  // 80 bytes, then the rest
        {std::string(79, 'H') + "\n2\n3\n4\nbody5", "body5"},            // 80 bytes with the LF
        {"one\r\ntwo\r\n", ""},                                       // fewer than four lines
        {"one\r\ntwo", ""},
        {"x", ""},
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "H000000" + std::to_string(i);
        entries.push_back({.name = name});
        put_msg(root, name, cases[i].first);
    }
    put_index(root, index_file(entries));
    // Empty texts after the first are duplicates of it.
    const run_result r = subs2vel(root);
    ASSERT_EQ(r.rc, 0);
    const unsigned n = static_cast<unsigned>(std::size(cases));
    // The last three files all give an empty text. The first case has already stored one, so
    // entries 7, 8 and 9 are each reported as duplicates and the base ends with six messages.
    EXPECT_EQ(r.out, progress_to(6, n) + progress(7, n) + DUPLICATE + progress(8, n) + DUPLICATE + progress(9, n) +
                         DUPLICATE);
    const stored_base b = check_base(root + "/GENERAL", true);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"", "body1", "text2", "text3", "4\r\nbody4", "body5"}));
    EXPECT_EQ(b.msgs.at(0).dfields.at(0).length, 2u) << "the lead word alone";
}

// Message files read ahead on a second thread must give the base the caller
// would make reading each one itself: every text case above and more, over
// more entries than the reader holds at once, and files too long for it.
TEST(Subs2vel, FilesReadAheadStoreWhatEachFileReadAloneStores) {
    const std::string nuls = "\0\0\0"s;
    // The lengths fall just below, on and across the piece borders, and two texts run to 70,000
    // and 300,000 bytes.
    const std::vector<std::string> texts_of = {
        "", "Hello\r\nWorld\r\n", std::string(251, 'b') + "\r\n", std::string(252, 'a') + "\r\n",
        std::string(253, 'c') + "\r\n", std::string(508, 'd') + "\r\n", std::string(250, 'f') + nuls + "g",
        "abc\r\n\0\0\0"s, "x\0y"s, std::string(70000, 'L') + "\r\n", std::string(300000, 'M'),
    };
    // Four heads and eleven texts have no common factor, so 44 files in a row go through every
    // combination. With the last head the text runs on in the second header line.
    const std::vector<std::string> heads = {"one\r\ntwo\r\nthree\r\nfour\r\n", std::string(98, 'H') + "\r\n2\r\n3\r\n4\r\n",
                                            "a\rb\nc\nd\ne\n", "one\r\ntwo"};
    std::vector<entry> entries;
    std::vector<std::pair<std::string, std::string>> files;
    for (unsigned i = 0; i < 700; ++i) {
        char name[9];
        // One letter and seven digits fill the eight columns, and the ninth byte is for the NUL.
        // Entries 650 to 699 name files 0 to 49 again, so the run also meets texts it has already
        // stored.
        std::snprintf(name, sizeof name, "R%07u", i % 650);  // the last ones name earlier files again
        entries.push_back({.name = name});
        if (i < 650)
            files.emplace_back(name, heads[i % heads.size()] + texts_of[i % texts_of.size()] + std::to_string(i));
    }
    // Called to fill the store for both runs, so each starts from the same files in a folder of
    // its own.
    const two_runs t = run_with_and_without_threads("subs2vel", {"general"}, ENV, [&](const std::string& root) {
        put_index(root, index_file(entries));
        for (const auto& [name, data] : files) put_msg(root, name, data);
    });
    std::vector<bytes_t> base[2];
    for (int threads = 0; threads < 2; ++threads) {
        ASSERT_EQ(t.r[threads].rc, 0) << t.r[threads].out;
        check_base(t.dir[threads] + "/GENERAL", true);
        // All six files are compared byte for byte, which also covers the order of messages, their
        // offsets and the duplicate history.
        for (const char* ext : {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"})
            base[threads].push_back(read_file(t.dir[threads] + "/GENERAL" + ext));
    }
    EXPECT_EQ(t.r[0].out, t.r[1].out);
    // EXPECT_TRUE on the comparison keeps gtest from printing the whole contents of two large
    // files when they differ.
    for (std::size_t f = 0; f < base[0].size(); ++f) EXPECT_TRUE(base[0][f] == base[1][f]) << "file " << f;
}

TEST(SubsLegacy, LineCutByAFailedReadIsAFailureNotALine) {
    // Sixty-byte lines: the stream's first 65,536 bytes end inside line 1093.
    const std::string root = fresh_dir();
    std::string data;
    // 58 letters and the CR LF are 60 bytes, and 1200 such lines make 72,000, more than the first
    // 65,536 bytes, so a second read is needed.
    for (int i = 0; i < 1200; ++i) data += std::string(58, static_cast<char>('A' + i % 26)) + "\r\n";
    write_file(root + "/LINES.IXT", data);
    const legacy_file f = legacy_open(root + "/LINES.IXT");
    ASSERT_TRUE(f);
    char line[LEGACY_LINE_BUF];
    for (int i = 0; i < 65536 / 60; ++i) ASSERT_EQ(legacy_read_line(f.get(), line), LEGACY_LINE_READ);
    plat_fail_nth(PLAT_CALL_READ, 1, EIO);
    EXPECT_EQ(legacy_read_line(f.get(), line), LEGACY_LINE_FAILED);
    // The failure setting belongs to the whole process and must not reach the tests that follow.
    plat_fail_clear();
}

TEST(SubsLegacy, TextOfAFileThatGrowsMeanwhileStaysInItsBlocks) {
    // The system appends to a message file after its length was taken: what
    // is written stops at the blocks allocated for that length, so the next
    // message's blocks stay its own.
    const std::string root = fresh_dir();
    ASSERT_EQ(open_new_base(root + "/GENERAL"), 0);
    vel_status status;
    ASSERT_EQ(vel_read_status(status), 0);
    const std::string path = root + "/A0000001.MSG";
    write_file(path, message_file("0123456789"));
    // Started before the first legacy call, so that the check for empty output further down covers
    // opening and storing alike.
    testing::internal::CaptureStdout();
    legacy_message_file mf;
    ASSERT_EQ(legacy_open_message("A0000001", path, LEGACY_MISSING_FATAL, mf), LEGACY_OK);
    // Ten bytes of text and the two-byte lead word; the four header lines are not counted. This
    // length decides how many blocks are allocated.
    EXPECT_EQ(mf.length, 12u);
    // The stream is a temporary, destroyed at the end of the statement, so the 600 bytes are in
    // the file before the text is stored. Writing them all would need more than the one block of
    // 256 bytes.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(600, 'x');
    vel_message msg;
    vel_init_message(msg);
    for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT}) vel_add_hfield(msg, type, 1, "x");
    EXPECT_EQ(legacy_store_text(msg, mf, path, status), LEGACY_OK);
    EXPECT_EQ(store_finish(0), 0) << "the text's batch is written";
    // This message takes the blocks right after the first one's, so any text written too far would
    // damage it, and the final comparison would show that.
    EXPECT_EQ(store_message("Ann", "Bob", "Hi", {"next"}, status), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    vel_close();
    EXPECT_EQ(texts(check_base(root + "/GENERAL")), (std::vector<std::string>{"0123456789", "next"}));
}

// ---- message files that cannot be used ----------------------------------------------

TEST(Subs2vel, MessageFileThatCannotBeUsedEndsTheRun) {
    struct bad_case {
        const char* what;
        std::string name;  // of the second entry
        std::string out;   // after the second progress line
    };
    // Each bad entry stands between two good ones, so every case shows both that the first message
    // is kept and that the third is not reached. The path in the error line carries the name
    // exactly as the index gives it.
    const bad_case cases[] = {
        {"length 0", "B0000002", "invalid length (0) for " + msg_path("B0000002") + "\n"},
        {"missing", "MISSING2", "Error opening " + msg_path("MISSING2") + " for read\n"},
        {"a folder of that name", "FOLDER02", "Error opening " + msg_path("FOLDER02") + " for read\n"},
        // Names that could lead elsewhere are never looked up, even where a
        // file (here a length-0 one, or a sound one) lies at their end.
        {"up and out", "..\\EMPTY", "Error opening " + msg_path("..\\EMPTY") + " for read\n"},
        {"up and out, slash", "../EMPTY", "Error opening " + msg_path("../EMPTY") + " for read\n"},
        {"two up", "..\\..\\AB", "Error opening " + msg_path("..\\..\\AB") + " for read\n"},
        {"into a folder", "IN\\SIDE1", "Error opening " + msg_path("IN\\SIDE1") + " for read\n"},
        {"into a folder, slash", "IN/SIDE1", "Error opening " + msg_path("IN/SIDE1") + " for read\n"},
        {"a drive", "C:SECRET", "Error opening " + msg_path("C:SECRET") + " for read\n"},
        {"two dots inside", "XX..YYYY", "Error opening " + msg_path("XX..YYYY") + " for read\n"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        put_index(root, index_file({{.name = "A0000001"}, {.name = c.name}, {.name = "A0000003"}}));
        put_msg(root, "A0000001", message_file("one"));
        put_msg(root, "A0000003", message_file("three"));
        put_msg(root, "B0000002", "");
        fs::create_directories(root + "/bbs/DATA/SUBS/GENERAL/FOLDER02.MSG");
        // Two levels tell the cases apart: "..\EMPTY" would lead here and report a length of 0
        // instead of an open error, and "..\..\AB" would lead to the sound file one folder higher.
        write_file(root + "/bbs/DATA/SUBS/EMPTY.MSG", "");
        write_file(root + "/bbs/DATA/AB.MSG", message_file("outside"));
        fs::create_directories(root + "/bbs/DATA/SUBS/GENERAL/IN");
        // Sound files under the very names that are refused, including the drive-like and the
        // dotted one, so the open error must come from the name and not from a file that is not
        // there.
        put_msg(root, "IN/SIDE1", message_file("inside"));
        put_msg(root, "C:SECRET", message_file("secret"));
        put_msg(root, "XX..YYYY", message_file("dots"));
        const run_result r = subs2vel(root);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, progress_to(2, 3) + c.out);
        // The message stored before the failure stays, in a base that still passes its checks.
        EXPECT_EQ(texts(check_base(root + "/GENERAL", true)), (std::vector<std::string>{"one"}));
    }
}

// Whoever can write to the store's folders can make a message file a link to
// a file only the user may read: it is never opened through one, whatever it
// points to (an empty file would say "invalid length"), read ahead or not.
TEST(Subs2vel, MessageFileThatIsALinkIsNeverFollowed) {
    // "nothing" is never created, so that link points nowhere; the others lead to a sound message,
    // an empty file and a folder. All four must give the same output, so that the error line tells
    // nothing about the target.
    for (const char* target : {"secret", "empty", "folder", "nothing"}) {
        SCOPED_TRACE(target);
        const two_runs t = run_with_and_without_threads("subs2vel", {"general"}, ENV, [&](const std::string& root) {
            put_index(root, index_file({{.name = "A0000001"}, {.name = "LINKED02"}, {.name = "A0000003"}}));
            put_msg(root, "A0000001", message_file("one"));
            // Comes after the link in the index, so it must not be stored even where it was read
            // ahead.
            put_msg(root, "A0000003", message_file("three"));
            write_file(root + "/secret", message_file("SECRET outside"));
            write_file(root + "/empty", "");
            fs::create_directories(root + "/folder");
            fs::create_symlink(root + "/" + target, root + "/bbs/DATA/SUBS/GENERAL/LINKED02.MSG");
        });
        for (int threads = 0; threads < 2; ++threads) {
            EXPECT_EQ(t.r[threads].rc, 1);
            EXPECT_EQ(t.r[threads].out, progress_to(2, 3) + "Error opening " + msg_path("LINKED02") + " for read\n");
            EXPECT_EQ(texts(check_base(t.dir[threads] + "/GENERAL", true)), (std::vector<std::string>{"one"}));
            // Looks through every file of the base, since text could be left in a block even
            // though no message refers to it.
            for (const auto& [name, bytes] : snapshot(t.dir[threads], "GENERAL"))
                EXPECT_EQ(to_string(bytes).find("SECRET"), std::string::npos) << name;
        }
    }
}

// ---- duplicates -------------------------------------------------------------------

TEST(Subs2vel, DuplicatesWithinARunAndOnTheNextRun) {
    const std::string root = fresh_dir();
    // The second entry has another sender but the same text; the text alone decides what is a
    // duplicate.
    put_index(root, index_file({{.name = "A0000001"}, {.name = "A0000002", .sender = "Zed"}, {.name = "A0000003"}}));
    put_msg(root, "A0000001", message_file("same\r\n"));
    put_msg(root, "A0000002", message_file("same"));  // the same text once its CR LF is gone
    put_msg(root, "A0000003", message_file("other"));
    run_result r = subs2vel(root);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, progress_to(2, 3) + DUPLICATE + progress(3, 3));
    stored_base b = check_base(root + "/GENERAL", true);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"same", "other"}));

    r = subs2vel(root);
    EXPECT_EQ(r.rc, 0);
    // On the second run every entry is a duplicate, the first included, so the history must have
    // been read back from the base.
    EXPECT_EQ(r.out, progress(1, 3) + DUPLICATE + progress(2, 3) + DUPLICATE + progress(3, 3) + DUPLICATE);
    b = check_base(root + "/GENERAL", true);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"same", "other"}));
    // Two CRCs of four bytes: duplicates add nothing to the history, in the first run or in the
    // second.
    EXPECT_EQ(read_file(root + "/GENERAL.VCH").size(), 8u);
}

// ---- failures while storing -----------------------------------------------------

TEST(Subs2vel, FailedHeaderStoreEndsTheRun) {
    // With every file limited to 1024 bytes, three header records end at byte
    // 800 and the fourth would cross the limit, while its data (at 768) fits.
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (int i = 1; i <= 5; ++i) entries.push_back({.name = "A000000" + std::to_string(i)});
    put_sub(root, entries);
    run_result r;
    // Calls run_program itself because the shell prefix is needed. A write beyond the limit
    // normally ends a process with SIGXFSZ; ignoring the signal, which exec carries over to the
    // program, turns it into a failed write that the program can report.
    r.rc = run_program("subs2vel", {"general"}, root, &r.out, ENV,
                       "trap '' XFSZ && exec prlimit --fsize=1024");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, progress_to(4, 5) + "vel_addmsghdr returned -2\n");
    stored_base b = check_base(root + "/GENERAL", true);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"A0000001", "A0000002", "A0000003"}));
    // Three CRCs remain. Had the fourth stayed, the next run would take A0000004 for a duplicate
    // and the message would be lost for good.
    EXPECT_EQ(read_file(root + "/GENERAL.VCH").size(), 12u) << "the CRC of the failed message is taken back";

    r = subs2vel(root);
    EXPECT_EQ(r.rc, 0);
    // Without the limit, the three stored messages are recognised and the run goes on with the one
    // that failed and the one after it.
    EXPECT_EQ(r.out, progress(1, 5) + DUPLICATE + progress(2, 5) + DUPLICATE + progress(3, 5) + DUPLICATE +
                         progress(4, 5) + progress(5, 5));
    b = check_base(root + "/GENERAL", true);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"A0000001", "A0000002", "A0000003", "A0000004", "A0000005"}));
}

// ---- every I/O step failing in turn --------------------------------------------

namespace {

using sweep_result = run_result;

// Runs the program's main function inside the test process, where the injected failures and the
// call counters can reach it; a separate process would not see them.
sweep_result subs2vel_here(const std::string& cwd) { return run_here(subs2vel_main, cwd, {"general"}); }

}  // namespace

TEST(Subs2velFaults, EveryFailedStepEndsWithAnErrorLineAndASoundBase) {
    // As the program runs in this process, its variables are set in the test's own environment
    // instead of being passed along as with ENV.
    scoped_env tz("TZ"), bbs("VELBBS");
    plat_setenv("TZ", "GMT0");
    plat_setenv("VELBBS", "bbs");
    // Chosen to take many paths in one short run: a Fido address with an attribute, plain entries
    // and a Q address.
    const std::vector<entry> entries = {{.name = "F0000001", .attr = '$', .sender = "Ann@1:2/3"},
                                        {.name = "A0000002"},
                                        {.name = "Q0000003", .sender = "Bea@q.host"},
                                        {.name = "A0000004"}};
    // Paired with `entries` by position. The third text equals the first once the CR LF is gone,
    // so the run also includes a duplicate, and the 700 letters need several blocks.
    const std::vector<std::string> msgs = {message_file("one\r\n"), message_file(std::string(700, 'n') + "\r\n"),
                                           message_file("one"), message_file("last")};
    // Three texts from four entries, as the duplicate is not stored.
    const std::vector<std::string> all = {"one", std::string(700, 'n'), "last"};
    auto make = [&](const std::string& dir) {
        put_index(dir, index_file(entries));
        for (std::size_t i = 0; i < entries.size(); ++i) put_msg(dir, entries[i].name, msgs[i]);
    };

    const std::string root = fresh_dir();
    make(root + "/clean");
    // No failure may be left set for the clean run, since its output and contents are the measure
    // for all later ones.
    plat_fail_clear();
    const sweep_result clean = subs2vel_here(root + "/clean");
    ASSERT_EQ(clean.rc, 0) << clean.out;
    // Taken straight after the run, before the checks below can make calls of their own. The sweep
    // uses these counts to know which calls there are to fail.
    const call_counts calls = calls_so_far();
    const stored_base clean_base = check_base(root + "/clean/GENERAL", true);
    ASSERT_EQ(texts(clean_base), all);
    const std::vector<std::string> clean_contents = contents(clean_base);

    // Applied to every run with a failure. A run may survive one, but then it must match the clean
    // run in full; otherwise it must return 1, having printed a first part of the clean output and
    // then an error line.
    const auto judge = [&](const std::string& dir, const sweep_result& r) {
        if (r.rc == 0) {
            EXPECT_EQ(r.out, clean.out) << "a complete run looks like one";
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.rc, 1);
            expect_clean_head_then_error_line(clean.out, r.out);
            // The error stream must give the reason for the failure that was injected, not merely
            // that something went wrong.
            expect_why_line("subs2vel", r.err, sweep_fault_now().err);
        }
        stored_base b;
        // A failure early in the run can leave no header file or an empty one. There is no base to
        // check then, and `b` stays empty.
        if (!read_file(dir + "/GENERAL.VHD").empty()) b = check_base(dir + "/GENERAL", true);
        if (r.rc == 0) {
            EXPECT_EQ(contents(b), clean_contents);
        }
        // Whatever happened, a run without the fault completes the base
        // with every message once.
        const sweep_result again = subs2vel_here(dir);
        EXPECT_EQ(again.rc, 0) << again.out;
        EXPECT_EQ(contents(check_base(dir + "/GENERAL", true)), clean_contents) << r.out;
    };
    const unsigned injected = sweep_each_fault(calls, root, make, subs2vel_here, judge);
    // Guards the test itself: if the sweep injected few failures or none, every check in `judge`
    // could pass without having tested anything.
    EXPECT_GT(injected, 100u);
    // Again with the read-ahead of the message files.
    const unsigned threaded = sweep_each_fault_threaded(root, sweep_workers::each, make, subs2vel_here, judge);
    EXPECT_GT(threaded, 100u);
    RecordProperty("injected_faults", static_cast<int>(injected + threaded));
    // Prints the numbers so that a change in how many steps are covered can be seen in the test
    // log even when everything passes.
    std::printf("%u runs with an injected fault, %u of them with threads\n", injected + threaded, threaded);
}
