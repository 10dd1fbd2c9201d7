// INET2VEL run as a program: what each header line becomes, the text, the
// files a wildcard pattern finds, console output, exit codes and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/convhelp.h"
#include "inetimport/inet.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Runs the program under its upper-case name. The default environment sets TZ to GMT0, so a date
// without a zone reads as UTC. A test that passes its own list replaces that entry and must set TZ
// itself.
run_result inet2vel(const std::string& cwd, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {"TZ=GMT0"}) {
    return run("INET2VEL", cwd, args, env);
}

// Creates the folder when it is missing and leaves files already there alone, so a test can call
// this again on the same folder to add a message between two runs.
void put_files(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(dir);
    for (const auto& [name, data] : files) write_file(dir + "/" + name, data);
}

// The piece must include its line end, or the part of it that was read with the piece, because the
// stored field is compared byte for byte.
field verbatim(const std::string& piece) { return {HF_RFC822_HEADER, piece}; }
// The expected last field of each record; tests append it after the fields that come from the
// file.
const field NETTYPE{HF_SENDER_NETTYPE, u16_bytes(NET_INTERNET)};

// Texts of messages that have one data field each.
std::vector<std::string> single_texts(const stored_base& b) {
    // A message with no data field or with several gives a marker text instead of an access to
    // data[0]. The comparison in the calling test then fails with a readable difference, and its
    // other entries stay aligned with their messages.
    std::vector<std::string> t;
    for (const auto& m : b.msgs) t.push_back(m.data.size() == 1 ? m.data[0] : "<not one data field>");
    return t;
}

// The index key the last field of `type` gives, 0 without one.
std::uint16_t key_of_last(const stored_msg& m, std::uint16_t type) {
    // Each matching field overwrites the key, so the last one wins. With the recipients "Bob",
    // "Dora" and "" the result is the key of the empty text, not that of "Bob".
    std::uint16_t key = 0;
    for (const auto& f : m.hfields)
        if (f.type == type) key = crc16_text(ascii_lower_copy(f.data));
    return key;
}

// A header line of exactly `length` characters before its line end.
std::string line_of(const std::string& name, std::size_t length, char fill = 'x') {
    // The length counts the name and the ": " too: "X-Pad" at 78 is 7 characters of prefix and 71
    // of fill. It must be at least the prefix length, since the subtraction is unsigned and would
    // wrap to a huge count.
    std::string s = name + ": ";
    s.append(length - s.size(), fill);
    return s;
}

// Within 256 bytes the factor 7, being odd, yields each byte value once, and i / 256 shifts each
// block by one, so neighbouring blocks differ and a lost or swapped block shows. Byte 0 is 0 and
// byte 256 is 1. The pattern repeats after 65,536 bytes.
std::string every_byte(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

}  // namespace

// ---- command line -----------------------------------------------------------------

TEST(Inet2vel, UsageWithFewerThanTwoArguments) {
    // No argument at all, and a pattern without a base name: both must stop at the usage line,
    // even though a.txt would match the pattern.
    const std::vector<std::string> arg_lists[] = {{}, {"*.txt"}};
    // The usage text is the same for both spellings: it shows the upper-case name however the
    // program was called.
    for (const char* program : {"INET2VEL", "inet2vel"}) {
        for (const auto& args : arg_lists) {
            SCOPED_TRACE(std::string(program) + " with " + std::to_string(args.size()) + " arguments");
            const std::string dir = fresh_dir();
            write_file(dir + "/a.txt", "Subject: x\r\n\r\nbody\r\n");
            const run_result r = run(program, dir, args);
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.out, "Usage: INET2VEL <file_spec> <vel_name>\r\n");
            EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a.txt"})) << "no base is opened";
        }
    }
}

