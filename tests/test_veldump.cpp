// veldump as a program: what it shows, what it checks, its exit codes, and
// that it never changes a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/sample_base.h"
#include "tests/fido_fixture.h"
#include "tests/testutil.h"
#include "veldump/charset.h"
#include "veldump/json.h"
#include "veldump/mbox.h"
#include "veldump/when.h"

namespace fs = std::filesystem;

namespace {

// The base name in `args` is taken relative to `cwd`, so a test that builds AREA in its own folder
// passes just "area". Standard output and standard error come back apart in the result, together
// with the exit code.
run_result veldump(const std::string& cwd, const std::vector<std::string>& args) {
    return run("veldump", cwd, args, {});
}

using field_list = std::vector<std::pair<std::uint16_t, std::string>>;

// What a test wants stored as one message, in plain values; store() turns it into header, index
// entry and data. The zeros are meaningful defaults: a written time of 0 is shown as "no date",
// and a message without `data` is stored with no data fields at all.
struct msg_fields {
    // Seconds since 1970 in UTC. The zone beside it changes how the time is shown, not the moment
    // it means.
    std::uint32_t written = 0;
    std::uint16_t written_zone = 0;
    std::uint16_t attr = 0;
    std::string from, to, subj;
    // Kept in the order given and free to repeat a type, which the tests use for header lines
    // split over several fields.
    field_list more;  // header fields after the three names
    // The text is given without the two bytes that store() writes before each field.
    field_list data;  // data fields: type and text
    std::uint32_t imported = 0;
    std::uint16_t imported_zone = 0;
    std::uint32_t xattr = 0;
};

// Covers the values that the summary line shows. Import time, xattr and the further fields keep
// their defaults; a test sets them on the returned struct, or adds the fields through with_text().
msg_fields msg_of(std::uint32_t written, std::uint16_t zone, std::uint16_t attr, std::string from, std::string to,
              std::string subj) {
    msg_fields m;
    m.written = written;
    m.written_zone = zone;
    m.attr = attr;
    m.from = std::move(from);
    m.to = std::move(to);
    m.subj = std::move(subj);
    return m;
}

// Appends one message to the base that is open in `vel_base`, with `st` read from that base
// beforehand and carried from call to call. Messages are numbered from 1 in the order they are
// stored. The ASSERT macros return from this function alone, which is why it is void; the caller
// goes on after a failure here.
void store(const msg_fields& s, vel_status& st) {
    vel_message m;
    vel_init_message(m);
    m.hdr.written = {s.written, s.written_zone};
    m.hdr.imported = {s.imported, s.imported_zone};
    // Header and index each hold a copy of the attributes, and the verbose listing prints both, so
    // both are set from the one value.
    m.hdr.attr = m.idx.attr = s.attr;
    m.hdr.xattr = s.xattr;
    // Fixed, easily recognised values instead of real hashes: the verbose test expects them back
    // as 1111, 2222 and 3333 in the index line.
    m.idx.to_key = 0x1111;
    m.idx.from_key = 0x2222;
    m.idx.subj_crc = 0x3333;
    // The three names go first and `more` after them. This order is visible in the verbose listing
    // and matters to the mbox test, where an address field follows the name it belongs to.
    field_list fields = {{HF_SENDER, s.from}, {HF_RECIPIENT, s.to}, {HF_SUBJECT, s.subj}};
    fields.insert(fields.end(), s.more.begin(), s.more.end());
    for (const auto& [type, text] : fields)
        ASSERT_EQ(vel_add_hfield(m, type, static_cast<std::uint16_t>(text.size()), text.data()), 0);
    // The space for all data fields is taken in one piece, so the sum is needed before anything is
    // written. Each field counts its text and two lead bytes: texts of 14 and 20 bytes give 16 +
    // 22 = 38.
    std::uint32_t total = 0;
    for (const auto& d : s.data) total += static_cast<std::uint32_t>(d.second.size() + 2);
    // The allocation file is open for just this one request. Its pointer is cleared after closing
    // so that no later code takes the closed file for an open one.
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    m.hdr.data_offset = vel_fastalloc_data(total, 1);
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    // One seek is enough: the writes below follow each other without gaps, so the fields lie in
    // the order of `s.data`. With lengths 16 and 22 they begin at offsets 0 and 16 of the
    // message's data.
    plat_sseek(vel_base.data_fp, m.hdr.data_offset, PLAT_SEEK_SET);
    for (const auto& [type, text] : s.data) {
        // Each data field begins with two bytes before its text, zero here. They are part of the
        // field's length but not of the text that is shown.
        const std::uint8_t lead[2] = {0, 0};
        plat_swrite(vel_base.data_fp, lead, 2);
        plat_swrite(vel_base.data_fp, text.data(), text.size());
        // The length has to include the two lead bytes, or the next field's offset would fall two
        // bytes short of where its data was written.
        ASSERT_EQ(vel_add_dfield(m, type, static_cast<std::uint32_t>(text.size() + 2)), 0);
    }
    // The texts leave the buffer before the header that points at them is added.
    plat_sflush(vel_base.data_fp);
    ASSERT_EQ(vel_addmsghdr(m, st, 1, 0), 0);
    vel_free_msgmem(m);
}

// Every file of the folder with its bytes and modification time.
std::map<std::string, std::pair<bytes_t, fs::file_time_type>> snapshot(const std::string& dir) {
    std::map<std::string, std::pair<bytes_t, fs::file_time_type>> s;
    // Regular files only, so a folder of messages to import does not take part in the comparison.
    for (const auto& name : list_dir(dir))
        if (fs::is_regular_file(dir + "/" + name))
            s[name] = {read_file(dir + "/" + name), fs::last_write_time(dir + "/" + name)};
    return s;
}

// The first line of a summary. It has the name in capitals as the files have it, although the
// tests ask for "area".
const std::string HEAD = "base AREA: version 0110 length 32\n";
// The second line of a summary, for a base in which no number is missing: the last message number
// and the count are both `n`. The other values are those of a base fresh from open_new_base().
std::string status_line(unsigned n) {
    return "status: last_msg " + std::to_string(n) + " total_msgs " + std::to_string(n) +
           " header_offset 32 max_crcs 2000 spare_limit 2000 spare_word 0 reserved 0\n";
}

// A run with its standard error kept as well.
struct run_both {
    // Stays -1 until a run fills it in, a value none of the tests expects from the program.
    int rc = -1;
    std::string out, err;
};
run_both veldump_both(const std::string& cwd, const std::vector<std::string>& args) {
    const run_result r = run("veldump", cwd, args, {});
    return run_both{r.rc, r.out, r.err};
}

// A base AREA in `dir` with the messages, stored in this order.
void make_base(const std::string& dir, const std::vector<msg_fields>& msgs) {
    // A failed assertion ends this function but not the test that called it; the checks on the
    // program's output then fail in turn.
    ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    // The position in `msgs` decides the number: the first message becomes #1, and the tests pick
    // messages by these numbers.
    for (const msg_fields& m : msgs) store(m, st);
    // The base is closed before the test starts the program, which opens the files as a process of
    // its own.
    vel_close();
}

// Takes its arguments by value and moves them on, so that a whole message can be written as one
// expression inside a list for make_base().
msg_fields with_text(msg_fields m, field_list more, field_list data) {
    m.more = std::move(more);
    m.data = std::move(data);
    return m;
}

// Python 3 runs `script` in `cwd` with the file names in sys.argv; its
// standard output. Tests that need it skip without it.
bool have_python() { return std::system("python3 -c 'import json, mailbox' >/dev/null 2>&1") == 0; }
// The script goes through a file, which spares it from shell quoting. Standard error is folded
// into the same output, so a Python traceback ends up in the returned text and in the message of
// the failing test.
std::string python(const std::string& cwd, const std::string& script, const std::vector<std::string>& args = {}) {
    write_file(cwd + "/.check.py", script);
    // Appended piece by piece: GCC 12 misreads the bounds of "literal" + string.
    std::string cmd = "cd ";
    // Folder and arguments are quoted for the shell; a blank in a path would otherwise split it
    // into two words.
    cmd += shell_quote(cwd);
    cmd += " && python3 .check.py";
    for (const std::string& a : args) {
        cmd += ' ';
        cmd += shell_quote(a);
    }
    // std::system() gives back just a status, so the output takes the way through a file in `cwd`.
    cmd += " > .python.out 2>&1";
    const int rc = std::system(cmd.c_str());
    std::string out = to_string(read_file(cwd + "/.python.out"));
    // Both helper files go away again, leaving the folder with the files of the test itself.
    fs::remove(cwd + "/.python.out");
    fs::remove(cwd + "/.check.py");
    // The prefix keeps a failed script from passing for a good one, even if it had printed the
    // expected text before it ended.
    if (rc != 0) out.insert(0, "python failed: ");
    return out;
}

}  // namespace

