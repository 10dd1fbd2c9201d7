// Damaged bases given to every program: each importer refuses the base
// ("damaged base ...", exit code 1, no file changed) or imports its message
// correctly, leaving the old bytes as they were and writing only what a store
// appends; veldump shows and checks it without changing anything. None of
// them crashes or asks for more memory than the files justify.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "tests/fido_fixture.h"
#include "tests/sample_base.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

const char* const EXTS[] = {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"};

// One importer, run in a folder of its own on a small source that holds one
// message whose text contains `marker`.
struct importer {
    const char* program;
    const char* base;  // the base it stores into, in its folder
    std::vector<std::string> args;
    const char* marker;
    const char* sender;
    bool crc_check;  // whether it records the text's CRC in the history
};

const importer IMPORTERS[] = {
    {"fido2vel", "AREA", {"msgs", "area"}, "Marker fido", "Ann", true},
    {"INET2VEL", "AREA", {"mail/*.TXT", "area"}, "Marker inet", "Ann", false},
    {"qwk2vel", "0", {"pkt"}, "Marker qwk", "ANN", true},
    {"subs2vel", "AREA", {"area"}, "Marker subs", "Ann", true},
    {"mail2vel", "MAIL", {}, "Marker mail", "Ann", true},
};

bytes_t qwk_packet() {
    bytes_t dat(3 * 128, ' ');
    std::string hdr(128, ' ');
    auto put = [&hdr](std::size_t off, const std::string& s) { hdr.replace(off, s.size(), s); };
    put(1, "1");
    put(8, "01-02-9312:34");
    put(21, "BOB");
    put(46, "ANN");
    put(71, "HI");
    put(116, "2");
    hdr[122] = static_cast<char>(0xE1);
    hdr[123] = hdr[124] = 0;  // conference 0
    std::copy(hdr.begin(), hdr.end(), dat.begin() + 128);
    const std::string text = "Marker qwk\xE3";
    std::copy(text.begin(), text.end(), dat.begin() + 256);
    return dat;
}

// The sources of every importer in `dir`.
void write_sources(const std::string& dir) {
    fs::create_directories(dir + "/msgs");
    fido_fixture f;
    f.body = "Marker fido\r";
    write_file(dir + "/msgs/1.MSG", fido_msg(f));
    fs::create_directories(dir + "/mail");
    write_file(dir + "/mail/1.TXT", "From: Ann\nTo: Bob\nSubject: Hi\n\nMarker inet\n");
    fs::create_directories(dir + "/pkt");
    write_file(dir + "/pkt/MESSAGES.DAT", qwk_packet());
    const std::string bbs = dir + "/bbs";
    fs::create_directories(bbs + "/INDX/SUBS");
    fs::create_directories(bbs + "/DATA/SUBS/AREA");
    fs::create_directories(bbs + "/DATA/MAIL");
    write_file(bbs + "/INDX/SUBS/AREA.IXT", "1              \r\nM0000001 2D9DAF1C Ann\r\n2D9DB2A0 Bob\r\nHi\r\n");
    write_file(bbs + "/DATA/SUBS/AREA/M0000001.MSG", "h\r\nh\r\nh\r\nh\r\nMarker subs\r\n");
    write_file(bbs + "/INDX/MAIL.IXT", "00100200 2D884640 Ann\r\nBob\r\nHi\r\n");
    write_file(bbs + "/DATA/MAIL/00100200.MSG", "h\r\nh\r\nh\r\nh\r\nMarker mail\r\n");
}

// What the programs may use: the files' bytes eight times over, and room for
// the program itself.
std::uint64_t memory_limit(const std::string& base) {
    std::uint64_t files = 0;
    for (const char* e : EXTS)
        if (fs::is_regular_file(base + e)) files += fs::file_size(base + e);
    return (std::uint64_t{64} << 20) + 8 * files;
}

// The environment and launcher that hold a program to `limit` bytes. The
// sanitizers reserve far more address space than they use, so there the
// limit is on each allocation, and their reports get exit codes of their own.
struct limited {
    std::vector<std::string> env;
    std::string launcher;
};
limited limit_to(std::uint64_t limit) {
    limited l;
    l.env = {"TZ=GMT0"};
#if defined(__SANITIZE_ADDRESS__)
    l.env.push_back("ASAN_OPTIONS=max_allocation_size_mb=" + std::to_string(limit >> 20) + ":exitcode=99");
    l.env.push_back("UBSAN_OPTIONS=exitcode=98");
#elif defined(__SANITIZE_THREAD__)
    // After the options the run was given, so that a race still ends it.
    const char* given = plat_getenv("TSAN_OPTIONS");
    l.env.push_back(std::string("TSAN_OPTIONS=") + (given ? given : "") +
                    " max_allocation_size_mb=" + std::to_string(limit >> 20) + " exitcode=99");
#else
    l.launcher = "exec prlimit --as=" + std::to_string(limit);
#endif
    return l;
}

vel_status status_of(const bytes_t& vhd) {
    vel_status st;
    if (vhd.size() >= 32) vel_decode_status(vhd.data() + 8, st);
    return st;
}

bool is_prefix(const bytes_t& a, const bytes_t& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The files after a completed import differ from those before only by what a
// store appends.
void expect_only_appended(const std::map<std::string, bytes_t>& before, const std::map<std::string, bytes_t>& after,
                          const std::string& base_name, bool crc_check) {
    auto file = [&base_name](const std::map<std::string, bytes_t>& m, const char* ext) {
        const auto it = m.find(base_name + ext);
        return it == m.end() ? bytes_t{} : it->second;
    };
    for (const auto& [name, data] : after) {
        bool base_file = false;
        for (const char* e : EXTS) base_file = base_file || name == base_name + e;
        EXPECT_TRUE(base_file) << "a new file " << name;
    }
    const bytes_t vhd0 = file(before, ".VHD"), vhd1 = file(after, ".VHD");
    ASSERT_GE(vhd0.size(), 32u);
    ASSERT_GE(vhd1.size(), vhd0.size());
    EXPECT_TRUE(std::equal(vhd0.begin(), vhd0.begin() + 8, vhd1.begin())) << "base header changed";
    EXPECT_TRUE(std::equal(vhd0.begin() + 32, vhd0.end(), vhd1.begin() + 32)) << "a header record changed";
    const vel_status s0 = status_of(vhd0), s1 = status_of(vhd1);
    EXPECT_EQ(s1.total_msgs, s0.total_msgs + 1u);
    EXPECT_EQ(std::uint64_t{s1.last_msg}, std::uint64_t{s0.last_msg} + 1);
    EXPECT_EQ(s1.header_offset, s0.header_offset);
    EXPECT_EQ(s1.max_crcs, s0.max_crcs);
    EXPECT_EQ(s1.spare_limit, s0.spare_limit);

    EXPECT_TRUE(is_prefix(file(before, ".VDT"), file(after, ".VDT"))) << "old data changed";
    const bytes_t vid0 = file(before, ".VID"), vid1 = file(after, ".VID");
    const std::size_t counted = std::size_t{s0.total_msgs} * VEL_INDEX_SIZE;
    ASSERT_GE(vid1.size(), counted + VEL_INDEX_SIZE);
    EXPECT_TRUE(std::equal(vid0.begin(), vid0.begin() + counted, vid1.begin())) << "a counted index record changed";
    EXPECT_TRUE(is_prefix(file(before, ".VDA"), file(after, ".VDA"))) << "data-allocation entries changed";
    EXPECT_TRUE(is_prefix(file(before, ".VHA"), file(after, ".VHA"))) << "header-allocation entries changed";

    // The history: the old whole entries, the oldest perhaps dropped, then
    // the new one (none with max_crcs 0 or for a program without the check).
    const bytes_t vch0 = file(before, ".VCH"), vch1 = file(after, ".VCH");
    const bool recorded = crc_check && s0.max_crcs != 0;
    if (!recorded) {
        EXPECT_EQ(vch1, vch0);
        return;
    }
    ASSERT_EQ(vch1.size() % 4, 0u);
    ASSERT_GE(vch1.size(), 4u);
    const std::size_t kept = vch1.size() - 4;
    const std::size_t whole = vch0.size() / 4 * 4;
    ASSERT_LE(kept, whole);
    EXPECT_TRUE(std::equal(vch1.begin(), vch1.begin() + static_cast<long>(kept), vch0.begin() + static_cast<long>(whole - kept)))
        << "history entries changed";
}

// The new message reads back whole through the library, with the number after
// the last one given, and the checker names no problem of it.
void expect_new_message(const std::string& base, const vel_status& old, const importer& imp) {
    vel_base.path = base;
    ASSERT_EQ(vel_open_read(), 0);
    vel_message m;
    m.idx_pos = old.total_msgs;
    ASSERT_EQ(vel_find_index(m), 0);
    EXPECT_EQ(m.idx.number, old.last_msg + 1u);
    ASSERT_EQ(vel_read_msghdr(m), 0);
    EXPECT_EQ(m.hdr.number, m.idx.number);
    EXPECT_STREQ(m.from, imp.sender);
    std::vector<std::uint8_t> text;
    ASSERT_GE(m.dfield.size(), 1u);
    EXPECT_EQ(vel_read_dfield(m, 0, text), 0);
    EXPECT_NE(to_string(text).find(imp.marker), std::string::npos) << to_string(text);
    const std::uint32_t number = m.idx.number;
    vel_free_msgmem(m);
    vel_close();

    vel_check_report r;
    ASSERT_EQ(vel_check_base(base, r), 0);
    const std::string named = "(message " + std::to_string(number) + ")";
    const std::string named2 = "message " + std::to_string(number) + ":";
    for (const std::string& p : r.problems) {
        EXPECT_EQ(p.find(named), std::string::npos) << p;
        EXPECT_EQ(p.find(named2), std::string::npos) << p;
    }
}

struct extra_case {
    const char* what;
    std::function<void(const std::string& base)> damage;
    const char* refusal;  // the importers' refusal, or nullptr when either outcome is right
};

std::vector<extra_case> importer_cases() {
    std::vector<extra_case> cases;
    for (const damage_case& c : damage_table()) cases.push_back({c.what, c.damage, nullptr});
    const auto vhd = [](const std::string& b) { return b + ".VHD"; };
    const std::vector<extra_case> more = {
        {"no damage", [](auto) {}, nullptr},
        {"header file of 5 bytes", [=](auto b) { cut_file(vhd(b), 5); }, "header file of 5 bytes, status record cut short"},
        {"total_msgs far beyond the index",
         [=](auto b) {
             patch32(vhd(b), 8, 0x7FFFFFFFu);
             patch32(vhd(b), 8 + 4, 0x7FFFFFFFu);
         },
         "index file holds 3 records (60 bytes), the status counts 2147483647"},
        {"max_crcs at its largest", [=](auto b) { patch32(vhd(b), 8 + 12, 0xFFFFFFFFu); },
         "status max_crcs is 4294967295, above 16383"},
        {"last_msg at its largest", [=](auto b) { patch32(vhd(b), 8, 0xFFFFFFFFu); },
         "status last_msg is 4294967295: no number is left for the next message"},
        {"more messages counted than numbers given", [=](auto b) { patch32(vhd(b), 8, 2); },
         "status counts 3 messages but last_msg is only 2"},
        {"base header length other than 32", [=](auto b) { patch_file(vhd(b), 6, {64}); }, nullptr},
        // A half-restored backup: a file and its table cut back together.
        {"data file and its table cut together",
         [](auto b) {
             cut_file(b + ".VDT", 512);
             cut_file(b + ".VDA", 4);
         },
         "index record 2 (message 3): data field 0: bytes 512-813 lie past the end of the data file (512 bytes)"},
        {"data file and its table cut together inside a message",
         [](auto b) {
             cut_file(b + ".VDT", 768);
             cut_file(b + ".VDA", 6);
         },
         "index record 2 (message 3): data field 0: bytes 512-813 lie past the end of the data file (768 bytes)"},
        {"header file and its table cut together",
         [](auto b) {
             cut_file(b + ".VHD", 800);
             cut_file(b + ".VHA", 3);
         },
         "index record 2 (message 3): header record offset 800 points past the end of the header file (800 bytes)"},
        {"header file and its table cut inside a record",
         [](auto b) {
             cut_file(b + ".VHD", 544);
             cut_file(b + ".VHA", 2);
             patch32(b + ".VHD", 8 + 4, 2);  // message 3 no longer counted: message 2 runs past the table
         },
         "message 2: header block 2 lies past the end of the header-allocation table"},
        // Creating a new base there would cut the texts.
        {"header file and its table emptied",
         [](auto b) {
             cut_file(b + ".VHD", 0);
             cut_file(b + ".VHA", 0);
         },
         "header file empty but {BASE}.VDT holds 814 bytes"},
        {"header file and its table removed",
         [](auto b) {
             fs::remove(b + ".VHD");
             fs::remove(b + ".VHA");
         },
         "header file missing but {BASE}.VDT holds 814 bytes"},
        {"index file missing", [](auto b) { fs::remove(b + ".VID"); }, "index file missing"},
        {"data file is a folder",
         [](auto b) {
             fs::remove(b + ".VDT");
             fs::create_directory(b + ".VDT");
         },
         "{BASE}.VDT is not a regular file"},
        {"data file missing", [](auto b) { fs::remove(b + ".VDT"); }, "data file missing"},
        {"index file missing with the data file", [](auto b) {
             fs::remove(b + ".VID");
             fs::remove(b + ".VDT");
         },
         "data file missing"},
        {"header-allocation file missing", [](auto b) { fs::remove(b + ".VHA"); },
         "header-allocation table covers 0 blocks, the header file has 4"},
        {"index longer by a partial record", [](auto b) { write_file(b + ".VID", bytes_t(65, 0)); }, nullptr},
        {"header-allocation table longer than the header file", [](auto b) { cut_file(b + ".VHA", 40); }, nullptr},
        {"data-allocation table longer than the data file", [](auto b) { cut_file(b + ".VDA", 80); }, nullptr},
        // Sparse files: the next block would lie past what a 32-bit offset reaches.
        {"data-allocation table beyond 32-bit offsets",
         [](auto b) { cut_file(b + ".VDA", 2 * VEL_MAX_BLOCKS + 2); },
         "data-allocation table covers 16777217 blocks, more than 32-bit offsets reach"},
        {"header-allocation table beyond 32-bit offsets", [](auto b) { cut_file(b + ".VHA", VEL_MAX_BLOCKS + 1); },
         "header-allocation table covers 16777217 blocks, more than 32-bit offsets reach"},
        {"CRC history far over its capacity",
         [](auto b) {
             write_file(b + ".VCH", "");
             cut_file(b + ".VCH", 1u << 20);
         },
         nullptr},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

class Damaged : public ::testing::Test {
protected:
    std::map<std::string, bytes_t> sound;  // the sample base's files, by extension
    void SetUp() override {
        const std::string dir = fresh_dir();
        make_sample_base(dir + "/SAMPLE");
        for (const char* e : EXTS)
            if (file_exists(dir + "/SAMPLE" + e)) sound[e] = read_file(dir + "/SAMPLE" + e);
    }
    // A folder with the sources and the damaged base `name`.
    std::string damaged_base(const std::string& dir, const std::string& name, const extra_case& c) {
        fs::create_directories(dir);
        write_sources(dir);
        for (const auto& [ext, data] : sound) write_file(dir + "/" + name + ext, data);
        c.damage(dir + "/" + name);
        return dir + "/" + name;
    }
};

}  // namespace

TEST_F(Damaged, EveryImporterRefusesTheBaseOrImportsCorrectly) {
    const std::string root = fresh_dir();
    const std::vector<extra_case> cases = importer_cases();
    int refused = 0, imported = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const extra_case& c = cases[i];
        for (const importer& imp : IMPORTERS) {
            SCOPED_TRACE(std::string(c.what) + ", " + imp.program);
            const std::string dir = root + "/" + std::to_string(i) + imp.program;
            const std::string base = damaged_base(dir, imp.base, c);
            const auto before = snapshot(dir, imp.base);
            const std::vector<std::string> names = list_dir(dir);
            const vel_status old = status_of(before.count(std::string(imp.base) + ".VHD")
                                                 ? before.at(std::string(imp.base) + ".VHD")
                                                 : bytes_t{});
            const limited lim = limit_to(memory_limit(base));
            std::vector<std::string> env = lim.env;
            env.push_back("VELBBS=" + dir + "/bbs");
            const run_result r = run(imp.program, dir, imp.args, env, lim.launcher);
            const auto after = snapshot(dir, imp.base);
            for (const std::string& n : list_dir(dir))
                EXPECT_TRUE(n.rfind(std::string(imp.base) + ".", 0) == 0 ||
                            std::find(names.begin(), names.end(), n) != names.end())
                    << "a file outside the base: " << n;

            if (r.rc == 1) {
                ++refused;
                const std::string line = std::string("damaged base ") + imp.base + ": ";
                // A header file that is no base, or a file that cannot be
                // opened, is refused by vel_open before anything is looked at.
                bool named = r.out.find(line) != std::string::npos;
                for (const char* rc : {"-2", "-3", "1", "3"})
                    named = named || r.out.find(std::string("vel_open returned ") + rc + "\n") != std::string::npos;
                EXPECT_TRUE(named) << r.out;
                if (c.refusal) {
                    std::string refusal = c.refusal;
                    if (const std::size_t at = refusal.find("{BASE}"); at != std::string::npos)
                        refusal.replace(at, 6, imp.base);
                    EXPECT_NE(r.out.find(line + refusal + "\n"), std::string::npos) << r.out;
                }
                EXPECT_EQ(after, before) << "a refused base is left as it was";
            } else {
                ++imported;
                ASSERT_EQ(r.rc, 0) << r.out;
                EXPECT_EQ(c.refusal, nullptr) << "imported into a base it must refuse";
                expect_only_appended(before, after, imp.base, imp.crc_check);
                expect_new_message(base, old, imp);
            }
        }
    }
    // Both outcomes are met: the table is no list of refusals only.
    EXPECT_GT(refused, 0);
    EXPECT_GT(imported, 0);
}

TEST_F(Damaged, VeldumpShowsAndChecksWithoutChangingAnything) {
    const std::string root = fresh_dir();
    const std::vector<extra_case> cases = importer_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const extra_case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string dir = root + "/" + std::to_string(i);
        const std::string base = damaged_base(dir, "AREA", c);
        const auto before = snapshot(dir, "AREA");
        const limited lim = limit_to(memory_limit(base));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"area"}, std::vector<std::string>{"-v", "area"},
              std::vector<std::string>{"-c", "area"}}) {
            const run_result r = run("veldump", dir, args, lim.env, lim.launcher);
            SCOPED_TRACE(args.front());
            // 0 shown or sound, 1 not a base to show, 2 damage found.
            EXPECT_TRUE(r.rc == 0 || r.rc == 1 || (args.front() == "-c" && r.rc == 2)) << "exit " << r.rc;
            // Within the limit every request is met: no line says memory ran out.
            EXPECT_EQ(r.out.find("memory"), std::string::npos) << r.out;
        }
        EXPECT_EQ(snapshot(dir, "AREA"), before);
    }
}

