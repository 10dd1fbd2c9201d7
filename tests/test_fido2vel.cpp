// fido2vel run as a program: console output, exit codes and the base it leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "common/convhelp.h"
#include "fidoimport/fido.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/fido_fixture.h"
#include "tests/testutil.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Full path of the program, for the tests that build a shell command themselves in order to run it
// beside another process. Tests that need one run at a time go through the helpers and give only
// the program's name.
const std::string PROGRAM = std::string(VEL_BIN_DIR) + "/fido2vel";

// The default environment pins TZ, so a message date turns into the same written time on every
// machine. A caller that passes its own list replaces the default as a whole, as the time zone
// cases do.
run_result fido2vel(const std::string& cwd, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {"TZ=GMT0"}) {
    return run("fido2vel", cwd, args, env);
}

bytes_t msg_body(const std::string& body) { return fido_msg_body(body); }

// Makes missing parent folders as well, and leaves files of other names in place, so a second call
// on the same folder adds to it. The failed-listing test relies on this to put 2.MSG beside a
// 1.MSG that is already imported.
void put_files(const std::string& dir, const std::vector<std::pair<std::string, bytes_t>>& files) {
    fs::create_directories(dir);
    for (const auto& [name, data] : files) write_file(dir + "/" + name, data);
}

// What the driver prints around the per-file lines.
std::string transcript(unsigned count, const std::vector<std::string>& per_file, unsigned converted) {
    // The two numbers come from different steps: count is what the counting pass found, converted
    // is how many files the walk got to. A NOTES.MSG raises only the first. Duplicates and short
    // files raise both, so three files with one duplicate among them still end in 3 converted.
    std::string s = "\nCounting messages...\n" + std::to_string(count) + " messages.\n";
    for (const auto& line : per_file) s += line;
    return s + "\n" + std::to_string(converted) + " messages converted.\n";
}
std::string opened(const std::string& path) { return path + "\n"; }
std::string duplicate(const std::string& path) { return path + "\n\nDuplicate message\n"; }
// The path is printed twice, first as the ordinary progress line and again in the complaint.
std::string short_file(const std::string& path) { return path + "\nshort message file " + path + "\n"; }

// The base holds keys of lower-cased text, so the caller must pass lower case already; nothing is
// folded here.
std::uint16_t key(const char* lower) { return crc16_string(lower); }

}  // namespace

// ---- driver ---------------------------------------------------------------------

TEST(Fido2vel, UsageWithFewerThanTwoArguments) {
    const std::vector<std::string> arg_lists[] = {{}, {"msgs"}};
    for (const auto& args : arg_lists) {
        const std::string dir = fresh_dir();
        const run_result r = fido2vel(dir, args);
        EXPECT_EQ(r.rc, 1);
        // The usage line ends in CR LF while the progress lines end in a bare LF. The comparison
        // is exact, so neither may drift towards the other.
        EXPECT_EQ(r.out, "usage: fido2vel <fido_dir> <vel_name>\r\n");
        EXPECT_TRUE(list_dir(dir).empty()) << "no base is opened";
    }
}

TEST(Fido2vel, WalksTheNumberedFilesItCounted) {
    struct entry {
        std::string name;
        std::string body;  // "<dir>" makes a folder of that name
    };
    // One row of the table. The count is kept apart from the printed paths because the program may
    // count files that it does not open, and folder is kept apart from arg because case and
    // separator may differ between the disk and the command line.
    struct walk_case {
        const char* what;
        std::string folder;  // as on disk
        std::string arg;     // as given on the command line
        std::vector<entry> entries;
        unsigned count;
        std::vector<std::string> printed;
        std::vector<std::string> stored;
    };
    // In the numbering case seven files are counted but four are opened: 65536 lies past the last
    // number tried, and 01.MSG and 0.MSG are not names the walk makes. The order is numeric, so 9
    // comes before 10, where a sorted listing would put 10.MSG first.
    const walk_case cases[] = {
        {"a gap is skipped silently; NOTES.MSG is counted but never opened", "msgs", "msgs",
         {{"1.MSG", "one\r"}, {"2.MSG", "two\r"}, {"4.MSG", "four\r"}, {"NOTES.MSG", "notes\r"}},
         4, {"MSGS\\1.MSG", "MSGS\\2.MSG", "MSGS\\4.MSG"}, {"one", "two", "four"}},
        {"an empty folder", "msgs", "msgs", {}, 0, {}, {}},
        {"folder and file names in any case", "Fido", "fido",
         {{"1.msg", "one\r"}, {"2.Msg", "two\r"}}, 2, {"FIDO\\1.MSG", "FIDO\\2.MSG"}, {"one", "two"}},
        {"a folder named like a message is neither counted nor opened", "msgs", "msgs",
         {{"1.MSG", "one\r"}, {"2.MSG", "<dir>"}, {"3.MSG", "three\r"}}, 2,
         {"MSGS\\1.MSG", "MSGS\\3.MSG"}, {"one", "three"}},
        {"by number, up to 65535; no leading zeros, no 0", "msgs", "msgs",
         {{"10.MSG", "ten\r"}, {"9.MSG", "nine\r"}, {"2000.MSG", "k2\r"}, {"65535.MSG", "max\r"},
          {"65536.MSG", "over\r"}, {"01.MSG", "zero one\r"}, {"0.MSG", "zero\r"}},
         7, {"MSGS\\9.MSG", "MSGS\\10.MSG", "MSGS\\2000.MSG", "MSGS\\65535.MSG"},
         {"nine", "ten", "k2", "max"}},
        {"a folder inside a folder", "in/fido", "in\\fido", {{"1.MSG", "one\r"}}, 1,
         {"IN\\FIDO\\1.MSG"}, {"one"}},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        fs::create_directories(root + "/" + c.folder);
        for (const entry& e : c.entries) {
            if (e.body == "<dir>")
                fs::create_directories(root + "/" + c.folder + "/" + e.name);
            else
                write_file(root + "/" + c.folder + "/" + e.name, msg_body(e.body));
        }
        const run_result r = fido2vel(root, {c.arg, "area"});
        EXPECT_EQ(r.rc, 0);
        std::vector<std::string> lines;
        for (const auto& p : c.printed) lines.push_back(opened(p));
        // The number of converted messages is the number of printed paths, which holds here
        // because every row has distinct texts and no file that is refused.
        EXPECT_EQ(r.out, transcript(c.count, lines, static_cast<unsigned>(c.printed.size())));
        const stored_base b = read_base(root + "/AREA");
        EXPECT_EQ(texts(b), c.stored);
        // Message numbers in the base run from 1 without gaps, whatever the files were called: in
        // the first case 4.MSG becomes message 3.
        for (std::size_t i = 0; i < b.msgs.size(); ++i) EXPECT_EQ(b.msgs[i].hdr.number, i + 1);
    }
}

// Whoever can write to the folder can plant a link to a file only the user
// may read: the search takes no link as an ordinary file, whatever it points
// to, so a link is neither counted nor opened, on a read-ahead thread or not.
TEST(Fido2vel, ALinkNamedLikeAMessageIsNeitherCountedNorFollowed) {
    const std::vector<std::pair<std::string, bytes_t>> files = {{"1.MSG", msg_body("one\r")}, {"6.MSG", msg_body("six\r")}};
    const two_runs t = run_with_and_without_threads("fido2vel", {"msgs", "area"}, {"TZ=GMT0"}, [&](const std::string& dir) {
        put_files(dir + "/msgs", files);
        write_file(dir + "/secret.MSG", msg_body("SECRET outside\r"));
        write_file(dir + "/long.MSG", msg_body("SECRET long " + std::string(100000, 'x') + "\r"));
        fs::create_directories(dir + "/folder");
        fs::create_symlink("../secret.MSG", dir + "/msgs/2.MSG");
        fs::create_symlink(dir + "/long.MSG", dir + "/msgs/3.MSG");
        fs::create_symlink(dir + "/folder", dir + "/msgs/4.MSG");
        fs::create_symlink(dir + "/nothing", dir + "/msgs/5.MSG");
    });
    for (int threads = 0; threads < 2; ++threads) {
        SCOPED_TRACE(threads ? "threads" : "one thread");
        EXPECT_EQ(t.r[threads].rc, 0);
        EXPECT_EQ(t.r[threads].out, transcript(2, {opened("MSGS\\1.MSG"), opened("MSGS\\6.MSG")}, 2));
        EXPECT_EQ(t.r[threads].err, "");
        EXPECT_EQ(texts(check_base(t.dir[threads] + "/AREA")), (std::vector<std::string>{"one", "six"}));
        for (const auto& [name, bytes] : snapshot(t.dir[threads], "AREA"))
            EXPECT_EQ(to_string(bytes).find("SECRET"), std::string::npos) << name;
    }
}