// Names must exist for each known type and differ from each other, since the listings identify a
// field by its name. A type without a name gives null, which the listings show as a number, such
// as type-200.
TEST(Veldump, OneTableOfFieldNames) {
    const std::uint16_t known[] = {HF_SENDER,           HF_SENDER_CODE,       HF_SENDER_NETTYPE, HF_SENDER_NETADDR,
                                   HF_SENDER_USER,      HF_REPLYTO,           HF_REPLYTO_CODE,   HF_REPLYTO_NETTYPE,
                                   HF_REPLYTO_NETADDR,  HF_REPLYTO_USER,      HF_RECIPIENT,      HF_RECIPIENT_CODE,
                                   HF_RECIPIENT_NETTYPE, HF_RECIPIENT_NETADDR, HF_RECIPIENT_USER, HF_SUBJECT,
                                   HF_FIDO_KLUDGE,      HF_FIDO_SEENBY,       HF_FIDO_PATH,      HF_FIDO_MSGID,
                                   HF_FIDO_REPLY,       HF_FIDO_PID,          HF_FIDO_FLAGS,     HF_RFC822_HEADER,
                                   HF_RFC822_MSGID,     HF_RFC822_REPLYID};
    std::set<std::string> names;
    for (std::uint16_t t : known) {
        // Must stop the test on null: the next line makes a std::string of the pointer, which is
        // undefined for a null one.
        ASSERT_NE(vel_hfield_name(t), nullptr) << t;
        // insert() reports false in `second` when the name is already in the set, so two types
        // sharing a name fail here.
        EXPECT_TRUE(names.insert(vel_hfield_name(t)).second) << vel_hfield_name(t);
    }
    EXPECT_STREQ(vel_hfield_name(HF_SENDER_NETADDR), "sender-netaddr");
    EXPECT_STREQ(vel_hfield_name(HF_RFC822_HEADER), "rfc822-header");
    // Numbers that belong to no known type, from low ones up to the largest 16-bit value. The list
    // holds ints, hence the cast.
    for (std::uint16_t t : {5, 31, 97, 161, 179, 0xFFFF}) EXPECT_EQ(vel_hfield_name(static_cast<std::uint16_t>(t)), nullptr) << t;
}

// Checks the two date forms side by side, without a base. The zone codes come in two kinds: a
// signed count of minutes east of UTC, so 120 is +02:00 and 65236, the 16-bit form of -300, is
// -05:00; and United States codes, where 0x4000 + 330 means 330 minutes west. A code that fits
// neither is read as UTC and named in hexadecimal.
TEST(Veldump, TimesInTheMessagesOwnZone) {
    struct time_case {
        // Time and zone code as a message header stores them.
        vel_when w;
        // The form for the listings, which also serves to name the failing case.
        const char* shown;
        const char* date;  // RFC 5322
    };
    const time_case cases[] = {
        {{764170200, ZONE_EST}, "1994-03-20T08:30:00-05:00 EST", "Sun, 20 Mar 1994 08:30:00 -0500 (EST)"},
        {{764170200, ZONE_EDT}, "1994-03-20T09:30:00-04:00 EDT", "Sun, 20 Mar 1994 09:30:00 -0400 (EDT)"},
        {{763679133, ZONE_UTC}, "1994-03-14T21:05:33Z", "Mon, 14 Mar 1994 21:05:33 +0000"},
        {{765560710, 120}, "1994-04-05T17:45:10+02:00", "Tue, 5 Apr 1994 17:45:10 +0200"},
        {{764089920, static_cast<std::uint16_t>(-300)}, "1994-03-19T10:12:00-05:00", "Sat, 19 Mar 1994 10:12:00 -0500"},
        {{86400, 0x4000 + 330}, "1970-01-01T18:30:00-05:30 US-standard", "Thu, 1 Jan 1970 18:30:00 -0530"},
        {{86400, 0x2000}, "1970-01-02T00:00:00Z zone-2000", "Fri, 2 Jan 1970 00:00:00 -0000"},
        {{0, ZONE_EST}, "no date", ""},
    };
    for (const time_case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(when_text(c.w), c.shown);
        // Two special cases differ between the forms: time 0 gives an empty date here, which lets
        // a caller leave the header line out, and a zone that is not understood gives -0000, the
        // mail form for a time whose local zone is unknown.
        EXPECT_EQ(rfc5322_date(c.w), c.date);
    }
    // The form used in mbox envelope lines: in UTC without a zone, with a one-digit day padded by
    // a blank to two places. Time 0 is an ordinary moment here, not a missing date.
    EXPECT_EQ(asctime_utc(764170200), "Sun Mar 20 13:30:00 1994");
    EXPECT_EQ(asctime_utc(765560710), "Tue Apr  5 15:45:10 1994");
    EXPECT_EQ(asctime_utc(0), "Thu Jan  1 00:00:00 1970");
}

