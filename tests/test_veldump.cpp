// veldump as a program: what it shows, what it checks, its exit codes, and
// that it never changes a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <utility>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/sample_base.h"
#include "tests/fido_fixture.h"
#include "tests/testutil.h"
#include "tools/charset.h"

namespace fs = std::filesystem;

namespace {

run_result veldump(const std::string& cwd, const std::vector<std::string>& args) {
    return run("veldump", cwd, args, {});
}

using field_list = std::vector<std::pair<std::uint16_t, std::string>>;

struct msg_fields {
    std::uint32_t written = 0;
    std::uint16_t written_zone = 0;
    std::uint16_t attr = 0;
    std::string from, to, subj;
    field_list more;  // header fields after the three names
    field_list data;  // data fields: type and text
    std::uint32_t imported = 0;
    std::uint16_t imported_zone = 0;
    std::uint32_t xattr = 0;
};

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

void store(const msg_fields& s, vel_status& st) {
    vel_message m;
    vel_init_message(m);
    m.hdr.written = {s.written, s.written_zone};
    m.hdr.imported = {s.imported, s.imported_zone};
    m.hdr.attr = m.idx.attr = s.attr;
    m.hdr.xattr = s.xattr;
    m.idx.to_key = 0x1111;
    m.idx.from_key = 0x2222;
    m.idx.subj_crc = 0x3333;
    field_list fields = {{HF_SENDER, s.from}, {HF_RECIPIENT, s.to}, {HF_SUBJECT, s.subj}};
    fields.insert(fields.end(), s.more.begin(), s.more.end());
    for (const auto& [type, text] : fields)
        ASSERT_EQ(vel_add_hfield(m, type, static_cast<std::uint16_t>(text.size()), text.data()), 0);
    std::uint32_t total = 0;
    for (const auto& d : s.data) total += static_cast<std::uint32_t>(d.second.size() + 2);
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    m.hdr.data_offset = vel_fastalloc_data(total, 1);
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    plat_sseek(vel_base.data_fp, m.hdr.data_offset, PLAT_SEEK_SET);
    for (const auto& [type, text] : s.data) {
        const std::uint8_t lead[2] = {0, 0};
        plat_swrite(vel_base.data_fp, lead, 2);
        plat_swrite(vel_base.data_fp, text.data(), text.size());
        ASSERT_EQ(vel_add_dfield(m, type, static_cast<std::uint32_t>(text.size() + 2)), 0);
    }
    plat_sflush(vel_base.data_fp);
    ASSERT_EQ(vel_addmsghdr(m, st, 1, 0), 0);
    vel_free_msgmem(m);
}

// Every file of the folder with its bytes and modification time.
std::map<std::string, std::pair<bytes_t, fs::file_time_type>> snapshot(const std::string& dir) {
    std::map<std::string, std::pair<bytes_t, fs::file_time_type>> s;
    for (const auto& name : list_dir(dir))
        if (fs::is_regular_file(dir + "/" + name))
            s[name] = {read_file(dir + "/" + name), fs::last_write_time(dir + "/" + name)};
    return s;
}

const std::string HEAD = "base AREA: version 0110 length 32\n";
std::string status_line(unsigned n) {
    return "status: last_msg " + std::to_string(n) + " total_msgs " + std::to_string(n) +
           " header_offset 32 max_crcs 2000 spare_limit 2000 spare_word 0 reserved 0\n";
}

}  // namespace