TEST(Fido2vel, EmptyFolderStillCreatesTheBase) {
    const std::string root = fresh_dir();
    fs::create_directories(root + "/msgs");
    const run_result r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "\nCounting messages...\n0 messages.\n\n0 messages converted.\n");
    // Only the header, index and data text files exist while nothing is stored. The history and
    // the two allocation files are missing here and appear once a message has been stored, as the
    // listing in BasePathIsUpperCased shows.
    EXPECT_EQ(list_dir(root), (std::vector<std::string>{"AREA.VDT", "AREA.VHD", "AREA.VID", "msgs"}));
    // The s suffix matters: without it each literal would end at its first zero byte. Numbers are
    // little-endian, so D0 07 is 0x07D0, or 2000. The three groups take 8, 12 and 12 bytes, 32 in
    // all, which is also the offset written in the second group.
    const bytes_t expected = to_bytes("VEL\x1A\x10\x01\x20\x00"s                  // id, version, length
                                      "\0\0\0\0" "\0\0\0\0" "\x20\0\0\0"s          // last, total, offset
                                      "\xD0\x07\0\0" "\xD0\x07\0\0" "\0\0\0\0"s);  // 2000, 2000, 0, 0
    EXPECT_EQ(read_file(root + "/AREA.VHD"), expected);
    EXPECT_TRUE(read_file(root + "/AREA.VDT").empty());
    EXPECT_TRUE(read_file(root + "/AREA.VID").empty());
}

// A typo or an unmounted spool is no quiet night: a folder that is not there
// (or is a file) ends the run before a base is made; one whose listing fails
// ends it too, and is not taken for an empty folder.
TEST(Fido2vel, FolderThatIsNotThereOrCannotBeListedIsAnError) {
    const std::string root = fresh_dir();
    put_files(root + "/msgs", {{"1.MSG", msg_body("a\r")}});
    write_file(root + "/plain", "x");
    for (const char* folder : {"nosuch", "no/such/dir", "plain"}) {
        SCOPED_TRACE(folder);
        const run_result r = fido2vel(root, {folder, "area"});
        EXPECT_EQ(r.rc, 1);
        std::string shown = folder;
        ascii_upper_in_place(shown);
        EXPECT_EQ(r.out, "error opening " + shown + "\n");
        // Standard error names it as typed, and says why.
        EXPECT_EQ(r.err, "fido2vel: " + std::string(folder) +
                             (folder == std::string("plain") ? ": Not a directory\n" : ": No such file or directory\n"));
        EXPECT_EQ(list_dir(root), (std::vector<std::string>{"msgs", "plain"})) << "a base was made";
    }
    // On a base whose files all exist, the source folder's listing is the
    // only one a run reads.
    const std::string dir = root + "/failing";
    put_files(dir + "/msgs", {{"1.MSG", msg_body("a\r")}});
    ASSERT_EQ(run_here(fido2vel_main, dir, {"msgs", "area"}).rc, 0);
    put_files(root + "/failing/msgs", {{"2.MSG", msg_body("b\r")}});
    plat_fail_clear();
    plat_fail_nth(PLAT_CALL_LIST, 1, EIO);
    const run_result r = run_here(fido2vel_main, dir, {"msgs", "area"});
    plat_fail_clear();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "\nCounting messages...\nerror reading MSGS\n");
    EXPECT_EQ(r.err, "fido2vel: msgs: Input/output error\n");
    EXPECT_EQ(check_base(dir + "/AREA").msgs.size(), 1u) << "the messages stored before stay";
}

TEST(Fido2vel, BasePathIsUpperCased) {
    const std::string root = fresh_dir();
    put_files(root + "/msgs", {{"1.MSG", msg_body("first\r")}});
    put_files(root + "/more", {{"1.MSG", msg_body("second\r")}});
    fs::create_directories(root + "/bases");

    // The third argument has no effect on the run; only the first two are used.
    EXPECT_EQ(fido2vel(root, {"msgs", "area", "ignored"}).rc, 0);
    EXPECT_EQ(list_dir(root), (std::vector<std::string>{"AREA.VCH", "AREA.VDA", "AREA.VDT", "AREA.VHA",
                                                        "AREA.VHD", "AREA.VID", "bases", "more", "msgs"}));
    // Another spelling of the same name reaches the same base.
    EXPECT_EQ(fido2vel(root, {"more", "Area"}).rc, 0);
    EXPECT_EQ(texts(read_base(root + "/AREA")), (std::vector<std::string>{"first", "second"}));

    // A backslash separates folders in the base name as it does in the source folder. The base
    // name comes out in capitals, while the existing lower-case folder is found and keeps its
    // spelling.
    EXPECT_EQ(fido2vel(root, {"msgs", "bases\\news"}).rc, 0);
    EXPECT_EQ(list_dir(root + "/bases"), (std::vector<std::string>{"NEWS.VCH", "NEWS.VDA", "NEWS.VDT",
                                                                   "NEWS.VHA", "NEWS.VHD", "NEWS.VID"}));
}

TEST(Fido2vel, BaseThatCannotBeOpenedEndsTheRun) {
    expect_refused_bases_end_run("fido2vel", "msgs", "1.MSG", msg_body("one\r"), "msgs");
}

// ---- what is stored -------------------------------------------------------------

