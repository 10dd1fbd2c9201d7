// mail2vel: the user-number codes, the file time, and the program run on a
// legacy mail store.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/convhelp.h"
#include "mailimport/mail.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// One entry of the mail index, column by column.
struct entry {
    // Eight characters exactly, as entry_lines() checks. The same string names the message file in
    // DATA/MAIL, so it must also work as a file name wherever put_mail() is used.
    std::string name;  // columns 0-7: recipient code, sender code, two more
    // A blank is 32 and so stands for no bits at all; '"' is 34 and stands for 0x02.
    char attr = ' ';   // column 8: the legacy bits plus 32
    // Eight hex digits in columns 9-16. The tests expect this number unchanged in
    // hdr.written.time: it does not pass through TZ as the file time does.
    std::string written = "2F5E1A00";
    char mark = '*';   // column 17: a blank marks the mail read
    std::string sender = "Ann";
    std::string recipient = "Bob";
    std::string subject = "Hi";
};

// The fixed columns take 8 + 1 + 8 + 1 = 18 characters and the sender fills the rest of the first
// line, so a name of another length would shift every column after it. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string entry_lines(const entry& e) {
    EXPECT_EQ(e.name.size(), 8u) << e.name;
    return e.name + e.attr + e.written + e.mark + e.sender + "\r\n" + e.recipient + "\r\n" + e.subject + "\r\n";
}
std::string index_file(const std::vector<entry>& entries) {
    std::string s;
    for (const entry& e : entries) s += entry_lines(e);
    return s;
}

// Four header lines stand before the text. They are the same for every message, so names that
// differ in a stored message must have come from the index: EntriesReadBackFieldByField gets Marta
// although the file says Ann.
std::string message_file(const std::string& text) {
    return "From: Ann\r\nTo: Bob\r\nDate: 14-03-94 21:05\r\nSubj: Hi\r\n" + text;
}

// The store lies in <root>/bbs; the base MAIL is made in <root>.
void put_index(const std::string& root, const std::string& data) {
    // The directories are made in lower and upper case mixed, while the program names the path
    // BBS\INDX\MAIL.IXT in its messages; it has to find the file all the same.
    fs::create_directories(root + "/bbs/INDX");
    write_file(root + "/bbs/INDX/MAIL.IXT", data);
}
void put_msg(const std::string& root, const std::string& name, const std::string& data) {
    fs::create_directories(root + "/bbs/DATA/MAIL");
    write_file(root + "/bbs/DATA/MAIL/" + name + ".MSG", data);
}
// An index of `entries`, each with a message file whose text is its name.
void put_mail(const std::string& root, const std::vector<entry>& entries) {
    // The text is the entry's name plus a line end. Two entries with one name would share one
    // file, the later write replacing the earlier.
    put_index(root, index_file(entries));
    for (const entry& e : entries) put_msg(root, e.name, message_file(e.name + "\r\n"));
}

// An item without "=" stands for a variable that is unset, as "VELBBS" in the start-up cases and
// "TZ" in the imported-time cases.
const std::vector<std::string> ENV = {"TZ=GMT0", "VELBBS=bbs"};

// Runs the program with `root` as its directory, so that VELBBS=bbs leads to <root>/bbs and the
// base MAIL appears beside it.
run_result mail2vel(const std::string& root, const std::vector<std::string>& env = ENV,
                    const std::vector<std::string>& args = {}) {
    return run("mail2vel", root, args, env);
}

// The number is padded to four places and ends in a bare carriage return, so progress(1) is three
// blanks, "1" and "\r". The longest unsigned takes ten digits, which with "\r" and the NUL still
// fits the 16 bytes.
std::string progress(unsigned n) {
    char s[16];
    std::snprintf(s, sizeof s, "%4u\r", n);
    return s;
}
std::string progress_to(unsigned last) {
    std::string s;
    for (unsigned n = 1; n <= last; ++n) s += progress(n);
    return s;
}

std::string msg_path(const std::string& name) { return "BBS\\DATA\\MAIL\\" + name + ".MSG"; }
// The leading line feed is part of the message: the progress number before it ends in "\r" only,
// so the line would otherwise overwrite it.
std::string skipped(const std::string& name) { return "\nError opening " + msg_path(name) + " for read\n"; }

// Takes seconds since 1970 in UTC. The file clock may count from another epoch, hence the
// conversion through from_sys rather than a plain cast.
void set_mtime(const std::string& path, std::int64_t utc) {
    using namespace std::chrono;
    fs::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(utc))));
}

}  // namespace

// ---- the program's own routines ---------------------------------------------------