TEST(Veldump, OneLinePerMessageWithZonesDecoded) {
    struct line_case {
        msg_fields m;
        const char* line;
    };
    const line_case cases[] = {
        {msg_of(0, 0, 0, "Ann", "Bob", "Hi"), "#1 1970-01-01T00:00:00Z UTC from \"Ann\" to \"Bob\" subj \"Hi\" attr 0000"},
        {msg_of(763697133, ZONE_EST, MSG_PRIVATE, "Marta Lindqvist", "Olek Varga", "Node list"),
         "#2 1994-03-15T02:05:33Z EST from \"Marta Lindqvist\" to \"Olek Varga\" subj \"Node list\" attr 0001 private"},
        {msg_of(951782400, ZONE_PDT, MSG_PRIVATE | MSG_READ, "C", "D", "Tab\there \"q\" back\\slash \x81"),
         "#3 2000-02-29T00:00:00Z PDT from \"C\" to \"D\" subj \"Tab\\x09here \\\"q\\\" back\\\\slash \\x81\" attr 0003 "
         "private read"},
        {msg_of(0xFFFFFFFFu, static_cast<std::uint16_t>(-300), MSG_ATTR_0004 | MSG_ATTR_0020, "", "", ""),
         "#4 2106-02-07T06:28:15Z -05:00 from \"\" to \"\" subj \"\" attr 0024"},
        {msg_of(86399, 330, 0, "a", "b", "c"), "#5 1970-01-01T23:59:59Z +05:30 from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, 0x4000 + 330, 0, "a", "b", "c"), "#6 1970-01-01T00:00:00Z US-standard-05:30 from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, 0xC000 + 330, 0, "a", "b", "c"), "#7 1970-01-01T00:00:00Z US-daylight-04:30 from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, 0x2000, 0, "a", "b", "c"), "#8 1970-01-01T00:00:00Z zone-2000 from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, ZONE_EDT, 0, "a", "b", "c"), "#9 1970-01-01T00:00:00Z EDT from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, ZONE_CST, 0, "a", "b", "c"), "#10 1970-01-01T00:00:00Z CST from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, ZONE_CDT, 0, "a", "b", "c"), "#11 1970-01-01T00:00:00Z CDT from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, ZONE_MST, 0, "a", "b", "c"), "#12 1970-01-01T00:00:00Z MST from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, ZONE_MDT, 0, "a", "b", "c"), "#13 1970-01-01T00:00:00Z MDT from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, ZONE_PST, 0, "a", "b", "c"), "#14 1970-01-01T00:00:00Z PST from \"a\" to \"b\" subj \"c\" attr 0000"},
        {msg_of(0, static_cast<std::uint16_t>(-720), 0, "a", "b", "c"),
         "#15 1970-01-01T00:00:00Z -12:00 from \"a\" to \"b\" subj \"c\" attr 0000"},
    };
    const std::string dir = fresh_dir();
    ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    std::string expect = HEAD + status_line(std::size(cases));
    for (const line_case& c : cases) {
        store(c.m, st);
        expect += std::string(c.line) + "\n";
    }
    vel_close();
    const run_result r = veldump(dir, {"area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, expect);
}

TEST(Veldump, VerboseShowsEveryField) {
    const std::string dir = fresh_dir();
    ASSERT_EQ(open_new_base(dir + "/AREA"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    msg_fields m = msg_of(763697133, ZONE_EST, MSG_PRIVATE, "Ann", "Bob", "Hi");
    m.imported = 763697200;
    m.imported_zone = ZONE_PST;
    m.xattr = MSG_XATTR_0002;
    m.more = {{HF_SENDER_CODE, u16_bytes(7)},
              {HF_SENDER_NETTYPE, u16_bytes(NET_FIDO)},
              {HF_SENDER_NETADDR, netaddr_bytes({2, 5020, 52, 3})},
              {HF_RECIPIENT_NETTYPE, u16_bytes(NET_INTERNET)},
              {HF_RECIPIENT_NETADDR, "bob@example.org"},
              {HF_FIDO_PID, "x\x01y"},
              {200, "raw"}};
    m.data = {{DF_TEXT, "Hello\r\nWorld\r\n"}, {DF_TAIL, "--- t\rsame line\nnext"}};
    store(m, st);
    vel_close();

    const std::string expect =
        HEAD + status_line(1) +
        "#1 1994-03-15T02:05:33Z EST from \"Ann\" to \"Bob\" subj \"Hi\" attr 0001 private\n"
        "  index: position 0 offset 32 number 1 attr 0001 time 1994-03-15T02:06:40Z to_key 1111 from_key 2222 "
        "subj_crc 3333\n"
        "  header: version 0110 length 173 attr 0001 private xattr 00000002 number 1 data_offset 0 total_dfields 2 "
        "reserved 0 0 0\n"
        "  written: 1994-03-15T02:05:33Z EST (time 763697133 zone 412C)\n"
        "  imported: 1994-03-15T02:06:40Z PST (time 763697200 zone 41E0)\n"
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

TEST(Veldump, ChecksAnImportedBase) {
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/msgs");
    fido_fixture f;
    f.body = "\x01MSGID: 2:5020/52 1\rHello\r--- t\r * Origin: here (2:5020/52)\r";
    write_file(dir + "/msgs/1.MSG", fido_msg(f));
    f.body = "Second\r";
    write_file(dir + "/msgs/2.MSG", fido_msg(f));
    std::string out;
    ASSERT_EQ(run_program("fido2vel", {"msgs", "area"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    const auto before = snapshot(dir);

    const std::string verdict =
        "unused: 0 header blocks, 0 data blocks allocated but used by no message\nAREA: sound, 2 messages\n";
    run_result r = veldump(dir, {"-c", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, verdict);

    r = veldump(dir, {"area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, HEAD + status_line(2) +
                         "#1 1986-01-01T02:34:56Z UTC from \"Ann\" to \"Bob\" subj \"Hi\" attr 0000\n"
                         "#2 1986-01-01T02:34:56Z UTC from \"Ann\" to \"Bob\" subj \"Hi\" attr 0000\n");

    r = veldump(dir, {"-v", "-c", "area"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("  field fido-msgid \"2:5020/52 1\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  field sender-netaddr 2:5020/52.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    | --- t\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - verdict.size() - 1), "\n" + verdict);
    EXPECT_EQ(veldump(dir, {"-cv", "area"}).out, r.out);

    EXPECT_EQ(snapshot(dir), before) << "nothing was changed";
}

TEST(Veldump, DamagedBasesAreNamedAndNeverCrashIt) {
    const std::string dir = fresh_dir();
    make_sample_base(dir + "/SAMPLE");
    std::map<std::string, bytes_t> sound;
    for (const char* e : {".VHD", ".VDT", ".VID", ".VDA", ".VHA"}) sound[e] = read_file(dir + "/SAMPLE" + e);
    const std::string base = dir + "/AREA";
    for (const damage_case& c : damage_table()) {
        SCOPED_TRACE(c.what);
        fs::remove(base + ".VCH");
        for (const auto& [ext, data] : sound) write_file(base + ext, data);
        c.damage(base);
        const auto before = snapshot(dir);
        const run_result r = veldump(dir, {"-c", "area"});
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.out.rfind("problem: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" problems, "), std::string::npos) << r.out;
        // Showing a damaged base is no error of its own, unless it cannot be opened.
        for (const char* opt : {"-v", "-vc"}) {
            const run_result shown = veldump(dir, {opt, "area"});
            EXPECT_TRUE(shown.rc == 0 || shown.rc == 1 || shown.rc == 2) << opt << " exit " << shown.rc;
        }
        EXPECT_EQ(snapshot(dir), before);
    }
}

TEST(Veldump, UsageAndOpenErrors) {
    const std::string dir = fresh_dir();
    const std::vector<std::string> usage_cases[] = {{}, {"-v"}, {"-x", "area"}, {"a", "b"}, {"-c", "-q", "a"}};
    for (const auto& args : usage_cases) {
        const run_result r = veldump(dir, args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "") << "errors go to standard error";
    }
    for (const char* opt : {"-c", "-v"}) {
        EXPECT_EQ(veldump(dir, {opt, "nowhere"}).rc, 1);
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
    // empty, whatever the other files are.
    for (const bool others : {true, false}) {
        for (const char* e : {".VHD", ".VDT", ".VID"}) fs::remove(dir + "/AREA" + e);
        write_file(dir + "/AREA.VHD", "");
        if (others) {
            write_file(dir + "/AREA.VDT", "");
            write_file(dir + "/AREA.VID", "");
        }
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"area"}, {"-c", "area"}, {"-vc", "area"}}) {
            r = veldump(dir, args);
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.out, "AREA: no base yet\n");
        }
    }
}

TEST(Veldump, DoubleDashEndsTheOptions) {
    // qwk2vel names the base of conference 65535 "-1".
    const std::string dir = fresh_dir();
    ASSERT_EQ(open_new_base(dir + "/-1"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    store(msg_of(0, 0, 0, "a", "b", "c"), st);
    vel_close();
    run_result r = veldump(dir, {"-c", "--", "-1"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "unused: 0 header blocks, 0 data blocks allocated but used by no message\n-1: sound, 1 messages\n");
    r = veldump(dir, {"--", "-1"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("base -1: version 0110", 0), 0u) << r.out;
    EXPECT_EQ(veldump(dir, {"-1"}).rc, 1) << "an option without --";
    EXPECT_EQ(veldump(dir, {"--", "-1", "x"}).rc, 1);
    EXPECT_EQ(veldump(dir, {"--"}).rc, 1);
}

// ---- -u: texts as UTF-8 ------------------------------------------------------

TEST(VeldumpUtf8, TextsConvertedFromTheSetTheirChrsLineNames) {
    struct charset_case {
        const char* chrs;  // the control line, or nullptr for none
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
        msg_fields m = msg_of(0, 0, 0, "Jos\x82", "All", "Hi");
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
        const std::size_t from = out.find("\n#" + std::to_string(n) + " ");
        const std::size_t to = out.find("\n#" + std::to_string(n + 1) + " ");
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
        if (cp437) {
            EXPECT_NE(shown.find("from \"José\" to \"All\""), std::string::npos) << shown;
        }
        // Without -u, every byte as stored.
        const std::string stored = block(raw.out, i + 1);
        EXPECT_NE(stored.find("from \"Jos\\x82\""), std::string::npos) << stored;
        EXPECT_EQ(stored.find("charset"), std::string::npos);
    }
    EXPECT_NE(block(u.out, 4).find("\n  charset: CP866\n"), std::string::npos);
    EXPECT_NE(block(u.out, 9).find("\n  charset: CP437\n"), std::string::npos);
    EXPECT_NE(block(raw.out, 1).find("\n    | \\xC9\\xCD\\xBB Caf\\x82 se\\xA4or \\xE1\n"), std::string::npos);

    // The summary converts too; -u changes nothing else of the output.
    const run_result summary = veldump(dir, {"-u", "area"});
    EXPECT_EQ(summary.rc, 0);
    EXPECT_NE(summary.out.find("#4 1970-01-01T00:00:00Z UTC from \"JosВ\" to \"All\""), std::string::npos)
        << "the name is in the message's set, CP866 here: " << summary.out;
    EXPECT_EQ(veldump(dir, {"-u", "-c", "area"}).out, veldump(dir, {"-c", "area"}).out);
    EXPECT_EQ(snapshot(dir), before) << "the base is never converted";
}

TEST(VeldumpUtf8, ShownTextOfEachSet) {
    charset_table sets;
    plat_charconv* cp437 = sets.get("CP437");
    plat_charconv* cp866 = sets.get("CP866");
    ASSERT_NE(cp437, nullptr);
    ASSERT_NE(cp866, nullptr);
    EXPECT_EQ(sets.get("CP437"), cp437) << "opened once";
    EXPECT_EQ(sets.get("NO-SUCH-SET"), nullptr);
    const auto shown = [](std::string_view s, plat_charconv* c, bool quote = false) {
        return shown_text(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), quote, c);
    };
    EXPECT_EQ(shown("\xDA\xC4\xBF \x81 \"q\"", cp437, true), "\"┌─┐ ü \\\"q\\\"\"");
    EXPECT_EQ(shown("\xDA\xC4\xBF", nullptr), "\\xDA\\xC4\\xBF");
    EXPECT_EQ(shown("\x9F\xAD\xA2\xA0\xE0\xEC", cp866), "Январь");
    EXPECT_EQ(shown("", cp866, true), "\"\"");
}
