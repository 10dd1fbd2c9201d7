// mbox2vel run as a program: mbox files, Maildirs and MH folders, each message
// stored as INET2VEL stores it from a file of its own; duplicates, output,
// bad inputs, the stream reader, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/convhelp.h"
#include "mboximport/mbox.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/testutil.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Runs the built program as a process of its own through run(). TZ is GMT0 unless a test passes
// another environment, so a time that depends on the local zone comes out the same on each
// machine. The launcher is shell text that goes with the command; the memory tests pass an "exec
// prlimit" there.
run_result mbox2vel(const std::string& cwd, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {"TZ=GMT0"}, const std::string& launcher = "") {
    return run("mbox2vel", cwd, args, env, launcher);
}

// Calls the program's main function inside the test process. Faults set with plat_fail_nth and the
// counts of plat_call_count belong to this process, so tests that inject failures need this form
// and not mbox2vel(). The base is "area", which appears on disk as AREA.
run_result mbox2vel_here(const std::string& cwd, const std::string& mailbox = "box") {
    return run_here(mbox2vel_main, cwd, {mailbox, "area"});
}

// Names are taken relative to `dir`, and only `dir` itself is created: a name with a folder in it
// needs that folder to exist already. With an empty list the call just makes the folder.
void put_files(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(dir);
    for (const auto& [name, data] : files) write_file(dir + "/" + name, data);
}

// The closing line of a complete run, compared byte for byte. The wording does not change with the
// count: summary(1, 0) is "1 messages stored, 0 duplicates, 0 skipped\n".
std::string summary(unsigned stored, unsigned duplicates, unsigned skipped = 0) {
    return std::to_string(stored) + " messages stored, " + std::to_string(duplicates) + " duplicates, " +
           std::to_string(skipped) + " skipped\n";
}

// What contents() compares, and the time written: everything but the time
// imported.
std::vector<std::string> described(const stored_base& b) {
    // Entry i of contents() is taken to describe message i of the base, so the written time and
    // its zone can be appended by index.
    std::vector<std::string> all = contents(b);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] += "|written=" + std::to_string(b.msgs[i].hdr.written.time) + "/" +
                  std::to_string(b.msgs[i].hdr.written.zone);
    return all;
}