TEST(Inet2vel, LowerCaseNameImportsToo) {
    const std::string dir = fresh_dir();
    write_file(dir + "/a.txt", "Subject: x\r\n\r\nbody\r\n");
    // Calls run directly because the inet2vel helper always uses the upper-case program name.
    const run_result r = run("inet2vel", dir, {"*.txt", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(single_texts(check_base(dir + "/AREA")), (std::vector<std::string>{"body\r\n"}));
}

// ---- what each file becomes -----------------------------------------------------------

TEST(Inet2vel, HeaderLinesBecomeFieldsAndTheRestTheText) {
    // The expected fields list only what the lines of the file produce. The loop below adds the
    // empty sender, recipient and subject fields and the network type, so a new case must leave
    // those out.
    struct file_case {
        const char* what;
        std::string content;
        std::vector<field> fields;  // the network type field follows them all
        std::string text;
        vel_when written;
    };
    // These lengths lie around the 80 bytes that one read piece can hold. With CR LF, 78
    // characters fit whole, 79 leave the LF for a piece of its own, and 80 leave both CR and LF.
    // Such a leftover line end is stored as a field and does not end the header.
    const std::string line78 = line_of("X-Pad", 78), line79 = line_of("X-Pad", 79), line80 = line_of("X-Pad", 80);
    // Here the first piece ends with the CR. The expected subject is the line without "Subject: "
    // and without that CR, while the LF left over becomes a verbatim field.
    const std::string subject79 = line_of("Subject", 79, 's');
    // The first piece takes 80 of the 109 characters: 9 for "Subject: " and 71 of the value. The
    // other 29 come as a second piece that has no name to map, so the stored subject is cut at 71
    // characters.
    const std::string long_subject = line_of("Subject", 109, 'a');
    const std::string big_body = every_byte(200000);
    // A Date line sets only the written time and leaves no field. Time is in UTC: 08:12:31 -0500
    // is 13:12:31, or 784905151, and the zone 0xFED4 is -300 minutes as a 16-bit number. With two
    // Date lines the last one counts: 12:34:56 PDT is 19:34:56 UTC, or 757452896.
    const file_case cases[] = {
        {"a plain message",
         "From: ann@example.org (Ann Smith)\r\nTo: bob@example.org\r\nSubject: Hello Bob\r\n"
         "Date: Tue, 15 Nov 1994 08:12:31 -0500\r\n\r\nHello,\r\n\r\nsee you.\r\n",
         {{HF_SENDER_NETADDR, "ann@example.org"}, {HF_SENDER, "Ann Smith"}, {HF_RECIPIENT, "bob@example.org"},
          {HF_SUBJECT, "Hello Bob"}, verbatim("\r\n")},
         "Hello,\r\n\r\nsee you.\r\n", {784905151, 0xFED4}},
        {"every row, and names that only look like one",
         "From ann@example.org Tue Nov 15 08:12:31 1994\r\n"
         "Return-Path: <ann@example.org>\r\n"
         "Received: from a.example.org by b.example.org;\r\n"
         "\tTue, 15 Nov 1994 08:12:35 -0500\r\n"
         "Path: news.example.org!ann\r\n"
         "Message-ID: <1@example.org>\r\n"
         "In-Reply-To: <0@example.org>\r\n"
         "Sender: Ann Smith <ann@example.org>\r\n"
         "X-Apparently-To: bob@example.org\r\n"
         "X-Mailer: Tool 2.0\r\n"
         "x-to: carl\r\n"
         "Topic: cars\r\n"
         "Pathology: none\r\n"
         "Date-Received: Tue, 15 Nov 1994 08:12:31 -0500\r\n"
         "Resent-From: dora@example.org\r\n"
         "RESENT-TO: eve\r\n"
         "resent-Date: x Resent-Sender: y\r\n"
         "No colon here\r\n"
         "\r\nbody",
         {verbatim("From ann@example.org Tue Nov 15 08:12:31 1994\r\n"),
          {HF_REPLYTO, "<ann@example.org>"},
          verbatim("Received: from a.example.org by b.example.org;\r\n"),
          verbatim("\tTue, 15 Nov 1994 08:12:35 -0500\r\n"),
          {HF_REPLYTO, "news.example.org!ann"},
          {HF_RFC822_MSGID, "<1@example.org>"},
          {HF_RFC822_REPLYID, "<0@example.org>"},
          {HF_SENDER, "Ann Smith <ann@example.org>"},
          {HF_RECIPIENT, "bob@example.org"},
          verbatim("X-Mailer: Tool 2.0\r\n"),
          verbatim("x-to: carl\r\n"),
          verbatim("Topic: cars\r\n"),
          verbatim("Pathology: none\r\n"),
          verbatim("Date-Received: Tue, 15 Nov 1994 08:12:31 -0500\r\n"),
          verbatim("Resent-From: dora@example.org\r\n"),
          verbatim("RESENT-TO: eve\r\n"),
          verbatim("Resent-Sender: y\r\n"),
          verbatim("No colon here\r\n"),
          verbatim("\r\n")},
         "body", {0, 0}},
        {"two To lines, two Date lines, a sender name without its parenthesis",
         "To: Bob\r\nFrom: carl@example.org (Carl\r\nDate: 01 Jan 94 12:34 EST\r\nTo: Dora\r\n"
         "Date: 01 Jan 94 12:34:56 PDT\r\nTo:\r\n\r\n",
         {{HF_RECIPIENT, "Bob"}, {HF_SENDER_NETADDR, "carl@example.org"}, {HF_SENDER, "Carl"},
          {HF_RECIPIENT, "Dora"}, {HF_RECIPIENT, ""}, verbatim("\r\n")},
         "", {757452896, ZONE_PDT}},
        {"LF line ends", "Subject: s\nTo: bob\n\nline one\nline two\n",
         {{HF_SUBJECT, "s"}, {HF_RECIPIENT, "bob"}, verbatim("\n")}, "line one\nline two\n", {0, 0}},
        {"a file that begins with an empty line", "\r\nFrom: ann\r\n\r\ntext\r\n", {verbatim("\r\n")},
         "From: ann\r\n\r\ntext\r\n", {0, 0}},
        {"a file without an empty line", "From: ann\r\nSubject: s\r\n",
         {{HF_SENDER, "ann"}, {HF_SUBJECT, "s"}}, "", {0, 0}},
        {"a file that ends inside a header line", "From: ann\r\nSubject: s", {{HF_SENDER, "ann"}, {HF_SUBJECT, "s"}},
         "", {0, 0}},
        {"an empty file", "", {}, "", {0, 0}},
        {"an empty body", "Subject: s\r\n\r\n", {{HF_SUBJECT, "s"}, verbatim("\r\n")}, "", {0, 0}},
        {"lines of 78, 79 and 80 characters",
         line78 + "\r\n" + line79 + "\r\nTo: bob\r\n" + line80 + "\r\nSubject: s\r\n" + subject79 + "\r\n\r\nbody",
         {verbatim(line78 + "\r\n"), verbatim(line79 + "\r"), verbatim("\n"), {HF_RECIPIENT, "bob"}, verbatim(line80),
          verbatim("\r\n"), {HF_SUBJECT, "s"}, {HF_SUBJECT, subject79.substr(9)}, verbatim("\n"), verbatim("\r\n")},
         "body", {0, 0}},
        {"lines of 79 and 80 characters with LF line ends",
         line79 + "\n" + line80 + "\nTo: bob\n\nbody",
         {verbatim(line79 + "\n"), verbatim(line80), verbatim("\n"), {HF_RECIPIENT, "bob"}, verbatim("\n")}, "body",
         {0, 0}},
        {"a long line comes in pieces; a later piece never maps",
         long_subject + "\r\n" + line80 + "To: carl\r\n" + line80 + "\r\n\r\nbody",
         {{HF_SUBJECT, long_subject.substr(9, 71)}, verbatim(long_subject.substr(80) + "\r\n"), verbatim(line80),
          verbatim("To: carl\r\n"), verbatim(line80), verbatim("\r\n"), verbatim("\r\n")},
         "body", {0, 0}},
        {"header bytes are kept as read", "X-Bin: a\0b\x01\xFF\r\nSubject: a\0b\r\n\r\n"s,
         {verbatim("X-Bin: a\0b\x01\xFF\r\n"s), {HF_SUBJECT, "a\0b"s}, verbatim("\r\n")}, "", {0, 0}},
        {"the body exactly as the file holds it",
         "Subject: b\r\n\r\n  trailing  \r\n\r\n\n\x01\x1A\0ctrl\rlast"s,
         {{HF_SUBJECT, "b"}, verbatim("\r\n")}, "  trailing  \r\n\r\n\n\x01\x1A\0ctrl\rlast"s, {0, 0}},
        {"a body of any size", "Subject: big\r\n\r\n" + big_body, {{HF_SUBJECT, "big"}, verbatim("\r\n")}, big_body,
         {0, 0}},
    };

    // All cases go through one run, so state left over from one file would show up in the record
    // of the next.
    const std::string root = fresh_dir();
    std::vector<std::pair<std::string, std::string>> files;
    // Message i is compared with case i below, so the names must sort in the order of the cases.
    // The leading zero puts m02 before m10; it serves for up to 100 cases.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        files.emplace_back(std::string(i < 10 ? "m0" : "m") + std::to_string(i) + ".txt", cases[i].content);
    put_files(root + "/in", files);
    // The two clock readings enclose the run, so the import time can be checked as a range without
    // knowing the exact second.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    const run_result r = inet2vel(root, {"in/*.txt", "area"});
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");

    const stored_base b = check_base(root + "/AREA");
    // Has to be an ASSERT: the loop below indexes the messages by case number and would read past
    // the end if one were missing.
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    EXPECT_EQ(b.status.max_crcs, 2000u);
    EXPECT_FALSE(file_exists(root + "/AREA.VCH")) << "no duplicate check";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const file_case& c = cases[i];
        const stored_msg& m = b.msgs[i];
        SCOPED_TRACE(c.what);
        // A file without a sender, recipient or subject line gets that field
        // empty, before the network type, so that a reader takes the record.
        std::vector<field> want = c.fields;
        // Missing fields are added in the fixed order sender, recipient, subject, after those from
        // the file. For the empty file the record is therefore three empty fields and the network
        // type. A line such as "To:" already gives an empty recipient, and no second one is added.
        for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT})
            if (std::none_of(want.begin(), want.end(), [&](const field& f) { return f.first == type; }))
                want.emplace_back(type, "");
        // Has to come after the loop above, because the network type follows the added empty
        // fields as well.
        want.push_back(NETTYPE);
        EXPECT_EQ(fields(m), want);
        ASSERT_EQ(m.dfields.size(), 1u);
        EXPECT_EQ(m.dfields[0].type, DF_TEXT);
        // The stored length counts two bytes beyond the text, so an empty body gives 2 and not 0.
        EXPECT_EQ(m.dfields[0].length, c.text.size() + 2);
        EXPECT_EQ(m.data[0], c.text);
        EXPECT_EQ(m.hdr.written.time, c.written.time);
        EXPECT_EQ(m.hdr.written.zone, c.written.zone);
        EXPECT_GE(m.hdr.imported.time, before);
        EXPECT_LE(m.hdr.imported.time, after);
        // The import zone is PST although the run has TZ=GMT0; it does not follow the environment.
        EXPECT_EQ(m.hdr.imported.zone, ZONE_PST);
        EXPECT_EQ(m.hdr.attr, 0);
        EXPECT_EQ(m.hdr.xattr, 0u);
        // Keys over the lower-cased text of the last line that sets them.
        EXPECT_EQ(m.idx.from_key, key_of_last(m, HF_SENDER));
        EXPECT_EQ(m.idx.to_key, key_of_last(m, HF_RECIPIENT));
        EXPECT_EQ(m.idx.subj_crc, key_of_last(m, HF_SUBJECT));
    }
    // The loop takes its keys from the stored fields, so these fixed strings check independently
    // that the text is lower-cased before the key is made.
    EXPECT_EQ(b.msgs[0].idx.from_key, crc16_string("ann smith"));
    EXPECT_EQ(b.msgs[0].idx.to_key, crc16_string("bob@example.org"));
    EXPECT_EQ(b.msgs[0].idx.subj_crc, crc16_string("hello bob"));
}

