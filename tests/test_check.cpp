// The checker: sound bases pass, each kind of damage is named, any content is
// survived, and nothing is changed or locked.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/sample_base.h"
#include "tests/fido_fixture.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// Every file a base can have in these tests. files_of and put_files both go by this list, so a
// file kind left out would be neither saved nor restored.
const char* const EXTS[] = {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"};

// A missing file gets no entry, so comparing two results also shows files that were created or
// removed.
std::map<std::string, bytes_t> files_of(const std::string& base) {
    std::map<std::string, bytes_t> files;
    for (const char* e : EXTS)
        if (file_exists(base + e)) files[e] = read_file(base + e);
    return files;
}

// Removing all six first makes files absent from the map absent on disk too; fs::remove does not
// fail on a missing file.
void put_files(const std::string& base, const std::map<std::string, bytes_t>& files) {
    for (const char* e : EXTS) fs::remove(base + e);
    for (const auto& [ext, data] : files) write_file(base + ext, data);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Stricter than r.sound(): blocks left unused are not problems, but they fail here. The ASSERT
// leaves only this helper, and the calling test goes on.
void expect_sound(const std::string& base, std::uint32_t messages) {
    vel_check_report r;
    ASSERT_EQ(vel_check_base(base, r), 0);
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    EXPECT_EQ(r.messages, messages);
    EXPECT_EQ(r.unused_hdr_blocks, 0u);
    EXPECT_EQ(r.unused_data_blocks, 0u);
}

// Reads every message of the base through the library, as veldump does.
void read_everything(const std::string& base) {
    // This takes over the global vel_base and closes it at the end, so no test may call it while
    // it has a base of its own open.
    vel_base.path = base;
    if (vel_open_read() != 0) return;
    vel_status st;
    if (vel_read_status(st) == 0) {
        // The count comes from a possibly damaged file and can be in the billions; the limit of
        // 100 keeps the loop short.
        for (std::uint32_t pos = 0; pos < st.total_msgs && pos < 100; ++pos) {
            vel_message m;
            m.idx_pos = pos;
            if (vel_find_index(m) != 0) break;
            if (vel_read_msghdr(m) == 0) {
                std::vector<std::uint8_t> text;
                // Results are ignored here: on damaged input a read may fail, but it must return.
                for (std::uint16_t k = 0; k < m.dfield.size(); ++k) vel_read_dfield(m, k, text);
            }
            vel_free_msgmem(m);
        }
    }
    vel_index last;
    vel_last_index(last);
    vel_close();
}

}  // namespace

TEST(Check, BasesTheLibraryAndFido2velMakeAreSound) {
    const std::string dir = fresh_dir();

    // A new, empty base.
    ASSERT_EQ(open_new_base(dir + "/EMPTY"), 0);
    vel_close();
    expect_sound(dir + "/EMPTY", 0);

    make_sample_base(dir + "/SAMPLE");
    expect_sound(dir + "/SAMPLE", 3);

    // Messages without data fields, with empty fields, and of many blocks.
    ASSERT_EQ(open_new_base(dir + "/ODD"), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    ASSERT_EQ(store_message("", "", "", {}, st), 0);
    ASSERT_EQ(store_message("Ann", "Bob", "Hi", {"", ""}, st), 0);
    // The sender needs many header blocks, and the text is longer than 16 bits can count: 70000
    // bytes fill more than 273 blocks of 256.
    ASSERT_EQ(store_message(std::string(5000, 'F'), "Bob", "Big", {std::string(70000, 't'), "tail"}, st), 0);
    vel_close();
    expect_sound(dir + "/ODD", 3);

    // fido2vel: duplicates, a short file and a second run into the same base.
    fs::create_directories(dir + "/msgs");
    fido_fixture f;
    f.body = "one\r";
    write_file(dir + "/msgs/1.MSG", fido_msg(f));
    write_file(dir + "/msgs/2.MSG", fido_msg(f));  // a duplicate
    write_file(dir + "/msgs/3.MSG", bytes_t(100, 'x'));  // shorter than a header
    f.body = "\x01MSGID: 2:5020/52 1\rtwo\r--- tear\r * Origin: here (2:5020/52)\rSEEN-BY: 5020/1\r";
    write_file(dir + "/msgs/4.MSG", fido_msg(f));
    std::string out;
    ASSERT_EQ(run_program("fido2vel", {"msgs", "fido"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    // Four files give two messages: 2.MSG repeats 1.MSG and 3.MSG is too short, yet the program
    // still returns 0. The base name given as "fido" becomes FIDO on disk.
    expect_sound(dir + "/FIDO", 2);
    f.body = "three\r";
    write_file(dir + "/msgs/5.MSG", fido_msg(f));
    ASSERT_EQ(run_program("fido2vel", {"msgs", "fido"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    // Only 5.MSG is new to the base, so the count goes from 2 to 3.
    expect_sound(dir + "/FIDO", 3);
    // A folder with no messages still makes a base, and it must be a sound one.
    fs::create_directories(dir + "/none");
    ASSERT_EQ(run_program("fido2vel", {"none", "nothing"}, dir, &out, {"TZ=GMT0"}), 0) << out;
    expect_sound(dir + "/NOTHING", 0);
}

TEST(Check, DataSharedWithEnoughReferencesIsSound) {
    const std::string base = fresh_dir() + "/AREA";
    ASSERT_EQ(open_new_base(base), 0);
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    vel_message first;
    ASSERT_EQ(store_message("Ann", "Bob", "One", {std::string(300, 's')}, st, 1000, &first), 0);

    // A second message on the same text, with a reference of its own.
    vel_message m;
    vel_init_message(m);
    ASSERT_EQ(vel_add_hfield(m, HF_SENDER, 3, "Cy"), 0);
    ASSERT_EQ(vel_add_hfield(m, HF_RECIPIENT, 3, "Dee"), 0);
    ASSERT_EQ(vel_add_hfield(m, HF_SUBJECT, 3, "Two"), 0);
    // 302 is the length the first message's 300-byte text takes up in the data file, 2 bytes more
    // than the text itself.
    ASSERT_EQ(vel_add_dfield(m, DF_TEXT, 302), 0);
    // No data is allocated or written for this message; it only points at the blocks of the first.
    m.hdr.data_offset = first.hdr.data_offset;
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    // The allocation file must be open for this. Counting the reference before adding the header
    // means that no stored message ever uses blocks it has no reference for.
    ASSERT_EQ(vel_addref_data(m.hdr.data_offset, 302, 1), 0);
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    ASSERT_EQ(vel_addmsghdr(m, st, 1, 0), 0);
    vel_free_msgmem(m);
    vel_close();
    expect_sound(base, 2);

    // Without the second reference the sharing is a fault.
    patch_file(base + ".VDA", 0, {1, 0, 1, 0});
    vel_check_report r;
    ASSERT_EQ(vel_check_base(base, r), 0);
    EXPECT_EQ(r.problems, std::vector<std::string>{
                              "data blocks 0-1: used by more messages than their reference counts: messages 1, 2"});
}

TEST(Check, LeftoversOfUnfinishedStoresAreCountedNotReported) {
    const std::string base = fresh_dir() + "/AREA";
    make_sample_base(base);
    // Opening an existing base this way keeps its messages; the report below still counts 3.
    ASSERT_EQ(open_new_base(base), 0);
    // Data blocks allocated and written, then the store given up (a duplicate
    // found late); header blocks allocated by a store that did not finish.
    ASSERT_EQ(vel_open_dataalloc(0), 0);
    // 300 bytes take two blocks of 256. Offset 1024 is block 4, so blocks 4 and 5 are the two
    // unused ones in the report.
    const std::uint32_t off = vel_fastalloc_data(300, 1);
    ASSERT_EQ(off, 1024u);
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    plat_sseek(vel_base.data_fp, off, PLAT_SEEK_SET);
    plat_swrite(vel_base.data_fp, std::string(300, 'd').data(), 300);
    plat_sflush(vel_base.data_fp);
    ASSERT_EQ(vel_open_hdralloc(0), 0);
    // 100 bytes fit in one block, the single unused header block reported below.
    ASSERT_EQ(vel_fastalloc_hdr(100), 4u * 256);
    plat_sclose(vel_base.halloc_fp);
    vel_base.halloc_fp = nullptr;
    vel_close();
    // And an index record written after the last counted one, half of another.
    bytes_t vid = read_file(base + ".VID");
    // An index record is 20 bytes, so this copies the last one whole. The 7 bytes added after it
    // are no full record and must not be counted, which leaves 1 extra record.
    bytes_t extra(vid.end() - 20, vid.end());
    vid.insert(vid.end(), extra.begin(), extra.end());
    vid.insert(vid.end(), extra.begin(), extra.begin() + 7);
    write_file(base + ".VID", vid);

    vel_check_report r;
    ASSERT_EQ(vel_check_base(base, r), 0);
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    EXPECT_EQ(r.messages, 3u);
    EXPECT_EQ(r.unused_data_blocks, 2u);
    EXPECT_EQ(r.unused_hdr_blocks, 1u);
    EXPECT_EQ(r.extra_index_records, 1u);
}

TEST(Check, NamesEveryDamage) {
    const std::string dir = fresh_dir();
    make_sample_base(dir + "/SAMPLE");
    const auto sound = files_of(dir + "/SAMPLE");
    const std::string base = dir + "/AREA";
    for (const damage_case& c : damage_table()) {
        SCOPED_TRACE(c.what);
        put_files(base, sound);
        c.damage(base);
        vel_check_report r;
        // 0 means that the check could be carried out, not that the base is sound; damage shows
        // only in the report.
        ASSERT_EQ(vel_check_base(base, r), 0);
        EXPECT_FALSE(r.sound());
        const std::string all = joined(r.problems);
        // Looks for the wanted line among all of them, since one damaged field can upset several
        // checks at once.
        EXPECT_NE(all.find(c.problem), std::string::npos) << "wanted: " << c.problem << "\ngot:\n" << all;
    }
}

TEST(Check, TablesPastWhat32BitOffsetsReach) {
    const std::string dir = fresh_dir();
    make_sample_base(dir + "/SAMPLE");
    const auto sound = files_of(dir + "/SAMPLE");
    const std::string base = dir + "/AREA";
    struct table_case {
        const char* ext;
        std::uint64_t entries, width;
        const char* problem;  // "" for a full table, which is no damage
    };
    // Blocks are 256 bytes, so 16777216 of them reach exactly 4294967296 bytes, the range of a
    // 32-bit offset; one more block could not be addressed. A data-allocation entry takes 2 bytes
    // and a header-allocation entry 1, so the full tables are 32 and 16 MiB long.
    const table_case cases[] = {
        {".VDA", VEL_MAX_BLOCKS, 2, ""},
        {".VDA", VEL_MAX_BLOCKS + 1, 2, "data-allocation table covers 16777217 blocks, more than 32-bit offsets reach"},
        {".VHA", VEL_MAX_BLOCKS, 1, ""},
        {".VHA", VEL_MAX_BLOCKS + 1, 1, "header-allocation table covers 16777217 blocks, more than 32-bit offsets reach"},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.entries));
        put_files(base, sound);
        // An entry of 0 marks a free block, so the longer table claims nothing that the messages
        // do not use.
        fs::resize_file(base + c.ext, c.entries * c.width);  // sparse: the entries added are 0
        vel_check_report r;
        ASSERT_EQ(vel_check_base(base, r), 0);
        if (*c.problem)
            EXPECT_EQ(r.problems, std::vector<std::string>{c.problem});
        else
            EXPECT_TRUE(r.sound()) << joined(r.problems);
    }
}

TEST(Check, SurvivesAnyContent) {
    const std::string dir = fresh_dir();
    make_sample_base(dir + "/SAMPLE");
    auto sound = files_of(dir + "/SAMPLE");
    // Gives .VCH some content, so that it is cut and overwritten along with the other files.
    sound[".VCH"] = bytes_t(8, 3);
    const std::string base = dir + "/AREA";

    // Every file cut at every length.
    for (const auto& [ext, data] : sound) {
        // The full length is left out, as that would be no damage. Steps of 3 in these two files
        // keep the number of rounds down.
        for (std::size_t len = 0; len < data.size(); len += (ext == ".VHD" || ext == ".VDT") ? 3 : 1) {
            auto files = sound;
            files[ext].resize(len);
            put_files(base, files);
            vel_check_report r;
            ASSERT_EQ(vel_check_base(base, r), 0) << ext << " " << len;
            // A shortened .VCH need not be reported, but any cut in the other files must be.
            if (ext != ".VCH") {
                EXPECT_FALSE(r.sound()) << ext << " cut at " << len;
            }
            read_everything(base);
        }
    }

    // Random bytes over random places, a few at a time.
    std::mt19937 rng(1234);
    // The generator has a fixed seed and std::mt19937 gives the same numbers everywhere, so a
    // failing round can be run again by its number.
    for (int round = 0; round < 400; ++round) {
        auto files = sound;
        const int changes = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < changes; ++i) {
            auto it = files.begin();
            std::advance(it, static_cast<long>(rng() % files.size()));
            bytes_t& b = it->second;
            // The remainder by a size of 0 just below would be undefined, so an empty file uses up
            // its turn unchanged.
            if (b.empty()) continue;
            // A 32-bit value is written only where four bytes remain from this place on, so the
            // write stays inside the buffer. With its top half all ones it is an offset or count
            // near 4 GB, where adding a length can overflow.
            const std::size_t at = rng() % b.size();
            // Mostly single bytes; now and then a 32-bit value with its top bits set.
            if (rng() % 4 == 0 && at + 4 <= b.size())
                vel_put32(&b[at], 0xFFFF0000u | rng());
            else
                b[at] = static_cast<std::uint8_t>(rng());
        }
        put_files(base, files);
        vel_check_report r;
        // Soundness is not asked for: a changed byte may land where it does no harm or happen to
        // equal the old one.
        ASSERT_EQ(vel_check_base(base, r), 0) << round;
        read_everything(base);
    }
}

TEST(Check, OpenErrors) {
    const std::string dir = fresh_dir();
    make_sample_base(dir + "/AREA");
    const auto sound = files_of(dir + "/AREA");
    struct open_case {
        const char* ext;
        int rc;
    };
    // The codes are the same as those of vel_open, but vel_open creates a missing file where the
    // checker must fail.
    const open_case cases[] = {{".VHD", 2}, {".VDT", 1}, {".VID", 3}};
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.ext);
        put_files(dir + "/AREA", sound);
        fs::remove(dir + "/AREA" + c.ext);
        vel_check_report r;
        EXPECT_EQ(vel_check_base(dir + "/AREA", r), c.rc);
        EXPECT_FALSE(file_exists(dir + "/AREA" + c.ext)) << "nothing is created";
    }
    put_files(dir + "/AREA", sound);
    fs::remove(dir + "/AREA.VHD");
    fs::create_directories(dir + "/AREA.VHD");
    vel_check_report r;
    EXPECT_EQ(vel_check_base(dir + "/AREA", r), 2) << "a folder is not a header file";
    // Missing allocation files under stored messages are damage, not open errors.
    fs::remove(dir + "/AREA.VHD");
    put_files(dir + "/AREA", sound);
    fs::remove(dir + "/AREA.VDA");
    fs::remove(dir + "/AREA.VHA");
    // Both tables are missing, yet the check runs to its end and returns 0.
    ASSERT_EQ(vel_check_base(dir + "/AREA", r), 0);
    EXPECT_FALSE(r.sound());
    // The name is found without regard to case, as the importers find it.
    put_files(dir + "/AREA", sound);
    EXPECT_EQ(vel_check_base(dir + "/area", r), 0);
    EXPECT_TRUE(r.sound());
}

TEST(Check, LeavesTheFilesAndTheOpenBaseAlone) {
    const std::string dir = fresh_dir();
    make_sample_base(dir + "/OTHER");
    make_sample_base(dir + "/MINE");
    ASSERT_EQ(open_new_base(dir + "/MINE"), 0);
    // Kept to show below that the checker did not close and reopen the stream of the base in use.
    plat_stream* const hdr = vel_base.hdr_fp;
    const auto other_before = files_of(dir + "/OTHER");

    // Another program is in the middle of a store on the base being checked:
    // it holds the base-header lock and the header-allocation file.
    int locker = -1, halloc = -1;
    ASSERT_EQ(plat_open_shared(dir + "/OTHER.VHD", &locker), PLAT_OK);
    ASSERT_EQ(plat_lock(locker, 0, 32), PLAT_OK);
    ASSERT_EQ(plat_open_exclusive(dir + "/OTHER.VHA", &halloc), PLAT_OK);
    // Passing here shows that the checker neither waits for the base-header lock nor needs the
    // allocation file for itself.
    expect_sound(dir + "/OTHER", 3);
    // The checker must also work on the very base this program has open, without taking over its
    // handles.
    expect_sound(dir + "/MINE", 3);
    plat_close(halloc);
    plat_close(locker);

    EXPECT_EQ(files_of(dir + "/OTHER"), other_before);
    EXPECT_EQ(vel_base.hdr_fp, hdr);
    EXPECT_EQ(vel_base.path, dir + "/MINE");
    vel_status st;
    ASSERT_EQ(vel_read_status(st), 0);
    EXPECT_EQ(store_message("New", "One", "Four", {"x"}, st), 0) << "the open base still works";
    vel_close();
    // The sample's three messages and the one just stored.
    expect_sound(dir + "/MINE", 4);
}