TEST(MailUserNumber, CodesAndTheirRanges) {
    // The first character counts 256 for each step and simply goes on past F: G is 16, so G00 is
    // 16 * 256 = 4096, and Z is 35, so Z00 is 8960. G00 thus follows directly on FFF, 4095. A
    // short code is read as a number, not filled up on the right: "1" is 1, not 0x100.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"000", 0},    {"00A", 10},   {"005", 5},    {"FFF", 4095}, {"fff", 4095}, {"ABC", 2748},
        {"abc", 2748}, {"G00", 4096}, {"g00", 4096}, {"GFF", 4351}, {"H00", 4352}, {"Z00", 8960},
        {"z01", 8961}, {"12345", 0x123},  // three characters at most
        {"1", 1},      {"", 0},
        {"[00", 0xF00 + 21 * 256},  // a code above Z opens a range of its own
    };
    for (const auto& [code, number] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(mail_user_number(code), number);
    }
}

// The stored time has gone through local time and back, at a resolution of whole minutes. That
// round trip is what makes the result depend on TZ, although the file's own time is in UTC.
TEST(MailFileTime, DirectoryEntryTimeByTheZoneOfTZ) {
    struct time_case {
        const char* tz;  // nullptr: unset
        std::int64_t mtime;
        std::uint32_t stored;
    };
    // With TZ unset the rules are those of EST5EDT. The ambiguous hour comes back 3600 seconds
    // early: 814948200 - 3600 = 814944600. The earliest stamp is midnight of 1980-01-01 in local
    // time, so under EST it lies five hours later than under GMT: 315532800 + 18000 = 315550800.
    const time_case cases[] = {
        {"GMT0", 763679133, 763679100},  // 1994-03-14 21:05:33: seconds dropped
        {nullptr, 763679133, 763679100},  // the same instant, by way of EST
        {nullptr, 773064059, 773064000},  // 1994-07-01 12:00:59, by way of EDT
        // 1995-10-29 06:30 UTC is 1:30 EST, an hour a DOS stamp cannot tell
        // from 1:30 EDT: it comes back as that.
        {nullptr, 814948200, 814944600},
        {"GMT0", 814948200, 814948200},
        {"GMT0", 157766400, 315532800},  // before 1980: the earliest stamp
        {nullptr, 157766400, 315550800},
    };
    scoped_env tz("TZ");
    const std::string root = fresh_dir();
    write_file(root + "/A.MSG", "x");
    for (const time_case& c : cases) {
        SCOPED_TRACE(std::string(c.tz ? c.tz : "unset") + " " + std::to_string(c.mtime));
        // The routine is called in this process, so TZ has to change here, before the call, and
        // not in the environment of a child program.
        plat_setenv("TZ", c.tz);
        set_mtime(root + "/A.MSG", c.mtime);
        // The file was written as A.MSG; a backslash and lower case must find it as well.
        EXPECT_EQ(mail_file_time(root + "\\a.msg"), c.stored);
    }
    // A missing file gives 0, which an existing one does not give even when it is older than 1980,
    // since that is raised to the earliest stamp.
    EXPECT_EQ(mail_file_time(root + "/NONE.MSG"), 0u);
}

// ---- start-up -------------------------------------------------------------------

TEST(Mail2vel, EnvironmentAndIndexAreNeeded) {
    struct start_case {
        const char* what;
        std::vector<std::string> env;
        bool index;
        std::string out;
        std::vector<std::string> left;
    };
    // The two cases show the order of the start. Without VELBBS nothing is created at all; without
    // an index the three base files are already there, because they are opened before the index
    // is, but MAIL.VHD is still empty.
    const start_case cases[] = {
        {"VELBBS unset", {"VELBBS"}, true,
         "VELBBS environment variable must be set.\r\nexample: SET VELBBS=C:\\VELBBS\r\n", {"bbs"}},
        {"no mail index", ENV, false, "error opening BBS\\INDX\\MAIL.IXT\r\n", {"MAIL.VDT", "MAIL.VHD", "MAIL.VID", "bbs"}},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        // Written in both cases, so that the directory bbs exists and is listed even where there
        // is no index.
        put_msg(root, "00100200", message_file("x"));
        if (c.index) put_index(root, index_file({{.name = "00100200"}}));
        // The argument must change nothing: neither the output nor the files left differ because
        // of it.
        const run_result r = mail2vel(root, c.env, {"ignored"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(list_dir(root), c.left);
        if (file_exists(root + "/MAIL.VHD")) {
            EXPECT_TRUE(read_file(root + "/MAIL.VHD").empty()) << "no base made";
        }
    }
}

// subs2vel run with the mail base's name and the wrong store makes no base
// (its history would have made mail2vel call repeated texts duplicates):
// mail2vel then makes MAIL as it always does, without a history.
TEST(Mail2vel, BaseLeftEmptyBySubs2velIsMadeWithoutAHistory) {
    const std::string root = fresh_dir();
    put_msg(root, "00100200", message_file("same"));
    put_msg(root, "00100300", message_file("same"));
    put_index(root, index_file({{.name = "00100200"}, {.name = "00100300"}}));
    // The base name is given in lower case and still lands in MAIL.VHD, the file mail2vel opens
    // next. The failed run leaves it there with no contents.
    const run_result subs = run("subs2vel", root, {"mail"}, {"TZ=GMT0", "VELBBS=nowhere"});
    EXPECT_EQ(subs.rc, 1);
    EXPECT_EQ(subs.out, "error opening NOWHERE\\INDX\\SUBS\\MAIL.IXT\r\n");
    EXPECT_TRUE(read_file(root + "/MAIL.VHD").empty());
    const run_result mail = mail2vel(root);
    EXPECT_EQ(mail.rc, 0) << mail.out;
    const stored_base b = check_base(root + "/MAIL");
    // A max_crcs of 0 is what having no history looks like in the status; the two equal texts
    // stored below are its effect.
    EXPECT_EQ(b.status.max_crcs, 0u);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"same", "same"}));
}