TEST(Inet2vel, DatesWithAZoneAreTheSameInstantWhateverTZSays) {
    // One file each for a numeric offset, a named zone, no zone, and "Z", which is expected to
    // count as no zone and so follows TZ.
    const std::string root = fresh_dir();
    put_files(root + "/in", {{"1.txt", "Date: Sat, 1 Jan 1994 12:00:00 +0100\r\n\r\n"},
                             {"2.txt", "Date: Sat, 1 Jan 1994 12:00:00 EST\r\n\r\n"},
                             {"3.txt", "Date: Sat, 1 Jan 1994 12:00:00\r\n\r\n"},
                             {"4.txt", "Date: Sat, 1 Jan 1994 12:00:00 Z\r\n\r\n"}});
    const std::uint32_t noon = 757425600;  // 1994-01-01 12:00 UTC
    struct tz_case {
        const char* env;
        std::uint32_t local_noon;
    };
    // The bare entry "TZ" carries no value and expects Eastern time, five hours west. Noon there
    // is 17:00 UTC, and under CST6CDT it is 18:00 UTC.
    for (const tz_case& t : {tz_case{"TZ=GMT0", noon}, tz_case{"TZ", noon + 5 * 3600}, tz_case{"TZ=CST6CDT", noon + 6 * 3600}}) {
        SCOPED_TRACE(t.env);
        // Runs add to an existing base, so without this removal the second round would find eight
        // messages instead of four.
        fs::remove_all(root + "/base");
        fs::create_directories(root + "/base");
        ASSERT_EQ(inet2vel(root, {"in/*.txt", "base/area"}, {t.env}).rc, 0);
        const stored_base b = check_base(root + "/base/AREA");
        ASSERT_EQ(b.msgs.size(), 4u);
        // Noon at +0100 is 11:00 UTC and noon EST is 17:00 UTC. These two must not change from
        // round to round, unlike the two below.
        EXPECT_EQ(b.msgs[0].hdr.written.time, noon - 3600);
        EXPECT_EQ(b.msgs[1].hdr.written.time, noon + 5 * 3600);
        EXPECT_EQ(b.msgs[2].hdr.written.time, t.local_noon);
        EXPECT_EQ(b.msgs[3].hdr.written.time, t.local_noon);
    }
}