TEST(Fido2vel, NetmailAndEchomailReadBackFieldByField) {
    const std::string root = fresh_dir();
    fido_fixture net;
    net.from = "Ann Smith";
    net.to = "Bob Jones";
    net.subject = "Re: Meeting";
    net.date = "01 Jan 86  02:34:56";
    net.attr = 0x0003;  // private, plus a bit that has no meaning here
    net.orig = {2, 5020, 52, 0};
    net.dest = {2, 5020, 1, 0};
    // INTL names the destination first and the origin second, and FMPT and TOPT add their points.
    // The header addresses are thereby overruled: the sender becomes 4:5/6.7 and the recipient
    // 1:2/3.8, not 2:5020/52 and 2:5020/1.
    net.body = "\001INTL 1:2/3 4:5/6\r\001" "FMPT 7\r\001TOPT 8\r\001MSGID: 4:5/6.7 1234abcd\r"
               "Hello Bob,\r\nsee you.\r\n";

    // Subject, recipient and date are carried over from the first message, so the differences in
    // the result come from the sender's spelling, the attribute and the body. Without control
    // lines the addresses of the header must be used.
    fido_fixture net2 = net;  // the same sender in capitals, addresses as in the header
    net2.from = "ANN SMITH";
    net2.attr = 0;
    net2.body = "Plain\r";

    fido_fixture echo;
    echo.from = "Carl";
    echo.to = "All";
    echo.subject = "News";
    // The other date form, with a weekday and no seconds. It must give 504930840, which is 56 less
    // than the 504930896 of the first message, since the seconds count as zero.
    echo.date = "Mon  1 Jan 86 02:34";
    echo.orig = {2, 5020, 99, 0};
    // A zero destination with no INTL line means there is no recipient address, so the expected
    // list for this message has no recipient net fields at all.
    echo.dest = {0, 0, 0, 0};
    // The header says node 99, but the MSGID and the origin line both say 2:5020/52.3, and that is
    // the sender address expected. The blank and the NUL after the PATH line must show up neither
    // in the text nor in the tail.
    echo.body = "\001MSGID: 2:5020/52.3 abcd\rNews text\r--- Editor 1.0\r"
                " * Origin: Somewhere (2:5020/52.3)\rSEEN-BY: 5020/1 52\r\001PATH: 5020/1\r \0"s;

    put_files(root + "/msgs", {{"1.MSG", fido_msg(net)}, {"2.MSG", fido_msg(net2)}, {"3.MSG", fido_msg(echo)}});
    // The import time is the clock's, so it can only be held between two readings taken around the
    // run.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    const run_result r = fido2vel(root, {"msgs", "area"});
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, transcript(3, {opened("MSGS\\1.MSG"), opened("MSGS\\2.MSG"), opened("MSGS\\3.MSG")}, 3));

    const stored_base b = read_base(root + "/AREA");
    ASSERT_EQ(b.msgs.size(), 3u);
    EXPECT_EQ(b.status.last_msg, 3u);
    EXPECT_EQ(b.status.total_msgs, 3u);
    EXPECT_EQ(b.status.max_crcs, 2000u);
    EXPECT_EQ(b.status.spare_limit, 2000u);
    check_allocations(root + "/AREA", b);
    for (std::size_t i = 0; i < 3; ++i) {
        const stored_msg& m = b.msgs[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(m.hdr.number, i + 1);
        EXPECT_EQ(m.hdr.version, VEL_VERSION);
        EXPECT_EQ(m.hdr.written.zone, 0);
        EXPECT_EQ(m.hdr.imported.zone, 0);
        EXPECT_GE(m.hdr.imported.time, before);
        EXPECT_LE(m.hdr.imported.time, after);
        EXPECT_EQ(m.hdr.data_offset, 256 * i);  // each message's data is one block, taken at the end
    }

    const stored_msg& n1 = b.msgs[0];
    // The whole list is compared, so the order of the fields counts and an extra field fails the
    // test as surely as a missing one.
    EXPECT_EQ(fields(n1), (std::vector<field>{
                              {HF_SENDER, "Ann Smith"},
                              {HF_RECIPIENT, "Bob Jones"},
                              {HF_SUBJECT, "Re: Meeting"},
                              {HF_FIDO_MSGID, "4:5/6.7 1234abcd"},
                              {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
                              {HF_SENDER_NETADDR, netaddr_bytes({4, 5, 6, 7})},
                              {HF_RECIPIENT_NETTYPE, u16_bytes(NET_FIDO)},
                              {HF_RECIPIENT_NETADDR, netaddr_bytes({1, 2, 3, 8})},
                          }));
    EXPECT_EQ(n1.data, (std::vector<std::string>{"Hello Bob,\r\nsee you."}));
    ASSERT_EQ(n1.dfields.size(), 1u);
    EXPECT_EQ(n1.dfields[0].type, DF_TEXT);
    // Of the two bits set in the file only the private one survives.
    EXPECT_EQ(n1.hdr.attr, MSG_PRIVATE);
    EXPECT_EQ(n1.hdr.written.time, 504930896u);
    // Keys are taken from the lower-cased name, which is why the second message, from ANN SMITH,
    // must get the same sender key although its stored name keeps the capitals.
    EXPECT_EQ(n1.idx.from_key, key("ann smith"));
    EXPECT_EQ(n1.idx.to_key, key("bob jones"));
    EXPECT_EQ(n1.idx.subj_crc, key("re: meeting"));

    const stored_msg& n2 = b.msgs[1];
    EXPECT_EQ(fields(n2), (std::vector<field>{
                              {HF_SENDER, "ANN SMITH"},
                              {HF_RECIPIENT, "Bob Jones"},
                              {HF_SUBJECT, "Re: Meeting"},
                              {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
                              {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 52, 0})},
                              {HF_RECIPIENT_NETTYPE, u16_bytes(NET_FIDO)},
                              {HF_RECIPIENT_NETADDR, netaddr_bytes({2, 5020, 1, 0})},
                          }));
    EXPECT_EQ(n2.hdr.attr, 0);
    EXPECT_EQ(n2.idx.from_key, n1.idx.from_key);

    const stored_msg& e = b.msgs[2];
    EXPECT_EQ(fields(e), (std::vector<field>{
                             {HF_SENDER, "Carl"},
                             {HF_RECIPIENT, "All"},
                             {HF_SUBJECT, "News"},
                             {HF_FIDO_MSGID, "2:5020/52.3 abcd"},
                             {HF_FIDO_SEENBY, "5020/1 52"},
                             {HF_FIDO_PATH, "5020/1"},
                             {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
                             {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 52, 3})},
                         }));
    // The tear line starts the tail. The line end between text and tail belongs to neither, and
    // each CR inside a part is stored as CR LF.
    EXPECT_EQ(e.data, (std::vector<std::string>{"News text",
                                                "--- Editor 1.0\r\n * Origin: Somewhere (2:5020/52.3)"}));
    ASSERT_EQ(e.dfields.size(), 2u);
    EXPECT_EQ(e.dfields[0].type, DF_TEXT);
    EXPECT_EQ(e.dfields[1].type, DF_TAIL);
    // The tail's data starts exactly where the text's data ends, with no padding between them.
    EXPECT_EQ(e.dfields[1].offset, e.dfields[0].length);
    EXPECT_EQ(e.hdr.written.time, 504930840u);
    EXPECT_EQ(e.idx.to_key, key("all"));
}

TEST(Fido2vel, TextLosesOnlyItsFinalLineEnd) {
    const std::string root = fresh_dir();
    // Each CR becomes CR LF and then one line end is taken off the end. Five with two CRs turns
    // into two CR LF pairs and keeps one. In the last case the control line goes to the header
    // first, so the line end after Six is the final one.
    const std::pair<std::string, std::string> cases[] = {
        {"One\r", "One"},
        {"Two\r\n", "Two"},
        {"Three", "Three"},
        {"Four\r\0"s, "Four\r\n\0"s},  // the NUL after the line end is text
        {"Five\r\r", "Five\r\n"},
        {"Six\r\001PID: x\r", "Six"},
    };
    std::vector<std::pair<std::string, bytes_t>> files;
    std::vector<std::string> printed, expected;
    for (const auto& [body, text] : cases) {
        // The name uses the list's size before the file is added, so the files are numbered 1 to 6
        // in table order, and the stored texts can be compared with the expected ones position by
        // position.
        const std::string name = std::to_string(files.size() + 1) + ".MSG";
        files.emplace_back(name, msg_body(body));
        printed.push_back(opened("MSGS\\" + name));
        expected.push_back(text);
    }
    put_files(root + "/msgs", files);
    const run_result r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, transcript(6, printed, 6));
    const stored_base b = read_base(root + "/AREA");
    EXPECT_EQ(texts(b), expected);
    for (const auto& m : b.msgs) EXPECT_EQ(m.dfields.size(), 1u) << "no tail";
}

TEST(Fido2vel, WrittenTimeFromTheDateInTheZoneOfTZ) {
    struct date_case {
        const char* tz;  // "TZ" alone unsets it
        const char* date;
        std::uint32_t written;
    };
    // With TZ unset the zone is five hours behind GMT in January, adding 18000 seconds, and four
    // in July. Two-digit years from 70 on belong to the 1900s and lower ones to the 2000s: 69 is
    // read as 2069. Its 3155759999 does not fit a signed 32-bit number, so the field must stay
    // unsigned.
    const date_case cases[] = {
        {"TZ=GMT0", "01 Jan 86  02:34:56", 504930896u},
        {"TZ", "01 Jan 86  02:34:56", 504948896u},  // EST5EDT
        {"TZ", "01 Jul 86  12:00:00", 520617600u},  // daylight time
        {"TZ=GMT0", "01 Jan 70  00:00:00", 0u},
        {"TZ=GMT0", "01 Jan 00  00:00:00", 946684800u},
        {"TZ=GMT0", "31 Dec 69  23:59:59", 3155759999u},
    };
    for (const date_case& c : cases) {
        SCOPED_TRACE(c.date);
        const std::string root = fresh_dir();
        fido_fixture f;
        f.date = c.date;
        put_files(root + "/msgs", {{"1.MSG", fido_msg(f)}});
        ASSERT_EQ(fido2vel(root, {"msgs", "area"}, {c.tz}).rc, 0);
        const stored_base b = read_base(root + "/AREA");
        ASSERT_EQ(b.msgs.size(), 1u);
        EXPECT_EQ(b.msgs[0].hdr.written.time, c.written);
        EXPECT_EQ(b.msgs[0].hdr.written.zone, 0);
    }
}