// The progress number is printed before an entry is known to be complete. An entry that lacks its
// recipient or subject line is therefore counted in the output but stores nothing, and the run
// still ends with 0.
TEST(Mail2vel, EmptyIndexAndEntriesCutShort) {
    const std::string full = index_file({{.name = "00100200"}});
    const std::string next = entry_lines({.name = "00100300"});
    // The third index ends after the first line of the second entry, the fourth after its second
    // line, so the subject alone is missing there. The empty index prints nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {full, progress(1)},
        {full + next.substr(0, next.find('\n') + 1), progress_to(2)},
        {full + next.substr(0, next.find('\n', next.find('\n') + 1) + 1), progress_to(2)},
    };
    for (const auto& [index, out] : cases) {
        SCOPED_TRACE(out);
        const std::string root = fresh_dir();
        put_msg(root, "00100200", message_file("one"));
        // The file for the cut entry exists, so only the broken index entry can be the reason why
        // "two" is not stored.
        put_msg(root, "00100300", message_file("two"));
        put_index(root, index);
        const run_result r = mail2vel(root);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, out);
        // Checked for the empty index too: a run without any mail must still leave a complete
        // base.
        const stored_base b = check_base(root + "/MAIL");
        EXPECT_EQ(texts(b), index.empty() ? std::vector<std::string>{} : std::vector<std::string>{"one"});
        EXPECT_EQ(b.status.max_crcs, 0u);
        EXPECT_EQ(b.status.spare_limit, 2000u);
    }
}

// ---- what one entry yields ------------------------------------------------------

TEST(Mail2vel, EntriesReadBackFieldByField) {
    const std::string root = fresh_dir();
    // Each value needs some work. The name holds 00A = 10 for the recipient and 005 = 5 for the
    // sender, and 1F is not used for either. The sender is cut at the tab, then split at the "@"
    // and trimmed; the recipient loses its trailing blanks. The attribute is 34 - 32 = 0x02, and
    // the blank mark adds MSG_READ.
    entry fido{.name = "00A0051F", .attr = '"', .written = "2F5E1A00", .mark = ' ',
               .sender = "Marta Lindqvist @ 2:5020/52.3\t; via the gate", .recipient = "Olek Varga  ",
               .subject = "Node List update"};
    // The plain counterpart: sender code 000, no address, the default mark for unread mail, and a
    // tab in the subject where the cut applies as well.
    entry local{.name = "00300000", .sender = "Sysop", .recipient = "All Users", .subject = "Welcome\t!"};
    put_index(root, index_file({fido, local}));
    put_msg(root, fido.name, message_file("Hello Olek,\r\nthe segment is ready.\r\n"));
    put_msg(root, local.name, message_file("Welcome aboard."));
    // 33 seconds past the minute, so the expected import time is 763679133 - 33 = 763679100.
    set_mtime(root + "/bbs/DATA/MAIL/" + fido.name + ".MSG", 763679133);
    const run_result r = mail2vel(root);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, progress_to(2));

    const stored_base b = check_base(root + "/MAIL");
    ASSERT_EQ(b.msgs.size(), 2u);
    const stored_msg& m = b.msgs[0];
    // The comparison covers the order as well as the contents: the net type and address come
    // before the sender's name, and each user number follows the name it belongs to.
    EXPECT_EQ(fields(m), (std::vector<field>{
                             {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
                             {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 52, 3})},
                             {HF_SENDER, "Marta Lindqvist"},
                             {HF_SENDER_USER, "5"},
                             {HF_RECIPIENT, "Olek Varga"},
                             {HF_RECIPIENT_USER, "10"},
                             {HF_SUBJECT, "Node List update"},
                         }));
    // Only the line end that closes the text is dropped; the one between the two lines stays.
    EXPECT_EQ(m.data, (std::vector<std::string>{"Hello Olek,\r\nthe segment is ready."}));
    EXPECT_EQ(m.dfields.at(0).type, DF_TEXT);
    EXPECT_EQ(m.hdr.attr, MSG_ATTR_0020 | MSG_READ);
    EXPECT_EQ(m.hdr.written.time, 0x2F5E1A00u);
    EXPECT_EQ(m.hdr.imported.time, 763679100u);
    EXPECT_EQ(m.hdr.written.zone, 0);
    EXPECT_EQ(m.hdr.imported.zone, 0);
    EXPECT_EQ(m.idx.to_key, 10);
    EXPECT_EQ(m.idx.from_key, 5);
    // The checksum is taken over the subject in lower case, although the subject field itself
    // keeps its capitals.
    EXPECT_EQ(m.idx.subj_crc, crc16_string("node list update"));

    const stored_msg& n = b.msgs[1];
    EXPECT_EQ(fields(n), (std::vector<field>{
                             {HF_SENDER, "Sysop"},
                             {HF_RECIPIENT, "All Users"},
                             {HF_RECIPIENT_USER, "3"},
                             {HF_SUBJECT, "Welcome"},
                         }));
    // The key in the index has no way to say "absent", so 0 stands for it, while the header simply
    // lacks the HF_SENDER_USER field.
    EXPECT_EQ(n.idx.from_key, 0) << "no sender number";
    EXPECT_EQ(n.idx.to_key, 3);
    EXPECT_EQ(n.hdr.attr, 0);
    EXPECT_EQ(n.data[0], "Welcome aboard.");
}

