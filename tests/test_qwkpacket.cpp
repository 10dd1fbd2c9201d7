// qwk2vel on packet files: MESSAGES.DAT read out of the zip archive a packet
// travels as gives the bases its unpacked folder gives; damaged, hostile and
// unreadable archives end the run with one error line and no base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "qwkimport/qwk.h"
#include "tests/testutil.h"

#ifdef VEL_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace fs = std::filesystem;

namespace {

// Folder of sample packets, its path set by the build: the tests take the unpacked folder qwk and
// the packet file HARBOUR.QWK from it.
const std::string EXAMPLES = VEL_EXAMPLES;

run_result qwk2vel(const std::string& cwd, const std::string& arg) { return run("qwk2vel", cwd, {arg}); }

// The base files in `dir`, the test's own output file left out.
std::vector<std::string> bases_in(const std::string& dir) {
    // Folders and names that start with a dot are skipped. The packet file is a regular file and
    // is listed, so a test either removes it before comparing or expects its name here.
    std::vector<std::string> names;
    for (const std::string& n : list_dir(dir))
        if (n[0] != '.' && fs::is_regular_file(dir + "/" + n)) names.push_back(n);
    return names;
}

// What a base holds, apart from the time each message was imported.
std::string contents(const std::string& base) {
    // The result is plain text, so two bases compare with one EXPECT_EQ and a failure shows the
    // lines that differ.
    const stored_base b = check_base(base);
    std::ostringstream s;
    s << "last " << b.status.last_msg << " total " << b.status.total_msgs << " max_crcs " << b.status.max_crcs
      << "\n";
    for (const stored_msg& m : b.msgs) {
        s << "#" << m.hdr.number << " attr " << m.hdr.attr << " idx " << m.idx.attr << " keys " << m.idx.to_key
          << " " << m.idx.from_key << " " << m.idx.subj_crc << " written " << m.hdr.written.time << " "
          << m.hdr.written.zone << "\n";
        for (const stored_field& f : m.hfields) s << "  field " << f.type << " " << f.data << "\n";
        for (const std::string& d : m.data) s << "  data " << d << "\n";
    }
    return s.str();
}

// Imports the packet folder examples/qwk into a folder of its own; the output.
struct reference {
    // The folder the bases were written to, and what the program printed while writing them.
    std::string dir, out;
};
reference unpacked_reference(const std::string& root) {
    reference r{root + "/unpacked", ""};
    fs::create_directories(r.dir);
    const run_result got = qwk2vel(r.dir, EXAMPLES + "/qwk");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(got.rc, 0) << got.out;
    r.out = got.out;
    return r;
}

// The file lists are compared first, so a base that is missing or extra shows up even though
// contents are compared for bases 1 and 7 alone. The packet file must be gone from `dir` by now,
// or the lists differ.
void expect_same_bases(const std::string& dir, const reference& ref) {
    EXPECT_EQ(bases_in(dir), bases_in(ref.dir));
    for (const char* base : {"/1", "/7"}) EXPECT_EQ(contents(dir + base), contents(ref.dir + base)) << base;
}

// The same bytes the reference import reads, so an archive made from them has to give the
// reference's bases and output.
bytes_t messages_dat() { return read_file(EXAMPLES + "/qwk/MESSAGES.DAT"); }

#ifdef VEL_HAVE_LIBARCHIVE

struct member {
    std::string name;
    bytes_t data;
    bool directory = false;
};

// A zip archive of `members`, written by the archive library.
bytes_t zip_of(const std::vector<member>& members, bool deflate = true) {
    // The library writes into a buffer of fixed size and cannot grow it, so the room is set
    // generously beforehand: 64 KiB, plus each member's data and 1024 bytes for its headers. One
    // member of 2304 bytes gets 65536 + 2304 + 1024 = 68864 bytes.
    std::size_t room = 64 * 1024;
    for (const member& m : members) room += m.data.size() + 1024;
    bytes_t buf(room);
    std::size_t used = 0;
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    EXPECT_EQ(deflate ? archive_write_zip_set_compression_deflate(a) : archive_write_zip_set_compression_store(a),
              ARCHIVE_OK);
    EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
    for (const member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, m.directory ? 0755 : 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        // A fixed time, so that the archive's bytes do not depend on when the test runs.
        archive_entry_set_mtime(e, 764366400, 0);
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (!m.data.empty()) {
            EXPECT_EQ(archive_write_data(a, m.data.data(), m.data.size()), static_cast<la_ssize_t>(m.data.size()));
        }
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, so `used` is final only after this call. Cutting
    // the buffer to size any earlier would lose the end of the archive.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    buf.resize(used);
    return buf;
}

const member CONTROL = {"CONTROL.DAT", to_bytes("Harbour Point BBS\r\n"), false};

// The offset of the first occurrence of `what` in `in`.
std::size_t find_bytes(const bytes_t& in, const bytes_t& what) {
    // When `what` does not occur the result is in.size(), which is no valid offset; a caller has
    // to test for that before using it.
    const auto it = std::search(in.begin(), in.end(), what.begin(), what.end());
    return static_cast<std::size_t>(it - in.begin());
}

// Calls the program's main function inside the test process, so that a failure set with
// plat_fail_nth reaches it.
run_result qwk2vel_here(const std::string& cwd, const std::string& arg) { return run_here(qwk2vel_main, cwd, {arg}); }

#endif

}  // namespace

#ifdef VEL_HAVE_LIBARCHIVE

TEST(QwkPacketFile, GivesTheSameBasesAsTheUnpackedFolder) {
    const std::string root = fresh_dir();
    const reference ref = unpacked_reference(root);
    const bytes_t dat = messages_dat();
    struct packed {
        const char* what;
        std::string arg;  // the file name as typed
        // A function and not the bytes themselves, so that each archive is built inside the loop,
        // where the trace names its case if building fails.
        std::function<bytes_t()> make;
    };
    const packed cases[] = {
        {"the sample packet file, named in another case", "harbour.qwk",
         [] { return read_file(EXAMPLES + "/HARBOUR.QWK"); }},
        {"deflated, after another member", "PKT.QWK", [&] { return zip_of({CONTROL, {"MESSAGES.DAT", dat}}); }},
        {"stored, without compression", "PKT.QWK", [&] { return zip_of({{"MESSAGES.DAT", dat}}, false); }},
        {"in a folder of the archive, its name in lower case", "PKT.QWK",
         [&] { return zip_of({{"pkt/", {}, true}, CONTROL, {"pkt/messages.dat", dat}}); }},
        {"the first of two", "PKT.QWK",
         [&] { return zip_of({{"MESSAGES.DAT", dat}, {"Messages.Dat", to_bytes("not this one")}}); }},
    };
    for (const packed& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a folder of its own, since most of them use the same packet name and all
        // of them write the same bases.
        const std::string dir = root + "/" + c.what;
        fs::create_directories(dir);
        // In the first case the file on disk is HARBOUR.QWK while the argument is harbour.qwk, so
        // the program has to find it whatever the case of its letters.
        const std::string file = c.arg == "harbour.qwk" ? "HARBOUR.QWK" : c.arg;
        write_file(dir + "/" + file, c.make());
        const run_result r = qwk2vel(dir, c.arg);
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(r.out, ref.out);
        fs::remove(dir + "/" + file);
        expect_same_bases(dir, ref);
    }
}

// The packet file is named on the command line: it is opened as given,
// through a link too.
TEST(QwkPacketFile, APacketFileNamedThroughALinkIsRead) {
    const std::string root = fresh_dir();
    const reference ref = unpacked_reference(root);
    const std::string dir = root + "/linked";
    fs::create_directories(dir);
    write_file(root + "/PKT.QWK", zip_of({CONTROL, {"MESSAGES.DAT", messages_dat()}}));
    fs::create_symlink(root + "/PKT.QWK", dir + "/LINK.QWK");
    const run_result r = qwk2vel(dir, "LINK.QWK");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, ref.out);
    // Removes the link and not its target. The link has to go because is_regular_file follows it,
    // and bases_in would list it as a base.
    fs::remove(dir + "/LINK.QWK");
    expect_same_bases(dir, ref);
}