// The messages as files of their own (in `dir`/one, named in their order),
// imported by INET2VEL into the base REF in `dir`.
stored_base inet2vel_of(const std::string& dir, const std::vector<std::string>& messages) {
    // Folder and base are both cleared first, as one test may call this several times in the same
    // `dir`. Old files would match the wildcard again, and messages left in REF would turn up in
    // the result or make new ones count as duplicates.
    fs::remove_all(dir + "/one");
    fs::create_directories(dir + "/one");
    for (const char* ext : {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"}) fs::remove(dir + "/REF" + ext);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        char name[32];
        // Padded to six digits so that the order of the names is the order of the messages:
        // 000002.txt sorts before 000010.txt, where 10.txt would sort before 2.txt.
        std::snprintf(name, sizeof name, "%06zu.txt", i + 1);
        write_file(dir + "/one/" + name, messages[i]);
    }
    // The reference import uses --decode, while mbox2vel is run without an option: the tests hold
    // the default of the one equal to this mode of the other. The base is given as "ref" and read
    // back as REF.
    const run_result r = run("INET2VEL", dir, {"--decode", "one/*.txt", "ref"});
    EXPECT_EQ(r.rc, 0) << r.out;
    return check_base(dir + "/REF");
}

// Each file of `dir`, in the order of its name.
std::vector<std::string> files_of(const std::string& dir) {
    std::vector<std::string> all;
    for (const std::string& name : list_dir(dir)) all.push_back(to_string(read_file(dir + "/" + name)));
    return all;
}

// An mbox split by its rule, line by line: every line that begins "From "
// begins a message; a message ends with the line before it, without that
// line when it is empty ("\n" or "\r\n").
std::vector<std::string> reference_split(const std::string& box) {
    // A deliberately simple second implementation of the rule, working on the whole mailbox in
    // memory, to judge the windowed reader by. `box` is expected to begin with a "From " line,
    // since text before the first one would be joined to the first message.
    std::vector<std::string> msgs;
    std::string cur;
    bool in = false;
    // Ends the message in `cur` and takes off at most one empty line. A message of several empty
    // lines at its end keeps the others, and a From line followed directly by another yields an
    // empty string, which still counts as a message.
    auto close = [&] {
        // Text that does not end in a line feed has an unfinished last line, which is not an empty
        // one, so nothing is removed from it.
        if (!cur.empty() && cur.back() == '\n') {
            // Looks for the line feed before the final one to find where the last line starts. For
            // "x\n\n" the search begins at index 1 and finds it there, so the last line starts at
            // 2, is "\n", and "x\n" remains. For "\n" alone there is no earlier one; the line
            // starts at 0 and the message becomes empty.
            const std::size_t prev = cur.size() >= 2 ? cur.rfind('\n', cur.size() - 2) : std::string::npos;
            const std::size_t line_start = prev == std::string::npos ? 0 : prev + 1;
            const std::string_view last_line(cur.data() + line_start, cur.size() - line_start);
            if (last_line == "\n" || last_line == "\r\n") cur.resize(line_start);
        }
        msgs.push_back(cur);
        cur.clear();
    };
    std::size_t i = 0;
    while (i < box.size()) {
        const std::size_t nl = box.find('\n', i);
        // The line keeps its line feed, so joining lines gives back the exact bytes. At the end of
        // the file without a line feed, substr takes whatever is left.
        const std::string line = box.substr(i, nl == std::string::npos ? std::string::npos : nl - i + 1);
        i += line.size();
        // With position 0, rfind tests the prefix only. The space is part of it, so "From: x" and
        // "Fromage" stay text, and so does a final "From" cut off before its space.
        if (line.rfind("From ", 0) == 0) {
            // The first From line has no message before it to end.
            if (in) close();
            in = true;
            continue;
        }
        cur += line;
    }
    // No From line follows the last message, so it is ended here; its trailing empty line goes by
    // the same rule.
    if (in) close();
    return msgs;
}

// The messages mbox_next gives for the file `path`, read through `window`;
// *large counts those it tells larger than the window.
std::vector<std::string> read_through(const std::string& path, std::size_t window, unsigned* large) {
    int fd = -1;
    EXPECT_EQ(plat_open_read(path, &fd), PLAT_OK);
    mbox_reader r;
    // The file length is handed over together with the window size, and the mailbox is expected to
    // be accepted: callers pass files that begin with a From line.
    EXPECT_EQ(mbox_start(r, fd, plat_length(fd), window), MBOX_MESSAGE);
    std::vector<std::string> got;
    if (r.have == 0) r.next_from = -1;
    std::span<const std::uint8_t> m;
    for (;;) {
        const mbox_result res = mbox_next(r, &m);
        if (res == MBOX_END) break;
        // Only a notice that a message exceeds the window. The message itself comes from a
        // following call, so the loop goes on without storing anything.
        if (res == MBOX_LARGE) {
            ++*large;
            continue;
        }
        EXPECT_EQ(res, MBOX_MESSAGE);
        // EXPECT_EQ does not leave the function, so an unexpected result has to end the loop here
        // or it might be repeated without end.
        if (res != MBOX_MESSAGE) break;
        // Copied before the next call, because the span only refers to bytes it does not own.
        got.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
        // The reader numbers messages from 1, and a large message takes one number despite its
        // extra notice. The program's messages to the user rest on such numbers.
        EXPECT_EQ(r.number, got.size());
    }
    plat_close(fd);
    return got;
}

// For callers that do not care how many messages were announced as large.
std::vector<std::string> read_through(const std::string& path, std::size_t window) {
    unsigned large = 0;
    return read_through(path, window, &large);
}

// Turns a base name as typed into the name its files have on disk: "box_base" is found as
// BOX_BASE.
std::string upper(std::string s) {
    ascii_upper_in_place(s);
    return s;
}

// Asks the shell whether a command exists, so that a test can skip itself where an optional tool
// is not installed. The name goes into the command unquoted and must be a plain word.
bool have_tool(const char* name) {
    return std::system(("command -v "s + name + " > /dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// ---- command line --------------------------------------------------------------------

TEST(Mbox2vel, ALineThatCannotRunIsNamedOnStandardError) {
    struct line_case {
        std::vector<std::string> args;
        const char* why;
    };
    // The cases also fix how a line is read: options are recognised after operands, a lone "-" is
    // not reported as an unknown option, and "--" is not itself counted as an operand.
    const line_case cases[] = {
        {{}, "missing mailbox and base name"},
        {{"box"}, "missing base name after 'box'"},
        {{"box", "b", "c"}, "extra operand 'c'"},
        {{"-x", "box", "b"}, "unknown option '-x'"},
        {{"box", "-", "--all"}, "unknown option '--all'"},
        {{"--", "box"}, "missing base name after 'box'"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string dir = fresh_dir();
        // The mailbox is a proper one, so the refusal can come only from the command line.
        write_file(dir + "/box", "From a\n\nbody\n");
        const run_result r = mbox2vel(dir, c.args);
        // A bad command line exits with 2, apart from the 1 of a run that started and failed.
        // Nothing goes to standard output.
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mbox2vel: "s + c.why + "\nTry 'mbox2vel --help'.\n");
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"box"})) << "no base is opened";
    }
}

TEST(Mbox2vel, NamesThatBeginWithADashAfterTheDoubleDash) {
    const std::string dir = fresh_dir();
    write_file(dir + "/-box", "From a\nSubject: one\n\nbody\n");
    // Without "--" these two names would be read as options. After it they are the mailbox and the
    // base.
    const run_result r = mbox2vel(dir, {"--", "-box", "-b"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("1 messages stored", 0), 0u) << r.out;
    EXPECT_EQ(check_base(dir + "/-B").msgs.size(), 1u);
}

TEST(Mbox2vel, HelpAndVersionAnswerAloneAndTouchNothing) {
    const std::string dir = fresh_dir();
    // No mailbox and no base are given, yet the exit code is 0: a request for help is not answered
    // with the complaint about missing operands.
    for (const char* ask : {"-h", "--help", "/?"}) {
        const run_result r = mbox2vel(dir, {ask});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out.rfind("usage: mbox2vel [--raw] [--charset CS] <mailbox> <vel_name>\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("See mbox2vel(1)."), std::string::npos) << r.out;
    }
    const run_result v = mbox2vel(dir, {"--version"});
    EXPECT_EQ(v.rc, 0);
    // Only the beginning is compared, so the test does not need to follow each change of the
    // version number.
    EXPECT_EQ(v.out.rfind("mbox2vel (vel) ", 0), 0u) << v.out;
    EXPECT_TRUE(list_dir(dir).empty());
}

// ---- mbox files ------------------------------------------------------------------------

TEST(Mbox2vel, MboxMessagesAreStoredAsInet2velStoresTheirFiles) {
    // Each case gives the mailbox and, written out by hand, the messages it must yield. The same
    // messages then go through INET2VEL as single files, and both bases have to agree.
    struct mbox_case {
        const char* what;
        std::string box;
        std::vector<std::string> messages;
    };
    const std::string one =
        "From: ann@example.org (Ann Lind)\nTo: bob@example.org\nSubject: one\n"
        "Date: Mon, 3 Jan 1994 10:00:00 -0500\nMessage-ID: <1@example.org>\n\nfirst\n";
    // Replies to the Message-ID of the first message, so the pair carries a reference from one
    // message to another through both importers.
    const std::string two = "Subject: two\nIn-Reply-To: <1@example.org>\n\nsecond\n";
    // In the case with several empty lines, three follow "para" and two stay, as only the last
    // belongs to the separator; the second message has two and keeps one, "\n". The byte value
    // case gives its string an explicit length of 6, as a zero byte would otherwise end it at
    // once.
    const mbox_case cases[] = {
        {"two messages, LF", "From ann@example.org Mon Jan  3 15:00:00 1994\n" + one + "\nFrom bob Tue Jan  4 09:00:00 1994\n" + two + "\n",
         {one, two}},
        {"quoted From lines stay as they are",
         "From a\nSubject: q\n\n>From the harbour\n>>From further\nsaid From here\n\nFrom b\n" + two,
         {"Subject: q\n\n>From the harbour\n>>From further\nsaid From here\n", two}},
        {"CRLF line ends everywhere",
         "From a Mon Jan  3 15:00:00 1994\r\nSubject: one\r\n\r\nfirst\r\n\r\nFrom b\r\nSubject: two\r\n\r\nsecond\r\n\r\n",
         {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n"}},
        {"CRLF messages between LF separators",
         "From a\nSubject: one\r\n\r\nfirst\r\n\nFrom b\nSubject: two\r\n\r\nsecond\r\n\n",
         {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n"}},
        {"no empty line before the next From line, nor at the end",
         "From a\nSubject: one\n\nfirst\nFrom b\nSubject: two\n\nsecond",
         {"Subject: one\n\nfirst\n", "Subject: two\n\nsecond"}},
        {"a last message cut short in its header", "From a\n" + one + "\nFrom b\nSubject: tw",
         {one, "Subject: tw"}},
        {"empty lines inside, and only the last one goes",
         "From a\nSubject: x\n\n\npara\n\n\n\nFrom b\n\n\n", {"Subject: x\n\n\npara\n\n\n", "\n"}},
        {"a From line right after another", "From a\nFrom b\nSubject: two\n\nbody\n", {"", "Subject: two\n\nbody\n"}},
        {"a From line at the very end", "From a\nSubject: one\n\nx\n\nFrom c", {"Subject: one\n\nx\n", ""}},
        {"From: lines and Fromage are no separators",
         "From a\nSubject: s\n\ntext\n\nFrom: not a separator\nFromage\n\n",
         {"Subject: s\n\ntext\n\nFrom: not a separator\nFromage\n"}},
        {"a message without header lines", "From a\n\njust a body\n\n", {"\njust a body\n"}},
        {"every byte value", "From a\nSubject: bytes\n\n"s + std::string("\0\x01\x7f\x80\xff\r", 6) + "\n\n",
         {"Subject: bytes\n\n"s + std::string("\0\x01\x7f\x80\xff\r", 6) + "\n"}},
    };
    for (const mbox_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = fresh_dir();
        write_file(dir + "/box", c.box);
        // The splitter is checked against the hand-written lists first, since the random tests
        // further down have nothing else to compare with. ASSERT stops here, because a wrong
        // reference would make the comparisons after it meaningless.
        ASSERT_EQ(reference_split(c.box), c.messages) << "the test's own splitter";
        const run_result r = mbox2vel(dir, {"box", "area"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, summary(static_cast<unsigned>(c.messages.size()), 0));
        const stored_base got = check_base(dir + "/AREA");
        // The reference import works in the same folder but under one/ and REF, so it leaves the
        // mailbox and AREA alone.
        EXPECT_EQ(described(got), described(inet2vel_of(dir, c.messages)));
        EXPECT_EQ(to_string(read_file(dir + "/box")), c.box) << "the mailbox is only read";
    }
}

TEST(Mbox2vel, ARerunStoresNothingAndOnlyTheSameWholeMessageIsADuplicate) {
    const std::string dir = fresh_dir();
    // The same body under other header lines is another message; the same
    // message twice is one.
    const std::string a = "Subject: Thanks\nTo: ann\n\nThanks!\n", b = "Subject: Thanks\nTo: bob\n\nThanks!\n";
    // The order is a, b, a: two messages are stored and the third is the duplicate. The From lines
    // differ between the two copies of `a`, so the separator plays no part in telling messages
    // apart.
    write_file(dir + "/box", "From x\n" + a + "\nFrom y\n" + b + "\nFrom z\n" + a + "\n");
    run_result r = mbox2vel(dir, {"box", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, summary(2, 1));
    EXPECT_EQ(described(check_base(dir + "/AREA")), described(inet2vel_of(dir, {a, b})));
    // Taken after the first run, so that the comparison below covers the bytes of the base files
    // and not just the messages in them.
    const auto before = snapshot(dir, "AREA");
    r = mbox2vel(dir, {"box", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, summary(0, 3));
    EXPECT_EQ(snapshot(dir, "AREA"), before) << "nothing written for duplicates";
    // A message that comes new later is stored, the others not again.
    write_file(dir + "/box", "From x\n" + a + "\nFrom q\nSubject: new\n\nnew\n\nFrom y\n" + b);
    r = mbox2vel(dir, {"box", "area"});
    EXPECT_EQ(r.out, summary(1, 2));
    // The new message stood second in the mailbox but comes last in the base: messages are
    // appended, whatever stands around them in the mailbox.
    EXPECT_EQ(texts(check_base(dir + "/AREA")), (std::vector<std::string>{"Thanks!\n", "Thanks!\n", "new\n"}));
}

TEST(Mbox2vel, ABaseWithoutAHistoryStoresEveryMessageEachTime) {
    const std::string dir = fresh_dir();
    write_file(dir + "/box", "From x\nSubject: s\n\nbody\n");
    // An ordinary base is made first and then altered on disk. It has to be closed before its
    // files are read and rewritten here.
    ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
    vel_close();
    // The history's capacity of 0, as mail2vel makes its base.
    bytes_t vhd = read_file(dir + "/AREA.VHD");
    vel_status st;
    // The status record lies 8 bytes into the .VHD file. It is decoded, one field is changed, and
    // it is encoded into the same place, so the bytes around it stay as they were.
    vel_decode_status(vhd.data() + 8, st);
    st.max_crcs = 0;
    vel_encode_status(st, vhd.data() + 8);
    write_file(dir + "/AREA.VHD", vhd);
    fs::remove(dir + "/AREA.VCH");
    // The same message is stored in both runs, so the base holds 1 and then 2; with a history the
    // second run would have reported a duplicate.
    for (unsigned run_no = 1; run_no <= 2; ++run_no) {
        const run_result r = mbox2vel(dir, {"box", "area"});
        EXPECT_EQ(r.out, summary(1, 0));
        EXPECT_EQ(check_base(dir + "/AREA").msgs.size(), run_no);
    }
    // The import must not bring the history file back on its own.
    EXPECT_FALSE(file_exists(dir + "/AREA.VCH"));
}

TEST(Mbox2vel, HeaderTooLongIsToldWithTheMessageNumber) {
    std::string big;
    // Counting from 10000 gives each line the same width, 55 bytes with its line feed, so the
    // header reaches 165000 bytes before the Subject line. That Subject lies past what the header
    // may hold and is kept as text.
    for (int i = 0; i < 3000; ++i) big.append("X-Line-").append(std::to_string(10000 + i)).append(": ").append(40, 'h').append("\n");
    big += "Subject: late\n\nbody\n";
    const std::string dir = fresh_dir();
    write_file(dir + "/box", "From a\nSubject: first\n\none\n\nFrom b\n" + big + "\nFrom c\nSubject: third\n\nthree\n");
    const run_result r = mbox2vel(dir, {"box", "area"});
    EXPECT_EQ(r.rc, 0);
    // Messages are counted from 1, so the one after "first" is number 2. The notice comes before
    // the closing line, and the message still counts as stored.
    EXPECT_EQ(r.out, "header of message 2 of box too long: the rest is stored as text\n" + summary(3, 0));
    EXPECT_EQ(described(check_base(dir + "/AREA")),
              described(inet2vel_of(dir, {"Subject: first\n\none\n", big, "Subject: third\n\nthree\n"})));
}

TEST(Mbox2vel, AnMboxThatVeldumpExportedImportsAsItsMessages) {
    const std::string dir = fresh_dir();
    ASSERT_EQ(run("INET2VEL", dir, {std::string(VEL_EXAMPLES) + "/inet/*.TXT", "inet"}).rc, 0);
    // veldump writes the mailbox to standard output, which is saved as a file below and given to
    // mbox2vel.
    const run_result exported = run("veldump", dir, {"--mbox", "inet"});
    ASSERT_EQ(exported.rc, 0);
    write_file(dir + "/inet.mbox", exported.out);
    const run_result r = mbox2vel(dir, {"inet.mbox", "back"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, summary(4, 0));
    const stored_base back = check_base(dir + "/BACK");
    // The expected messages come from the exported text itself, split by the rule, so this checks
    // the import alone. The comparison with the base INET further down covers the whole way out
    // and back.
    EXPECT_EQ(described(back), described(inet2vel_of(dir, reference_split(exported.out))));
    // The same subjects and texts as the messages exported.
    const stored_base inet = check_base(dir + "/INET");
    // ASSERT, because the loop indexes both lists with the same i.
    ASSERT_EQ(back.msgs.size(), inet.msgs.size());
    for (std::size_t i = 0; i < back.msgs.size(); ++i) {
        EXPECT_EQ(hfield(back.msgs[i], HF_SUBJECT), hfield(inet.msgs[i], HF_SUBJECT));
        EXPECT_EQ(back.msgs[i].hdr.written.time, inet.msgs[i].hdr.written.time);
    }
}

// ---- the stream reader ---------------------------------------------------------------

TEST(MboxReader, EveryWindowGivesTheMessagesOfTheRule) {
    // Mailboxes made of lines that meet the rule's edges, cut anywhere.
    const std::vector<std::string> pieces = {
        "From a@b Mon Jan  3 10:00:00 1994\n", "From x\r\n", "\n", "\r\n", "Subject: s\n", "text line\n",
        ">From quoted\n", "From", "abc", "\r", "From: header\n", std::string(40, 'l') + "\n", "\n\n",
    };
    // A fixed seed makes the same mailboxes on each run, so a failing round can be repeated.
    std::mt19937 rnd(20);
    const std::string dir = fresh_dir();
    for (int round = 0; round < 300; ++round) {
        // Each mailbox begins with a From line, which both the reader and the reference splitter
        // expect.
        std::string box = "From first\n";
        const int n = static_cast<int>(rnd() % 40);
        for (int i = 0; i < n; ++i) box += pieces[rnd() % pieces.size()];
        // In about a third of the rounds the end is cut off, possibly inside a line or a
        // separator. The limit keeps the opening "From ": the shortest mailbox has 11 bytes, so at
        // most 5 go and "From f" is left; longer ones lose at most 7 and keep at least 6 bytes as
        // well.
        if (rnd() % 3 == 0) box.resize(box.size() - rnd() % std::min<std::size_t>(box.size() - 5, 8));
        write_file(dir + "/box", box);
        const std::vector<std::string> want = reference_split(box);
        // The small windows are shorter than some of the lines, the longest being 41 bytes, so
        // separators and line ends fall across window borders. The slightly different sizes move
        // those borders to other places in the same mailbox.
        for (std::size_t window : {std::size_t{16}, std::size_t{17}, std::size_t{23}, std::size_t{64}, MBOX_WINDOW}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", window " + std::to_string(window));
            // The window may change how the file is read but not what comes out. The first
            // mismatch stops the test and prints the mailbox that caused it.
            ASSERT_EQ(read_through(dir + "/box", window), want) << box;
        }
    }
}

TEST(MboxReader, MessagesLargerThanTheWindowAreReadWhole) {
    const std::string dir = fresh_dir();
    std::string box;
    std::vector<std::string> want;
    // Sizes on both sides of the window. The filling stops at the first line end at or past the
    // size, so a message may be a few bytes longer. For 10 and 0 the Subject line and its empty
    // line are already enough and no text is added.
    for (std::size_t size : {std::size_t{10}, MBOX_WINDOW - 40, MBOX_WINDOW, MBOX_WINDOW + 1, 3 * MBOX_WINDOW + 7, std::size_t{0}}) {
        std::string m = "Subject: " + std::to_string(size) + "\n\n";
        for (std::size_t i = 0; m.size() < size; ++i) m += "line " + std::to_string(i) + "\n";
        box += "From sender Mon Jan  3 10:00:00 1994\n" + m + "\n";
        want.push_back(m);
    }
    write_file(dir + "/box", box);
    unsigned large = 0;
    EXPECT_EQ(read_through(dir + "/box", MBOX_WINDOW, &large), want);
    // The sizes MBOX_WINDOW, MBOX_WINDOW + 1 and 3 * MBOX_WINDOW + 7 are the three; the message
    // made for MBOX_WINDOW - 40 is not announced.
    EXPECT_EQ(large, 3u) << "told before each long read";
    // And through the program: the large ones too are the messages INET2VEL
    // stores from their files.
    EXPECT_EQ(mbox2vel(dir, {"box", "area"}).out, summary(static_cast<unsigned>(want.size()), 0));
    EXPECT_EQ(described(check_base(dir + "/AREA")), described(inet2vel_of(dir, want)));
}

// Read and parsed ahead on other threads, a mailbox gives the base and the
// lines it gives read on one: over many chunks, messages larger than the
// window among them, duplicates, a header too long for its record, empty
// messages and a last one cut short.
TEST(Mbox2vel, ReadAheadStoresWhatOneThreadStores) {
    std::string box;
    for (unsigned i = 0; i < 1500; ++i) {
        // The sender varies but stands in the separator, which is no part of the message, so the
        // empty messages below still count as alike.
        box += "From sender" + std::to_string(i % 7) + " Sat Mar 19 21:05:00 1994\n";
        // Only the From line was written, so the next one follows directly. This happens for i =
        // 5, 216, 427 and so on up to 1482, eight times in all: the first is stored and seven are
        // duplicates.
        if (i % 211 == 5) continue;  // an empty message
        const unsigned kind = i % 500;
        std::string head = "From: a" + std::to_string(i % 13) + "@b.c (A)\nSubject: s" + std::to_string(i) +
                           "\nDate: Sat, 19 Mar 1994 21:05:00 +0100\n";
        // Holds for i = 17, 517 and 1017. Together with the fixed body below these three are
        // identical, which adds two duplicates. The other messages with a header carry i in their
        // subject and so are distinct.
        if (kind == 17) head = "Subject: same\n";  // a duplicate after its first
        if (kind == 42)
            for (int h = 0; h < 5000; ++h) head += "X-Long-" + std::to_string(h) + ": header\n";
        // Body lengths run from 1 to 9000 letters without a regular step, so borders between
        // chunks fall at many different places within messages.
        std::string body = std::string(1 + i * 97 % 9000, static_cast<char>('a' + i % 26)) + "\n";
        if (kind == 99) body = std::string((3u << 19) + i, 'L') + "\n";  // larger than the window
        if (kind == 250) body = std::string((5u << 17) + i, 'M') + "\n";  // within it, larger than a chunk
        if (kind == 17) body = "same\n";
        box += head + "\n" + body + "\n";
    }
    box += "From last\nSubject: cut\n\nno line end";
    // Both runs get the same mailbox, each in a folder of its own. The results are kept under
    // index 0 and 1, which the arrays below follow.
    const two_runs t = run_with_and_without_threads("mbox2vel", {"box", "area"}, {"TZ=GMT0"},
                                                    [&](const std::string& dir) { write_file(dir + "/box", box); });
    const std::string out[2] = {t.r[0].out, t.r[1].out};
    std::vector<std::string> stored[2];
    std::vector<bytes_t> files[2];
    for (int threads = 0; threads < 2; ++threads) {
        EXPECT_EQ(t.r[threads].rc, 0) << out[threads];
        stored[threads] = described(check_base(t.dir[threads] + "/AREA"));
        // The time imported is the clock's second: left out.
        for (auto& [name, bytes] : snapshot_timeless(t.dir[threads], "AREA")) files[threads].push_back(std::move(bytes));
    }
    EXPECT_EQ(out[1], out[0]);
    // The message made for i = 42 is the 43rd. Empty messages before it are counted too, or the
    // number would be 42.
    EXPECT_NE(out[0].find("header of message 43 of box too long"), std::string::npos) << out[0];
    // Two of the three alike and seven of the eight empty ones.
    EXPECT_NE(out[0].find(" 9 duplicates, 0 skipped\n"), std::string::npos) << out[0];
    // Compared inside EXPECT_TRUE so that a mismatch reports just that, without printing megabytes
    // of message text.
    EXPECT_TRUE(stored[1] == stored[0]);
    for (std::size_t f = 0; f < files[0].size(); ++f) EXPECT_TRUE(files[1][f] == files[0][f]) << "file " << f;
}

TEST(Mbox2vel, AnMboxLargerThanTheMemoryItMayUseImports) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
    if (!have_tool("prlimit")) GTEST_SKIP() << "no prlimit";
    // 96 MiB of messages under a limit of 64 MiB of address space.
    const std::string dir = fresh_dir();
    std::string chunk;
    // Each message is 3021 bytes, so the chunk of 256 is 773376 bytes. The "m" in the subject is a
    // mark that is replaced by a running number when the chunk is written.
    for (int i = 0; i < 256; ++i)
        chunk += "From s\nSubject: m\n\n" + std::string(3000, static_cast<char>('a' + i % 26)) + "\n\n";
    unsigned n = 0;
    {
        std::FILE* f = std::fopen((dir + "/box").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Writes whole chunks until 96 MiB are reached. The chunk length before numbering is what
        // counts: k runs from 0 to 130, which makes 131 chunks and 33536 messages.
        for (unsigned k = 0; k * chunk.size() < (96u << 20); ++k) {
            // Each message its own, so that none is a duplicate.
            std::string c = chunk;
            // Replaces the ten characters "Subject: m" in each message. The new text has a digit
            // where the mark was, so the search that goes on behind it does not find the same
            // place again.
            for (std::size_t at = c.find("Subject: m"); at != std::string::npos; at = c.find("Subject: m", at + 1))
                c.replace(at, 10, "Subject: " + std::to_string(n++));
            std::fwrite(c.data(), 1, c.size(), f);
        }
        // Closed before the program starts, as part of the mailbox may still be in the buffer
        // until then.
        std::fclose(f);
    }
    // The limit covers the whole address space, 67108864 bytes, so neither reading the 96 MiB into
    // memory nor mapping them at once would fit. The exec puts prlimit in the place of the shell.
    const run_result r = mbox2vel(dir, {"box", "area"}, {"TZ=GMT0"}, "exec prlimit --as=" + std::to_string(64u << 20));
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, summary(n, 0));
    EXPECT_EQ(check_base(dir + "/AREA").msgs.size(), n);
}

TEST(Mbox2vel, AMessageLargerThanMemoryAllowsEndsTheRunWithAllocError) {
    const std::string dir = fresh_dir();
    // The second message has a body of 200 MiB (a hole in the file).
    const std::string head = "From a\nSubject: small\n\nsmall\n\nFrom b\nSubject: huge\n\n";
    write_file(dir + "/box", head);
    // Growing the file adds zero bytes without writing them. They contain no line feed, so the
    // body of the second message is a single line of 200 MiB.
    fs::resize_file(dir + "/box", head.size() + (200u << 20));
    {
        // Opened for appending, so this text lands behind the hole. It ends the huge message
        // properly and adds a third one that the run must not reach.
        std::FILE* f = std::fopen((dir + "/box").c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs("\n\nFrom c\nSubject: after\n\nafter\n", f);
        std::fclose(f);
    }
    std::vector<std::string> env = {"TZ=GMT0"};
    std::string launcher;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
    if (!have_tool("prlimit")) GTEST_SKIP() << "no prlimit";
    // 96 MiB is enough for the program and the small message, but less than half of the huge body.
    launcher = "exec prlimit --as=" + std::to_string(96u << 20);
    const run_result r = mbox2vel(dir, {"box", "area"}, env, launcher);
    EXPECT_EQ(r.rc, 1);
    // The error line stands alone: a run that breaks off prints no count of messages.
    EXPECT_EQ(r.out, "alloc error\n");
    EXPECT_EQ(r.err, "mbox2vel: Cannot allocate memory\n");
    // What was stored before the failure stays and the base can be read. The message after the
    // huge one is missing, so the run did not pass over the failure and go on.
    EXPECT_EQ(texts(check_base(dir + "/AREA")), (std::vector<std::string>{"small\n"}));
}

// Memory that runs out where no step looks for it (the listing of a folder
// of many messages, under a very low limit) ends the run as where one does,
// never with an abort.
TEST(Mbox2vel, AListingThatMemoryCannotHoldEndsWithAllocError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
    if (!have_tool("prlimit")) GTEST_SKIP() << "no prlimit";
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/mh");
    // Names made of digits alone are what an MH folder's messages have, so each of the 12000 files
    // belongs in the listing. That their contents are alike does not matter, as the run ends
    // before any is stored.
    for (int i = 1; i <= 12000; ++i) write_file(dir + "/mh/" + std::to_string(i), "Subject: s\n\nbody\n");
    // A limit the program loads in (about 6 MiB) and its listing does not fit in.
    const run_result r = mbox2vel(dir, {"mh", "area"}, {"TZ=GMT0"}, "exec prlimit --as=" + std::to_string(7500u * 1024));
    // Exit code 127 means that the program did not start, for instance because its libraries could
    // not be loaded under so low a limit. That says nothing about the listing.
    if (r.rc == 127) GTEST_SKIP() << "the program does not load under the limit here: " << r.err;
    EXPECT_EQ(r.rc, 1) << "not an abort";
    EXPECT_EQ(r.out, "alloc error\n");
    EXPECT_EQ(r.err, "mbox2vel: Cannot allocate memory\n");
    // The folder is listed before the base is opened, so a failure there leaves no base files
    // behind.
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"mh"})) << "no base is made";
}

// The line on standard error names the base file as the command line named
// it: a folder that is not there, a header file that may not be made.
TEST(Mbox2vel, ABaseThatCannotBeMadeSaysWhyOnStandardError) {
    const std::string dir = fresh_dir();
    put_files(dir + "/md/new", {{"1", "Subject: one\n\none"}});
    // Both cur/ and new/ are needed for the folder to pass as a Maildir; without this one the run
    // would end before it came to the base.
    fs::create_directories(dir + "/md/cur");
    run_result r = mbox2vel(dir, {"md", "nosuchdir/b"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "vel_open returned 2\n");
    // The path keeps the letters as they were typed, "b" and not "B", although base files
    // otherwise get upper-case names on disk.
    EXPECT_EQ(r.err, "mbox2vel: nosuchdir/b.VHD: No such file or directory\n");
    // A read-only folder refuses the open (as for any user but root).
    plat_fail_clear();
    // Fails the first counted open of the run, which the line expected below shows to be that of
    // the base's header file. The fault is set in this process, so the program has to run here
    // too.
    plat_fail_nth(PLAT_CALL_OPEN, 1, EACCES);
    r = run_here(mbox2vel_main, dir, {"md", "Area"});
    // Cleared at once, so that the fault cannot hit the checks below or a later test.
    plat_fail_clear();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "vel_open returned 2\n");
    EXPECT_EQ(r.err, "mbox2vel: Area.VHD: Permission denied\n");
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"md"}));
}

TEST(Mbox2vel, AMessageTooLargeForADataFieldIsRefused) {
    const std::string dir = fresh_dir();
    std::error_code ec;
    // Maildir: a message file just past what a 32-bit data field length holds.
    put_files(dir + "/md/new", {{"1", "Subject: small\n\nsmall"}});
    fs::create_directories(dir + "/md/cur");
    write_file(dir + "/md/new/2", "Subject: huge\n\n");
    // 0x100000100 is 4 GiB and 256 bytes, just past what 32 bits can count. The file is grown
    // without writing its contents, and where the file system refuses that the test is skipped.
    fs::resize_file(dir + "/md/new/2", 0x100000100ull, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    run_result r = mbox2vel(dir, {"md", "area"});
    // Removed before the checks, so a failing one does not leave a file of this size behind.
    fs::remove(dir + "/md/new/2");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "message file md/new/2 too large\n");
    EXPECT_EQ(texts(check_base(dir + "/AREA")), (std::vector<std::string>{"small"}));
    // The header block counts as INET2VEL counts it: a message of that size
    // whose header lines take more than the bytes past the limit is stored
    // (told here, without the memory it would take).
    write_file(dir + "/big", "Subject: huge\n\n");
    fs::resize_file(dir + "/big", 0x100000100ull, ec);
    int fd = -1;
    ASSERT_EQ(plat_open_read(dir + "/big", &fd), PLAT_OK);
    EXPECT_EQ(mbox_body_fits(fd, 0, 0x100000100ull), MBOX_TOO_LARGE);
    // The header "Subject: huge\n\n" takes 15 bytes and is not counted as body. A length of
    // INET_MAX_BODY + 15 therefore leaves a body of exactly the limit, which fits, and the next
    // line is one byte over.
    EXPECT_EQ(mbox_body_fits(fd, 0, INET_MAX_BODY + 15), MBOX_MESSAGE);
    EXPECT_EQ(mbox_body_fits(fd, 0, INET_MAX_BODY + 16), MBOX_TOO_LARGE);
    plat_close(fd);
    fs::remove(dir + "/big");
}

// ---- Maildir and MH ---------------------------------------------------------------------

TEST(Mbox2vel, MaildirFilesOfCurAndNewInTheOrderOfTheirNames) {
    const std::string dir = fresh_dir();
    auto msg = [](const std::string& s) { return "From: " + s + "@example.org\nSubject: " + s + "\n\n" + s + " body\r\n"; };
    // The files of cur/ and new/ form one list: "1000.B" from new/ belongs between files of cur/.
    // Names that begin with a dot, the folder inside cur/ and all of tmp/ are left out, which
    // makes five messages of these nine files.
    put_files(dir + "/md/cur", {{"1000.a:2,S", msg("a")}, {"0999.z:2,", msg("z")}, {".hidden", msg("hidden")},
                                {"1000._x:2,", msg("_x")}});
    put_files(dir + "/md/new", {{"1000.B", msg("B")}, {"1001.c", msg("c")}, {".dot", msg("dot")}});
    put_files(dir + "/md/tmp", {{"1002.t", msg("tmp")}});
    put_files(dir + "/md/cur/folder", {{"1", msg("in a folder")}});
    // Byte order: digits, upper case, '_', lower case.
    const std::vector<std::string> order = {msg("z"), msg("B"), msg("_x"), msg("a"), msg("c")};
    const auto before = list_dir(dir + "/md/new");
    // Named with a slash at its end here and without one in the rerun below; both must work.
    const run_result r = mbox2vel(dir, {"md/", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, summary(5, 0));
    EXPECT_EQ(described(check_base(dir + "/AREA")), described(inet2vel_of(dir, order)));
    EXPECT_EQ(list_dir(dir + "/md/new"), before) << "nothing moved to cur/";
    EXPECT_EQ(list_dir(dir + "/md/tmp"), (std::vector<std::string>{"1002.t"}));
    // A rerun, with a file moved from new/ to cur/ meanwhile: the same message.
    fs::rename(dir + "/md/new/1001.c", dir + "/md/cur/1001.c:2,S");
    EXPECT_EQ(mbox2vel(dir, {"md", "area"}).out, summary(0, 5));
}

TEST(Mbox2vel, MhFilesNamedByNumbersInNumericOrder) {
    const std::string dir = fresh_dir();
    auto msg = [](const std::string& s) { return "Subject: " + s + "\n\n" + s + "\n"; };
    // Only names made entirely of digits are messages, sorted by value: "007" is 7 and stands
    // between 2 and 9, and 10 comes last, where byte order would put it before 2.
    put_files(dir + "/mh", {{"1", msg("1")}, {"10", msg("10")}, {"9", msg("9")}, {"2", msg("2")}, {"007", msg("007")},
                            {".mh_sequences", "unseen: 1-10\n"}, {"notes", msg("notes")}, {",3", msg("deleted")},
                            {"4.orig", msg("4.orig")}});
    // A folder whose name is a number is not a message, and the files in it are not looked for.
    put_files(dir + "/mh/5", {{"1", msg("subfolder")}});
    const run_result r = mbox2vel(dir, {"mh", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, summary(5, 0));
    EXPECT_EQ(described(check_base(dir + "/AREA")),
              described(inet2vel_of(dir, {msg("1"), msg("2"), msg("007"), msg("9"), msg("10")})));
}

// Whoever can write to a Maildir or MH folder can plant a link to a file
// only the user may read (for a run by root, /etc/shadow): an entry that is
// a link, whatever it points to, or no file at all is never opened; each is
// named on standard error and counted, and the run goes on. Folders inside
// are passed over without a word, as before. The mailbox named on the
// command line is opened as given.
TEST(Mbox2vel, FolderEntriesThatAreLinksAreSkippedAndNamed) {
    auto msg = [](const std::string& s) { return "Subject: " + s + "\n\n" + s + " body\n"; };
    struct link_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::pair<std::string, std::string>> links;  // (entry, target below the test folder)
        std::vector<std::string> fifos, folders;
        std::string mailbox;
        std::vector<std::string> stored;
        std::vector<std::string> skipped;  // in the order of the lines
    };
    // In the Maildir case four links and a FIFO are named, in the merged order of cur/ and new/.
    // The link ".7" and the MH links "notes" and ".mh_sequences" are passed over by their names,
    // like ordinary files so called, and are not counted. In the last two cases a link named as
    // the mailbox itself is followed.
    const link_case cases[] = {
        {"a Maildir",
         {{"md/cur/1:2,S", msg("one")}, {"md/new/4", msg("four")}, {"md/tmp/9", msg("tmp")}},
         {{"md/cur/2:2,S", "secret"}, {"md/new/3", "big"}, {"md/cur/5", "folder"}, {"md/new/6", "nothing"},
          {"md/new/.7", "secret"}},
         {"md/new/8"},
         {"md/cur/sub"},
         "md",
         {msg("one"), msg("four")},
         {"md/cur/2:2,S", "md/new/3", "md/cur/5", "md/new/6", "md/new/8"}},
        {"an MH folder",
         {{"mh/1", msg("one")}, {"mh/10", msg("ten")}},
         {{"mh/2", "secret"}, {"mh/9", "big"}, {"mh/notes", "secret"}, {"mh/.mh_sequences", "secret"}},
         {},
         {"mh/5"},
         "mh/",
         {msg("one"), msg("ten")},
         {"mh/2", "mh/9"}},
        {"an MH folder of links alone", {}, {{"only/1", "secret"}}, {}, {}, "only", {}, {"only/1"}},
        {"a Maildir named through a link", {{"real/cur/1", msg("one")}}, {{"md", "real"}, {"real/new/2", "secret"}},
         {}, {"real/new"}, "md", {msg("one")}, {"md/new/2"}},
        {"an mbox file named through a link", {{"box", "From a\n" + msg("boxed")}}, {{"named", "box"}}, {}, {},
         "named", {msg("boxed")}, {}},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = fresh_dir();
        write_file(dir + "/secret", "Subject: stolen\n\nSECRET outside\n");
        // More than 2 MiB, larger than the reading window, so a link to a long file is covered as
        // well as one to a short file.
        write_file(dir + "/big", "Subject: stolen\n\nSECRET long " + std::string(2u << 20, 'x') + "\n");
        fs::create_directories(dir + "/folder");
        // The order matters: folders come first, then files, then links, so that a folder reached
        // through a link, such as real/new, is already there.
        for (const std::string& f : c.folders) fs::create_directories(dir + "/" + f);
        for (const auto& [name, data] : c.files) put_files(fs::path(dir + "/" + name).parent_path(), {{fs::path(name).filename(), data}});
        for (const auto& [name, target] : c.links) {
            fs::create_directories(fs::path(dir + "/" + name).parent_path());
            // The targets are absolute paths, so they mean the same from whichever folder the link
            // lies in. The target need not exist, which is how "nothing" becomes a dangling link.
            fs::create_symlink(dir + "/" + target, dir + "/" + name);
        }
        // Opening a FIFO to read normally waits for a writer, and here none comes: a program that
        // opened this entry without checking it first would hang.
        for (const std::string& f : c.fifos) ASSERT_EQ(std::system(("mkfifo " + shell_quote(dir + "/" + f)).c_str()), 0);
        const run_result r = mbox2vel(dir, {c.mailbox, "area"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, summary(static_cast<unsigned>(c.stored.size()), 0, static_cast<unsigned>(c.skipped.size())));
        std::string err;
        // Each path begins with the mailbox as it was named, "md/new/2" even where md is a link to
        // real, and with a single slash also when the mailbox was given as "mh/".
        for (const std::string& path : c.skipped) err += "mbox2vel: " + path + ": not a regular file, skipped\n";
        EXPECT_EQ(r.err, err);
        const stored_base b = check_base(dir + "/AREA");
        std::vector<std::string> stored;
        // Builds the message again from subject and text. This works because the messages made by
        // msg() have no other header line.
        for (const stored_msg& m : b.msgs) stored.push_back("Subject: " + hfield(m, HF_SUBJECT) + "\n\n" + m.data.at(0));
        EXPECT_EQ(stored, c.stored);
        // Searches the raw bytes of the base files, so text from a link's target would be found in
        // whatever field or file it had landed.
        for (const auto& [name, bytes] : snapshot(dir, "AREA"))
            EXPECT_EQ(to_string(bytes).find("SECRET"), std::string::npos) << name;
    }
}

TEST(Mbox2vel, MailboxesWrittenByPythonsMailboxModule) {
    if (!have_tool("python3")) GTEST_SKIP() << "no python3";
    const std::string dir = fresh_dir();
    // Writes the three kinds from the same messages, and each one's messages
    // as files, as Python's own reader of that kind gives them, in order.
    write_file(dir + "/write.py", R"PY(
import email.message, mailbox, os, sys

out = sys.argv[1]
msgs = [
    b"From: ann@example.org (Ann Lind)\nTo: bob@example.org\nSubject: Plain\n"
    b"Date: Mon, 3 Jan 1994 10:00:00 GMT\nMessage-ID: <1@example.org>\n\n"
    b"Hello Bob,\n\nFrom the harbour: the boats are in.\n>From an earlier line.\n",
    b"Subject: crlf\r\nFrom: c@example.org\r\n\r\nline one\r\nline two\r\n",
    b"Subject: no end of line\n\nlast words",
    b"Subject: empty body\n\n",
    b"Subject: latin-1\nContent-Type: text/plain; charset=iso-8859-1\n\nK\xf8benhavn \xe9t\xe9\n",
    b"Subject: Thanks\nTo: ann\n\nThanks!\n",
    b"Subject: Thanks\nTo: bob\n\nThanks!\n",
    b"X-Long: " + b"word " * 60 + b"\n\tcontinued\nSubject: long\n\nFrom here on\n",
]
e = email.message.EmailMessage()
e["From"] = "Jos\u00e9 Mu\u00f1oz <jose@example.org>"
e["To"] = "list@example.org"
e["Subject"] = "Caf\u00e9 on the pier \u2013 Saturday"
e["Date"] = "Tue, 15 Nov 1994 08:12:31 -0500"
e.set_content("Bonjour \u00e0 tous,\nFrom 10 to 12 at the caf\u00e9.\n")
e.add_attachment(bytes(range(256)) * 8, maintype="application", subtype="octet-stream", filename="table.bin")
msgs.append(e.as_bytes())

def write_refs(name, parts):
    os.makedirs(os.path.join(out, name))
    for i, b in enumerate(parts):
        with open(os.path.join(out, name, "%06d.txt" % (i + 1)), "wb") as f:
            f.write(b)

box = mailbox.mbox(os.path.join(out, "box"))
for m in msgs:
    box.add(m)
box.close()
box = mailbox.mbox(os.path.join(out, "box"))
write_refs("ref_box", [box.get_bytes(k) for k in sorted(box.keys())])

md = mailbox.Maildir(os.path.join(out, "md"))
for i, m in enumerate(msgs):
    if i % 2:
        mm = mailbox.MaildirMessage(m)
        mm.set_subdir("cur")
        mm.add_flag("S")
        md.add(mm)
    else:
        md.add(m)
names = sorted((n, sub) for sub in ("cur", "new") for n in os.listdir(os.path.join(out, "md", sub)))
parts = []
for n, sub in names:
    with open(os.path.join(out, "md", sub, n), "rb") as f:
        parts.append(f.read())
write_refs("ref_md", parts)

mh = mailbox.MH(os.path.join(out, "mh"))
for m in msgs:
    mh.add(m)
mh.remove(2)
mh.set_sequences({"unseen": [1, 3, 4]})
write_refs("ref_mh", [mh.get_bytes(k) for k in sorted(mh.keys())])
)PY");
    // The script writes everything below the folder it gets as its argument: the three mailboxes
    // and the matching ref_ folders.
    ASSERT_EQ(std::system(("python3 " + shell_quote(dir + "/write.py") + " " + shell_quote(dir)).c_str()), 0);
    // Makes sure that the MH folder really contains a sequences file, so the import has something
    // to leave out.
    ASSERT_TRUE(file_exists(dir + "/mh/.mh_sequences"));
    struct kind {
        const char* mailbox;
        const char* refs;
    };
    for (const kind& k : {kind{"box", "ref_box"}, kind{"md", "ref_md"}, kind{"mh", "ref_mh"}}) {
        SCOPED_TRACE(k.mailbox);
        // The reference files are numbered with leading zeros, so reading them by name gives the
        // order in which the script listed the messages.
        const std::vector<std::string> want = files_of(dir + "/" + k.refs);
        const std::string base = std::string(k.mailbox) + "_base";
        // Each kind gets a base of its own, so equal messages in the three mailboxes do not count
        // as duplicates of one another.
        const run_result r = mbox2vel(dir, {k.mailbox, base});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, summary(static_cast<unsigned>(want.size()), 0));
        const stored_base got = check_base(dir + "/" + upper(base));
        EXPECT_EQ(described(got), described(inet2vel_of(dir, want)));
        // And a second run finds them all.
        EXPECT_EQ(mbox2vel(dir, {k.mailbox, base}).out, summary(0, static_cast<unsigned>(want.size())));
    }
    // Python's reader and ours split the mbox alike.
    EXPECT_EQ(reference_split(to_string(read_file(dir + "/box"))), files_of(dir + "/ref_box"));
}

// ---- output ------------------------------------------------------------------------------

TEST(Mbox2vel, OnATerminalAProgressLineAtMostTenTimesASecond) {
    // The progress line appears only on a terminal. script(1) provides one and passes on what the
    // program writes to it.
    if (!have_tool("script")) GTEST_SKIP() << "no script(1) for a terminal";
    const std::string dir = fresh_dir();
    const unsigned n = 120000;
    {
        std::string box;
        // Each subject is a different number, so none of the messages is a duplicate, and the
        // expected lines can have a fixed 0 there.
        for (unsigned i = 0; i < n; ++i) box += "From s\nSubject: " + std::to_string(i) + "\n\nbody\n\n";
        write_file(dir + "/box", box);
    }
    // This command does not go through run(), so the folder, the time zone and the path of the
    // program are set in it.
    const std::string cmd = "cd " + shell_quote(dir) + " && TZ=GMT0 " + shell_quote(std::string(VEL_BIN_DIR) + "/mbox2vel") +
                            " box area";
    const auto t0 = std::chrono::steady_clock::now();
    // With -e, script returns the exit code of the program, so `rc` speaks for the import. The
    // typescript goes to /dev/null, and the terminal output is caught from standard output.
    const int rc = std::system(("script -qfec " + shell_quote(cmd) + " /dev/null > " + shell_quote(dir + "/tty.out")).c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(rc, 0);
    const std::string out = to_string(read_file(dir + "/tty.out"));
    // The terminal shows LF as CR LF.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        // Splits at both characters, as progress lines overwrite each other with a carriage
        // return. The empty piece between CR and LF is dropped, so "5 ...\r9 ...\r\n" gives two
        // lines.
        const std::size_t end = out.find_first_of("\r\n", at);
        if (end > at) lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() + "\n", summary(n, 0));
    const std::regex progress("([0-9]+) messages stored, 0 duplicates, 0 skipped");
    unsigned long last = 0;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, progress)) << l;
        const unsigned long count = std::stoul(m[1]);
        // The count may stand still between two lines but must not go back.
        EXPECT_GE(count, last);
        last = count;
    }
    // The closing line has the same form as a progress line, so it is taken off the count.
    const std::size_t progress_lines = lines.size() - 1;
    // Ten lines a second, rounded down, and one more for a line shown right at the start: a run of
    // 0.35 s may show 3 + 1 = 4.
    EXPECT_LE(progress_lines, static_cast<std::size_t>(seconds * 10) + 1);
    // A short run may end before a progress line is due, so one is demanded only above half a
    // second.
    if (seconds > 0.5) {
        EXPECT_GT(progress_lines, 0u) << "a run of " << seconds << " s shows its progress";
    }
    // Not on a terminal: the last line alone.
    fs::remove_all(dir + "/AREA.VHD");
    for (const char* ext : {".VDT", ".VID", ".VDA", ".VHA", ".VCH"}) fs::remove(dir + "/AREA" + ext);
    EXPECT_EQ(mbox2vel(dir, {"box", "area"}).out, summary(n, 0));
}

TEST(Mbox2vel, TheMailboxKeepsItsTimes) {
    const std::string dir = fresh_dir();
    write_file(dir + "/box", "From s\nSubject: x\n\nbody\n");
    // Read last long before its last change: a shell tells new mail by that.
    ASSERT_EQ(std::system(("cd " + shell_quote(dir) + " && touch -m -d '2020-01-02 00:00:00' box && touch -a -d '2020-01-01 00:00:00' box").c_str()), 0);
    // Prints the access and modification times in seconds. stat looks at the file's metadata
    // without reading its contents, so measuring does not change what is measured.
    auto times = [&] {
        EXPECT_EQ(std::system(("stat -c '%X %Y' " + shell_quote(dir + "/box") + " > " + shell_quote(dir + "/times")).c_str()), 0);
        return to_string(read_file(dir + "/times"));
    };
    const std::string before = times();
    EXPECT_EQ(mbox2vel(dir, {"box", "area"}).out, summary(1, 0));
    EXPECT_EQ(times(), before);
}

// ---- bad input -------------------------------------------------------------------------------

TEST(Mbox2vel, WhatIsNoMailboxEndsTheRunWithoutABase) {
    struct bad_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // under the test folder
        std::vector<std::string> folders;
        std::string mailbox;
        std::string out;
        std::string err;  // after "mbox2vel: "
    };
    // The two texts follow the mailbox's name on standard error and give the reason, while
    // standard output just says that it is no mailbox.
    const std::string no_from = ": does not begin with a \"From \" line\n";
    const std::string no_folder = ": neither a Maildir nor an MH folder\n";
    // A file that looks like a single message gets a hint to use INET2VEL; one that merely misses
    // its From line does not. A folder counts as neither kind when cur/ has no new/ beside it or
    // when, as in docs, no name is a plain number.
    const bad_case cases[] = {
        {"a path that is not there", {}, {}, "nothere", "error opening nothere\n",
         "nothere: No such file or directory\n"},
        {"a file in a folder that is not there", {}, {}, "no/box", "error opening no/box\n",
         "no/box: No such file or directory\n"},
        {"a message file", {{"1.txt", "From: ann@example.org\nSubject: x\n\nbody\n"}}, {}, "1.txt",
         "not a mailbox: 1.txt (a single message: import it with INET2VEL)\n", "1.txt" + no_from},
        {"a message file with CRLF", {{"1.txt", "Received: from x\r\n\tby y\r\n\r\nbody\r\n"}}, {}, "1.txt",
         "not a mailbox: 1.txt (a single message: import it with INET2VEL)\n", "1.txt" + no_from},
        {"an mbox with a line before its first From line", {{"box", "\nFrom a\n\nbody\n"}}, {}, "box",
         "not a mailbox: box\n", "box" + no_from},
        {"a From line in lower case", {{"box", "from a\n\nbody\n"}}, {}, "box", "not a mailbox: box\n",
         "box" + no_from},
        {"a quoted From line first", {{"box", ">From a\n\nbody\n"}}, {}, "box", "not a mailbox: box\n",
         "box" + no_from},
        {"a file shorter than a From line", {{"box", "From"}}, {}, "box", "not a mailbox: box\n", "box" + no_from},
        {"a device", {}, {}, "/dev/null", "not a mailbox: /dev/null\n", "/dev/null: not a regular file or folder\n"},
        {"an empty folder", {}, {"empty"}, "empty", "not a mailbox: empty\n", "empty" + no_folder},
        {"a folder of other files", {{"docs/readme", "text"}, {"docs/1.txt", "Subject: x\n\n"}}, {}, "docs",
         "not a mailbox: docs\n", "docs" + no_folder},
        {"a Maildir without new/", {{"md/cur/1", "Subject: x\n\n"}}, {}, "md", "not a mailbox: md\n",
         "md" + no_folder},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = fresh_dir();
        for (const auto& [name, data] : c.files) {
            fs::create_directories(fs::path(dir + "/" + name).parent_path());
            write_file(dir + "/" + name, data);
        }
        for (const std::string& f : c.folders) fs::create_directories(dir + "/" + f);
        const auto before = list_dir(dir);
        const run_result r = mbox2vel(dir, {c.mailbox, "area"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "mbox2vel: " + c.err);
        // The mailbox is examined before the base is opened, so the folder looks as it did before
        // the run.
        EXPECT_EQ(list_dir(dir), before) << "no base is made";
    }
}

TEST(Mbox2vel, AnEmptyMailboxStoresNothingAndMakesTheBase) {
    const std::string dir = fresh_dir();
    // A file of no bytes is accepted as a mailbox without messages, unlike the four bytes "From"
    // in the test above.
    write_file(dir + "/box", "");
    fs::create_directories(dir + "/md/cur");
    fs::create_directories(dir + "/md/new");
    // A file in tmp/ is a message still being delivered, so this Maildir counts as empty.
    put_files(dir + "/md/tmp", {{"1.t", "Subject: not yet\n\n"}});
    // The sequences file alone marks the folder as an MH folder; one with nothing in it is refused
    // as no mailbox.
    put_files(dir + "/mh", {{".mh_sequences", ""}});
    for (const char* mailbox : {"box", "md", "mh"}) {
        SCOPED_TRACE(mailbox);
        const std::string base = std::string(mailbox) + "_base";
        const run_result r = mbox2vel(dir, {mailbox, base});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, summary(0, 0));
        const stored_base b = check_base(dir + "/" + upper(base));
        EXPECT_TRUE(b.msgs.empty());
        // The base is made in full even though nothing is stored, with room in its history for
        // later runs to recognise duplicates.
        EXPECT_EQ(b.status.max_crcs, VEL_CREATE_MAX_CRCS);
    }
}

TEST(Mbox2velFaults, AMaildirFileThatCannotBeReadEndsTheRun) {
    const std::string dir = fresh_dir();
    put_files(dir + "/md/new", {{"1", "Subject: one\n\none"}, {"2", "Subject: two\n\ntwo"}, {"3", "Subject: three\n\nthree"}});
    fs::create_directories(dir + "/md/cur");
    plat_fail_clear();
    // A run without faults comes first, to learn how many reads there are to fail.
    ASSERT_EQ(mbox2vel_here(dir, "md").out, summary(3, 0));
    const unsigned long reads = plat_call_count(PLAT_CALL_READ);
    // Some read of the run is the one of file 2.
    bool seen = false;
    // Which read fetches file 2 is not assumed: each is failed in turn, in a fresh folder, until
    // the error line names that file.
    for (unsigned nth = 1; nth <= reads && !seen; ++nth) {
        fs::remove_all(dir + "/run");
        put_files(dir + "/run/md/new", {{"1", "Subject: one\n\none"}, {"2", "Subject: two\n\ntwo"}, {"3", "Subject: three\n\nthree"}});
        fs::create_directories(dir + "/run/md/cur");
        plat_fail_clear();
        plat_fail_nth(PLAT_CALL_READ, nth, EIO);
        const run_result r = mbox2vel_here(dir + "/run", "md");
        // Cleared before the checks, because check_base and the second run read files themselves.
        plat_fail_clear();
        // This fault hit another read. Such runs are not judged here; the sweep in the next test
        // covers failures at each step.
        if (r.out != "error reading md/new/2\n") continue;
        seen = true;
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "mbox2vel: md/new/2: Input/output error\n");
        EXPECT_EQ(texts(check_base(dir + "/run/AREA")), (std::vector<std::string>{"one"})) << "messages before it stay";
        const run_result again = mbox2vel_here(dir + "/run", "md");
        // The first message is found as a duplicate and the other two are stored. The file that
        // failed was therefore not entered in the history.
        EXPECT_EQ(again.out, summary(2, 1));
        EXPECT_EQ(texts(check_base(dir + "/run/AREA")), (std::vector<std::string>{"one", "two", "three"}));
    }
    EXPECT_TRUE(seen) << "no read failure named file 2";
}

TEST(Mbox2velFaults, EveryFailedStepEndsWithAnErrorLineAndASoundBase) {
    // The program runs inside this process and sees its environment, so TZ is set here; the scoped
    // object puts the former value back at the end.
    scoped_env tz("TZ");
    plat_setenv("TZ", "GMT0");
    // A message larger than the reading window, a duplicate, a last message
    // without its line end; as an mbox and as a Maildir.
    const std::string first = "From: ann@example.org (Ann)\nTo: bob\nSubject: one\nDate: 1 Jan 94 12:00 GMT\n\nfirst\n";
    std::string large = "Subject: large\n\n";
    while (large.size() < MBOX_WINDOW + 1000) large += "a line of the large message\n";
    const std::string last = "Subject: last\n\nlast";
    // The text of each message in the order of storing. "Subject: large\n\n" is 16 bytes, so
    // cutting those off leaves the body.
    const std::vector<std::string> all = {"first\n", large.substr(16), "last"};
    struct kind {
        const char* mailbox;
        std::function<void(const std::string&)> make;
        bool workers;  // read and parsed by the pool of workers (a Maildir is read here)
    };
    const kind kinds[] = {
        {"box",
         [&](const std::string& dir) {
             fs::create_directories(dir);
             write_file(dir + "/box", "From a\n" + first + "\nFrom b\n" + large + "\nFrom c\n" + first + "\nFrom d\n" + last);
         },
         true},
        {"md",
         [&](const std::string& dir) {
             // The names make the merged order of cur/ and new/ 1, 2, 3, 4, the same sequence as
             // in the mbox, so both kinds expect the same results.
             put_files(dir + "/md/cur", {{"1:2,S", first}, {"3:2,", first}});
             put_files(dir + "/md/new", {{"2", large}, {"4", last}});
         },
         false},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.mailbox);
        const std::string root = fresh_dir() + "/" + k.mailbox;
        k.make(root + "/clean");
        plat_fail_clear();
        // This run gives the output that a successful run must repeat, and the number of calls
        // that can be failed.
        const run_result clean = mbox2vel_here(root + "/clean", k.mailbox);
        ASSERT_EQ(clean.rc, 0) << clean.out;
        ASSERT_EQ(clean.out, summary(3, 1));
        // Taken before check_base, whose own file calls would otherwise be counted as steps of the
        // program.
        const call_counts calls = calls_so_far();
        ASSERT_EQ(texts(check_base(root + "/clean/AREA")), all);

        const auto run_fn = [&](const std::string& dir) { return mbox2vel_here(dir, k.mailbox); };
        // Judges one run with a fault. Some faults do no harm to the result; then the run has to
        // look exactly like the clean one, with nothing on standard error.
        const auto judge = [&](const std::string& dir, const run_result& r) {
            if (r.rc == 0) {
                EXPECT_EQ(r.out, clean.out) << "a complete run looks like one";
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.rc, 1);
                // The first line feed is also the last character, so there is exactly one line.
                EXPECT_TRUE(!r.out.empty() && r.out.find('\n') == r.out.size() - 1) << "one error line: " << r.out;
                EXPECT_EQ(r.out.find("messages stored"), std::string::npos) << r.out;
                expect_why_line("mbox2vel", r.err, sweep_fault_now().err);
            }
            // The messages stored are the first ones, each once and whole.
            std::vector<std::string> got;
            // Without any bytes in the header file the run failed before a base existed, and the
            // list of stored messages stays empty.
            if (!read_file(dir + "/AREA.VHD").empty()) got = texts(check_base(dir + "/AREA", true));
            if (r.rc == 0) {
                EXPECT_EQ(got, all);
            } else {
                // A run that reports failure must lack at least one message. This also keeps
                // std::equal below within the bounds of `all`.
                ASSERT_LT(got.size(), all.size()) << r.out;
                EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << r.out;
            }
            // Without the fault, a second run stores the rest and no
            // message twice: none was left counted as a duplicate.
            const run_result again = mbox2vel_here(dir, k.mailbox);
            EXPECT_EQ(again.rc, 0) << again.out;
            EXPECT_EQ(texts(check_base(dir + "/AREA", true)), all) << r.out;
        };
        const unsigned injected = sweep_each_fault(calls, root, k.make, run_fn, judge);
        // Guards against a sweep that injects hardly anything and so passes without testing much.
        EXPECT_GT(injected, 100u);
        // Again with the workers, whose calls are failed together: they take
        // the reading in turns, so its calls come in the same order every
        // run, while the parsing of chunks that are parsed at once
        // interleaves their allocations.
        const unsigned threaded =
            k.workers ? sweep_each_fault_threaded(root, sweep_workers::together, k.make, run_fn, judge) : 0;
        EXPECT_TRUE(!k.workers || threaded > 100u) << threaded;
        std::printf("%s: %u runs with an injected fault, %u of them with threads\n", k.mailbox, injected + threaded,
                    threaded);
    }
}