TEST(Mail2vel, UserNumbersFromTheFileName) {
    struct number_case {
        std::string name;
        std::string to_user;    // HF_RECIPIENT_USER
        std::string from_user;  // HF_SENDER_USER, "<none>" when not added
        std::uint16_t to_key, from_key;
    };
    // The two sides treat 0 differently: for "0000001A" the recipient's number is added as "0",
    // but the sender's is left out. The last two characters, 1A there, affect neither number.
    const number_case cases[] = {
        {"00A0051F", "10", "5", 10, 5},
        {"0000001A", "0", "<none>", 0, 0},
        {"G00GFF00", "4096", "4351", 4096, 4351},
        {"g00H0000", "4096", "4352", 4096, 4352},
        {"Z00abc00", "8960", "2748", 8960, 2748},
        {"ABCZ0000", "2748", "8960", 2748, 8960},
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (const number_case& c : cases) entries.push_back({.name = c.name});
    put_mail(root, entries);
    ASSERT_EQ(mail2vel(root).rc, 0);
    const stored_base b = check_base(root + "/MAIL");
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    // Messages are stored in the order of the index, so message i can be compared with case i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const number_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hfield(b.msgs[i], HF_RECIPIENT_USER), c.to_user);
        EXPECT_EQ(hfield(b.msgs[i], HF_SENDER_USER), c.from_user);
        EXPECT_EQ(b.msgs[i].idx.to_key, c.to_key);
        EXPECT_EQ(b.msgs[i].idx.from_key, c.from_key);
    }
}

TEST(Mail2vel, SenderAddressMakesAFidoNetSender) {
    const std::string fido = u16_bytes(NET_FIDO);
    // The last "@" divides name and address, so "Di@x@2:5020/1.7" keeps "Di@x" as the name. The
    // cut at a tab comes before the search for an address: "Ed\t@1:2/3" has none left and yields
    // the name alone.
    const std::pair<std::string, std::vector<field>> cases[] = {
        {"Ann@1:2/3", {{HF_SENDER_NETTYPE, fido}, {HF_SENDER_NETADDR, netaddr_bytes({1, 2, 3, 0})}, {HF_SENDER, "Ann"}}},
        {"Di@x@2:5020/1.7",
         {{HF_SENDER_NETTYPE, fido}, {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 1, 7})}, {HF_SENDER, "Di@x"}}},
        {"Ann", {{HF_SENDER, "Ann"}}},
        {"Ed\t@1:2/3", {{HF_SENDER, "Ed"}}},
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        // Whatever the first letter: Q and P mean nothing to the mail store.
        entries.push_back({.name = std::string(1, "QPFA"[i]) + "000000" + std::to_string(i),
                           .sender = cases[i].first});
    put_mail(root, entries);
    ASSERT_EQ(mail2vel(root).rc, 0);
    const stored_base b = check_base(root + "/MAIL");
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        std::vector<field> got = fields(b.msgs[i]);
        // Only the leading fields are compared, since the recipient and subject follow. For a
        // sender without an address this still proves that no net field was added, because one
        // would stand before HF_SENDER.
        got.resize(cases[i].second.size());
        EXPECT_EQ(got, cases[i].second);
    }
}