TEST(Fido2vel, UnsetTzOnAMachineOfAnotherZoneSaysSoOnce) {
    // The machine's zone: Central European time, made by zic.
    const std::string root = fresh_dir();
    write_file(root + "/zones", std::string_view("Zone Testing 1:00 - CET\n"));
    ASSERT_EQ(std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" zic -d " + shell_quote(root + "/zoneinfo") + " " +
                           shell_quote(root + "/zones"))
                              .c_str()),
              0);
    std::vector<std::pair<std::string, bytes_t>> files;
    for (int i = 1; i <= 12; ++i) {
        fido_fixture f;
        std::string day = std::to_string(i);
        if (day.size() < 2) day.insert(0, 1, '0');
        f.date = day + " Jul 86  12:00:00";
        f.body = "Text " + std::to_string(i) + "\r";
        files.push_back({std::to_string(i) + ".MSG", fido_msg(f)});
    }
    put_files(root + "/est/msgs", files);
    put_files(root + "/unset/msgs", files);
    const run_result est = fido2vel(root + "/est", {"msgs", "area"}, {"TZ=EST5EDT"});
    ASSERT_EQ(est.rc, 0);
    EXPECT_EQ(est.err, "");

    scoped_env tz("TZ");
    plat_setenv("TZ", nullptr);
    plat_set_system_zone_file((root + "/zoneinfo/Testing").c_str());
    const run_result unset = run_here(fido2vel_main, root + "/unset", {"msgs", "area"});
    plat_set_system_zone_file(nullptr);
    EXPECT_EQ(unset.rc, 0);
    EXPECT_EQ(unset.out, est.out);
    EXPECT_EQ(unset.err, "TZ not set: dates read as EST5EDT (set TZ, for example TZ=:/etc/localtime)\n");
    const stored_base a = check_base(root + "/est/AREA");
    const stored_base b = check_base(root + "/unset/AREA");
    ASSERT_EQ(a.msgs.size(), files.size());
    ASSERT_EQ(b.msgs.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(b.msgs[i].hdr.written.time, a.msgs[i].hdr.written.time);
}

// ---- duplicates -----------------------------------------------------------------

TEST(Fido2vel, DuplicatesWithinARunAndAcrossRuns) {
    const std::string root = fresh_dir();
    fido_fixture other_header;  // same text once converted, nothing else alike
    other_header.from = "Zed";
    other_header.subject = "Again";
    other_header.date = "02 Feb 90  10:00:00";
    // The trailing CR LF and the bare CR of 1.MSG both disappear in conversion, so the two texts
    // are equal although the raw files are not. Sender, subject and date play no part in the
    // comparison.
    other_header.body = "Same\r\n";
    put_files(root + "/msgs",
              {{"1.MSG", msg_body("Same\r")}, {"2.MSG", fido_msg(other_header)}, {"3.MSG", msg_body("Other\r")}});

    run_result r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0);
    // The duplicate is still counted as converted, hence 3 at the end although only two messages
    // are stored.
    EXPECT_EQ(r.out, transcript(3, {opened("MSGS\\1.MSG"), duplicate("MSGS\\2.MSG"), opened("MSGS\\3.MSG")}, 3));
    stored_base b = read_base(root + "/AREA");
    EXPECT_EQ(texts(b), (std::vector<std::string>{"Same", "Other"}));
    EXPECT_EQ(b.msgs.back().hdr.number, 2u);
    check_allocations(root + "/AREA", b);
    // The history holds four bytes for each stored text, here Same and Other. The duplicate must
    // not add an entry of its own.
    EXPECT_EQ(read_file(root + "/AREA.VCH").size(), 8u);

    // A second import of the same folder stores nothing and changes no byte.
    const auto files = snapshot(root, "AREA");
    // All six files have to be in the snapshot, otherwise the comparison after the second run
    // could miss a change in one of them.
    ASSERT_EQ(files.size(), 6u);
    r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out,
              transcript(3, {duplicate("MSGS\\1.MSG"), duplicate("MSGS\\2.MSG"), duplicate("MSGS\\3.MSG")}, 3));
    EXPECT_EQ(snapshot(root, "AREA"), files);
}

TEST(Fido2vel, EmptyTextsAreDuplicatesOfEachOther) {
    const std::string root = fresh_dir();
    bytes_t header_only = msg_body("");
    // Makes sure the third file is exactly a header long, the shortest file that still counts as a
    // message; one byte less would make it a short file and not a duplicate.
    ASSERT_EQ(header_only.size(), FIDO_HDR_LEN);
    // Three ways to get an empty text: control lines only, a lone line end, and no body at all.
    // The first one stored makes the others duplicates, and its control lines do not set it apart.
    put_files(root + "/msgs", {{"1.MSG", msg_body("\001PID: p\r\001MSGID: 1:2/3 abc\r")},
                               {"2.MSG", msg_body("\r")},
                               {"3.MSG", header_only}});
    const run_result r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out,
              transcript(3, {opened("MSGS\\1.MSG"), duplicate("MSGS\\2.MSG"), duplicate("MSGS\\3.MSG")}, 3));
    const stored_base b = read_base(root + "/AREA");
    ASSERT_EQ(b.msgs.size(), 1u);
    EXPECT_EQ(b.msgs[0].data, (std::vector<std::string>{""}));
    EXPECT_EQ(hfield(b.msgs[0], HF_FIDO_PID), "p");
}

TEST(Fido2vel, NoDuplicatesWhenTheHistoryIsOff) {
    const std::string root = fresh_dir();
    fs::create_directories(root + "/none");
    // A run on an empty folder makes a valid base with no messages, so its header can be edited
    // before anything depends on the old limit.
    ASSERT_EQ(fido2vel(root, {"none", "area"}).rc, 0);
    bytes_t vhd = read_file(root + "/AREA.VHD");
    ASSERT_EQ(vhd.size(), 32u);
    // The status starts at byte 8, after id, version and length, and the limit follows three
    // 4-byte numbers, so the four bytes from 20 on are cleared. A limit of zero turns the history
    // off.
    vel_put32(&vhd[8 + 12], 0);  // status.max_crcs
    write_file(root + "/AREA.VHD", vhd);

    put_files(root + "/msgs", {{"1.MSG", msg_body("Same\r")}, {"2.MSG", msg_body("Same\r")}});
    // Two identical files in each of two runs give four copies of Same. This covers repeats within
    // one run as well as repeats of what an earlier run stored.
    for (int run = 0; run < 2; ++run) {
        const run_result r = fido2vel(root, {"msgs", "area"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, transcript(2, {opened("MSGS\\1.MSG"), opened("MSGS\\2.MSG")}, 2));
    }
    const stored_base b = read_base(root + "/AREA");
    EXPECT_EQ(texts(b), (std::vector<std::string>(4, "Same")));
    EXPECT_EQ(b.status.max_crcs, 0u);
    EXPECT_FALSE(file_exists(root + "/AREA.VCH"));
    check_allocations(root + "/AREA", b);
}

// ---- files too short for a message ----------------------------------------------

TEST(Fido2vel, ShortFilesAreSkippedAndAnEmptyBodyIsStored) {
    const std::string root = fresh_dir();
    bytes_t almost = msg_body("");
    // One byte less than a header, the longest file that must still be refused; 3.MSG, with the
    // whole header and no body, is the shortest that is stored.
    almost.pop_back();
    put_files(root + "/msgs", {{"1.MSG", {}},
                               {"2.MSG", almost},
                               {"3.MSG", msg_body("")},
                               {"4.MSG", msg_body("After\r")}});
    const run_result r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, transcript(4,
                                {short_file("MSGS\\1.MSG"), short_file("MSGS\\2.MSG"), opened("MSGS\\3.MSG"),
                                 opened("MSGS\\4.MSG")},
                                4));
    const stored_base b = read_base(root + "/AREA");
    ASSERT_EQ(b.msgs.size(), 2u);
    const stored_msg& empty = b.msgs[0];
    ASSERT_EQ(empty.dfields.size(), 1u);
    EXPECT_EQ(empty.dfields[0].type, DF_TEXT);
    // An empty text still takes two bytes of data, so its data field exists and is not of length
    // zero.
    EXPECT_EQ(empty.dfields[0].length, 2u);
    EXPECT_EQ(empty.data[0], "");
    EXPECT_EQ(hfield(empty, HF_RECIPIENT_NETADDR), netaddr_bytes({2, 5020, 1, 0}));
    EXPECT_EQ(b.msgs[1].data[0], "After");
    EXPECT_EQ(b.msgs[1].hdr.number, 2u);
    // Two 4-byte entries, for the empty text of 3.MSG and for After.
    EXPECT_EQ(read_file(root + "/AREA.VCH").size(), 8u) << "short files leave the history alone";
    check_allocations(root + "/AREA", b);
}