// Each row is stored as one message and adds its line to the expected output. The lines contain
// their own numbers, so a row put in the middle means renumbering the rows after it. The rows also
// cover escaping: control characters and bytes above 0x7F become \x and two digits, quotes and
// backslashes get a backslash.
TEST(Veldump, OneLinePerMessageWithZonesDecoded) {
    struct line_case {
        msg_fields m;
        const char* line;
    };
    // Two rows worked out: 0x4000 + 330 is 330 minutes west, so midnight UTC becomes 18:30 the day
    // before. 0xC000 + 330 is the daylight form of the same zone, one hour further east, which
    // gives 19:30 and -04:30. Attribute bits without a name, as in 0024, show up in the
    // hexadecimal value alone.
    const line_case cases[] = {
        {msg_of(0, 0, 0, "Ann", "Bob", "Hi"), "#1 no date from \"Ann\" to \"Bob\" subj \"Hi\" attr 0000"},
        {msg_of(763697133, ZONE_EST, MSG_PRIVATE, "Marta Lindqvist", "Olek Varga", "Node list"),
         "#2 1994-03-14T21:05:33-05:00 EST from \"Marta Lindqvist\" to \"Olek Varga\" subj \"Node list\" attr 0001 "
         "private"},
        {msg_of(951782400, ZONE_PDT, MSG_PRIVATE | MSG_READ, "C", "D", "Tab\there \"q\" back\\slash \x81"),
         "#3 2000-02-28T17:00:00-07:00 PDT from \"C\" to \"D\" subj \"Tab\\x09here \\\"q\\\" back\\\\slash \\x81\" attr "
         "0003 private read"},
        {msg_of(0xFFFFFFFFu, static_cast<std::uint16_t>(-300), MSG_ATTR_0004 | MSG_ATTR_0020, "", "", ""),
         "#4 2106-02-07T01:28:15-05:00 from \"\" to \"\" subj \"\" attr 0024"},
        {msg_of(86399, 330, 0, "a", "b", "c"), "#5 1970-01-02T05:29:59+05:30 from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, 0x4000 + 330, 0, "a", "b", "c"),
         "#6 1970-01-01T18:30:00-05:30 US-standard from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, 0xC000 + 330, 0, "a", "b", "c"),
         "#7 1970-01-01T19:30:00-04:30 US-daylight from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, 0x2000, 0, "a", "b", "c"), "#8 1970-01-02T00:00:00Z zone-2000 from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, ZONE_EDT, 0, "a", "b", "c"), "#9 1970-01-01T20:00:00-04:00 EDT from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, ZONE_CST, 0, "a", "b", "c"), "#10 1970-01-01T18:00:00-06:00 CST from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, ZONE_CDT, 0, "a", "b", "c"), "#11 1970-01-01T19:00:00-05:00 CDT from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, ZONE_MST, 0, "a", "b", "c"), "#12 1970-01-01T17:00:00-07:00 MST from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, ZONE_MDT, 0, "a", "b", "c"), "#13 1970-01-01T18:00:00-06:00 MDT from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, ZONE_PST, 0, "a", "b", "c"), "#14 1970-01-01T16:00:00-08:00 PST from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, static_cast<std::uint16_t>(-720), 0, "a", "b", "c"),
         "#15 1970-01-01T12:00:00-12:00 from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, ZONE_UTC, 0, "a", "b", "c"), "#16 1970-01-02T00:00:00Z from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, 840, 0, "a", "b", "c"), "#17 1970-01-02T14:00:00+14:00 from \"a\" to \"b\" subj \"c\" attr 0000"},
        // Before 1970 in its own zone; a United States code a day or more from UTC.
        {msg_of(60, ZONE_EST, 0, "a", "b", "c"), "#18 1969-12-31T19:01:00-05:00 EST from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(86400, 0x7FFF, 0, "a", "b", "c"), "#19 1970-01-02T00:00:00Z zone-7FFF from \"a\" to \"b\" subj \"c\" attr 0000"},
    };
    const std::string dir = fresh_dir();
    ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    // The status line shows the state after all messages are stored, so it is built from the size
    // of the table.
    std::string expect = HEAD + status_line(std::size(cases));
    for (const line_case& c : cases) {
        store(c.m, st);
        expect += std::string(c.line) + "\n";
    }
    vel_close();
    const run_result r = veldump(dir, {"area"});
    EXPECT_EQ(r.rc, 0);
    // Compared as a whole: an extra line, a missing one or a different order fails as well.
    EXPECT_EQ(r.out, expect);
}

// One message with a field of each shape the verbose listing has: text, 16-bit number, network
// address, and a type without a name. The whole output is compared, which also fixes the order of
// the lines.
TEST(Veldump, VerboseShowsEveryField) {
    const std::string dir = fresh_dir();
    ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    msg_fields m = msg_of(763697133, ZONE_EST, MSG_PRIVATE, "Ann", "Bob", "Hi");
    // 67 seconds after the written time, so the two can be told apart. The index line is expected
    // to carry this one, 02:06:40 in UTC, and not 02:05:33 of the written time.
    m.imported = 763697200;
    m.imported_zone = ZONE_PST;
    m.xattr = MSG_XATTR_0002;
    // The same kind of field is shown in two ways: after the network type fido the four numbers of
    // the address appear as zone:net/node.point, after internet the address is quoted text. Number
    // fields are stored as two bytes and shown in decimal.
    m.more = {{HF_SENDER_CODE, u16_bytes(7)},
              {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
              {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 52, 3})},
              {HF_RECIPIENT_NETTYPE, u16_bytes(NET_INTERNET)},
              {HF_RECIPIENT_NETADDR, "bob@example.org"},
              {HF_FIDO_PID, "x\x01y"},
              {200, "raw"}};
    // In this listing CR LF and a lone LF end a line, while a CR followed by other text stays
    // inside it as \x0D. The lengths expected below, 16 and 22, are the texts of 14 and 20 bytes
    // with their two lead bytes.
    m.data = {{DF_TEXT, "Hello\r\nWorld\r\n"}, {DF_TAIL, "--- t\rsame line\nnext"}};
    store(m, st);
    vel_close();

    const std::string expect =
        HEAD + status_line(1) +
        "#1 1994-03-14T21:05:33-05:00 EST from \"Ann\" to \"Bob\" subj \"Hi\" attr 0001 private\n"
        "  index: position 0 offset 32 number 1 attr 0001 time 1994-03-15T02:06:40Z to_key 1111 from_key 2222 "
        "subj_crc 3333\n"
        "  header: version 0110 length 173 attr 0001 private xattr 00000002 number 1 data_offset 0 total_dfields 2 "
        "reserved 0 0 0\n"
        "  written: 1994-03-14T21:05:33-05:00 EST (time 763697133 zone 412C)\n"
        "  imported: 1994-03-14T18:06:40-08:00 PST (time 763697200 zone 41E0)\n"
        "  field sender \"Ann\"\n"
        "  field recipient \"Bob\"\n"
        "  field subject \"Hi\"\n"
        "  field sender-code 7\n"
        "  field sender-nettype 2 (fido)\n"
        "  field sender-netaddr 2:5020/52.3\n"
        "  field recipient-nettype 5 (internet)\n"
        "  field recipient-netaddr \"bob@example.org\"\n"
        "  field fido-pid \"x\\x01y\"\n"
        "  field type-200 \"raw\"\n"
        "  data 0 text offset 0 length 16\n"
        "    | Hello\n"
        "    | World\n"
        "  data 1 tail offset 16 length 22\n"
        "    | --- t\\x0Dsame line\n"
        "    | next\n";
    const run_result r = veldump(dir, {"-v", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, expect);
}

// Here the base comes from the importer instead of store(), so the two programs are checked
// against each other: what fido2vel writes must pass the check, and its fields must show up under
// the expected names.
TEST(Veldump, ChecksAnImportedBase) {
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/msgs");
    fido_fixture f;
    // The line that begins with byte 0x01 is a control line. It must come back as a field of its
    // own, fido-msgid, while the tear line "--- t" must come back as text.
    f.body = "\x01MSGID: 2:5020/52 1\rHello\r--- t\r * Origin: here (2:5020/52)\r";
    write_file(dir + "/msgs/1.MSG", fido_msg(f));
    f.body = "Second\r";
    write_file(dir + "/msgs/2.MSG", fido_msg(f));
    std::string out;
    // TZ is set so that the stored times do not depend on the zone of the machine that runs the
    // test; they are expected in UTC.
    ASSERT_EQ(run_program("fido2vel", {"msgs", "area"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    // Taken after the import and before the first run of the program, so that the comparison at
    // the end covers all the runs between.
    const auto before = snapshot(dir);

    const std::string verdict =
        "unused: 0 header blocks, 0 data blocks allocated but used by no message\nAREA: sound, 2 messages\n";
    // The check alone prints no listing, just the count of unused blocks and the verdict.
    run_result r = veldump(dir, {"-c", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, verdict);

    r = veldump(dir, {"area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, HEAD + status_line(2) +
                         "#1 1986-01-01T02:34:56Z from \"Ann\" to \"Bob\" subj \"Hi\" attr 0000\n"
                         "#2 1986-01-01T02:34:56Z from \"Ann\" to \"Bob\" subj \"Hi\" attr 0000\n");

    r = veldump(dir, {"-v", "-c", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("  field fido-msgid \"2:5020/52 1\"\n"), std::string::npos) << r.out;
    // A point of 0 is written out as .0 and not left off.
    EXPECT_NE(r.out.find("  field sender-netaddr 2:5020/52.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    | --- t\n"), std::string::npos) << r.out;
    // With both options the listing comes first and the verdict last. The one character more that
    // is cut off must be the line end before the verdict, which shows that it starts on a line of
    // its own.
    EXPECT_EQ(r.out.substr(r.out.size() - verdict.size() - 1), "\n" + verdict);
    // Options joined in one word and given in the other order must make no difference.
    EXPECT_EQ(veldump(dir, {"-cv", "area"}).out, r.out);

    EXPECT_EQ(snapshot(dir), before) << "nothing was changed";
}

// Takes each kind of damage from the shared table in turn: restores a sound base, damages it, and
// expects the check to exit with 2 and to name the problem.
TEST(Veldump, DamagedBasesAreNamedAndNeverCrashIt) {
    const std::string dir = fresh_dir();
    make_sample_base(dir + "/SAMPLE");
    std::map<std::string, bytes_t> sound;
    // The sound files are read into memory once, so each case starts from the same bytes whatever
    // the case before it did to them.
    for (const char* e : {".VHD", ".VDT", ".VID", ".VDA", ".VHA"}) sound[e] = read_file(dir + "/SAMPLE" + e);
    const std::string base = dir + "/AREA";
    for (const damage_case& c : damage_table()) {
        SCOPED_TRACE(c.what);
        // Not among the five files restored below, so one left by an earlier case would otherwise
        // still be there in the next.
        fs::remove(base + ".VCH");
        for (const auto& [ext, data] : sound) write_file(base + ext, data);
        c.damage(base);
        // After the damage, not before: the program has to leave the damaged files just as it
        // found them.
        const auto before = snapshot(dir);
        const run_result r = veldump(dir, {"-c", "area"});
        EXPECT_EQ(r.rc, 2);
        // rfind() with position 0 can match at the start alone, so this asks whether the output
        // begins with the text.
        EXPECT_EQ(r.out.rfind("problem: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
        // The verdict says "problems" for a single one too, so this holds for any number.
        EXPECT_NE(r.out.find(" problems, "), std::string::npos) << r.out;
        // Showing a damaged base is no error of its own, unless it cannot be opened.
        for (const char* opt : {"-v", "-vc", "-t", "--json", "--mbox"}) {
            const run_result shown = veldump(dir, {opt, "area"});
            // Which of the three codes it is depends on the damage. Any other result, such as that
            // of a program that was killed, is a failure.
            EXPECT_TRUE(shown.rc == 0 || shown.rc == 1 || shown.rc == 2) << opt << " exit " << shown.rc;
        }
        // Covers the check and the five ways of showing, as the snapshot was taken before all of
        // them.
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Keeps the exit codes apart: 2 for a wrong command line, 1 for a base that cannot be opened or
// does not exist yet, and 2 again when -c finds damage. The same files can therefore give 1 when
// shown and 2 when checked.
TEST(Veldump, UsageAndOpenErrors) {
    const std::string dir = fresh_dir();
    // In turn: nothing at all, an option without a base, an unknown option, two base names, and an
    // unknown option after a good one.
    const std::vector<std::string> usage_cases[] = {{}, {"-v"}, {"-x", "area"}, {"a", "b"}, {"-c", "-q", "a"}};
    for (const auto& args : usage_cases) {
        const run_result r = veldump(dir, args);
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.out, "") << "errors go to standard error";
        EXPECT_EQ(r.err.rfind("veldump: ", 0), 0u) << r.err;
    }
    for (const char* opt : {"-c", "-v"}) {
        EXPECT_EQ(veldump(dir, {opt, "nowhere"}).rc, 1);
        // A name with backslashes whose folders do not exist either is an ordinary failure to
        // open.
        EXPECT_EQ(veldump(dir, {opt, "no\\such\\area"}).rc, 1);
    }
    EXPECT_TRUE(list_dir(dir).empty()) << "no file was created";

    // A header file that is not a base: shown is an error, checked is damage.
    write_file(dir + "/AREA.VHD", std::string("NOT A BASE AT ALL, JUST TEXT...."));
    write_file(dir + "/AREA.VDT", "");
    write_file(dir + "/AREA.VID", "");
    EXPECT_EQ(veldump(dir, {"area"}).rc, 1);
    run_result r = veldump(dir, {"-c", "area"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.out.find("problem: base header does not begin with \"VEL\" 0x1A\n"), std::string::npos) << r.out;
    // A base never created: the header file an importer would create it in is
    // empty, and the other files are empty or missing.
    for (const bool others : {true, false}) {
        // Each round starts without any of the three files. fs::remove() does not mind one that is
        // already missing, as in the second round's start from another state.
        for (const char* e : {".VHD", ".VDT", ".VID"}) fs::remove(dir + "/AREA" + e);
        write_file(dir + "/AREA.VHD", "");
        if (others) {
            write_file(dir + "/AREA.VDT", "");
            write_file(dir + "/AREA.VID", "");
        }
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"area"}, {"-c", "area"}, {"-vc", "area"}}) {
            r = veldump(dir, args);
            // Not damage, so -c too gives 1 here and not 2.
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.out, "AREA: no base yet\n");
        }
    }
    // Beside a file with bytes in it, an empty header file is a lost one,
    // which the importers refuse.
    write_file(dir + "/AREA.VDT", "text");
    write_file(dir + "/AREA.VID", "");
    r = veldump(dir, {"-c", "area"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "problem: header file empty but AREA.VDT holds 4 bytes\n"
                     "unused: 0 header blocks, 0 data blocks allocated but used by no message\n"
                     "AREA: 1 problems, 0 messages\n");
    // Without -c the same files are just a base that cannot be opened.
    EXPECT_EQ(veldump(dir, {"area"}).rc, 1);
}

TEST(Veldump, DoubleDashEndsTheOptions) {
    // qwk2vel names the base of conference 65535 "-1".
    const std::string dir = fresh_dir();
    // The base's name looks like an option, and that is the whole point of the test.
    ASSERT_EQ(open_new_base(dir + "/-1"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    store(msg_of(0, 0, 0, "a", "b", "c"), st);
    vel_close();
    // An option before the double dash still counts; what comes after it is a name even with a
    // dash in front.
    run_result r = veldump(dir, {"-c", "--", "-1"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "unused: 0 header blocks, 0 data blocks allocated but used by no message\n-1: sound, 1 messages\n");
    r = veldump(dir, {"--", "-1"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("base -1: version 0110", 0), 0u) << r.out;
    r = veldump(dir, {"-1"});
    EXPECT_EQ(r.rc, 2) << "an option without --";
    EXPECT_EQ(r.err, "veldump: unknown option '-1'\nTry 'veldump --help'.\n");
    // After the double dash the first word is the base name, so the complaint is about the second.
    EXPECT_EQ(veldump(dir, {"--", "-1", "x"}).err, "veldump: extra operand 'x'\nTry 'veldump --help'.\n");
    // The double dash itself is no name.
    EXPECT_EQ(veldump(dir, {"--"}).err, "veldump: missing base name\nTry 'veldump --help'.\n");
}

// ---- -u: texts as UTF-8 ------------------------------------------------------

TEST(VeldumpUtf8, TextsConvertedFromTheSetTheirChrsLineNames) {
    struct charset_case {
        const char* chrs;  // the control line, or nullptr for none
        // Becomes the text of a message whose sender is the same in every row, so each row checks
        // both a text and a name.
        std::string text;  // as stored
        const char* shown;
    };
    const charset_case cases[] = {
        // Box drawing and accented letters of the IBM PC set.
        {"CHRS: IBMPC 2", "\xC9\xCD\xBB Caf\x82 se\xA4or \xE1", "╔═╗ Café señor ß"},
        {"CHRS: CP437 2", "\xB3\xC4\xDA\xBF \x94", "│─┌┐ ö"},
        {"CHRS: CP850 2", "Caf\x82 \xD4\xB5", "Café ÈÁ"},
        {"CHRS: CP866 2", "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0!", "Привет, мир!"},
        {"chrs: cp866 2", "\x82\xA5\xE0\xA0", "Вера"},
        {"CHRS: LATIN-1 2", "Caf\xE9 \xFC\xDF", "Café üß"},
        {"CHRS: UTF-8 4", "Caf\xC3\xA9 \xE2\x94\x80", "Café ─"},
        // Unknown names and messages without the line: the IBM PC set.
        {"CHRS: MAC 2", "Caf\x82", "Café"},
        {nullptr, "Caf\x82 \xC9\xCD\xBB", "Café ╔═╗"},
        // What does not convert, and control characters, stay escaped.
        {"CHRS: UTF-8 4", "bad \xFF end \xE2\x94", "bad \\xFF end \\xE2\\x94"},
        {"CHRS: LATIN-1 2", "csi \x9B" "2J", "csi \\u009B2J"},
        {"CHRS: IBMPC 2", "esc \x1B[2J del \x7F back\\slash", "esc \\x1B[2J del \\x7F back\\\\slash"},
    };
    const std::string dir = fresh_dir();
    ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    for (const charset_case& c : cases) {
        // Byte 0x82 is é in the IBM PC set but В in CP866, so the sender's name tells which set
        // was used for it.
        msg_fields m = msg_of(0, 0, 0, "Jos\x82", "All", "Hi");
        // Without a name in the row no control line is stored, and the program has to fall back on
        // its default set.
        if (c.chrs) m.more = {{HF_FIDO_KLUDGE, c.chrs}};
        m.data = {{DF_TEXT, c.text}};
        store(m, st);
    }
    vel_close();
    const auto before = snapshot(dir);

    const run_result u = veldump(dir, {"-uv", "area"});
    const run_result raw = veldump(dir, {"-v", "area"});
    EXPECT_EQ(u.rc, 0);
    EXPECT_EQ(raw.rc, 0);
    // One block of lines per message, from its "#n" line on.
    const auto block = [](const std::string& out, std::size_t n) {
        // The blank after the number keeps #1 from matching #10, and the line end before it keeps
        // out a "#1 " inside a text.
        const std::size_t from = out.find("\n#" + std::to_string(n) + " ");
        // For the last message nothing is found. `to` is then npos, and the length taken from it
        // reaches to the end of the output.
        const std::size_t to = out.find("\n#" + std::to_string(n + 1) + " ");
        // The cut drops the line end before the next "#"; putting one back lets a search for a
        // whole line match the block's last line too.
        return from == std::string::npos ? std::string() : out.substr(from, to - from) + "\n";
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const charset_case& c = cases[i];
        SCOPED_TRACE(c.chrs ? c.chrs : "no CHRS line");
        const std::string shown = block(u.out, i + 1);
        EXPECT_NE(shown.find("\n    | " + std::string(c.shown) + "\n"), std::string::npos) << shown;
        // The name is in the same set as the text.
        const bool cp437 = !c.chrs || std::string(c.chrs).find("IBMPC") != std::string::npos ||
                           std::string(c.chrs).find("CP437") != std::string::npos ||
                           std::string(c.chrs).find("MAC") != std::string::npos;
        // Only the rows read as the IBM PC set must show é here. In UTF-8 the lone byte is invalid
        // and in CP866 it is another letter; CP850 is left out of the list.
        if (cp437) {
            EXPECT_NE(shown.find("from \"José\" to \"All\""), std::string::npos) << shown;
        }
        // Without -u, every byte as stored.
        const std::string stored = block(raw.out, i + 1);
        EXPECT_NE(stored.find("from \"Jos\\x82\""), std::string::npos) << stored;
        // The charset line belongs to -u; the plain listing must not have it.
        EXPECT_EQ(stored.find("charset"), std::string::npos);
    }
    // The set is named in its normal form. Row 9 has no control line, so CP437 here is the
    // default.
    EXPECT_NE(block(u.out, 4).find("\n  charset: CP866\n"), std::string::npos);
    EXPECT_NE(block(u.out, 9).find("\n  charset: CP437\n"), std::string::npos);
    EXPECT_NE(block(raw.out, 1).find("\n    | \\xC9\\xCD\\xBB Caf\\x82 se\\xA4or \\xE1\n"), std::string::npos);

    // The summary converts too; -u changes nothing else of the output.
    const run_result summary = veldump(dir, {"-u", "area"});
    EXPECT_EQ(summary.rc, 0);
    // Same stored byte as in the other rows, but this message is in CP866.
    EXPECT_NE(summary.out.find("#4 no date from \"JosВ\" to \"All\""), std::string::npos)
        << "the name is in the message's set, CP866 here: " << summary.out;
    // The check prints no texts, so converting has nothing to act on.
    EXPECT_EQ(veldump(dir, {"-u", "-c", "area"}).out, veldump(dir, {"-c", "area"}).out);
    EXPECT_EQ(snapshot(dir), before) << "the base is never converted";
}

// Tests the functions below the program directly: charset_table hands out converters by name, and
// shown_text() turns stored bytes into what the terminal gets.
TEST(VeldumpUtf8, ShownTextOfEachSet) {
    charset_table sets;
    plat_charconv* cp437 = sets.get("CP437");
    plat_charconv* cp866 = sets.get("CP866");
    ASSERT_NE(cp437, nullptr);
    ASSERT_NE(cp866, nullptr);
    // The same pointer for the same name means that asking again for each message opens no further
    // converter.
    EXPECT_EQ(sets.get("CP437"), cp437) << "opened once";
    // An unknown name gives null. Callers must test for it, since a null converter makes
    // shown_text() escape the bytes instead of converting them, as a check below shows.
    EXPECT_EQ(sets.get("NO-SUCH-SET"), nullptr);
    const auto shown = [](std::string_view s, plat_charconv* c, bool quote = false) {
        // The literals are char, which may be signed; the function takes the bytes as unsigned.
        return shown_text(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), quote, c);
    };
    EXPECT_EQ(shown("\xDA\xC4\xBF \x81 \"q\"", cp437, true), "\"┌─┐ ü \\\"q\\\"\"");
    EXPECT_EQ(shown("\xDA\xC4\xBF", nullptr), "\\xDA\\xC4\\xBF");
    EXPECT_EQ(shown("\x9F\xAD\xA2\xA0\xE0\xEC", cp866), "Январь");
    // Empty text still gets its pair of quotes, so an empty name stays visible in a listing.
    EXPECT_EQ(shown("", cp866, true), "\"\"");
}

// Names and subjects from Internet mail may hold encoded words, =?set?q or b?data?=, each with its
// own character set. Each row gives the stored bytes, the set of the message around the words, and
// the text expected.
TEST(VeldumpUtf8, NamesAndSubjectsHaveTheirWordsDecoded) {
    charset_table sets;
    struct word_case {
        std::string stored;
        const char* charset;  // of the message
        const char* shown;
    };
    // The row of three words traced: the blank between the first two goes, giving "ab"; the two
    // blanks before c and the one after it stand next to ordinary text and stay; "ZA==" is base64
    // for d. The result is "ab  c d". A word that fails to decode is left whole rather than half
    // converted.
    const word_case cases[] = {
        {"=?utf-8?q?Jos=C3=A9?=", "CP437", "José"},
        {"=?UTF-8?Q?Caf=C3=A9_today?=", "CP437", "Café today"},
        {"=?ISO-8859-1?B?Q2Fm6Q==?= on the pier", "CP437", "Café on the pier"},
        // Blanks between two words are dropped, others kept.
        {"=?utf-8?q?a?= =?utf-8?q?b?=  c =?utf-8?b?ZA==?=", "CP437", "ab  c d"},
        {"=?utf-8*en?q?lang?=", "CP437", "lang"},
        // The text around the words is in the message's own set.
        {"Mu\xA4oz =?utf-8?q?Jos=C3=A9?=", "CP437", "Muñoz José"},
        // What is not a word this program reads stays as it is.
        {"=?utf-8?x?abc?=", "CP437", "=?utf-8?x?abc?="},
        {"=?no-such-set?q?abc?=", "CP437", "=?no-such-set?q?abc?="},
        {"=?utf-8?q?bad=ZZ?=", "CP437", "=?utf-8?q?bad=ZZ?="},
        {"=?utf-8?b?@@@@?=", "CP437", "=?utf-8?b?@@@@?="},
        {"=?utf-8?q?open", "CP437", "=?utf-8?q?open"},
        // Decoded bytes that are not of their set are shown escaped.
        {"=?utf-8?q?x=FFy?=", "CP437", "x\\xFFy"},
        {"=?utf-8?q?esc=1B?=", "CP437", "esc\\x1B"},
    };
    for (const word_case& c : cases) {
        SCOPED_TRACE(c.stored);
        text_reading how;
        // Applies to the text outside the encoded words.
        how.conv = sets.get(c.charset);
        // Turns the decoding of words on, and is also where the sets named inside the words are
        // looked up.
        how.words = &sets;
        const text_pieces t = read_text(reinterpret_cast<const std::uint8_t*>(c.stored.data()), c.stored.size(), how);
        // A text is read into pieces first, as its parts can come from different sets, and the
        // pieces are then put together for display, here without quotes.
        EXPECT_EQ(shown_pieces(t, false), c.shown);
    }
    // Without decoding, bytes as stored.
    const std::string w = "=?utf-8?q?Jos=C3=A9?=";
    // With neither a converter nor a table of sets, an encoded word is plain ASCII and comes out
    // unchanged.
    EXPECT_EQ(shown_text(reinterpret_cast<const std::uint8_t*>(w.data()), w.size(), false), w);
}

// Finds the set that a mail message declares for itself, first in the function alone and then
// through the program, where the header block is spread over several stored fields.
TEST(VeldumpUtf8, CharsetOfTheStoredContentTypeLine) {
    struct charset_case {
        const char* block;
        // As written in the header, without changing its case. Empty when there is no usable name:
        // no such parameter, a name with a blank in it, or a different header line that just ends
        // in the same word.
        const char* charset;
    };
    // Further cases are a parameter on a folded line, a quoted name, capitals and blanks around
    // the equals sign, a comment after the name, and a block that ends without a line end.
    const charset_case cases[] = {
        {"Content-Type: text/plain; charset=ISO-8859-1\r\n\r\n", "ISO-8859-1"},
        {"X-Mailer: x\r\ncontent-type: text/plain;\r\n\tcharset=\"utf-8\"; format=flowed\r\n\r\n", "utf-8"},
        {"Content-Type: text/plain; format=flowed; CHARSET = koi8-r (comment)\r\n", "koi8-r"},
        {"Content-Type: multipart/mixed; boundary=\"b\"\r\n", ""},
        {"Content-Type: text/plain; charset=\"bad name\"\r\n", ""},
        {"Content-Type: text/plain; charset=utf-8", "utf-8"},
        {"X-Content-Type: text/plain; charset=koi8-r\r\n", ""},
        {"", ""},
    };
    for (const charset_case& c : cases) EXPECT_EQ(content_type_charset(c.block), c.charset) << c.block;

    // -u reads each message in its declared set; --charset reads all in one.
    const std::string dir = fresh_dir();
    // The Content-Type line is cut over two fields, with the charset in the second, so the fields
    // have to be joined before the line can be read. The second message declares no set at all;
    // its bytes make sense in CP866, which --charset supplies below.
    make_base(dir, {with_text(msg_of(1, 0, 0, "=?iso-8859-1?q?Jos=E9?=", "All", "Caf\xE9"),
                              {{HF_RFC822_HEADER, "Content-Type: text/plain;\r\n"},
                               {HF_RFC822_HEADER, " charset=iso-8859-1\r\n"},
                               {HF_RFC822_HEADER, "\r\n"}},
                              {{DF_TEXT, "Gr\xFC\xDF" "e\r\n"}}),
                    with_text(msg_of(1, 0, 0, "\x82\xA5\xE0\xA0", "All", "Hi"), {}, {{DF_TEXT, "\x8F\xE0\xA8\xA2\xA5\xE2"}})});
    run_result r = veldump(dir, {"-u", "-v", "area"});
    EXPECT_NE(r.out.find("#1 1970-01-01T00:00:01Z from \"José\" to \"All\" subj \"Café\""), std::string::npos) << r.out;
    // Declared in small letters, shown in capitals: the name is brought to one form for display.
    EXPECT_NE(r.out.find("  charset: ISO-8859-1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  field sender \"José\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    | Grüße\n"), std::string::npos) << r.out;
    // The value may be a word of its own, as here, or follow an equals sign, as in the next run.
    // Neither run has -u, so --charset alone is enough to turn conversion on.
    r = veldump(dir, {"--charset", "CP866", "-n", "2", "area"});
    EXPECT_NE(r.out.find("#2 1970-01-01T00:00:01Z from \"Вера\""), std::string::npos) << r.out;
    EXPECT_EQ(veldump(dir, {"--charset=CP866", "-t", "-n2", "area"}).out, "Привет\n");
    const run_both bad = veldump_both(dir, {"--charset", "NO-SUCH-SET", "area"});
    // A set that the system does not offer is not a mistake in the form of the command line, so
    // the code is 1 and not 2, and there is no pointer to the help.
    EXPECT_EQ(bad.rc, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "veldump: the C library cannot convert from NO-SUCH-SET\n");
}

TEST(Veldump, NumbersPickTheMessages) {
    const std::string dir = fresh_dir();
    std::vector<msg_fields> msgs;
    // The number is part of the sender's name, so a wrong message under a right number would show.
    for (int i = 1; i <= 5; ++i) msgs.push_back(msg_of(86400, 0, 0, "a" + std::to_string(i), "b", "c"));
    make_base(dir, msgs);
    const auto line = [](int n) {
        return "#" + std::to_string(n) + " 1970-01-02T00:00:00Z from \"a" + std::to_string(n) +
               "\" to \"b\" subj \"c\" attr 0000\n";
    };
    const std::string head = HEAD + status_line(5);
    struct pick_case {
        std::vector<std::string> args;
        std::string out;
    };
    // Several -n add up, and the messages come in the order of the base: 4 and then 1 gives 1, 4.
    // A range may run past the end, so 3-99 gives 3, 4 and 5.
    const pick_case cases[] = {
        {{"-n", "2", "area"}, head + line(2)},
        {{"-n2-4", "area"}, head + line(2) + line(3) + line(4)},
        {{"-n", "4", "-n", "1", "area"}, head + line(1) + line(4)},
        {{"-n", "5-5", "--", "area"}, head + line(5)},
        {{"-n", "3-99", "area"}, head + line(3) + line(4) + line(5)},
    };
    for (const pick_case& c : cases) {
        const run_result r = veldump(dir, c.args);
        EXPECT_EQ(r.rc, 0) << c.args[1];
        // The status line keeps the count of the whole base, 5, however few messages are picked.
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
    // None there: said on standard error, exit 1.
    run_both r = veldump_both(dir, {"-n", "6-9", "area"});
    EXPECT_EQ(r.rc, 1);
    // The two head lines are printed all the same; the complaint about the numbers goes to
    // standard error.
    EXPECT_EQ(r.out, head);
    EXPECT_EQ(r.err, "veldump: AREA: no message numbered 6-9\n");
    // 0 is a number in proper form that no message has, so it is treated like 6-9 and is not a
    // usage error.
    r = veldump_both(dir, {"-t", "-n", "0", "area"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    // Usage errors: no number, not a number, a range backwards, options that do
    // not go together.
    struct usage_case {
        std::vector<std::string> args;
        const char* why;
    };
    // An option that needs a value takes the next word whatever it looks like, so "area" and "-3"
    // are read as numbers and refused, and --charset swallows the base name. 4294967296 is 2 to
    // the 32nd, one more than a 32-bit message number can hold.
    const usage_case usage_cases[] = {
        {{"-n", "area"}, "invalid message numbers 'area' (-n N or -n N-M)"},
        {{"-n", "x", "area"}, "invalid message numbers 'x' (-n N or -n N-M)"},
        {{"-n", "4-2", "area"}, "invalid message numbers '4-2' (-n N or -n N-M)"},
        {{"-n", "-3", "area"}, "invalid message numbers '-3' (-n N or -n N-M)"},
        {{"-n", "1-", "area"}, "invalid message numbers '1-' (-n N or -n N-M)"},
        {{"-n", "4294967296", "area"}, "invalid message numbers '4294967296' (-n N or -n N-M)"},
        {{"-c", "-n", "1", "area"}, "-c checks the whole base: it takes no -n"},
        {{"-t", "--json", "area"}, "-t, --json and --mbox do not go together"},
        {{"--json", "--mbox", "area"}, "-t, --json and --mbox do not go together"},
        {{"-v", "-t", "area"}, "-v and -c do not go with -t, --json or --mbox"},
        {{"-c", "--mbox", "area"}, "-v and -c do not go with -t, --json or --mbox"},
        {{"--charset", "area"}, "missing base name"},
        {{"--charset=", "area"}, "option '--charset' needs a value"},
        {{"--jsn", "area"}, "unknown option '--jsn'"},
        {{"area", "--charset"}, "option '--charset' needs a value"},
        {{""}, "the base name is empty"},
    };
    for (const usage_case& c : usage_cases) {
        SCOPED_TRACE(c.why);
        const run_both u = veldump_both(dir, c.args);
        // The base AREA exists in this folder, so the refusal comes from the arguments alone.
        EXPECT_EQ(u.rc, 2);
        EXPECT_EQ(u.out, "");
        EXPECT_EQ(u.err, std::string("veldump: ") + c.why + "\nTry 'veldump --help'.\n");
    }
}

// The reading form has no head lines, names or margins, just the text fields of the messages, each
// line ended by a single LF.
TEST(Veldump, TextOnlyForReading) {
    const std::string dir = fresh_dir();
    // The first text mixes all three line ends: CR LF counts as one, a lone CR and a lone LF each
    // end a line. Its last line has no end of its own; one must be added, or the tail would
    // continue on the same line.
    make_base(dir, {with_text(msg_of(1, 0, 0, "a", "b", "c"), {},
                              {{DF_TEXT, "Dear all,\r\n\tindented\r\nold mac\rline\nunix line\n\x1B[2J back\\slash \x82"},
                               {DF_TAIL, "--- t\r * Origin: here\r"}}),
                    with_text(msg_of(2, 0, 0, "a", "b", "c"), {{HF_FIDO_KLUDGE, "CHRS: CP866 2"}},
                              {{DF_TEXT, "\x8F\xE0\xA8\xA2\xA5\xE2\r\n"}})});
    // A tab stays as it is, because it is layout. The escape character and the unconverted byte
    // 0x82 are shown as \x1B and \x82, and a backslash is doubled to keep it apart from those.
    const std::string first =
        "Dear all,\n\tindented\nold mac\nline\nunix line\n\\x1B[2J back\\\\slash \\x82\n--- t\n * Origin: here\n";
    run_result r = veldump(dir, {"-t", "-n", "1", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, first);
    // Several messages: an empty line between them; -u converts.
    r = veldump(dir, {"-tu", "area"});
    // The first message names no set and is read as the IBM PC one, the second as CP866 from its
    // control line.
    EXPECT_EQ(r.out, "Dear all,\n\tindented\nold mac\nline\nunix line\n\\x1B[2J back\\\\slash é\n--- t\n * Origin: here\n"
                     "\nПривет\n");
    // A single message has no empty line before or after it.
    EXPECT_EQ(veldump(dir, {"-t", "-n", "2", "area"}).out, "\\x8F\\xE0\\xA8\\xA2\\xA5\\xE2\n");
}

// Puts bytes into a message that JSON strings cannot carry directly and lets Python read the
// result back. Text that is not valid UTF-8 becomes an object with a readable `text` and the exact
// bytes in `base64`, so nothing is lost; valid text stays a plain string.
TEST(Veldump, JsonOfAnyBytesIsValid) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = fresh_dir();
    msg_fields m = msg_of(764170200, ZONE_EST, MSG_PRIVATE | MSG_READ, "Jos\x82", "All", "bad \xFF \xC3 end");
    m.imported = 764170260;
    m.imported_zone = ZONE_PST;
    // Covers a repeated type, a control line that names the set, control characters with quotes
    // and a backslash, and a zero byte. The length 8 is given because a literal would otherwise
    // end at that zero. The second subject is an encoded word.
    m.more = {{HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
              {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 52, 3})},
              {HF_FIDO_KLUDGE, "CHRS: IBMPC 2"},
              {HF_FIDO_PID, "ctl \x01\x1B\x7F \"q\" \\"},
              {HF_FIDO_PID, "second"},
              {200, std::string("nul\0byte", 8)},
              {HF_SUBJECT, "=?utf-8?q?Jos=C3=A9?="}};
    // ED A0 80 is the UTF-8 pattern of a surrogate, which is not allowed, so each of its three
    // bytes becomes a replacement character. The text is 28 bytes long, 30 with its lead bytes,
    // hence the offset 30 of the tail.
    m.data = {{DF_TEXT, "line\r\n\xE2\x82\xAC utf8 \xED\xA0\x80 surrogate"}, {DF_TAIL, "--- t"}};
    make_base(dir, {m, msg_of(0, 0, 0, "a", "b", "c")});
    // The order matters: the empty string, which stands for no option, comes last, so the file
    // that the script reads after the loop is the one written without -u.
    for (const char* u : {"-u", ""}) {
        SCOPED_TRACE(u);
        std::vector<std::string> args = {"--json", "area"};
        if (*u) args.insert(args.begin(), u);
        const run_result r = veldump(dir, args);
        EXPECT_EQ(r.rc, 0);
        write_file(dir + "/out.json", r.out);
        // Every line is one JSON object that the standard reader takes.
        EXPECT_EQ(std::system(("cd " + shell_quote(dir) +
                               " && head -1 out.json | python3 -m json.tool >/dev/null && "
                               "tail -1 out.json | python3 -m json.tool >/dev/null && test $(wc -l < out.json) = 2")
                                  .c_str()),
                  0)
            << r.out;
    }
    // Prints one line for the message, one for its header fields and one for each data field.
    // Header fields are lists, because a type may occur more than once; data fields are plain
    // strings or the pair of text and bytes.
    const std::string script = R"(import json, sys, base64
for line in open(sys.argv[1], encoding='utf-8'):
    o = json.loads(line)
    f = o['fields']
    print(o['number'], o['attributes'], o['written'], o['imported']['rfc3339'], o['charset'])
    print(list(f), f['sender'], f['subject'], f.get('sender-nettype'), f.get('sender-netaddr'), f.get('fido-pid'),
          f.get('type-200'))
    for d in o['data']:
        v = d['value']
        print(d['name'], d['type'], d['offset'], d['length'], v if isinstance(v, str) else (v['text'], base64.b64decode(v['base64'])))
)";
    std::string out = python(dir, script, {"out.json"});
    // Cut just before the second message, keeping the line end, so that the first can be compared
    // in full. The zone code 16684 is 0x412C, that is 0x4000 + 300 minutes west.
    EXPECT_EQ(out.substr(0, out.find("\n2 [] ") + 1),
              "1 ['private', 'read'] {'time': 764170200, 'zone_code': 16684, 'zone': 'EST', 'rfc3339': "
              "'1994-03-20T08:30:00-05:00'} 1994-03-20T05:31:00-08:00 CP437\n"
              "['sender', 'recipient', 'subject', 'sender-nettype', 'sender-netaddr', 'fido-kludge', 'fido-pid', "
              "'type-200'] [{'text': 'Jos\xEF\xBF\xBD', 'base64': 'Sm9zgg=='}] [{'text': 'bad \xEF\xBF\xBD \xEF\xBF\xBD end', "
              "'base64': 'YmFkIP8gwyBlbmQ='}, '=?utf-8?q?Jos=C3=A9?='] [2] ['2:5020/52.3'] ['ctl \\x01\\x1b\\x7f "
              "\"q\" \\\\', 'second'] ['nul\\x00byte']\n"
              "text 0 0 30 ('line\\r\\n€ utf8 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate', "
              "b'line\\r\\n\\xe2\\x82\\xac utf8 \\xed\\xa0\\x80 surrogate')\n"
              "tail 2 30 7 --- t\n")
        << out;
    // A missing date is null in JSON, while the stored time 0 is still given as a number.
    EXPECT_NE(out.find("\n2 [] {'time': 0, 'zone_code': 0, 'zone': 'UTC', 'rfc3339': None}"), std::string::npos) << out;
    // -u: texts in the message's set, words decoded.
    write_file(dir + "/out.json", veldump(dir, {"-u", "--json", "-n", "1", "area"}).out);
    out = python(dir, script, {"out.json"});
    // In the IBM PC set each byte stands for some character, so the two bytes replaced before are
    // now a no-break space and ├, and no base64 form is needed.
    EXPECT_NE(out.find("['José'] ['bad \\xa0 ├ end', 'José']"), std::string::npos) << out;
}

// ---- --mbox: the base for mail readers -------------------------------------------

TEST(VeldumpMbox, EachPartOfAnEntry) {
    // Three messages for three sources of header lines: one from Internet mail with its lines
    // stored, one from FidoNet whose fields have to be turned into lines, and one with hardly
    // anything. Together they fix the order of the lines and when a line is made up or left out.
    const std::string dir = fresh_dir();
    msg_fields mail = msg_of(764170200, ZONE_EST, 0, "Olek Varga", "marta@example.org", "Re: plans");
    // Stored lines come after the made ones and win over them: the stored Subject replaces the
    // field, and the stored Content-Type means that no MIME lines are added. X-Date must not be
    // taken for a Date line, so Date is still made from the header. A field without a line end is
    // continued by the next one, which joins -0 and 500 to -0500.
    mail.more = {
        {HF_RFC822_HEADER, "From olek@example.org Sun Mar 20 13:30:00 1994\r\n"},  // an envelope line
        {HF_RECIPIENT, "ines@example.net"},
        {HF_RFC822_HEADER, "\tcc@example.net\r\n"},  // folded onto the To line before it
        {HF_RFC822_HEADER, "Received: from a (a [192.0.2.1]) by b with SMTP id AA1; Sun, 20 Mar 1994 08:31:02 -0"},
        {HF_RFC822_HEADER, "500\r\n"},  // the rest of a long line
        {HF_RFC822_HEADER, "X-Date: kept\r\n"},
        {HF_RFC822_HEADER, "Subject: Re: plans (as stored)\r\n"},  // the stored line wins
        {HF_RFC822_HEADER, "Content-Type: text/plain; charset=utf-8\r\n"},
        {HF_RFC822_MSGID, "<2@example.org>"},
        {HF_RFC822_REPLYID, "<1@example.org>"},
        {HF_REPLYTO, "<olek@example.org>"},
        {HF_SENDER_NETADDR, "olek@example.org"},  // after its name: the name before it
        {HF_RFC822_HEADER, "\r\n"},
        {HF_SENDER_NETTYPE, u16_bytes(NET_INTERNET)},
    };
    // Only a line that begins with "From " and its blank gets a ">" in front, since a mail reader
    // would take it for the start of the next message. The line that has one already gets no
    // second, and "Fromage" is left alone. The lone CR ends a line here as well.
    mail.data = {{DF_TEXT, "From here on\r\n>From there\rFromage\r\n\r\nend"}};
    // The written time is 0, so there is no Date line and the envelope line falls back on the
    // first second of 1970. The CR and LF inside the subject become two blanks within one encoded
    // word, so what follows them cannot turn into a header line of its own.
    msg_fields fido = msg_of(0, 0, MSG_PRIVATE, "Jos\x82 Mu\xA4oz", "All", "Caf\x82\r\nBcc: x@y");
    // Control lines with a keyword become X-FTN- lines named after it; the one that does not begin
    // with a keyword goes under X-FTN-Kludge with its byte unchanged. The CHRS line also decides
    // the charset declared for the text, IBM437 here.
    fido.more = {{HF_FIDO_MSGID, "2:5020/1 1b2c3d4e"}, {HF_FIDO_KLUDGE, "CHRS: IBMPC 2"},
                 {HF_FIDO_KLUDGE, "INTL 2:5020/1 1:229/426"}, {HF_FIDO_KLUDGE, "\x82odd"},
                 {HF_FIDO_SEENBY, "5020/1 52"}, {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
                 {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 1, 0})}, {HF_RECIPIENT_NETTYPE, u16_bytes(NET_FIDO)},
                 {HF_RECIPIENT_NETADDR, netaddr_bytes({2, 5020, 52, 3})}};
    // The text is exported in its own bytes and not converted, so the byte 0x82 makes the entry
    // 8bit. The tail follows the text directly.
    fido.data = {{DF_TEXT, "Caf\x82 at ten.\r\n"}, {DF_TAIL, "--- t\r * Origin: here (2:5020/1)\r"}};
    // A name with a dot has to be quoted in an address line, whereas the quotes in the subject
    // stay as they are. Without a byte above 0x7F the entry is declared us-ascii and 7bit, and
    // with no text the body is empty.
    msg_fields plain = msg_of(86400, 0x2000, 0, "Sysop.", "All", "Hi \"there\"");
    make_base(dir, {mail, fido, plain});

    const std::string expect =
        "From olek@example.org Sun Mar 20 13:30:00 1994\n"
        "From: Olek Varga <olek@example.org>\n"
        "To: marta@example.org, ines@example.net\tcc@example.net\n"
        "Date: Sun, 20 Mar 1994 08:30:00 -0500 (EST)\n"
        "Message-ID: <2@example.org>\n"
        "In-Reply-To: <1@example.org>\n"
        "Return-Path: <olek@example.org>\n"
        "Received: from a (a [192.0.2.1]) by b with SMTP id AA1; Sun, 20 Mar 1994 08:31:02 -0500\n"
        "X-Date: kept\n"
        "Subject: Re: plans (as stored)\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "\n"
        ">From here on\n"
        ">From there\n"
        "Fromage\n"
        "\n"
        "end\n"
        "\n"
        "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\n"
        "From: =?UTF-8?B?Sm9zw6kgTXXDsW96?=\n"
        "To: All\n"
        "Subject: =?UTF-8?B?Q2Fmw6kgIEJjYzogeEB5?=\n"
        "X-FTN-From: 2:5020/1.0\n"
        "X-FTN-To: 2:5020/52.3\n"
        "X-FTN-MSGID: 2:5020/1 1b2c3d4e\n"
        "X-FTN-CHRS: IBMPC 2\n"
        "X-FTN-INTL: 2:5020/1 1:229/426\n"
        "X-FTN-Kludge: \x82odd\n"
        "X-FTN-SEEN-BY: 5020/1 52\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=IBM437\n"
        "Content-Transfer-Encoding: 8bit\n"
        "\n"
        "Caf\x82 at ten.\n"
        "--- t\n"
        " * Origin: here (2:5020/1)\n"
        "\n"
        "From MAILER-DAEMON Fri Jan  2 00:00:00 1970\n"
        "From: \"Sysop.\"\n"
        "To: All\n"
        "Subject: Hi \"there\"\n"
        "Date: Fri, 2 Jan 1970 00:00:00 -0000\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=us-ascii\n"
        "Content-Transfer-Encoding: 7bit\n"
        "\n"
        "\n";
    run_result r = veldump(dir, {"--mbox", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, expect);
    // -n picks; --charset names the set of messages not from Internet mail.
    r = veldump(dir, {"--mbox", "-n", "2", "--charset", "CP866", "area"});
    // The option wins over the set named in the message's CHRS line: 0x82 and 0xA4 now become В
    // and д instead of é and ñ, and the declared charset changes with them.
    EXPECT_NE(r.out.find("From: =?UTF-8?B?Sm9z0JIgTXXQtG96?=\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Content-Type: text/plain; charset=IBM866\n"), std::string::npos) << r.out;
    // The first message was not picked, so its envelope line must be absent.
    EXPECT_EQ(r.out.find("From olek"), std::string::npos) << r.out;
}

// The whole way round: importers fill two bases, the program exports them, and Python compares the
// result with the source files. It needs no expected text of its own, so example messages can be
// added without a change here.
TEST(VeldumpMbox, ImportedMailReadsBackInAMailReader) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = fresh_dir();
    const std::string examples = VEL_EXAMPLES;
    // Our own MIME messages beside the examples: quoted-printable, base64, parts.
    fs::create_directories(dir + "/mime");
    // Quoted-printable text with a line broken by a trailing equals sign, which has to read as one
    // line again, and a To line folded over two.
    write_file(dir + "/mime/a.txt",
               "From: =?utf-8?q?Jos=C3=A9?= <jose@example.org>\r\nTo: ana@example.org,\r\n\tbeto@example.org\r\n"
               "Subject: =?utf-8?q?Caf=C3=A9_today?=\r\nDate: Wed, 1 Jun 1994 10:00:00 +0200\r\nMIME-Version: 1.0\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "Caf=C3=A9 at ten, =\r\nby the pier.\r\n");
    // Base64 in ISO-8859-1, with the charset on a folded line. The bytes read right only if
    // Content-Type and Content-Transfer-Encoding both survive the import and the export.
    write_file(dir + "/mime/b.txt",
               "From: ana@example.org (Ana)\r\nTo: jose@example.org\r\nSubject: =?iso-8859-1?b?R3L832U=?=\r\n"
               "Date: Thu, 2 Jun 1994 11:00:00 -0700\r\nMIME-Version: 1.0\r\nContent-Type: text/plain;\r\n"
               " charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: base64\r\n\r\nR3L832UgYXVzIEJlcmxpbi4K\r\n");
    // Two parts with different encodings. The plain one begins with "From ", so the export has to
    // put a ">" there, and the script expects this when it compares the bodies.
    write_file(dir + "/mime/c.txt",
               "From: beto@example.org\r\nTo: ana@example.org\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/alternative; boundary=\"=-b1\"\r\n\r\npreamble\r\n--=-b1\r\n"
               "Content-Type: text/plain; charset=us-ascii\r\n\r\nFrom the harbour, plain.\r\n--=-b1\r\n"
               "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "<p>Fr=C3=BCh</p>\r\n--=-b1--\r\n");
    std::string out;
    // The second run adds to the same base as the first. The script lists the sources in this
    // order too, the examples and then the mime folder, and compares them message by message.
    ASSERT_EQ(run_program("INET2VEL", {examples + "/inet/*.TXT", "inet"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    ASSERT_EQ(run_program("INET2VEL", {"mime/*.txt", "inet"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    ASSERT_EQ(run_program("fido2vel", {examples + "/fido", "area"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    const auto before = snapshot(dir);
    for (const char* base : {"inet", "area"}) {
        const run_result r = veldump(dir, {"--mbox", base});
        ASSERT_EQ(r.rc, 0) << base;
        write_file(dir + "/" + base + ".mbox", r.out);
    }
    // The two files more are the exports just written beside the bases.
    EXPECT_EQ(snapshot(dir).size(), before.size() + 2) << "the export changes no base file";

    // The sources read by Python's email package, the exports by its mailbox
    // module, an independent reader; mblaze's tools as well where installed.
    const std::string script = R"PY(import email, email.header, glob, mailbox, os, re, shutil, subprocess, sys
examples = sys.argv[1]

def subject(m):
    return str(email.header.make_header(email.header.decode_header(m['Subject'] or '')))

def parts(m):
    out = []
    for p in m.walk():
        if p.is_multipart():
            continue
        b = p.get_payload(decode=True).replace(b'\r\n', b'\n')
        out.append(b.decode(p.get_content_charset() or 'ascii').rstrip('\n'))
    return out

def quoted(text):  # what an mbox writer does to a line that begins "From "
    return re.sub(r'(?m)^From ', '>From ', text)

def fido_source(path):
    data = open(path, 'rb').read()
    body = data[190:].split(b'\0')[0]
    # Lines end in CR (or CR LF); a soft CR before a line end is no text.
    lines = [l.lstrip(b'\n') for l in body.replace(b'\x8d\r', b'\r').split(b'\r')]
    chrs = [l for l in lines if l.startswith(b'\x01CHRS:')]
    cs = 'cp866' if chrs and b'CP866' in chrs[0] else 'cp437'
    words = b' '.join(l for l in lines if not l.startswith(b'\x01') and not l.startswith(b'SEEN-BY:'))
    return data[72:144].split(b'\0')[0].decode(cs), words.decode(cs).split()

failures = []
def check(what, got, want):
    if got != want:
        failures.append('%s: %r, not %r' % (what, got, want))

inet = sorted(glob.glob(examples + '/inet/*.TXT')) + sorted(glob.glob('mime/*.txt'))
sources = [email.message_from_bytes(open(p, 'rb').read()) for p in inet]
box = list(mailbox.mbox('inet.mbox'))
check('inet count', len(box), len(sources))
for i, (src, got) in enumerate(zip(sources, box)):
    check('inet %d subject' % i, subject(got), subject(src))
    check('inet %d body' % i, parts(got), [quoted(t) for t in parts(src)])
    check('inet %d type' % i, got.get_content_type(), src.get_content_type())

fido = sorted(glob.glob(examples + '/fido/*.MSG'), key=lambda p: int(os.path.basename(p).split('.')[0]))
box = list(mailbox.mbox('area.mbox'))
check('fido count', len(box), len(fido))
for i, (path, got) in enumerate(zip(fido, box)):
    subj, words = fido_source(path)
    check('fido %d subject' % i, subject(got), subj)
    check('fido %d body' % i, ' '.join(parts(got)).split(), words)

if shutil.which('mdeliver') and shutil.which('mlist') and shutil.which('mshow') and shutil.which('mhdr'):
    for name, count in (('inet', len(sources)), ('area', len(fido))):
        md = name + '.md'
        for sub in ('cur', 'new', 'tmp'):
            os.makedirs(os.path.join(md, sub))
        subprocess.run(['mdeliver', '-M', md], stdin=open(name + '.mbox', 'rb'), check=True)
        files = subprocess.run(['mlist', md], capture_output=True, text=True, check=True).stdout.split()
        check('mblaze %s count' % name, len(files), count)
        want = sorted(subject(m) for m in mailbox.mbox(name + '.mbox'))
        got = subprocess.run(['mhdr', '-d', '-h', 'Subject'] + files, capture_output=True, text=True).stdout
        check('mblaze %s subjects' % name, sorted(got.splitlines()), want)
        for f in files:
            shown = subprocess.run(['mshow', f], capture_output=True, text=True).stdout
            first = next(l for l in parts(email.message_from_bytes(open(f, 'rb').read()))[0].splitlines() if l.strip())
            if first not in shown:
                failures.append('mblaze %s: %r not in %r' % (name, first, shown))
    print('mblaze')
print('\n'.join(failures) or 'same')
)PY";
    // The script runs in `dir`, where it finds the exports and the mime folder by relative names;
    // the examples lie elsewhere and are passed by path. For FidoNet messages it compares the
    // words of the text and not the lines, and leaves out control and SEEN-BY lines, which the
    // export moves to the header. Those files are sorted by number, so 10 comes after 9.
    const std::string result = python(dir, script, {examples});
    // Each difference found is printed as a line of its own, so "same" means none. The word
    // "mblaze" before it says that the second set of tools was installed and agreed too.
    EXPECT_TRUE(result == "same\n" || result == "mblaze\nsame\n") << result;
    // A partly skipped comparison does not fail the test, but the output mentions it.
    if (result != "mblaze\nsame\n") std::printf("mblaze is not installed: its part was skipped\n");
}