TEST(Mail2vel, AttributesAndTheReadMark) {
    struct attr_case {
        char attr, mark;
        std::uint16_t stored;
        std::uint32_t xattr;
    };
    // Each attribute character minus 32 gives the bits: '2' is 50, so 18 = 0x12, which sets both
    // known ones, and '?' gives 31 = 0x1F, where the remaining bits are ignored. Of the marks only
    // the blank means read; 'N' counts as unread just like '*'.
    const attr_case cases[] = {
        {' ', ' ', MSG_READ, 0},
        {' ', '*', 0, 0},
        {' ', 'N', 0, 0},
        {'"', '*', MSG_ATTR_0020, 0},       // 0x02
        {'!', '*', 0, 0},                   // 0x01 means nothing here
        {'$', '*', 0, 0},                   // nor does 0x04
        {'0', '*', 0, MSG_XATTR_0002},      // 0x10
        {'2', ' ', MSG_ATTR_0020 | MSG_READ, MSG_XATTR_0002},
        {'?', '*', MSG_ATTR_0020, MSG_XATTR_0002},  // 0x1F
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        entries.push_back({.name = "0010020" + std::to_string(i), .attr = cases[i].attr, .mark = cases[i].mark});
    put_mail(root, entries);
    ASSERT_EQ(mail2vel(root).rc, 0);
    const stored_base b = check_base(root + "/MAIL");
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(1, cases[i].attr) + "/" + cases[i].mark);
        EXPECT_EQ(b.msgs[i].hdr.attr, cases[i].stored);
        // The index repeats the attribute word of the header, and the two must agree; xattr is
        // checked in the header alone.
        EXPECT_EQ(b.msgs[i].idx.attr, cases[i].stored);
        EXPECT_EQ(b.msgs[i].hdr.xattr, cases[i].xattr);
        EXPECT_EQ(b.msgs[i].hdr.written.time, 0x2F5E1A00u) << "the mark is not part of the time";
        EXPECT_EQ(hfield(b.msgs[i], HF_SENDER), "Ann");
    }
}

TEST(Mail2vel, ImportedTimeFromTheMessageFile) {
    // The same file time is imported under two zones. Only the second run shifts it, by 3600
    // seconds, as MailFileTime works out for the routine itself.
    const std::pair<std::vector<std::string>, std::uint32_t> cases[] = {
        {{"TZ=GMT0", "VELBBS=bbs"}, 814948200u},
        {{"TZ", "VELBBS=bbs"}, 814944600u},  // EST5EDT: 1:30 EST read back as 1:30 EDT
    };
    for (const auto& [env, stored] : cases) {
        SCOPED_TRACE(env[0]);
        const std::string root = fresh_dir();
        put_mail(root, {{.name = "00100200"}});
        set_mtime(root + "/bbs/DATA/MAIL/00100200.MSG", 814948200);
        ASSERT_EQ(mail2vel(root, env).rc, 0);
        const stored_base b = check_base(root + "/MAIL");
        ASSERT_EQ(b.msgs.size(), 1u);
        EXPECT_EQ(b.msgs[0].hdr.imported.time, stored);
        // The time in the index is the import time, not the written time from the mail index.
        EXPECT_EQ(b.msgs[0].idx.time, stored);
    }
}

TEST(Mail2vel, TextAsInTheSubBoards) {
    // The closing line end goes from the 251 letters (253 bytes with it) but stays on the 252 (254
    // bytes). The fifth text has 250 + 4 + 1 letters and NULs, 257 bytes with its line end, and
    // shrinks to 251. The suffix s is needed there: a plain literal would end at its first NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello\r\n", "Hello"},
        {"", ""},
        {std::string(252, 'a') + "\r\n", std::string(252, 'a') + "\r\n"},
        {std::string(251, 'b') + "\r\n", std::string(251, 'b')},
        {std::string(250, 'f') + "\0\0\0\0"s + "g\r\n", std::string(250, 'f') + "g"},
        {"one\r\ntwo", ""},  // fewer than four header lines: no text
    };
    const std::string root = fresh_dir();
    std::vector<entry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "0010020" + std::to_string(i);
        entries.push_back({.name = name});
        // The last case is written as it stands, without message_file(), because that would supply
        // the four header lines it is meant to lack.
        put_msg(root, name, i + 1 < std::size(cases) ? message_file(cases[i].first) : cases[i].first);
    }
    put_index(root, index_file(entries));
    ASSERT_EQ(mail2vel(root).rc, 0);
    // The dropped NULs leave the second block of the fifth text unused.
    const stored_base b = check_base(root + "/MAIL", true);
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b.msgs[i].data.at(0), cases[i].second);
        // The stored length counts two bytes more than the text, so even an empty text has a
        // length of 2.
        EXPECT_EQ(b.msgs[i].dfields.at(0).length, cases[i].second.size() + 2);
    }
}

// ---- message files that cannot be used ----------------------------------------------