// Anyone who can write to a base's folder can plant a symbolic link where a
// base file goes (qwk2vel's base names are easy to guess). No program writes
// or creates through it: the three files the start-up opens refuse the run
// as damaged; the three opened per store fail that store with its own line;
// a program that never opens the file is not stopped by it.
TEST_F(Damaged, LinksWhereBaseFilesGoAreNeverWrittenThrough) {
    const std::string root = fresh_dir();
    struct link_case {
        const char* ext;
        const char* line;  // what ends the run; nullptr: the run completes
    };
    const link_case cases[] = {
        {".VHD", "damaged base {BASE}: {BASE}.VHD is not a regular file"},
        {".VDT", "damaged base {BASE}: {BASE}.VDT is not a regular file"},
        {".VID", "damaged base {BASE}: {BASE}.VID is not a regular file"},
        {".VDA", "error opening {BASE}.VDA"},
        {".VHA", "vel_addmsghdr returned -1"},
        {".VCH", "vel_addcrc returned -1"},
    };
    int n = 0;
    // veldump reads through no link either: it names the file and reads on
    // where it can.
    for (const link_case& c : cases) {
        SCOPED_TRACE(std::string("veldump, ") + c.ext);
        const std::string dir = root + "/veldump" + c.ext;
        fs::create_directories(dir);
        for (const auto& [ext, data] : sound) write_file(dir + "/AREA" + ext, data);
        if (!fs::exists(dir + "/AREA.VCH")) write_file(dir + "/AREA.VCH", "");
        write_file(dir + "/victim", "precious");
        fs::remove(dir + "/AREA" + c.ext);
        fs::create_symlink("victim", dir + "/AREA" + c.ext);
        const run_result r = run("veldump", dir, {"-c", "area"});
        const bool at_start = std::string(c.ext) == ".VHD" || std::string(c.ext) == ".VDT" ||
                              std::string(c.ext) == ".VID";
        EXPECT_EQ(r.rc, at_start ? 1 : 2) << r.out;
        if (!at_start) {
            EXPECT_NE(r.out.find(std::string("problem: AREA") + c.ext + " is not a regular file\n"), std::string::npos)
                << r.out;
        }
        EXPECT_EQ(to_string(read_file(dir + "/victim")), "precious");
    }
    for (const bool existing : {false, true}) {
        for (const link_case& c : cases) {
            for (const importer& imp : IMPORTERS) {
                SCOPED_TRACE(std::string(c.ext) + ", " + imp.program + (existing ? ", existing base" : ", new base"));
                const std::string dir = root + "/" + std::to_string(n++);
                fs::create_directories(dir);
                write_sources(dir);
                const std::string base = dir + "/" + imp.base;
                if (existing)
                    for (const auto& [ext, data] : sound) write_file(base + ext, data);
                write_file(dir + "/victim", "precious");
                fs::remove(base + c.ext);
                fs::create_symlink("victim", base + c.ext);
                const auto before = snapshot(dir, imp.base);

                const run_result r = run(imp.program, dir, imp.args, {"TZ=GMT0", "VELBBS=" + dir + "/bbs"});
                EXPECT_EQ(to_string(read_file(dir + "/victim")), "precious") << "written through the link";
                EXPECT_TRUE(fs::is_symlink(base + c.ext));
                // The history is used only by a program that checks it, on a
                // base that keeps one (mail2vel makes its new base without).
                const bool uses_history = imp.crc_check && (existing || std::string(imp.program) != "mail2vel");
                const bool stops = std::string(c.ext) != ".VCH" || uses_history;
                if (!stops) {
                    EXPECT_EQ(r.rc, 0) << r.out;
                    continue;
                }
                EXPECT_EQ(r.rc, 1) << r.out;
                std::string line = c.line;
                for (std::size_t at; (at = line.find("{BASE}")) != std::string::npos;) line.replace(at, 6, imp.base);
                EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
                EXPECT_EQ(r.err, std::string(imp.program) + ": " + imp.base + c.ext + ": not a regular file\n");
                const bool at_start = std::string(c.ext) == ".VHD" || std::string(c.ext) == ".VDT" ||
                                      std::string(c.ext) == ".VID";
                if (at_start || existing) {
                    // The history is taken before the tables: its file may
                    // have been made, empty, as every first check makes it.
                    auto after = snapshot(dir, imp.base);
                    const std::string vch = std::string(imp.base) + ".VCH";
                    if (!at_start && !before.count(vch) && after.count(vch) && after[vch].empty()) after.erase(vch);
                    EXPECT_EQ(after, before) << "the base changed";
                } else {
                    // A new base is made before its first store fails: empty.
                    const bytes_t vhd = read_file(base + ".VHD");
                    ASSERT_EQ(vhd.size(), 32u);
                    EXPECT_EQ(status_of(vhd).total_msgs, 0u);
                }
            }
        }
    }
}