TEST(QwkPacketFile, DamagedOrHostileArchivesEndWithOneErrorLine) {
    const bytes_t dat = messages_dat();
    const bytes_t good = zip_of({CONTROL, {"MESSAGES.DAT", dat}});
    const bytes_t stored = zip_of({{"MESSAGES.DAT", dat}}, false);
    // Takes its bytes by value, as `flip` does, so `good` and `stored` stay whole for the cases
    // that follow.
    const auto cut = [](bytes_t b, std::size_t n) {
        b.resize(n);
        return b;
    };
    const auto flip = [](bytes_t b, std::size_t at) {
        // XOR with a value other than zero changes the byte whatever it was: 0x41 becomes 0x14.
        b.at(at) ^= 0x55;
        return b;
    };
    // The first text record of the first message, inside the stored copy.
    const std::size_t text = find_bytes(stored, bytes_t(dat.begin() + 256, dat.begin() + 300));
    // Guards the cases below that use `text` as an offset. The search works on the stored copy
    // because the text stands there uncompressed. Since `text` is where byte 256 of the data lies,
    // the cut at text + 10 leaves 266 of the 2304 data bytes.
    ASSERT_LT(text, stored.size());
    struct hostile {
        const char* what;
        bytes_t file;
        const char* reason;  // a part of the line's reason, or nullptr for any
    };
    const std::string root = fresh_dir();
    const hostile cases[] = {
        {"cut in the middle of MESSAGES.DAT", cut(good, good.size() / 2), nullptr},
        {"cut after the first local header", cut(stored, text + 10), nullptr},
        {"cut to a few bytes", cut(good, 10), nullptr},
        {"empty", {}, nullptr},
        {"no archive at all", dat, nullptr},
        {"no MESSAGES.DAT in it", zip_of({CONTROL}), "no MESSAGES.DAT in the packet"},
        {"MESSAGES.DAT a folder", zip_of({CONTROL, {"MESSAGES.DAT/", {}, true}}), "no MESSAGES.DAT in the packet"},
        {"a changed byte in the stored data", flip(stored, text), nullptr},
        {"a changed byte in the compressed data", flip(good, good.size() / 2), nullptr},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = root + "/" + c.what;
        fs::create_directories(dir);
        write_file(dir + "/PKT.QWK", c.file);
        const run_result r = qwk2vel(dir, "PKT.QWK");
        EXPECT_EQ(r.rc, 1);
        const std::string head = "error reading PKT.QWK: ";
        // rfind with position 0 matches at the very start only, so nothing may be printed before
        // the error line.
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        // The 1 is for the newline: output of just the head and a newline fails here.
        EXPECT_GT(r.out.size(), head.size() + 1) << "a reason is given";
        // The first newline has to be the last character, which rules out both a second line and a
        // line left open.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
        if (c.reason) {
            EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        }
        EXPECT_EQ(bases_in(dir), std::vector<std::string>{"PKT.QWK"}) << "no base was opened";
    }
}