// Files are read and converted ahead on other threads; what that makes must
// be what the program makes without them, byte for byte: many more files
// than wait at once, numbers missing, short files, empty bodies, files of
// 64 KiB and more (read by the program itself), duplicates, control,
// SEEN-BY and origin lines, long lines that break.
TEST(Fido2vel, ConvertingAheadMakesTheSameBaseAsWithoutThreads) {
    std::vector<std::pair<std::string, bytes_t>> files;
    for (unsigned i = 1; i <= 1500; ++i) {
        // Leaves holes at 5, 102, 199 and so on, so the work done ahead has to cope with numbers
        // that have no file.
        if (i % 97 == 5) continue;
        const std::string name = std::to_string(i) + ".MSG";
        if (i % 101 == 3) {
            // The length runs from 0 to 189 bytes with the file number: file 3 is three bytes
            // long, file 104 has 104.
            files.emplace_back(name, bytes_t(i % 190, 'h'));
            continue;
        }
        fido_fixture f;
        f.from = "Sender " + std::to_string(i % 13);
        f.subject = std::string(i % 72, 's');
        f.orig = {1, static_cast<std::uint16_t>(i), 2, 0};
        std::string body;
        if (i % 3 == 0) body += "\001MSGID: 1:2/" + std::to_string(i) + " abcd\r\001PID: t\r\001TOPT 7\r";
        if (i % 7 == 0) body += "\001INTL 3:4/5 6:7/8\r\001FMPT 9\r";
        body += "Message " + std::to_string(i % 400) + "\r";  // every 400th text again
        // The number of words repeats every 60 files and the number in the first line every 400,
        // so a whole text returns after 1200: files 2 and 1202 both hold Message 2 and two words.
        // A CR follows every eleventh word.
        for (unsigned w = 0; w < i % 60; ++w) body += "word" + std::to_string(w) + (w % 11 == 10 ? "\r" : " ");
        // Pushes files 7, 240, 473 and so on past 65536 bytes, with one line of 70000 characters
        // that has no break in it.
        if (i % 233 == 7) body += std::string(70000, 'L') + "\r";
        if (i % 5 == 0) body += "--- tear\r * Origin: far (2:" + std::to_string(i) + "/1)\rSEEN-BY: 1/2 3\r";
        // A body built above is dropped for files 1, 90, 179 and so on, leaving the header alone.
        // After the first of them that is stored, these are duplicates of each other.
        if (i % 89 != 1) f.body = body;
        else f.body.clear();
        files.emplace_back(name, fido_msg(f));
    }
    // The runs stamp the clock's second, which is left out of the comparison.
    const two_runs t = run_with_and_without_threads("fido2vel", {"msgs", "area"}, {"TZ=GMT0"},
                                                    [&](const std::string& dir) { put_files(dir + "/msgs", files); });
    // One snapshot for each of the two runs, compared by file name. Both bases are checked on
    // their own first, so two equally broken ones would not pass.
    std::map<std::string, bytes_t> base[2];
    for (int threads = 0; threads < 2; ++threads) {
        ASSERT_EQ(t.r[threads].rc, 0) << t.r[threads].out;
        check_base(t.dir[threads] + "/AREA");
        base[threads] = snapshot_timeless(t.dir[threads], "AREA");
    }
    ASSERT_EQ(t.r[0].out, t.r[1].out);
    ASSERT_EQ(base[0].size(), 6u);
    // A file missing from the second snapshot is looked up as empty bytes, and so shows as a
    // difference wherever the first one has content.
    for (const auto& [name, bytes] : base[0]) EXPECT_TRUE(bytes == base[1][name]) << name;
}

// A run that ends early, while the readers are still ahead of it, prints
// and stores what a run without them does.
TEST(Fido2vel, RunThatEndsWhileReadingAheadStopsAsWithoutThreads) {
    std::vector<std::pair<std::string, bytes_t>> files;
    for (unsigned i = 1; i <= 800; ++i) files.emplace_back(std::to_string(i) + ".MSG", msg_body(std::to_string(i) + std::string(500, 'z') + "\r"));
    const two_runs t = run_with_and_without_threads(
        "fido2vel", {"msgs", "area"}, {"TZ=GMT0"}, [&](const std::string& dir) { put_files(dir + "/msgs", files); },
        "trap '' XFSZ && exec prlimit --fsize=40000");
    std::vector<std::string> stored[2];
    for (int threads = 0; threads < 2; ++threads) {
        EXPECT_EQ(t.r[threads].rc, 1);
        stored[threads] = texts(check_base(t.dir[threads] + "/AREA"));
    }
    EXPECT_EQ(t.r[0].out, t.r[1].out);
    EXPECT_NE(t.r[1].out.find("error writing"), std::string::npos) << t.r[1].out;
    EXPECT_EQ(stored[0], stored[1]);
}

// ---- failures while storing -----------------------------------------------------

namespace {

// Runs fido2vel in `cwd` with its files limited to `max_file_bytes`; a write past
// the limit then fails instead of killing the program.
run_result fido2vel_limited(const std::string& cwd, const std::vector<std::string>& args,
                            unsigned max_file_bytes) {
    run_result r;
    // Crossing the size limit normally raises XFSZ, which kills the process. An ignored signal
    // stays ignored across exec, and so does the limit, so the program sees a write that returns
    // an error.
    r.rc = run_program("fido2vel", args, cwd, &r.out, {},
                       "trap '' XFSZ && exec prlimit --fsize=" + std::to_string(max_file_bytes));
    return r;
}

}  // namespace

// A run that failed on a full disk leaves a sound base that holds no block
// for nothing, and a second run without the limit stores every message
// exactly once: nothing of the failed message counts, not even its CRC.
void expect_rerun_completes(const std::string& root, const std::vector<std::string>& all_texts) {
    const stored_base failed = check_base(root + "/AREA");
    const run_result r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0) << r.out;
    const stored_base b = check_base(root + "/AREA");
    EXPECT_EQ(texts(b), all_texts);
    EXPECT_EQ(b.status.total_msgs, all_texts.size());
}

TEST(Fido2vel, DataThatCannotBeWrittenIsNotStored) {
    const std::string root = fresh_dir();
    // The first text fills four data blocks; the second would begin at byte 1024.
    put_files(root + "/msgs", {{"1.MSG", msg_body(std::string(900, 'x') + "\r")}, {"2.MSG", msg_body("y\r")}});
    const run_result r = fido2vel_limited(root, {"msgs", "area"}, 1024);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "\nCounting messages...\n2 messages.\nMSGS\\1.MSG\nMSGS\\2.MSG\nerror writing AREA.VDT\n");
    const stored_base b = check_base(root + "/AREA");
    EXPECT_EQ(texts(b), (std::vector<std::string>{std::string(900, 'x')}));
    EXPECT_EQ(read_file(root + "/AREA.VCH").size(), 4u) << "the CRC of the failed message is taken back";
    expect_rerun_completes(root, {std::string(900, 'x'), "y"});
}