TEST(Mail2vel, MissingOrUnsafeFilesAreSkipped) {
    const std::string root = fresh_dir();
    // All are eight characters long, as the index demands. The first and last are ordinary names,
    // so that the run is seen to go on after the five between them.
    const std::vector<std::string> names = {"00100201", "MISSING2", "..\\EMPTY", "IN/SIDE1", "C:SECRET",
                                            "XX..YYYY", "00100207"};
    std::vector<entry> entries;
    for (const auto& name : names) entries.push_back({.name = name});
    put_index(root, index_file(entries));
    put_msg(root, "00100201", message_file("first"));
    put_msg(root, "00100207", message_file("last"));
    // Where the unsafe names lead, files that would be read or refused.
    write_file(root + "/bbs/DATA/EMPTY.MSG", "");
    // put_msg() makes DATA/MAIL only, so the directory inside it has to exist first.
    fs::create_directories(root + "/bbs/DATA/MAIL/IN");
    put_msg(root, "IN/SIDE1", message_file("inside"));
    put_msg(root, "C:SECRET", message_file("secret"));
    put_msg(root, "XX..YYYY", message_file("dots"));
    const run_result r = mail2vel(root);
    // A result of 0 also shows that "..\EMPTY" was not opened: it leads to the empty file in
    // bbs/DATA, and an empty message file ends the run with 1.
    EXPECT_EQ(r.rc, 0);
    std::string out = progress(1);
    // Entries 2 to 6 all give the same line, so a refused name looks in the output just like a
    // missing file.
    for (unsigned i = 1; i + 1 < names.size(); ++i) out += progress(i + 1) + skipped(names[i]);
    out += progress(static_cast<unsigned>(names.size()));
    EXPECT_EQ(r.out, out);
    const stored_base b = check_base(root + "/MAIL");
    EXPECT_EQ(texts(b), (std::vector<std::string>{"first", "last"}));
    // Skipped entries use up no message number: the seventh entry becomes message 2.
    EXPECT_EQ(b.msgs[1].hdr.number, 2u);
}

// Whoever can write to the store's folders can make a message file a link to
// a file only the user may read: it is never opened through one, whatever it
// points to, and its entry is skipped as a file that cannot be opened, read
// ahead or not.
TEST(Mail2vel, MessageFilesThatAreLinksAreSkipped) {
    // One link for each kind of target: a valid message, an empty file, a directory and nothing at
    // all. The outcome must be the same for each, so the target's state may not show through in
    // the output.
    const std::vector<std::pair<std::string, std::string>> links = {
        {"00100202", "secret"}, {"00100203", "empty"}, {"00100204", "folder"}, {"00100205", "nothing"}};
    const two_runs t = run_with_and_without_threads("mail2vel", {}, ENV, [&](const std::string& root) {
        std::vector<entry> entries = {{.name = "00100201"}};
        for (const auto& [name, target] : links) entries.push_back({.name = name});
        entries.push_back({.name = "00100206"});
        put_index(root, index_file(entries));
        put_msg(root, "00100201", message_file("first"));
        put_msg(root, "00100206", message_file("last"));
        // The targets lie in the root, outside the store in bbs.
        write_file(root + "/secret", message_file("SECRET outside"));
        write_file(root + "/empty", "");
        fs::create_directories(root + "/folder");
        for (const auto& [name, target] : links)
            fs::create_symlink(root + "/" + target, root + "/bbs/DATA/MAIL/" + name + ".MSG");
    });
    std::string out = progress(1);
    // The links are entries 2 to 5 of the index, hence i + 2.
    for (std::size_t i = 0; i < links.size(); ++i) out += progress(static_cast<unsigned>(i + 2)) + skipped(links[i].first);
    out += progress(static_cast<unsigned>(links.size() + 2));
    for (int threads = 0; threads < 2; ++threads) {
        EXPECT_EQ(t.r[threads].rc, 0);
        EXPECT_EQ(t.r[threads].out, out);
        EXPECT_EQ(texts(check_base(t.dir[threads] + "/MAIL")), (std::vector<std::string>{"first", "last"}));
        // Looks at the raw bytes of the base files, since text could have been written without
        // belonging to any message that check_base() lists.
        for (const auto& [name, bytes] : snapshot(t.dir[threads], "MAIL"))
            EXPECT_EQ(to_string(bytes).find("SECRET"), std::string::npos) << name;
    }
}