TEST(Inet2vel, HeaderTooLongForOneRecordGoesOnAsText) {
    // Three thousand header lines and no empty line: more than a header record
    // of 65,535 bytes holds.
    std::string content;
    // Each line is 56 bytes with its line end, 168,000 in all. Counting from 10000 keeps the width
    // equal and makes each line different, so a lost or doubled one shows. The lines are short
    // enough to be read in one piece each.
    for (int i = 0; i < 3000; ++i) content.append("X-Line-").append(std::to_string(10000 + i)).append(": ").append(40, 'h').append("\r\n");
    // This line comes long after the record is full, so it must end up in the text and must not
    // set the subject.
    content += "Subject: late\r\n";
    const std::string root = fresh_dir();
    // The second file shows that the full header of the first has no effect on the next message.
    put_files(root + "/in", {{"1.txt", content}, {"2.txt", "Subject: next\r\n\r\nnext body"}});
    const run_result r = inet2vel(root, {"in/*.txt", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "header of in/1.txt too long: the rest is stored as text\n");
    const stored_base b = check_base(root + "/AREA");
    ASSERT_EQ(b.msgs.size(), 2u);
    const stored_msg& m = b.msgs[0];
    // The record has to be filled almost to the limit. A much shorter one would mean that the
    // program gave up on the header too early.
    EXPECT_GT(m.hdr.length, 65535u - 100);
    // Joins the verbatim fields in stored order. The empty fields and the network type are not
    // from the file and are left out, so header and text together must give the file again.
    std::string header;
    for (const auto& f : m.hfields) {
        if (f.type == HF_RFC822_HEADER) header += f.data;
    }
    EXPECT_EQ(hfield(m, HF_SUBJECT), "") << "the Subject line went with the text, so the field is empty";
    // Room for the closing fields has to be kept while header lines are added, otherwise the
    // network type would not fit in the full record.
    EXPECT_EQ(m.hfields.back().type, HF_SENDER_NETTYPE);
    ASSERT_EQ(m.data.size(), 1u);
    EXPECT_EQ(header + m.data[0], content) << "not a byte lost";
    // The text must begin at the start of a line, not inside one. The numbers run from 10000 to
    // 12999, so whichever line is the first to go over begins with these eight characters.
    EXPECT_EQ(m.data[0].substr(0, 8), "X-Line-1");
    EXPECT_EQ(hfield(b.msgs[1], HF_SUBJECT), "next");
}

// ---- which files are read ----------------------------------------------------------------

TEST(Inet2vel, PatternFindsFilesFromAnyFolder) {
    struct spec_case {
        const char* what;
        std::string pattern;  // "<root>" stands for the test folder
        std::string cwd;   // below the test folder
        std::vector<std::string> stored;
    };
    // The stored order ignores case: C.TXT comes after a.txt and bb.txt, although a plain byte
    // comparison would put the capital letter first.
    const spec_case cases[] = {
        {"a folder below the current one", "mail/*.txt", "top", {"in mail a", "in mail b", "in mail c"}},
        {"backslashes, any case", "MAIL\\*.TXT", "top", {"in mail a", "in mail b", "in mail c"}},
        {"two folders down, from elsewhere", "../top/mail/b?.txt", "elsewhere", {"in mail b"}},
        {"a whole path", "<root>/top/mail/*.txt", "elsewhere", {"in mail a", "in mail b", "in mail c"}},
        {"no wildcard", "mail\\A.txt", "top", {"in mail a"}},
        {"every name; folders and hidden files are not messages", "mail/*", "top",
         {"in mail a", "in mail b", "in mail c", "in mail notes"}},
        {"the current folder", "*.txt", "top", {"in top a"}},
    };
    for (const spec_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        // A file of the same name in the current folder must not be read instead.
        put_files(root + "/top", {{"a.txt", "\r\nin top a"}});
        // The texts name their folder, which tells this a.txt from the one above it. "bb.txt" is
        // there for the single-character wildcard, "C.TXT" for matching without regard to case,
        // and "notes" for a name without an extension.
        put_files(root + "/top/mail", {{"a.txt", "\r\nin mail a"}, {"bb.txt", "\r\nin mail b"},
                                       {"C.TXT", "\r\nin mail c"}, {"notes", "\r\nin mail notes"},
                                       {".hidden.txt", "\r\nhidden"}});
        // A folder whose own name matches *.txt; it must be passed over without an error.
        fs::create_directories(root + "/top/mail/folder.txt");
        fs::create_directories(root + "/elsewhere");
        std::string pattern = c.pattern;
        // The test folder is known only at run time, so the table holds a mark, and 6 is the
        // length of that mark.
        if (pattern.rfind("<root>", 0) == 0) pattern.replace(0, 6, root);
        const std::string cwd = root + "/" + c.cwd;
        const run_result r = inet2vel(cwd, {pattern, "area"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        // The base is created in the current folder, not next to the message files.
        EXPECT_EQ(single_texts(check_base(cwd + "/AREA")), c.stored);
    }
}

// A wildcard matches no link, whatever it points to, and a match is never
// read through one: whoever can write to the folder cannot have the run copy
// a file only the user may read. A pattern without a wildcard names its file,
// which is opened as given, as cat opens it.
TEST(Inet2vel, AWildcardMatchesNoLinkAndANamedLinkIsFollowed) {
    // The links cover a relative and an absolute target, a short and a long file, a folder and a
    // target that does not exist. Their names lie between and after the two real files, so a link
    // that was read would change the list of texts.
    const auto setup = [](const std::string& dir) {
        put_files(dir + "/mail", {{"a.txt", "\r\none"}, {"d.txt", "\r\nfour"}});
        write_file(dir + "/secret", "Subject: x\r\n\r\nSECRET outside");
        write_file(dir + "/long", "Subject: y\r\n\r\nSECRET long " + std::string(100000, 'x'));
        fs::create_directories(dir + "/folder");
        fs::create_symlink("../secret", dir + "/mail/b.txt");
        fs::create_symlink(dir + "/long", dir + "/mail/c.txt");
        fs::create_symlink(dir + "/folder", dir + "/mail/e.txt");
        fs::create_symlink(dir + "/nothing", dir + "/mail/f.txt");
    };
    // The same folder contents are imported with and without threads, since the rule about links
    // has to hold for both ways of reading.
    const two_runs t = run_with_and_without_threads("INET2VEL", {"mail/*.txt", "area"}, {"TZ=GMT0"}, setup);
    for (int threads = 0; threads < 2; ++threads) {
        SCOPED_TRACE(threads ? "threads" : "one thread");
        EXPECT_EQ(t.r[threads].rc, 0);
        EXPECT_EQ(t.r[threads].out, "");
        EXPECT_EQ(t.r[threads].err, "");
        EXPECT_EQ(single_texts(check_base(t.dir[threads] + "/AREA")), (std::vector<std::string>{"one", "four"}));
        // Searches the raw bytes of the base files too, because data could have been written there
        // without belonging to any message.
        for (const auto& [name, bytes] : snapshot(t.dir[threads], "AREA"))
            EXPECT_EQ(to_string(bytes).find("SECRET"), std::string::npos) << name;
    }
    const std::string dir = fresh_dir();
    setup(dir);
    // The second name differs from the link in case and uses a backslash, so a name that first has
    // to be looked up also follows its link.
    for (const char* named : {"mail/b.txt", "MAIL\\C.TXT"}) {
        SCOPED_TRACE(named);
        const run_result r = inet2vel(dir, {named, "named"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
    }
    // Both runs wrote to the same base, so the two texts appear in the order of the runs.
    EXPECT_EQ(single_texts(check_base(dir + "/NAMED")),
              (std::vector<std::string>{"SECRET outside", "SECRET long " + std::string(100000, 'x')}));
}

TEST(Inet2vel, NoMatchPrintsNothingAndStillCreatesTheBase) {
    const std::string root = fresh_dir();
    put_files(root + "/mail", {{"a.msg", "\r\nx"}});
    // The folder exists for each of these patterns, and only the file is missing. That is a normal
    // empty result, unlike a missing folder, which is an error.
    for (const char* pattern : {"mail/*.txt", "*.txt", "mail/none.txt"}) {
        SCOPED_TRACE(pattern);
        const run_result r = inet2vel(root, {pattern, "area"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
    }
    // Three runs on the same base leave just these files. The two allocation files, VDA and VHA,
    // appear only once a message is stored.
    EXPECT_EQ(list_dir(root), (std::vector<std::string>{"AREA.VDT", "AREA.VHD", "AREA.VID", "mail"}));
    // The s suffix matters: without it the string would end at the first zero byte. The file is
    // compared after all three runs, so this also shows that opening an empty base again does not
    // change it.
    const bytes_t expected = to_bytes("VEL\x1A\x10\x01\x20\x00"s
                                      "\0\0\0\0" "\0\0\0\0" "\x20\0\0\0"s
                                      "\xD0\x07\0\0" "\xD0\x07\0\0" "\0\0\0\0"s);
    EXPECT_EQ(read_file(root + "/AREA.VHD"), expected);
}

// A typo or an unmounted spool is no empty folder: a folder that is not
// there (or is a file) ends the run before a base is made, and a listing
// that fails ends it too.
TEST(Inet2vel, FolderThatIsNotThereOrCannotBeListedIsAnError) {
    const std::string root = fresh_dir();
    put_files(root + "/mail", {{"a.txt", "Subject: x\n\nx"}});
    write_file(root + "/plain", "x");
    // The line on standard error names the folder as it can be typed.
    const struct {
        // Standard output repeats the folder with the separators of the pattern, while the line on
        // standard error has forward slashes; "no\such" shows the difference.
        const char* pattern;
        const char* folder;
        const char* why;
    } cases[] = {
        {"nowhere/*.txt", "nowhere", "INET2VEL: nowhere: No such file or directory\n"},
        {"/no/such/*.txt", "/no/such", "INET2VEL: /no/such: No such file or directory\n"},
        {"no\\such\\a.txt", "no\\such", "INET2VEL: no/such: No such file or directory\n"},
        {"plain/*.txt", "plain", "INET2VEL: plain: Not a directory\n"}};
    for (const auto& [pattern, folder, why] : cases) {
        SCOPED_TRACE(pattern);
        const run_result r = inet2vel(root, {pattern, "area"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, std::string("Error opening ") + folder + "\r\n");
        EXPECT_EQ(r.err, why);
        // All cases share one folder, so a base left by any of them would be seen here.
        EXPECT_EQ(list_dir(root), (std::vector<std::string>{"mail", "plain"})) << "a base was made";
    }
    // On a base whose files all exist, the source folder's listing is the
    // only one a run reads.
    const std::string dir = root + "/failing";
    put_files(dir + "/mail", {{"a.txt", "Subject: x\n\nx"}});
    // This first run creates the base files, so that the listing made to fail below is that of the
    // mail folder. It also stores the one message that must survive.
    ASSERT_EQ(run_here(inet2vel_main, dir, {"mail/*.txt", "area"}).rc, 0);
    put_files(root + "/failing/mail", {{"b.txt", "Subject: y\n\ny"}});
    // Clearing comes first so that the count starts anew and 1 means the first listing of the next
    // run. That run has to be in this process, where the fault is set.
    plat_fail_clear();
    plat_fail_nth(PLAT_CALL_LIST, 1, EIO);
    const run_result r = run_here(inet2vel_main, dir, {"mail/*.txt", "area"});
    plat_fail_clear();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "error reading mail\n");
    EXPECT_EQ(r.err, "INET2VEL: mail: Input/output error\n");
    // The second run would have added both a.txt and b.txt, giving three messages; one message
    // shows that it stored nothing.
    EXPECT_EQ(check_base(dir + "/AREA").msgs.size(), 1u) << "the messages stored before stay";
}

TEST(Inet2vel, BasePathIsUpperCasedAndRunsAddToIt) {
    const std::string root = fresh_dir();
    put_files(root + "/mail", {{"a.txt", "\r\none"}});
    fs::create_directories(root + "/bases");
    // The second run writes the folder and the base name in another case and with a backslash, and
    // must find the same base. Its third argument has no effect.
    EXPECT_EQ(inet2vel(root, {"mail/*.txt", "bases/news"}).rc, 0);
    EXPECT_EQ(inet2vel(root, {"mail/*.txt", "Bases\\News", "ignored"}).rc, 0);
    EXPECT_EQ(list_dir(root + "/bases"), (std::vector<std::string>{"NEWS.VDA", "NEWS.VDT", "NEWS.VHA",
                                                                   "NEWS.VHD", "NEWS.VID"}));
    const stored_base b = check_base(root + "/bases/NEWS");
    EXPECT_EQ(single_texts(b), (std::vector<std::string>{"one", "one"})) << "no duplicate check";
}

TEST(Inet2vel, BaseThatCannotBeOpenedEndsTheRun) {
    expect_refused_bases_end_run("INET2VEL", "mail", "a.txt", to_bytes("\r\none"), "mail/*.txt");
}

// ---- failures ------------------------------------------------------------------------

namespace {

using here_result = run_result;

// Runs the program's main function inside the test process, which the injected faults and call
// counts need. No environment is passed, so a test whose dates depend on TZ has to set it
// beforehand.
here_result inet2vel_here(const std::string& cwd, const std::string& pattern = "in/*.txt") {
    return run_here(inet2vel_main, cwd, {pattern, "area"});
}

}  // namespace

TEST(Inet2velFaults, FileThatCannotBeOpenedEndsTheRun) {
    const std::string root = fresh_dir();
    put_files(root + "/mail", {{"a.txt", "\r\none"}, {"b.txt", "\r\ntwo"}, {"c.txt", "\r\nthree"}});
    // Opens of a run on the base that finds nothing: those of the start-up.
    ASSERT_EQ(inet2vel_here(root, "mail/*.none").rc, 0);
    // The run before this one created the base. The count starts again here, so that it covers
    // only the opens of a run on an existing base.
    plat_fail_clear();
    ASSERT_EQ(inet2vel_here(root, "mail/*.none").rc, 0);
    const unsigned long startup = plat_call_count(PLAT_CALL_OPEN);
    // One open per stored message beyond the file's own: the data-allocation
    // and header-allocation files.
    plat_fail_clear();
    // After the start-up, a.txt is open 1, the two allocation files are 2 and 3, and b.txt is 4. A
    // change in the number of files opened per message moves the fault to another file and breaks
    // this test.
    plat_fail_nth(PLAT_CALL_OPEN, static_cast<unsigned>(startup + 4), EIO);
    const here_result r = inet2vel_here(root, "mail\\*.txt");
    // Has to come before the base is checked, so that the fault settings do not affect the test's
    // own reading.
    plat_fail_clear();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Error opening mail\\b.txt\r\n");
    EXPECT_EQ(r.err, "INET2VEL: mail/b.txt: Input/output error\n");
    // The run stops at b.txt: c.txt is not stored even though it could be read.
    EXPECT_EQ(single_texts(check_base(root + "/AREA")), (std::vector<std::string>{"one"}));
}

namespace {

// The limit is set by a shell prefix in front of the program. A write past the limit normally
// raises SIGXFSZ, which ends the process. Ignoring the signal, which stays ignored across exec,
// makes the write fail with EFBIG instead, so the program can report it.
run_result inet2vel_limited(const std::string& cwd, const std::vector<std::string>& args, unsigned max_file_bytes) {
    run_result r;
    r.rc = run_program("INET2VEL", args, cwd, &r.out, {"TZ=GMT0"},
                       std::string("trap '' XFSZ && exec prlimit --fsize=").append(std::to_string(max_file_bytes)),
                       &r.err);
    return r;
}

}  // namespace

TEST(Inet2velFaults, FullDiskEndsTheRunAndKeepsWhatWasStored) {
    struct disk_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string out, err;
        std::vector<std::string> stored;
    };
    // A file that may grow no more fails its write as a full disk does; the
    // line on standard error names the file.
    const disk_case cases[] = {
        // The first text fills four data blocks; the second would begin at 1024.
        {"data", {{"1.txt", std::string("\r\n").append(900, 'x')}, {"2.txt", "\r\ny"}}, "error writing AREA.VDT\n",
         "INET2VEL: AREA.VDT: File too large\n", {std::string(900, 'x')}},
        // Three header records end at byte 800; the fourth would cross 1024.
        {"header", {{"1.txt", "\r\na"}, {"2.txt", "\r\nb"}, {"3.txt", "\r\nc"}, {"4.txt", "\r\nd"}},
         "vel_addmsghdr returned -2\n", "INET2VEL: AREA.VHD: File too large\n", {"a", "b", "c"}},
    };
    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        put_files(root + "/in", c.files);
        // 1024 bytes is the limit for each file, not for all together. The 900-character text
        // needs 902 bytes with its type, which is four blocks of 256, and so reaches the limit
        // exactly.
        const run_result r = inet2vel_limited(root, {"in/*.txt", "area"}, 1024);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        const stored_base b = check_base(root + "/AREA");
        EXPECT_EQ(single_texts(b), c.stored);
        // The last message number in the base status must count only the complete messages, not
        // the one whose write failed.
        EXPECT_EQ(b.status.last_msg, c.stored.size());
    }
}

TEST(Inet2velFaults, FileTooLargeForADataFieldIsRefused) {
    const std::string root = fresh_dir();
    put_files(root + "/in", {{"1.txt", "\r\nsmall"}});
    // A sparse file just past what a 32-bit data field length can hold.
    std::error_code ec;
    write_file(root + "/in/2.txt", "Subject: huge\r\n\r\n");
    // The size is 256 bytes more than 4 GiB. A length cut to 32 bits would look like a small file
    // of 256 bytes and be accepted.
    fs::resize_file(root + "/in/2.txt", 0x100000100ull, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    const run_result r = inet2vel(root, {"in/*.txt", "area"});
    // Removed before the checks so that a failing one does not leave a file of this apparent size
    // behind.
    fs::remove(root + "/in/2.txt");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "message file in/2.txt too large\n");
    EXPECT_EQ(r.err, "INET2VEL: in/2.txt: File too large\n");
    EXPECT_EQ(single_texts(check_base(root + "/AREA")), (std::vector<std::string>{"small"}));
}

// A message that memory holds once, but not a second time in the batch
// being written, is a memory failure, not a write that failed.
TEST(Inet2velFaults, MessageTheBatchCannotHoldEndsWithAllocError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
    const std::string root = fresh_dir();
    put_files(root + "/in", {{"1.txt", "\r\nsmall"}});
    // 200 MiB (a hole) under a limit of about 290 MiB of address space.
    write_file(root + "/in/2.txt", "Subject: huge\r\n\r\n");
    std::error_code ec;
    // 200 MiB fits once under the limit set below, but two copies need 400 MiB, so the first
    // allocation succeeds and the one for the batch fails.
    fs::resize_file(root + "/in/2.txt", 200u << 20, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    // A file after the large one shows that the run ends there and does not just skip the message.
    put_files(root + "/in", {{"3.txt", "\r\nafter"}});
    run_result r;
    r.rc = run_program("INET2VEL", {"in/*.txt", "area"}, root, &r.out, {"TZ=GMT0"},
                       "exec prlimit --as=" + std::to_string(300000u * 1024), &r.err);
    fs::remove(root + "/in/2.txt");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "alloc error\n");
    EXPECT_EQ(r.err, "INET2VEL: Cannot allocate memory\n");
    // Its blocks were allocated before its data was copied, as for a write that fails.
    EXPECT_EQ(single_texts(check_base(root + "/AREA", true)), (std::vector<std::string>{"small"}));
}

TEST(Inet2velFaults, EveryFailedStepEndsWithAnErrorLineAndASoundBase) {
    // These runs are in this process, so TZ is changed for the test program itself; the scoped
    // object puts the old value back at the end.
    scoped_env tz("TZ");
    plat_setenv("TZ", "GMT0");
    // The files differ in the steps they need: a header with a date and a short text, a text
    // longer than one data block, a header without any text, and a text without header lines.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"1.txt", "From: ann@example.org (Ann)\r\nTo: bob\r\nSubject: one\r\nDate: 1 Jan 94 12:00 GMT\r\n\r\nfirst\r\n"},
        {"2.txt", std::string("Subject: two\r\n\r\n").append(700, 'n')},
        {"3.txt", "X-Only: header\r\n"},
        {"4.txt", "\r\nlast"},
    };
    const std::vector<std::string> all = {"first\r\n", std::string(700, 'n'), "", "last"};

    const std::string root = fresh_dir();
    put_files(root + "/clean/in", files);
    plat_fail_clear();
    const here_result clean = inet2vel_here(root + "/clean");
    ASSERT_EQ(clean.rc, 0) << clean.out;
    ASSERT_EQ(clean.out, "");
    // Taken right after the clean run, before check_base reads the base. These counts tell the
    // sweep which calls there are to fail.
    const call_counts calls = calls_so_far();
    ASSERT_EQ(single_texts(check_base(root + "/clean/AREA")), all);

    const auto make = [&](const std::string& dir) { put_files(dir + "/in", files); };
    const auto run_fn = [](const std::string& dir) { return inet2vel_here(dir); };
    // Decides for one faulted run whether the outcome is allowed. A fault may be harmless, and
    // then the result must be complete; otherwise there must be one error line on each stream and
    // a base that can still be used.
    const auto judge = [&](const std::string& dir, const here_result& r) {
        if (r.rc == 0) {
            EXPECT_EQ(r.out, "") << "a complete run prints nothing";
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.rc, 1);
            // The first line feed must also be the last character, which rules out both a second
            // line and a line without an end.
            EXPECT_TRUE(!r.out.empty() && r.out.find('\n') == r.out.size() - 1) << "one error line: " << r.out;
            expect_why_line("INET2VEL", r.err, sweep_fault_now().err);
        }
        // The messages stored are the first ones, each once and whole.
        std::vector<std::string> got;
        // A fault early in the run can leave the header file empty. There is no base to check
        // then, and the list of stored messages stays empty.
        if (!read_file(dir + "/AREA.VHD").empty()) got = single_texts(check_base(dir + "/AREA", true));
        if (r.rc == 0) {
            EXPECT_EQ(got, all);
        } else {
            // A run that reports failure must lack at least one message. The ASSERT also protects
            // the comparison below, which takes its length from the first list and would read past
            // the end of a longer one.
            ASSERT_LT(got.size(), all.size()) << r.out;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << r.out;
        }
        // Without the fault, a run over the files not yet stored completes the base.
        for (std::size_t i = 0; i < got.size(); ++i) fs::remove(dir + "/in/" + files[i].first);
        const here_result again = inet2vel_here(dir);
        EXPECT_EQ(again.rc, 0) << again.out;
        // The total must be the full list in order, which shows that the failed run left no gap,
        // no duplicate and nothing that hinders later additions.
        EXPECT_EQ(single_texts(check_base(dir + "/AREA", true)), all) << r.out;
    };
    const unsigned injected = sweep_each_fault(calls, root, make, run_fn, judge);
    // Guards against a sweep that injects nothing: judge would then never find a fault to test,
    // and the test would pass without meaning.
    EXPECT_GT(injected, 100u);
    // Again with the read-ahead.
    const unsigned threaded = sweep_each_fault_threaded(root, sweep_workers::each, make, run_fn, judge);
    EXPECT_GT(threaded, 100u);
    std::printf("%u runs with an injected fault, %u of them with threads\n", injected + threaded, threaded);
}