TEST(Fido2vel, FailedHeaderStoreEndsTheRun) {
    const std::string root = fresh_dir();
    // Three header records end at byte 800; the fourth would cross 1024, while
    // its data (at 768) still fits.
    put_files(root + "/msgs", {{"1.MSG", msg_body("a\r")},
                               {"2.MSG", msg_body("b\r")},
                               {"3.MSG", msg_body("c\r")},
                               {"4.MSG", msg_body("d\r")},
                               {"5.MSG", msg_body("e\r")}});
    const run_result r = fido2vel_limited(root, {"msgs", "area"}, 1024);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "\nCounting messages...\n5 messages.\nMSGS\\1.MSG\nMSGS\\2.MSG\nMSGS\\3.MSG\n"
                     "MSGS\\4.MSG\nvel_addmsghdr returned -2\n");
    const stored_base b = check_base(root + "/AREA");
    EXPECT_EQ(texts(b), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(b.status.last_msg, 3u) << "the status counts only what is stored";
    EXPECT_EQ(read_file(root + "/AREA.VID").size(), 60u) << "no index record for the failed message";
    expect_rerun_completes(root, {"a", "b", "c", "d", "e"});
}

// A disk that fills anywhere in a run of several batches: the batch that
// fails gives back the blocks it took, so the checker finds none allocated
// and unused, and the next run stores the rest in them.
TEST(Fido2vel, AFullDiskLeavesNoBlockAllocatedForNothing) {
    // Long texts fill the data file first; texts of one block fill the
    // header file first, which is 32 bytes longer.
    for (const bool long_texts : {true, false}) {
        std::vector<std::pair<std::string, bytes_t>> files;
        std::vector<std::string> all;
        for (unsigned i = 1; i <= 600; ++i) {
            all.push_back(std::to_string(i) + std::string(long_texts ? 300 + i % 7 * 100 : 10, 'q'));
            files.emplace_back(std::to_string(i) + ".MSG", msg_body(all.back() + "\r"));
        }
        // Limits that stop the run in its first batch and in later ones.
        for (const unsigned limit : {5000u, 40000u, 90000u, 140000u}) {
            SCOPED_TRACE(std::string(long_texts ? "long" : "short") + " texts, limit " + std::to_string(limit));
            const std::string root = fresh_dir();
            put_files(root + "/msgs", files);
            const run_result r = fido2vel_limited(root, {"msgs", "area"}, limit);
            EXPECT_EQ(r.rc, 1);
            EXPECT_NE(r.out.find(long_texts ? "\nerror writing AREA.VDT\n" : "\nvel_addmsghdr returned -2\n"),
                      std::string::npos)
                << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 80));
            const run_result c = run("veldump", root, {"-c", "area"});
            EXPECT_EQ(c.rc, 0) << c.out;
            EXPECT_EQ(c.out.substr(0, c.out.find('\n') + 1),
                      "unused: 0 header blocks, 0 data blocks allocated but used by no message\n");
            const stored_base b = check_base(root + "/AREA");
            ASSERT_LT(b.msgs.size(), all.size());
            const std::size_t first_data = read_file(root + "/AREA.VDA").size() / 2;
            const std::size_t first_hdr = read_file(root + "/AREA.VHA").size();
            expect_rerun_completes(root, all);
            // The rerun's first message takes the first blocks given back.
            const stored_base after = read_base(root + "/AREA");
            ASSERT_GT(after.msgs.size(), b.msgs.size());
            const stored_msg& next = after.msgs[b.msgs.size()];
            EXPECT_EQ(next.hdr.data_offset, 256u * first_data);
            EXPECT_EQ(next.idx.offset, 32u + 256u * first_hdr);
        }
    }
}

TEST(Fido2vel, DamagedBaseIsRefusedUntouched) {
    const std::string root = fresh_dir();
    put_files(root + "/msgs", {{"1.MSG", msg_body("a\r")}, {"2.MSG", msg_body("b\r")}});
    ASSERT_EQ(fido2vel(root, {"msgs", "area"}).rc, 0);
    // A copy from an old disk lost the end of the index file.
    bytes_t vid = read_file(root + "/AREA.VID");
    // Two records of 20 bytes make 40; cutting at 30 leaves one whole record and half of another.
    // The expected message reports one record but the real 30 bytes.
    vid.resize(30);
    write_file(root + "/AREA.VID", vid);
    put_files(root + "/more", {{"1.MSG", msg_body("c\r")}});
    const auto before = snapshot(root, "AREA");
    const run_result r = fido2vel(root, {"more", "area"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "damaged base AREA: index file holds 1 record (30 bytes), the status counts 2\n");
    EXPECT_EQ(snapshot(root, "AREA"), before);
}

TEST(Fido2vel, MessageWithMoreHeaderFieldsThanFitIsStoredCut) {
    const std::string root = fresh_dir();
    // Four thousand SEEN-BY lines of 20 bytes: some 96 KB of header fields.
    std::string body = "Hello\r--- \r * Origin: here (1:2/3)\r";
    for (int i = 0; i < 4000; ++i) body += "SEEN-BY: 5020/" + std::to_string(10000 + i) + " 1234\r";
    body += "\001PATH: 5020/1\r";
    put_files(root + "/msgs", {{"1.MSG", msg_body(body)}, {"2.MSG", msg_body("next\r")}});
    const run_result r = fido2vel(root, {"msgs", "area"});
    EXPECT_EQ(r.rc, 0);
    // The cut is reported right after the path of the message it belongs to. It is a notice and
    // not a failure: the run goes on, both files count as converted and the exit code stays 0.
    EXPECT_EQ(r.out, transcript(2, {"MSGS\\1.MSG\nheader fields of MSGS\\1.MSG cut\n", opened("MSGS\\2.MSG")}, 2));
    const stored_base b = check_base(root + "/AREA");
    ASSERT_EQ(b.msgs.size(), 2u);
    const stored_msg& m = b.msgs[0];
    EXPECT_EQ(m.data, (std::vector<std::string>{"Hello", "--- \r\n * Origin: here (1:2/3)"}));
    // The header must be filled to within 30 bytes of 65535, so fields are dropped only once there
    // is hardly any room left, and not at some earlier round number.
    EXPECT_GT(m.hdr.length, 65535u - 30);
    EXPECT_EQ(hfield(m, HF_FIDO_PATH), "5020/1") << "a short field after the cut still fits";
    EXPECT_EQ(hfield(m, HF_SENDER_NETADDR), netaddr_bytes({1, 2, 3, 0}));
    // Adds one for each field of the type, since a comparison counts as 0 or 1. The bounds then
    // show that a good part of the lines was kept and that some were cut.
    std::size_t seenby = 0;
    for (const auto& f : m.hfields) seenby += f.type == HF_FIDO_SEENBY;
    EXPECT_GT(seenby, 2000u);
    EXPECT_LT(seenby, 4000u);
    EXPECT_EQ(b.msgs[1].data[0], "next");
}

// ---- every I/O step of a store failing in turn ----------------------------------

namespace {

using sweep_result = run_result;

// It runs in `cwd` on "msgs" and "area", as the clean run does, so that the
// outputs compare.
sweep_result fido2vel_here(const std::string& cwd) { return run_here(fido2vel_main, cwd, {"msgs", "area"}); }

}  // namespace

TEST(Fido2velFaults, EveryFailedStepEndsWithAnErrorLineAndASoundBase) {
    scoped_env tz("TZ");
    plat_setenv("TZ", "GMT0");
    fido_fixture echo;
    echo.body = "\001MSGID: 1:2/3 abcd\rEcho text\r--- \r * Origin: o (1:2/3)\rSEEN-BY: 1/2\r";
    const std::vector<std::pair<std::string, bytes_t>> files = {
        {"1.MSG", fido_msg(echo)}, {"2.MSG", msg_body(std::string(700, 'n') + "\r")}, {"3.MSG", msg_body("Echo text\r")},
        {"4.MSG", msg_body("last\r")}};
    const std::vector<std::string> all = {"Echo text", std::string(700, 'n'), "last"};

    // A clean run: its output, and how many calls of each kind it makes,
    // without threads as every run with a fault armed is made.
    const std::string root = fresh_dir();
    put_files(root + "/clean/msgs", files);
    plat_fail_clear();
    scoped_env threads("VEL_THREADS");
    plat_setenv("VEL_THREADS", "1");
    const sweep_result clean = fido2vel_here(root + "/clean");
    plat_setenv("VEL_THREADS", nullptr);
    ASSERT_EQ(clean.rc, 0) << clean.out;
    const call_counts calls = calls_so_far();
    ASSERT_EQ(texts(check_base(root + "/clean/AREA")), all);

    const auto make = [&](const std::string& dir) { put_files(dir + "/msgs", files); };
    const auto judge = [&](const std::string& dir, const sweep_result& r) {
        if (r.rc == 0) {
            EXPECT_EQ(r.out, clean.out) << "a complete run looks like one";
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.rc, 1);
            expect_clean_head_then_error_line(clean.out, r.out);
            expect_why_line("fido2vel", r.err, sweep_fault_now().err);
        }
        // A run that failed before the base was made leaves no header.
        stored_base b;
        if (!read_file(dir + "/AREA.VHD").empty()) b = check_base(dir + "/AREA", true);
        if (r.rc == 0) {
            EXPECT_EQ(texts(b), all);
        }
        // Whatever happened, a run without the fault completes the base.
        const sweep_result again = fido2vel_here(dir);
        EXPECT_EQ(again.rc, 0) << again.out;
        b = check_base(dir + "/AREA", true);
        // In storing order: a message file that could not be read comes
        // after the others.
        std::vector<std::string> got = texts(b), want = all;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << r.out;
    };
    const unsigned injected = sweep_each_fault(calls, root, make, fido2vel_here, judge);
    EXPECT_GT(injected, 100u);
    // Again with the two read-ahead rings, each failed on its own: each
    // reads its own files, so its calls come in the same order every run.
    const unsigned threaded = sweep_each_fault_threaded(root, sweep_workers::each, make, fido2vel_here, judge);
    EXPECT_GT(threaded, 100u);
    RecordProperty("injected_faults", static_cast<int>(injected + threaded));
    std::printf("%u runs with an injected fault, %u of them with threads\n", injected + threaded, threaded);
}