// Files read ahead on a second thread must be taken for their own entries
// only: missing and refused names among them, entries that name a file twice,
// and more entries than the reader holds at once.
TEST(Mail2vel, FilesReadAheadAreTakenForTheirOwnEntries) {
    std::vector<entry> entries;
    std::vector<std::pair<std::string, std::string>> files;
    for (unsigned i = 0; i < 600; ++i) {
        char name[9];
        // Eight digits and the NUL fill the buffer exactly. The remainders repeat together only
        // after 7 * 5 * 97 = 3395 entries, so these names are all different within 600; the
        // repeated ones are the two fixed names below.
        std::snprintf(name, sizeof name, "%03u%03u%02u", i % 7, i % 5, i % 97);
        std::string n = name;
        if (i % 53 == 7) n = "..\\EMPTY";
        if (i % 61 == 3) n = ".HIDDEN0";
        entries.push_back({.name = n});
        // Every eleventh entry adds no file and is missing, unless another entry supplies the same
        // name. Texts run from a few bytes to about 3000, so reads differ in size. For .HIDDEN0
        // the file written last, from entry 552, is what remains.
        if (i % 11 != 4) files.emplace_back(n, message_file("text of " + std::to_string(i) + std::string(i * 37 % 3000, 't')));
    }
    const two_runs t = run_with_and_without_threads("mail2vel", {}, ENV, [&](const std::string& root) {
        put_index(root, index_file(entries));
        fs::create_directories(root + "/bbs/DATA/MAIL");
        // Names with a backslash get no file at all, so the entries for "..\EMPTY" have nothing to
        // be read.
        for (const auto& [name, data] : files)
            if (name.find('\\') == std::string::npos) put_msg(root, name, data);
    });
    std::vector<bytes_t> base[2];
    for (int threads = 0; threads < 2; ++threads) {
        ASSERT_EQ(t.r[threads].rc, 0) << t.r[threads].out;
        check_base(t.dir[threads] + "/MAIL");
        for (const char* ext : {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"})
            base[threads].push_back(read_file(t.dir[threads] + "/MAIL" + ext));
    }
    EXPECT_EQ(t.r[0].out, t.r[1].out);
    // Every base file must match byte for byte with and without the second thread. EXPECT_TRUE on
    // the comparison keeps gtest from printing whole files when they differ; the number is the
    // position in the list of extensions, 0 being .VHD.
    for (std::size_t f = 0; f < base[0].size(); ++f) EXPECT_TRUE(base[0][f] == base[1][f]) << "file " << f;
}

// Unlike a file that cannot be opened, an empty one stops the whole run: the third entry is never
// reached, its progress number is not printed, and the first message stays stored in a base that
// is still sound.
TEST(Mail2vel, EmptyMessageFileEndsTheRun) {
    const std::string root = fresh_dir();
    put_index(root, index_file({{.name = "00100201"}, {.name = "00100202"}, {.name = "00100203"}}));
    put_msg(root, "00100201", message_file("first"));
    put_msg(root, "00100202", "");
    put_msg(root, "00100203", message_file("third"));
    const run_result r = mail2vel(root);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, progress_to(2) + "invalid length (0) for " + msg_path("00100202") + "\n");
    EXPECT_EQ(texts(check_base(root + "/MAIL")), (std::vector<std::string>{"first"}));
}

// ---- importing twice ----------------------------------------------------------------

TEST(Mail2vel, ImportingTwiceStoresTwice) {
    const std::string root = fresh_dir();
    put_index(root, index_file({{.name = "00100201"}, {.name = "00100202"}}));
    put_msg(root, "00100201", message_file("same"));
    // Differs from the first only in the closing line end, which is dropped, so both are stored as
    // "same". Two entries in two runs make four equal messages.
    put_msg(root, "00100202", message_file("same\r\n"));
    for (int run = 0; run < 2; ++run) {
        const run_result r = mail2vel(root, ENV);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, progress_to(2));
    }
    const stored_base b = check_base(root + "/MAIL");
    EXPECT_EQ(texts(b), (std::vector<std::string>(4, "same")));
    EXPECT_EQ(b.status.max_crcs, 0u);
    EXPECT_FALSE(file_exists(root + "/MAIL.VCH"));
}

TEST(Mail2vel, MailBaseMadeWithAHistoryKeepsIt) {
    const std::string root = fresh_dir();
    ASSERT_EQ(open_new_base(root + "/MAIL"), 0);  // a history of 2000, as other programs make it
    // The base has to be closed here before the program opens it.
    vel_close();
    put_index(root, index_file({{.name = "00100201"}, {.name = "00100202"}}));
    put_msg(root, "00100201", message_file("same"));
    put_msg(root, "00100202", message_file("same\r\n"));
    const run_result r = mail2vel(root);
    EXPECT_EQ(r.rc, 0);
    // The second text equals the first once its line end is gone, so it is reported and left out.
    // A duplicate is no error: the result stays 0.
    EXPECT_EQ(r.out, progress_to(2) + "\nDuplicate message\n");
    const stored_base b = check_base(root + "/MAIL", true);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"same"}));
    EXPECT_EQ(b.status.max_crcs, 2000u);
}

// ---- every I/O step failing in turn --------------------------------------------