TEST(QwkPacketFile, NothingLargerThanTheLimitIsTaken) {
    const bytes_t dat = messages_dat();
    const std::string dir = fresh_dir();
    std::vector<std::uint8_t> out;
    std::string why;

    write_file(dir + "/PKT.QWK", zip_of({{"MESSAGES.DAT", dat}}));
    // The limit is inclusive: a member of exactly that size is taken, and one byte less, below,
    // refuses it.
    EXPECT_EQ(qwk_read_packet_file(dir + "/PKT.QWK", out, why, dat.size()), QWK_PACKET_OK);
    EXPECT_EQ(out, dat);
    EXPECT_EQ(qwk_read_packet_file(dir + "/PKT.QWK", out, why, dat.size() - 1), QWK_PACKET_FAILED);
    EXPECT_NE(why.find("MESSAGES.DAT is larger than"), std::string::npos) << why;
    // `out` held the whole packet from the call before, so this shows that a refusal empties it.
    EXPECT_TRUE(out.empty());

    // An archive whose sizes say 100 bytes while its compressed data holds
    // 2304: what comes out counts, and nothing past the limit is kept.
    ASSERT_EQ(dat.size(), 2304u);
    bytes_t lying = zip_of({{"MESSAGES.DAT", dat}});
    // 2304 is 0x0900, and zip stores sizes as four bytes with the lowest first. The assertion
    // above keeps this pattern in step with the sample.
    const bytes_t real = {0x00, 0x09, 0x00, 0x00};
    unsigned patched = 0;
    for (std::size_t i = 0; i + 4 <= lying.size(); ++i)
        if (std::equal(real.begin(), real.end(), lying.begin() + static_cast<long>(i))) {
            // 100 fits in the lowest byte and the upper two bytes are zero already, so 00 09 00 00
            // becomes 64 00 00 00.
            lying[i] = 100;
            lying[i + 1] = 0;
            ++patched;
        }
    ASSERT_GE(patched, 2u) << "the sizes of the local header and of the central directory";
    write_file(dir + "/LIE.QWK", lying);
    // 1000 lies between the stated 100 and the real 2304, so a check of the stated size alone
    // would let this archive pass.
    EXPECT_EQ(qwk_read_packet_file(dir + "/LIE.QWK", out, why, 1000), QWK_PACKET_FAILED);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(why.empty());

    // The program's own limit: 256 MiB.
    EXPECT_EQ(QWK_PACKET_MAX, std::size_t{256} * 1024 * 1024);
}