TEST(Fido2velFaults, HistoryThatMayNotBeWrittenFailsAtOnce) {
    const std::string root = fresh_dir();
    put_files(root + "/msgs", {{"1.MSG", msg_body("a\r")}});
    ASSERT_EQ(open_new_base(root + "/AREA"), 0);
    vel_status status;
    ASSERT_EQ(vel_read_status(status), 0);
    // Read before the fault is armed; the open of this file would otherwise be the one that fails.
    bytes_t raw = read_file(root + "/msgs/1.MSG");
    // The next open is the history's, refused by its access rights.
    plat_fail_nth(PLAT_CALL_OPEN, 1, EACCES, true);
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(fido_message_import_bytes(raw, "MSGS\\1.MSG", status), FIDO_FATAL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vel_addcrc returned -1\n");
    // Waiting cannot cure missing access rights, so the import must give up in under a second and
    // not keep trying as it might for a file that another program holds.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    plat_fail_clear();
    vel_close();
}

TEST(Fido2velImport, EveryAllocationFailureEndsTheImportWithoutStoring) {
    const std::string root = fresh_dir();
    fido_fixture f;
    f.body = "\001PID: p\rHello\r--- \r * Origin: o (1:2/3)\r";  // fields, text and tail
    std::set<std::string> seen;
    // Each round lets one more allocation succeed before the failure. The loop ends when the
    // import gets through, which means nth has passed the last allocation it makes; the bound of
    // 200 stops a loop that would never end.
    for (unsigned nth = 1;; ++nth) {
        ASSERT_LT(nth, 200u) << "the import never got through";
        const std::string dir = root + "/" + std::to_string(nth);
        put_files(dir, {{"1.MSG", fido_msg(f)}});
        // Every round starts on a new base in its own folder, so an earlier failure can leave
        // nothing behind that would change the next.
        ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
        vel_status status;
        ASSERT_EQ(vel_read_status(status), 0);
        bytes_t raw = read_file(dir + "/1.MSG");

        plat_fail_nth(PLAT_CALL_ALLOC, nth, ENOMEM);
        testing::internal::CaptureStdout();
        const fido_import_result result = fido_message_import_bytes(raw, "X\\1.MSG", status);
        const std::string out = testing::internal::GetCapturedStdout();
        // The fault is disarmed before the base is closed and read back, so it can hit only the
        // import.
        plat_fail_clear();
        vel_close();

        const stored_base b = read_base(dir + "/AREA");
        if (result == FIDO_STORED) {
            EXPECT_EQ(out, "");
            ASSERT_EQ(b.msgs.size(), 1u);
            EXPECT_EQ(b.msgs[0].data, (std::vector<std::string>{"Hello", "--- \r\n * Origin: o (1:2/3)"}));
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(nth));
        EXPECT_EQ(result, FIDO_FATAL);
        // Any of these lines is a proper report; rfind with position 0 tests for a prefix, because
        // the number after it may vary.
        const bool known = out == "alloc error\n" || out == "vel_addcrc returned -3\n" ||
                           out == "error opening " + dir + "/AREA.VDA\n" ||
                           out.rfind("vel_addmsghdr returned ", 0) == 0;
        EXPECT_TRUE(known) << out;
        EXPECT_TRUE(b.msgs.empty());
        EXPECT_EQ(b.status.last_msg, 0u);
        seen.insert(out);
    }
    // Shows that the rounds really reached both the conversion and the history step, and did not
    // all fail in the same place.
    EXPECT_EQ(seen.count("alloc error\n"), 1u);
    EXPECT_EQ(seen.count("vel_addcrc returned -3\n"), 1u);
}

// ---- two importers at once ------------------------------------------------------

TEST(Fido2vel, NewBaseIsCreatedOnlyUnderTheBaseHeaderLock) {
    // Another program has opened the same new base, holds the base-header lock
    // and is about to make it a base of its own: fido2vel must wait for it and
    // then keep what it made.
    const std::string root = fresh_dir();
    put_files(root + "/msgs",
              {{"1.MSG", msg_body("one\r")}, {"2.MSG", msg_body("two\r")}, {"3.MSG", msg_body("three\r")}});
    vel_close();
    vel_base.path = root + "/AREA";
    ASSERT_EQ(vel_open(10), 0);
    ASSERT_EQ(vel_lock_basehdr(10), 0);

    // The outer group runs in the background with its output sent away, so system returns at once
    // while this process still holds the lock. The exit code is written to run.rc only after the
    // program has ended, which makes that file the sign that it is done.
    const std::string cmd = "cd '" + root + "' && { TZ=GMT0 '" + PROGRAM +
                            "' msgs area > run.out; echo $? > run.rc; } > /dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long enough to reach the lock

    // 1234 differs from the 2000 that the program uses for a base it makes itself. Finding 1234 at
    // the end proves that the program kept this base and did not create it again.
    ASSERT_EQ(vel_create(1234, 2000, 0, 10), 0);
    ASSERT_EQ(vel_unlock_basehdr(), 0);
    vel_status status;
    ASSERT_EQ(vel_read_status(status), 0);
    // The lock is already released, so this store may fall before, between or after the imported
    // ones. The checks below therefore set ours aside and ask only that the other three keep their
    // order.
    EXPECT_EQ(store_message("Ann", "Bob", "Hi", {"ours"}, status), 0);
    vel_close();

    // Waits in steps of 50 ms, 15 seconds at most, and then lets the check on run.rc fail if the
    // program has not finished.
    for (int i = 0; i < 300 && !file_exists(root + "/run.rc"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(to_string(read_file(root + "/run.rc")), "0\n");
    EXPECT_EQ(to_string(read_file(root + "/run.out")),
              transcript(3, {opened("MSGS\\1.MSG"), opened("MSGS\\2.MSG"), opened("MSGS\\3.MSG")}, 3));

    const stored_base b = read_base(root + "/AREA");
    EXPECT_EQ(b.status.max_crcs, 1234u) << "the base was made again";
    std::vector<std::string> imported;
    for (std::size_t i = 0; i < b.msgs.size(); ++i) {
        EXPECT_EQ(b.msgs[i].hdr.number, i + 1);
        if (b.msgs[i].data.at(0) != "ours") imported.push_back(b.msgs[i].data[0]);
    }
    EXPECT_EQ(b.msgs.size(), 4u);
    EXPECT_EQ(imported, (std::vector<std::string>{"one", "two", "three"}));
    check_allocations(root + "/AREA", b);
}

TEST(Fido2vel, TwoImportersStartedTogetherOnANewBase) {
    constexpr unsigned PER_SIDE = 30;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string root = fresh_dir() + "/" + std::to_string(round);
        for (const char* side : {"a", "b"}) {
            std::vector<std::pair<std::string, bytes_t>> files;
            for (unsigned i = 1; i <= PER_SIDE; ++i)
                files.emplace_back(std::to_string(i) + ".MSG",
                                   msg_body(std::string(side) + " " + std::to_string(i) + "\r"));
            put_files(root + "/" + side, files);
        }
        // Both programs start in the background and wait holds the shell until both have ended.
        // The status of system says nothing about them, so each one writes its own exit code to a
        // file.
        const std::string cmd = "cd '" + root + "' || exit 1; " +
                                "{ '" + PROGRAM + "' a area > a.out; echo $? > a.rc; } & " +
                                "{ '" + PROGRAM + "' b area > b.out; echo $? > b.rc; } & wait";
        ASSERT_EQ(std::system(cmd.c_str()), 0);

        // The printed paths are in capitals while the folders and result files are in lower case,
        // so both forms of the letter are needed.
        for (const std::string side : {"A", "B"}) {
            const std::string lower(1, static_cast<char>(side[0] - 'A' + 'a'));
            EXPECT_EQ(to_string(read_file(root + "/" + lower + ".rc")), "0\n");
            std::vector<std::string> lines;
            for (unsigned i = 1; i <= PER_SIDE; ++i)
                lines.push_back(opened(side + "\\" + std::to_string(i) + ".MSG"));
            EXPECT_EQ(to_string(read_file(root + "/" + lower + ".out")), transcript(PER_SIDE, lines, PER_SIDE));
        }

        const stored_base b = read_base(root + "/AREA");
        ASSERT_EQ(b.msgs.size(), 2 * PER_SIDE);
        EXPECT_EQ(b.status.last_msg, 2 * PER_SIDE);
        EXPECT_EQ(b.status.total_msgs, 2 * PER_SIDE);
        EXPECT_EQ(b.status.max_crcs, 2000u);
        // Holds the number expected next from each side. The two sides may interleave in any way,
        // but each must count up from 1 without a gap, and both must have reached 31 at the end.
        std::map<char, unsigned> next = {{'a', 1}, {'b', 1}};
        for (std::size_t i = 0; i < b.msgs.size(); ++i) {
            const stored_msg& m = b.msgs[i];
            EXPECT_EQ(m.hdr.number, i + 1);
            ASSERT_EQ(m.data.size(), 1u);
            // Each importer's messages keep their own order.
            const char side = m.data[0].empty() ? '?' : m.data[0][0];
            // Must come before the lookup below, which would add an entry for an unknown letter
            // instead of failing.
            ASSERT_TRUE(next.count(side)) << m.data[0];
            EXPECT_EQ(m.data[0], std::string(1, side) + " " + std::to_string(next[side]));
            ++next[side];
        }
        EXPECT_EQ(next['a'], PER_SIDE + 1);
        EXPECT_EQ(next['b'], PER_SIDE + 1);
        // Four bytes for each of the 60 texts, 240 in all, so no history entry was lost when both
        // programs were adding to the file.
        EXPECT_EQ(read_file(root + "/AREA.VCH").size(), 4 * 2 * PER_SIDE);
        check_allocations(root + "/AREA", b);
    }
}

// Where the base's files and the folder are there in another spelling, every
// look-up goes through a folder listing: each one that fails ends the run
// with its error, and never passes for a file that is not there (which would
// make a second base beside the first). The base is named by a relative path
// and by an absolute one upper-cased, whose every folder is looked up so.
TEST(Fido2velFaults, EveryFailedListingEndsTheRunWithItsError) {
    const std::string root = fresh_dir();
    auto make = [&](const std::string& dir) {
        put_files(dir + "/Msgs", {{"1.msg", msg_body("first\r")}});
        fs::create_directories(dir + "/Bases");
        ASSERT_EQ(run_here(fido2vel_main, dir, {"Msgs", "Bases/area"}).rc, 0);
        for (const char* ext : {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"})
            fs::rename(dir + "/Bases/AREA" + ext, dir + "/Bases/area" + ext);
        put_files(dir + "/Msgs", {{"2.msg", msg_body("second\r")}});
    };
    scoped_env threads("VEL_THREADS");
    plat_setenv("VEL_THREADS", "1");
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute" : "relative");
        const std::string cases = root + (absolute ? "/absolute" : "/relative");
        auto base_arg = [&](const std::string& dir) {
            std::string upper = dir + "/bases/area";
            ascii_upper_in_place(upper);
            return absolute ? upper : std::string("bases/AREA");
        };
        make(cases + "/0");  // named as the runs below, so that it takes the same look-ups
        plat_fail_clear();
        const run_result clean = run_here(fido2vel_main, cases + "/0", {"msgs", base_arg(cases + "/0")});
        const unsigned long listings = plat_call_count(PLAT_CALL_LIST);
        ASSERT_EQ(clean.rc, 0) << clean.out;
        EXPECT_EQ(clean.err, "");
        EXPECT_EQ(list_dir(cases + "/0/Bases"), (std::vector<std::string>{"area.VCH", "area.VDA", "area.VDT",
                                                                             "area.VHA", "area.VHD", "area.VID"}));
        EXPECT_EQ(check_base(cases + "/0/Bases/area").msgs.size(), 2u);
        // The working folder, the base's folder and the search, and more for
        // the absolute path.
        ASSERT_GE(listings, absolute ? 6u : 3u);
        for (unsigned long nth = 1; nth <= listings; ++nth) {
            SCOPED_TRACE("listing " + std::to_string(nth));
            const std::string dir = cases + "/" + std::to_string(nth);
            make(dir);
            plat_fail_clear();
            plat_fail_nth(PLAT_CALL_LIST, static_cast<unsigned>(nth), EIO);
            const run_result r = run_here(fido2vel_main, dir, {"msgs", base_arg(dir)});
            plat_fail_clear();
            EXPECT_EQ(r.rc, 1) << r.out;
            EXPECT_TRUE(r.err.starts_with("fido2vel: ") && r.err.ends_with(": Input/output error\n")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(list_dir(dir + "/Bases").size(), 6u) << "no second base";
            EXPECT_EQ(check_base(dir + "/Bases/area").msgs.size(), 1u);
        }
    }
}

// Too few handles for the base's files: the run ends with the line of the
// step that could not open its file, and standard error names that file,
// never a missing index or data file of a base that only was not made yet.
TEST(Fido2velFaults, TooManyOpenFilesNamesTheOpenThatFailed) {
    const std::string root = fresh_dir();
    std::vector<std::pair<std::string, bytes_t>> files = {{"1.MSG", msg_body("first\r")}, {"2.MSG", msg_body("two\r")}};
    bool completed = false;
    unsigned failed = 0;
    for (unsigned handles = 4; handles <= 24 && !completed; ++handles) {
        SCOPED_TRACE(std::to_string(handles) + " handles");
        const std::string dir = root + "/" + std::to_string(handles);
        put_files(dir + "/msgs", files);
        run_result r;
        r.rc = run_program("fido2vel", {"msgs", "area"}, dir, &r.out, {"TZ=GMT0"},
                           "exec prlimit --nofile=" + std::to_string(handles), &r.err);
        if (r.rc == 0) {
            completed = true;
            EXPECT_EQ(r.err, "");
            continue;
        }
        // Too few for the program to be loaded at all (the handles the test
        // runner leaves open count too).
        if (r.out.empty() && !r.err.starts_with("fido2vel: ")) continue;
        ++failed;
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_EQ(r.out.find("damaged base"), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.starts_with("fido2vel: ") && r.err.ends_with(": Too many open files\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The next run with enough handles completes the base.
        const run_result again = fido2vel(dir, {"msgs", "area"});
        EXPECT_EQ(again.rc, 0) << again.out;
        EXPECT_EQ(texts(check_base(dir + "/AREA", true)).size(), 2u);
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(failed, 3u) << "the header, data and index files at least";
}