namespace {

using sweep_result = run_result;

// Calls the program's main routine from the test itself. The environment is therefore not passed
// along but must be set beforehand with plat_setenv.
sweep_result mail2vel_here(const std::string& cwd) { return run_here(mail2vel_main, cwd, {}); }

// The output with the lines of skipped message files taken out, and which
// texts those files held.
std::string without_skips(std::string out, const std::vector<std::pair<std::string, std::string>>& files,
                          std::vector<std::string>* skipped_texts) {
    // Each name is looked for once and its whole line erased, which joins the progress numbers
    // around it again. The texts come out in the order of `files`, whatever the order of the
    // lines.
    for (const auto& [name, text] : files) {
        const std::string line = skipped(name);
        const std::size_t at = out.find(line);
        if (at == std::string::npos) continue;
        out.erase(at, line.size());
        skipped_texts->push_back(text);
    }
    return out;
}

// Whether `part` is `all` with some elements left out, in the same order.
bool in_order_within(const std::vector<std::string>& part, const std::vector<std::string>& all) {
    // One pass is enough, as j only moves forward: {"one", "last"} fits within {"one", "two",
    // "last"}, while {"last", "one"} fails because nothing follows "last". Stepping past each
    // match keeps one element from serving twice. An empty `part` always fits.
    std::size_t j = 0;
    for (const auto& t : part) {
        while (j < all.size() && all[j] != t) ++j;
        if (j == all.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

TEST(Mail2velFaults, EveryFailedStepEndsWithAnErrorLineAndASoundBase) {
    scoped_env tz("TZ"), bbs("VELBBS");
    plat_setenv("TZ", "GMT0");
    plat_setenv("VELBBS", "bbs");
    // Three entries chosen to take different paths: a net address with both attribute bits, a
    // sender number of 0 with a longer text, and a recipient code above FFF on mail that is
    // already read.
    const std::vector<entry> entries = {{.name = "00A0051F", .attr = '2', .sender = "Ann@1:2/3"},
                                        {.name = "00200000"},
                                        {.name = "G0000300", .mark = ' '}};
    const std::vector<std::pair<std::string, std::string>> files = {
        {"00A0051F", "one"}, {"00200000", std::string(700, 'n')}, {"G0000300", "last"}};
    const std::vector<std::string> all = {"one", std::string(700, 'n'), "last"};
    // Builds the same store in any directory, so that every run with a fault starts from the state
    // the clean run had.
    auto make = [&](const std::string& dir) {
        put_index(dir, index_file(entries));
        for (const auto& [name, text] : files) put_msg(dir, name, message_file(text + "\r\n"));
    };

    const std::string root = fresh_dir();
    make(root + "/clean");
    plat_fail_clear();
    const sweep_result clean = mail2vel_here(root + "/clean");
    ASSERT_EQ(clean.rc, 0) << clean.out;
    ASSERT_EQ(clean.out, progress_to(3));
    // Taken straight after the clean run, before check_base() reads the base: these are the steps
    // the sweep below goes through.
    const call_counts calls = calls_so_far();
    const stored_base clean_base = check_base(root + "/clean/MAIL");
    ASSERT_EQ(texts(clean_base), all);
    const std::vector<std::string> clean_contents = contents(clean_base);

    // Accepts two endings. With 0 the run may only have skipped message files; with 1 its output
    // must be the beginning of the clean output and then an error line. Either way the base is
    // checked, and then a second run must work on it.
    const auto judge = [&](const std::string& dir, const sweep_result& r) {
        std::vector<std::string> left_out;
        if (r.rc == 0) {
            // A message file that could not be opened is reported and
            // skipped; everything else is as in a clean run.
            EXPECT_EQ(without_skips(r.out, files, &left_out), clean.out);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.rc, 1);
            expect_clean_head_then_error_line(clean.out, r.out);
            expect_why_line("mail2vel", r.err, sweep_fault_now().err);
        }
        std::vector<std::string> first;
        // An empty MAIL.VHD means that the run failed before the base was made. There is nothing
        // to check then, and `first` stays empty.
        if (!read_file(dir + "/MAIL.VHD").empty()) first = contents(check_base(dir + "/MAIL", true));
        // Whatever was stored must match messages of the clean run in full and in order; some may
        // be missing, but none may be damaged or repeated.
        EXPECT_TRUE(in_order_within(first, clean_contents)) << r.out;
        if (r.rc == 0) {
            // After a result of 0 each of the three messages is either stored or reported as
            // skipped, so none can vanish silently.
            EXPECT_EQ(first.size() + left_out.size(), all.size()) << r.out;
        }
        // The mail base keeps no history: a run without the fault stores
        // every message again after what the first run stored.
        const sweep_result again = mail2vel_here(dir);
        EXPECT_EQ(again.rc, 0) << again.out;
        // If the first run stored only "one", the base must now hold that message followed by all
        // three of the clean run, four in all.
        std::vector<std::string> want = first;
        want.insert(want.end(), clean_contents.begin(), clean_contents.end());
        EXPECT_EQ(contents(check_base(dir + "/MAIL", true)), want) << r.out;
    };
    const unsigned injected = sweep_each_fault(calls, root, make, mail2vel_here, judge);
    // A lower bound, so that the test cannot pass by injecting few faults or none.
    EXPECT_GT(injected, 80u);
    // Again with the read-ahead of the message files.
    const unsigned threaded = sweep_each_fault_threaded(root, sweep_workers::each, make, mail2vel_here, judge);
    EXPECT_GT(threaded, 80u);
    RecordProperty("injected_faults", static_cast<int>(injected + threaded));
    std::printf("%u runs with an injected fault, %u of them with threads\n", injected + threaded, threaded);
}