TEST(QwkPacketFile, EveryFailedReadIsAFailureNeverAShortPacket) {
    const std::string dir = fresh_dir();
    const bytes_t dat = messages_dat();
    write_file(dir + "/PKT.QWK", zip_of({CONTROL, {"MESSAGES.DAT", dat}}));
    const std::string path = dir + "/PKT.QWK";
    std::vector<std::uint8_t> out;
    std::string why;
    plat_fail_clear();
    ASSERT_EQ(qwk_read_packet_file(path, out, why), QWK_PACKET_OK) << why;
    ASSERT_EQ(out, dat);
    // Counts from a read that succeeds set the range of the loop below: if that read made three
    // calls of a kind, the first, second and third fail in turn.
    unsigned long calls[PLAT_CALL_COUNT];
    for (int k = 0; k < PLAT_CALL_COUNT; ++k) calls[k] = plat_call_count(static_cast<plat_call>(k));
    EXPECT_GT(calls[PLAT_CALL_READ], 0u);

    unsigned failures = 0;
    for (const plat_call call : {PLAT_CALL_OPEN, PLAT_CALL_READ, PLAT_CALL_LENGTH, PLAT_CALL_ALLOC}) {
        for (unsigned long nth = 1; nth <= calls[call]; ++nth) {
            SCOPED_TRACE("call kind " + std::to_string(call) + ", number " + std::to_string(nth));
            plat_fail_clear();
            plat_fail_nth(call, static_cast<unsigned>(nth), call == PLAT_CALL_ALLOC ? ENOMEM : EIO);
            const qwk_packet_result r = qwk_read_packet_file(path, out, why);
            plat_fail_clear();
            // A failed call may still end in success, but then the packet has to be complete.
            if (r == QWK_PACKET_OK) {
                EXPECT_EQ(out, dat);
                continue;
            }
            ++failures;
            EXPECT_TRUE(out.empty());
            if (r == QWK_PACKET_FAILED) {
                EXPECT_FALSE(why.empty());
            }
            // A failed open or allocation may give another result than QWK_PACKET_FAILED; a failed
            // read or length call may not.
            if (call != PLAT_CALL_OPEN && call != PLAT_CALL_ALLOC) {
                EXPECT_EQ(r, QWK_PACKET_FAILED);
            }
        }
    }
    // Without this the test would pass even if no injected failure had any effect.
    EXPECT_GT(failures, 0u);

    // The program: one line, and no base.
    plat_fail_nth(PLAT_CALL_READ, 1, EIO);
    const run_result r = qwk2vel_here(dir, "PKT.QWK");
    plat_fail_clear();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "error reading PKT.QWK: read error\n");
    EXPECT_EQ(bases_in(dir), std::vector<std::string>{"PKT.QWK"});
}

#else

// The refusal names the file and tells the user what to do instead, and it comes before any base
// is made.
TEST(QwkPacketFile, NotSupportedWithoutTheArchiveLibrary) {
    const std::string dir = fresh_dir();
    write_file(dir + "/HARBOUR.QWK", read_file(EXAMPLES + "/HARBOUR.QWK"));
    const run_result r = qwk2vel(dir, "HARBOUR.QWK");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "packet files are not supported by this build: unpack HARBOUR.QWK and give its folder\n");
    EXPECT_EQ(bases_in(dir), std::vector<std::string>{"HARBOUR.QWK"});
}

#endif

// Stands outside the #ifdef, so it runs with and without the archive library: reading a folder
// must not depend on it.
TEST(QwkPacketFile, AFolderIsStillAnUnpackedPacket) {
    // A folder named like a packet file is read as a folder.
    const std::string root = fresh_dir();
    const reference ref = unpacked_reference(root);
    const std::string dir = root + "/run";
    fs::create_directories(dir + "/PKT.QWK");
    write_file(dir + "/PKT.QWK/MESSAGES.DAT", messages_dat());
    const run_result r = qwk2vel(dir, "PKT.QWK");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, ref.out);
    fs::remove_all(dir + "/PKT.QWK");
    expect_same_bases(dir, ref);
}
