// The DOS services layer: paths, sharing and locks, streams, directory search
// and fault injection.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// A plain handle closed at the end of the test.
struct handle {
    // A value of -1 means that nothing is open, and the destructor and close leave such a handle
    // alone.
    int fd = -1;
    handle() = default;
    explicit handle(int f) : fd(f) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    // The handle moved from is set to -1, so its destructor does not close the same number again.
    // By then that number could belong to a file opened since.
    handle(handle&& o) noexcept : fd(o.fd) { o.fd = -1; }
    ~handle() { close(); }
    // Tests call this early to let go of locks in the middle of a scope. Setting fd to -1 makes
    // the destructor's call, or a second one, do nothing.
    void close() {
        if (fd >= 0) plat_close(fd);
        fd = -1;
    }
    // Lets a handle be passed straight to the plat calls. Ownership stays here, so plat_close must
    // not be called on the converted number.
    operator int() const { return fd; }
};

// A stream closed at the end of the test.
struct stream {
    plat_stream* s = nullptr;
    stream() = default;
    explicit stream(plat_stream* p) : s(p) {}
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    ~stream() {
        if (s) plat_sclose(s);
    }
    // Gives the test the result of the close, which the destructor throws away. The pointer is
    // cleared even when the close failed, since the stream is gone either way. Unlike the
    // destructor it does not look for null first, so it needs an open stream.
    int close() {
        int rc = plat_sclose(s);
        s = nullptr;
        return rc;
    }
    operator plat_stream*() const { return s; }
};

using open_fn = int (*)(std::string_view, int*);

// Uses EXPECT because ASSERT returns without a value and works only in void functions. After a
// failed open the test goes on with a handle of -1.
handle must_open(open_fn open, const std::string& path) {
    int fd = -1;
    EXPECT_EQ(open(path, &fd), PLAT_OK) << path;
    return handle(fd);
}

// The second argument of plat_sopen asks for a stream that may write. The stream type can be
// neither copied nor moved, so the return must stay a freshly made object, which C++17 builds
// directly in the caller's variable.
stream must_sopen(const std::string& path) {
    int fd = -1;
    EXPECT_EQ(plat_open_shared(path, &fd), PLAT_OK) << path;
    plat_stream* s = plat_sopen(fd, true);
    EXPECT_NE(s, nullptr);
    return stream(s);
}

// What another handle sees in the file right now.
std::string seen_by(int fd) {
    std::int64_t len = plat_length(fd);
    // An empty file and a length that could not be read (-1) both give an empty string. That also
    // keeps a negative length from being turned into a huge size.
    if (len <= 0) return {};
    std::string s(static_cast<std::size_t>(len), '\0');
    // Reads at a given offset, with no stream buffer between, so what comes back is what has
    // reached the file and not what a stream still holds.
    long got = plat_pread(fd, s.data(), s.size(), 0);
    s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return s;
}

std::string slashes_to_backslashes(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

void set_mtime(const std::string& path, std::int64_t t) {
    using namespace std::chrono;
    // The time is given in Unix seconds. The file clock may count from another epoch, so the value
    // has to go through from_sys and cannot be handed over as it is.
    fs::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(t))));
}

void make_fifo(const std::string& path) {
    // The single quotes keep the shell from splitting a path with spaces. A failed ASSERT in a
    // helper ends only the helper; the test that called it runs on, marked as failed.
    ASSERT_EQ(std::system(("mkfifo '" + path + "'").c_str()), 0) << path;
}

class Plat : public testing::Test {
protected:
    void SetUp() override {
        // Armed faults and call counts belong to the process, not to a test. They are cleared
        // before and after, so that a test left early by a failed ASSERT does not make the next
        // one fail.
        plat_fail_clear();
        dir_ = fresh_dir();
    }
    void TearDown() override { plat_fail_clear(); }
    std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
    // Makes the parent folders first, so a test can name a file in a folder that does not exist
    // yet. With no data given the file is empty.
    void make(const std::string& rel, std::string_view data = "") {
        fs::create_directories(fs::path(at(rel)).parent_path());
        write_file(at(rel), data);
    }

    std::string dir_;
};

// GoogleTest takes the suite's name from the fixture class, so each group of tests gets an empty
// class of its own and can be picked with a filter.
class Paths : public Plat {};
class OpenRead : public Plat {};
class Sharing : public Plat {};
class Locks : public Plat {};
class Handles : public Plat {};
class Streams : public Plat {};
class Find : public Plat {};
class Faults : public Plat {};
class HandOver : public Plat {};

}  // namespace

// ---- paths -------------------------------------------------------------------

TEST_F(Paths, ResolvesEachComponentWithoutCase) {
    make("Fido/Mail/1.MSG");
    make("Fido/Mail/Notes.Txt");
    // Three names that differ in case alone, so a look-up without case has more than one
    // candidate. The test needs a file system that tells case apart.
    make("dup/DUP.TXT");
    make("dup/Dup.txt");
    make("dup/dup.txt");
    struct path_case {
        const char* spelled;
        const char* on_disk;
    };
    // Each row is a path as a caller spells it and the name expected from the disk. For dUp.TxT
    // nothing matches exactly, and of the three candidates DUP.TXT comes first, because upper-case
    // letters sort before lower-case ones.
    const path_case cases[] = {
        {"Fido/Mail/1.MSG", "Fido/Mail/1.MSG"},
        {"FIDO\\MAIL\\1.msg", "Fido/Mail/1.MSG"},
        {"fido/mail\\notes.TXT", "Fido/Mail/Notes.Txt"},
        {"fido//MAIL/1.MSG", "Fido/Mail/1.MSG"},
        // A new last component keeps its spelling; so does a missing folder.
        {"FIDO/MAIL/New.Msg", "Fido/Mail/New.Msg"},
        {"fido/NoDir/x.Y", "Fido/NoDir/x.Y"},
        // An exact match wins, then the first match in name order.
        {"DUP/Dup.txt", "dup/Dup.txt"},
        {"DUP/dup.txt", "dup/dup.txt"},
        {"DUP/dUp.TxT", "dup/DUP.TXT"},
    };
    for (const auto& c : cases) {
        // Both sides are normalized before they are compared, since the case with a doubled slash
        // may keep it in the result without naming another file.
        EXPECT_EQ(fs::path(plat_resolve(at(c.spelled))).lexically_normal(),
                  fs::path(at(c.on_disk)).lexically_normal())
            << c.spelled;
    }
    // The whole path may use backslashes.
    EXPECT_EQ(plat_resolve(slashes_to_backslashes(at("FIDO/MAIL/1.msg"))), at("Fido/Mail/1.MSG"));
}

TEST_F(Paths, OpensExistingFilesWithoutCaseAndCreatesNewOnesAsSpelled) {
    make("Fido/Mail/1.MSG", "one");
    const open_fn opens[] = {plat_open_shared, plat_open_exclusive, plat_open_read};
    for (open_fn open : opens) {
        handle h = must_open(open, slashes_to_backslashes(at("FIDO/MAIL/1.msg")));
        EXPECT_EQ(seen_by(h), "one");
    }
    // Had one of the opens missed the file on disk, the shared or the exclusive one would have
    // created a second file, 1.msg, beside it. The single entry shows that none did.
    EXPECT_EQ(list_dir(at("Fido/Mail")), std::vector<std::string>{"1.MSG"});

    { handle h = must_open(plat_open_shared, at("fido/mail/New.Msg")); }
    { handle h = must_open(plat_open_exclusive, at("FIDO\\MAIL\\Excl.Dat")); }
    EXPECT_EQ(list_dir(at("Fido/Mail")), (std::vector<std::string>{"1.MSG", "Excl.Dat", "New.Msg"}));
    // Opened in a third spelling, the new file must be found and not created again: it is empty,
    // and the folder still holds three entries.
    handle h = must_open(plat_open_read, at("FIDO/MAIL/NEW.MSG"));
    EXPECT_EQ(plat_length(h), 0);
    EXPECT_EQ(list_dir(at("Fido/Mail")).size(), 3u);
}

// A spelling once found under another case must not hide a file of the exact
// spelling that appears later.
TEST_F(Paths, ExactSpellingWinsOverAMatchFoundBefore) {
    make("a/file.txt", "lower");
    {
        handle h = must_open(plat_open_read, at("a/FILE.TXT"));
        EXPECT_EQ(seen_by(h), "lower");
    }
    // From here on both spellings exist. A remembered answer for FILE.TXT that leads to file.txt
    // is now wrong, and both the look-up and the open must notice that.
    make("a/FILE.TXT", "upper");
    EXPECT_EQ(plat_resolve(at("a/FILE.TXT")), at("a/FILE.TXT"));
    handle h = must_open(plat_open_read, at("a/FILE.TXT"));
    EXPECT_EQ(seen_by(h), "upper");
}

TEST_F(Paths, NamesAndPathsHaveNoLengthLimit) {
    const std::string d(120, 'd');
    const std::string f(200, 'f');
    const std::string rel = d + "1/" + d + "2/" + d + "3/";
    // Three folders of 121 characters and a file name of 204 come to more than 500 with their
    // slashes. Each part stays below the 255 bytes common file systems allow for one name, so a
    // limit met here would be the layer's own.
    make(rel + f + ".msg", "long");
    std::string spelled = rel + f + ".MSG";
    // Raises the d of the folder names only, so the long folders have to be found by searching
    // without case, as does the file through its extension.
    for (char& c : spelled) c = static_cast<char>(c == 'd' ? 'D' : c);
    ASSERT_GT(at(spelled).size(), 500u);

    handle h = must_open(plat_open_read, at(spelled));
    EXPECT_EQ(seen_by(h), "long");
    { handle n = must_open(plat_open_shared, at(spelled.substr(0, spelled.size() - 4) + ".NEW")); }
    EXPECT_TRUE(file_exists(at(rel + f + ".NEW")));
    // The last four characters, .MSG, make way for a wildcard. The order of the two results
    // follows the upper-cased names, in which .MSG comes before .NEW.
    const auto found = plat_find(at(spelled.substr(0, spelled.size() - 4) + ".*"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, f + ".msg");
    EXPECT_EQ(found[1].name, f + ".NEW");
}

// ---- reading sources ------------------------------------------------------------

TEST_F(OpenRead, RefusesAnythingButARegularFile) {
    make("1.MSG", "text");
    fs::create_directory(at("3.msg"));
    make_fifo(at("4.MSG"));
    // Links are followed by this open, so what counts is the target: a link to a folder is no
    // regular file, and a link to nothing is reported as missing.
    fs::create_directory_symlink(at("3.msg"), at("5.MSG"));
    fs::create_symlink(at("gone"), at("6.MSG"));
    struct read_case {
        const char* name;
        int want;
    };
    const read_case cases[] = {
        {"1.MSG", PLAT_OK},
        {"1.msg", PLAT_OK},
        {"3.MSG", PLAT_NOT_REGULAR},  // a directory, found without case
        {"3.msg", PLAT_NOT_REGULAR},
        {"4.MSG", PLAT_NOT_REGULAR},  // a FIFO: refused, and the open must not stall
        {"5.MSG", PLAT_NOT_REGULAR},  // a link to a directory
        {"6.MSG", PLAT_MISSING},  // a dangling link
        {"9.MSG", PLAT_MISSING},
    };
    for (const auto& c : cases) {
        // Starts with a number that is no open handle, so the -1 expected after a refusal must
        // have been written by the call.
        int fd = 12345;
        const int rc = plat_open_read(at(c.name), &fd);
        EXPECT_EQ(rc, c.want) << c.name;
        if (rc == PLAT_OK) {
            EXPECT_EQ(seen_by(fd), "text");
            plat_close(fd);
        } else {
            EXPECT_EQ(fd, -1) << c.name;
        }
    }
    // Asking for a file that is not there must not create it, as the shared and exclusive opens
    // would.
    EXPECT_FALSE(file_exists(at("9.MSG")));
}

TEST_F(OpenRead, NeverWritesTheSource) {
    make("1.MSG", "text");
    handle h = must_open(plat_open_read, at("1.MSG"));
    // The refusal comes from the handle itself, whichever call tries the change: a write reports
    // -1 and a truncation anything but PLAT_OK, and the bytes on disk stay as they were.
    EXPECT_EQ(plat_pwrite(h, "XX", 2, 0), -1);
    EXPECT_NE(plat_truncate(h, 0), PLAT_OK);
    EXPECT_EQ(to_string(read_file(at("1.MSG"))), "text");
}

// ---- sharing -------------------------------------------------------------------

TEST_F(Sharing, ExclusiveOpenIsRefusedWhileAnotherHandleHoldsTheFile) {
    const std::string path = at("BASE.VDA");
    // The exclusive open also creates the file when it is missing, which the next line relies on.
    handle ex = must_open(plat_open_exclusive, path);
    ASSERT_TRUE(file_exists(path));

    int fd = 12345;
    EXPECT_EQ(plat_open_exclusive(path, &fd), PLAT_REFUSED);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(plat_open_exclusive(at("base.vda"), &fd), PLAT_REFUSED);
    // A shared open succeeds even now; what an exclusive holder denies is the locks. They are
    // refused anywhere in the file, also at 1000000, far past the end of an empty file, so the
    // hold covers more than the bytes present.
    handle sh = must_open(plat_open_shared, path);
    EXPECT_EQ(plat_lock(sh, 0, 1), PLAT_REFUSED);
    EXPECT_EQ(plat_lock(sh, 1000000, 10), PLAT_REFUSED);
    // The shared handle sh stays open while the exclusive open is tried again. It must succeed,
    // because an open without a lock holds nothing.
    ex.close();
    { handle again = must_open(plat_open_exclusive, path); }

    // A byte-range lock anywhere in the file holds it too.
    ASSERT_EQ(plat_lock(sh, 500, 1), PLAT_OK);
    // A single locked byte, itself past the end of the file, is enough to keep an exclusive open
    // out. Once it is unlocked the open works again.
    EXPECT_EQ(plat_open_exclusive(path, &fd), PLAT_REFUSED);
    ASSERT_EQ(plat_unlock(sh, 500, 1), PLAT_OK);
    { handle again = must_open(plat_open_exclusive, path); }
}

TEST_F(Sharing, OtherErrorsAreNotRefusals) {
    fs::create_directory(at("DIR"));
    struct fail_case {
        const char* what;
        std::function<int()> call;
        int want;
    };
    int fd = -1;
    // The codes are kept apart on purpose: a missing folder is a failure, a missing file that must
    // exist is PLAT_MISSING, and a folder in the file's place is PLAT_NOT_REGULAR. None may be
    // PLAT_REFUSED, which stands for another holder. The lower-case dir shows that the folder is
    // found without case first.
    const fail_case cases[] = {
        {"shared open in a missing folder", [&] { return plat_open_shared(at("NONE/X"), &fd); }, PLAT_FAILED},
        {"exclusive open in a missing folder", [&] { return plat_open_exclusive(at("NONE/X"), &fd); }, PLAT_FAILED},
        {"shared open of a missing file that must exist", [&] { return plat_open_shared_existing(at("X"), &fd); },
         PLAT_MISSING},
        {"shared open of a folder", [&] { return plat_open_shared(at("dir"), &fd); }, PLAT_NOT_REGULAR},
        {"exclusive open of a folder", [&] { return plat_open_exclusive(at("dir"), &fd); }, PLAT_NOT_REGULAR},
        {"delete of a missing file", [&] { return plat_delete(at("X")); }, PLAT_FAILED},
        {"delete of a folder", [&] { return plat_delete(at("dir")); }, PLAT_FAILED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
    }
    EXPECT_EQ(plat_open_read(at("X"), &fd), PLAT_MISSING) << "a missing file is told apart";
    EXPECT_TRUE(fs::is_directory(at("DIR")));
    // The folder is the only entry left, so no failed open left an empty file behind.
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"DIR"});
}

// Someone who can write to a base's folder may plant a link where a base file
// goes: no open of a base file writes or creates through it, and the file
// it points to stays as it was.
TEST_F(Sharing, BaseFilesAreNeverOpenedOrCreatedThroughALink) {
    make("victim", "precious");
    make("dir/x");
    fs::create_symlink(at("victim"), at("TO_FILE"));
    fs::create_symlink(at("nothing"), at("DANGLING"));
    fs::create_symlink(at("dir"), at("TO_DIR"));
    make_fifo(at("FIFO"));
    using open_fn = int (*)(std::string_view, int*);
    // The plain plat_open_read is absent from this list because it follows links, as the end of
    // the test shows. These four must refuse the link itself, whatever it leads to.
    const std::pair<const char*, open_fn> opens[] = {{"shared", plat_open_shared},
                                                     {"shared, existing", plat_open_shared_existing},
                                                     {"exclusive", plat_open_exclusive},
                                                     {"read, no link", plat_open_read_nolink}};
    // The name to_file reaches the same link through a look-up without case, so the refusal has to
    // hold for the path that was found and not just for the one given.
    for (const char* name : {"TO_FILE", "to_file", "DANGLING", "TO_DIR", "FIFO"}) {
        for (const auto& [what, open] : opens) {
            SCOPED_TRACE(std::string(what) + " " + name);
            int fd = 12345;
            EXPECT_EQ(open(at(name), &fd), PLAT_NOT_REGULAR);
            EXPECT_EQ(fd, -1);
        }
        // A delete is refused as well, for links and for the FIFO. Only plat_path_kind tells the
        // caller that the thing is there but is no regular file.
        EXPECT_EQ(plat_delete(at(name)), PLAT_FAILED) << name;
        EXPECT_EQ(plat_path_kind(at(name)), PLAT_NOT_REGULAR) << name;
    }
    EXPECT_EQ(to_string(read_file(at("victim"))), "precious");
    EXPECT_FALSE(fs::exists(at("nothing"))) << "created through a dangling link";
    EXPECT_TRUE(fs::is_symlink(at("TO_FILE"))) << "a planted link is not ours to delete";
    EXPECT_EQ(plat_path_kind(at("VICTIM")), PLAT_OK);
    EXPECT_EQ(plat_path_kind(at("none")), PLAT_MISSING);
    // Sources may be links: the plain read open follows one.
    handle h = must_open(plat_open_read, at("TO_FILE"));
    EXPECT_EQ(seen_by(h), "precious");
    EXPECT_TRUE(plat_is_folder(at("TO_DIR")));
    // A trailing slash and, through it, a folder spelled in another case are accepted;
    // plat_is_folder also follows the link TO_DIR, which the opens above refuse.
    EXPECT_TRUE(plat_is_folder(at("DIR/")));
    EXPECT_FALSE(plat_is_folder(at("victim")));
    EXPECT_FALSE(plat_is_folder(at("none")));
}

TEST_F(Sharing, DeleteIsRefusedWhileTheFileIsHeldExclusively) {
    make("Base.Vch", "crc");
    handle ex = must_open(plat_open_exclusive, at("base.vch"));
    // The delete is asked for in a third spelling and must still meet the lock of the holder.
    // While the file is held the answer is PLAT_REFUSED, and once the file is gone it is
    // PLAT_FAILED, so a caller can tell when waiting makes sense.
    EXPECT_EQ(plat_delete(at("BASE.VCH")), PLAT_REFUSED);
    EXPECT_TRUE(file_exists(at("Base.Vch")));
    ex.close();
    {
        // A plain shared handle does not hold the file.
        handle sh = must_open(plat_open_shared, at("Base.Vch"));
        EXPECT_EQ(plat_delete(at("BASE.VCH")), PLAT_OK);
    }
    EXPECT_FALSE(file_exists(at("Base.Vch")));
    EXPECT_EQ(plat_delete(at("BASE.VCH")), PLAT_FAILED);
}

// ---- byte-range locks ------------------------------------------------------------

TEST_F(Locks, AnotherHandleIsRefusedExactlyWhereRangesOverlap) {
    const std::string path = at("BASE.VHD");
    // Both handles belong to this one process. The locks must therefore go by handle, as locks
    // counted by process would never let a and b conflict.
    handle a = must_open(plat_open_shared, path);
    handle b = must_open(plat_open_shared, path);
    ASSERT_EQ(plat_lock(a, 100, 20), PLAT_OK);
    struct range_case {
        std::uint32_t off, len;
        int want;
    };
    // The first handle holds bytes 100 to 119. 80+20 ends at 99 and passes, while 80+21 reaches
    // 100 and is refused; 120 is the first free byte after it and 119 the last held.
    // 0xFFFFFF00+0x100 ends exactly at 2^32, so a sum kept in 32 bits would wrap to 0 there.
    const range_case cases[] = {
        {80, 20, PLAT_OK},       {120, 5, PLAT_OK},      {80, 21, PLAT_REFUSED},
        {119, 1, PLAT_REFUSED},  {100, 20, PLAT_REFUSED}, {105, 2, PLAT_REFUSED},
        {0, 0xFFFFFFFF, PLAT_REFUSED}, {0xFFFFFF00, 0x100, PLAT_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat_lock(b, c.off, c.len), c.want) << c.off << "+" << c.len;
        if (c.want == PLAT_OK) {
            // A range that was granted is released at once, or b would hold it when the later
            // cases ask for ranges that overlap it.
            EXPECT_EQ(plat_unlock(b, c.off, c.len), PLAT_OK);
        }
    }
    ASSERT_EQ(plat_unlock(a, 100, 20), PLAT_OK);
    EXPECT_EQ(plat_lock(b, 100, 20), PLAT_OK);
}

TEST_F(Locks, SameHandleIsRefusedAnOverlappingLock) {
    const std::string path = at("BASE.VHD");
    handle a = must_open(plat_open_shared, path);
    handle b = must_open(plat_open_shared, path);
    ASSERT_EQ(plat_lock(a, 0, 10), PLAT_OK);
    // A handle gets no second lock over bytes it holds, whether the range is the same, overlaps at
    // 5 to 9 or touches just the last byte, 9. Locks that merge silently within one handle would
    // grant these.
    EXPECT_EQ(plat_lock(a, 0, 10), PLAT_REFUSED);
    EXPECT_EQ(plat_lock(a, 5, 10), PLAT_REFUSED);
    EXPECT_EQ(plat_lock(a, 9, 1), PLAT_REFUSED);
    ASSERT_EQ(plat_lock(a, 10, 5), PLAT_OK);
    // Adjacent locks stay two: releasing one leaves the other in force.
    ASSERT_EQ(plat_unlock(a, 0, 10), PLAT_OK);
    // The other handle now gets bytes 0 to 9 but neither the whole of 10 to 14 nor its last byte,
    // which shows that the release did not take the neighbouring lock with it.
    EXPECT_EQ(plat_lock(b, 0, 10), PLAT_OK);
    EXPECT_EQ(plat_lock(b, 10, 5), PLAT_REFUSED);
    EXPECT_EQ(plat_lock(b, 14, 1), PLAT_REFUSED);
}

TEST_F(Locks, UnlockNeedsTheExactRangeThisHandleLocked) {
    const std::string path = at("BASE.VHD");
    handle a = must_open(plat_open_shared, path);
    handle b = must_open(plat_open_shared, path);
    ASSERT_EQ(plat_lock(a, 0, 10), PLAT_OK);
    // A part at the front, a part at the back, a larger range, a range never locked and the right
    // range from the wrong handle: each is a failure, not a refusal, because waiting would not
    // help.
    EXPECT_EQ(plat_unlock(a, 0, 5), PLAT_FAILED);
    EXPECT_EQ(plat_unlock(a, 5, 5), PLAT_FAILED);
    EXPECT_EQ(plat_unlock(a, 0, 20), PLAT_FAILED);
    EXPECT_EQ(plat_unlock(a, 20, 5), PLAT_FAILED);
    EXPECT_EQ(plat_unlock(b, 0, 10), PLAT_FAILED);
    // None of those released anything.
    EXPECT_EQ(plat_lock(b, 0, 1), PLAT_REFUSED);
    EXPECT_EQ(plat_lock(b, 9, 1), PLAT_REFUSED);
    EXPECT_EQ(plat_unlock(a, 0, 10), PLAT_OK);
    // The first unlock used the lock up, so the same call fails the second time. Releases have to
    // pair one to one with locks.
    EXPECT_EQ(plat_unlock(a, 0, 10), PLAT_FAILED);

    // A lock goes with its handle: a new handle, likely under the same number,
    // has nothing to unlock.
    ASSERT_EQ(plat_lock(a, 0, 10), PLAT_OK);
    a.close();
    handle c = must_open(plat_open_shared, path);
    // If the list of a handle's ranges outlived its close, this unlock would succeed on a lock
    // that is long gone.
    EXPECT_EQ(plat_unlock(c, 0, 10), PLAT_FAILED);
    EXPECT_EQ(plat_lock(c, 0, 10), PLAT_OK);
}

TEST_F(Locks, ClosingAnotherHandleOfTheFileKeepsTheLocks) {
    const std::string hdr = at("BASE.VHD");
    const std::string dalloc = at("BASE.VDA");
    handle locker = must_open(plat_open_shared, hdr);
    ASSERT_EQ(plat_lock(locker, 0, 32), PLAT_OK);
    handle holder = must_open(plat_open_exclusive, dalloc);

    {
        // With the process-wide record locks of POSIX, closing any descriptor of a file drops the
        // locks the process has on it. Opening and closing further handles, and a stream, on both
        // files shows that the layer does not lose its locks that way.
        handle other = must_open(plat_open_shared, hdr);
        handle other2 = must_open(plat_open_read, dalloc);
        stream st = must_sopen(dalloc);
        EXPECT_EQ(st.close(), 0);
    }
    handle probe = must_open(plat_open_shared, hdr);
    // After the inner scope has closed its handles, the range lock, the exclusive hold and the
    // protection against a delete must all still be in force.
    EXPECT_EQ(plat_lock(probe, 0, 32), PLAT_REFUSED);
    int fd = -1;
    EXPECT_EQ(plat_open_exclusive(dalloc, &fd), PLAT_REFUSED);
    EXPECT_EQ(plat_delete(dalloc), PLAT_REFUSED);

    locker.close();
    holder.close();
    // Only the close of the handles that took the locks frees the files. The refusals above were
    // therefore not left over from something else.
    EXPECT_EQ(plat_lock(probe, 0, 32), PLAT_OK);
    { handle again = must_open(plat_open_exclusive, dalloc); }
}

// On a handle opened exclusively, a byte range must not punch a hole in the
// whole-file lock when it is unlocked.
TEST_F(Locks, ByteRangeLockOnAnExclusiveHandleKeepsTheFileHeld) {
    const std::string path = at("BASE.VHA");
    handle ex = must_open(plat_open_exclusive, path);
    // Whether an exclusive handle may also lock a range is left open here. If it may, the unlock
    // has to succeed, and in both cases the file must still be held afterwards.
    if (plat_lock(ex, 0, 10) == PLAT_OK) {
        EXPECT_EQ(plat_unlock(ex, 0, 10), PLAT_OK);
    }
    handle other = must_open(plat_open_shared, path);
    EXPECT_EQ(plat_lock(other, 0, 10), PLAT_REFUSED);
}

// ---- plain handles ---------------------------------------------------------------

TEST_F(Handles, TransfersLengthAndTruncate) {
    handle h = must_open(plat_open_shared, at("F.DAT"));
    // A second handle, opened in another case, reads what the first one writes, so the results do
    // not depend on anything kept with the writing handle.
    handle view = must_open(plat_open_shared, at("f.dat"));
    EXPECT_EQ(plat_length(h), 0);
    EXPECT_EQ(plat_pwrite(h, "0123456789", 10, 0), 10);
    EXPECT_EQ(plat_pwrite(h, "AB", 2, 20), 2);  // leaves a zero-filled gap
    EXPECT_EQ(plat_length(view), 22);
    EXPECT_EQ(seen_by(view), std::string("0123456789") + std::string(10, '\0') + "AB");

    char buf[8] = {};
    // The file is 22 bytes long, so a read of 8 at 18 gives 4: the last two of the gap's zeros,
    // then AB. A short count marks the end of the file; at the end or beyond it the count is 0 and
    // not an error.
    EXPECT_EQ(plat_pread(view, buf, 8, 18), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\0\0AB", 4));
    EXPECT_EQ(plat_pread(view, buf, 8, 22), 0);
    EXPECT_EQ(plat_pread(view, buf, 8, 1000), 0);

    EXPECT_EQ(plat_truncate(h, 4), PLAT_OK);
    EXPECT_EQ(seen_by(view), "0123");
    // Growing from 4 to 6 bytes must bring zeros, not the 45 that stood there before the file was
    // cut.
    EXPECT_EQ(plat_truncate(h, 6), PLAT_OK);
    EXPECT_EQ(seen_by(view), std::string("0123\0\0", 6));
    EXPECT_EQ(plat_truncate(h, 0), PLAT_OK);
    EXPECT_EQ(plat_length(view), 0);
    // A handle that is not open gives -1, which callers can tell from an empty file's 0.
    EXPECT_EQ(plat_length(-1), -1);
}

// ---- streams ------------------------------------------------------------------------

TEST_F(Streams, BufferedWritesReachTheFileOnlyWhenPushedOut) {
    struct push_case {
        const char* what;
        std::function<void(stream&)> push;
    };
    // Each step is tried on a stream with writes pending. The seek to here moves nothing and the
    // read finds no bytes, yet both must push the writes out first. The close leaves the wrapper
    // empty, so its destructor does nothing more.
    const push_case cases[] = {
        {"flush", [](stream& s) { EXPECT_EQ(plat_sflush(s), 0); }},
        {"seek to the start", [](stream& s) { EXPECT_EQ(plat_sseek(s, 0, PLAT_SEEK_SET), 0); }},
        {"seek to here", [](stream& s) { EXPECT_EQ(plat_sseek(s, 0, PLAT_SEEK_CUR), 0); }},
        {"seek to the end", [](stream& s) { EXPECT_EQ(plat_sseek(s, 0, PLAT_SEEK_END), 0); }},
        {"read", [](stream& s) {
             char c;
             EXPECT_EQ(plat_sread(s, &c, 1), 0u);
         }},
        {"close", [](stream& s) { EXPECT_EQ(s.close(), 0); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh file for each case, so the bytes seen cannot come from the case before.
        const std::string path = at(std::string("S").append(std::to_string(n++)).append(".DAT"));
        stream s = must_sopen(path);
        handle view = must_open(plat_open_shared, path);
        ASSERT_EQ(plat_swrite(s, "hello", 5), 5u);
        ASSERT_EQ(plat_swrite(s, " world", 6), 6u);
        // The position already counts the 11 pending bytes while the other handle still sees a
        // length of 0. Both must hold before the push, or the comparison after it would prove
        // nothing.
        EXPECT_EQ(plat_stell(s), 11);
        EXPECT_EQ(plat_length(view), 0);
        c.push(s);
        EXPECT_EQ(seen_by(view), "hello world");
    }
}

TEST_F(Streams, HoldsAtMostOneBufferOfPendingWrites) {
    const std::string path = at("BIG.DAT");
    stream s = must_sopen(path);
    handle view = must_open(plat_open_shared, path);
    std::string written;
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. Random
    // letters make bytes out of place visible, which one repeated letter would hide.
    std::mt19937 rng(7);
    auto put = [&](std::size_t n) {
        std::string chunk(n, '\0');
        for (char& c : chunk) c = static_cast<char>('a' + rng() % 26);
        ASSERT_EQ(plat_swrite(s, chunk.data(), n), n);
        written += chunk;
    };
    while (written.size() + 64 <= PLAT_STREAM_BUFSIZE) put(64);
    EXPECT_EQ(plat_length(view), 0) << "a full buffer is still pending";
    // Writes around powers of two, one byte more or less, and some larger than several small ones
    // together, so that chunks fill the buffer, overflow it and pass it.
    const std::size_t sizes[] = {1, 100, 2047, 2048, 2049, 5000, 3, 4096, 700};
    for (std::size_t n : sizes) {
        put(n);
        const std::string disk = seen_by(view);
        // What has not reached the disk may be at most one buffer long. Together with the two
        // checks below, the file is at any moment a beginning of what was written, never out of
        // order and never with more in it.
        EXPECT_GE(disk.size() + PLAT_STREAM_BUFSIZE, written.size()) << "after " << n;
        EXPECT_LT(disk.size(), written.size() + 1);
        EXPECT_EQ(disk, written.substr(0, disk.size())) << "after " << n;
    }
    EXPECT_EQ(plat_slength(s), static_cast<std::int64_t>(written.size()));
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(to_string(read_file(path)), written);
}

TEST_F(Streams, SeekDropsReadAheadSoOtherWritersAreSeen) {
    const std::string path = at("SHARED.DAT");
    write_file(path, std::string(4000, 'a'));
    stream s = must_sopen(path);
    handle other = must_open(plat_open_shared, path);
    char buf[4] = {};
    // Reading one byte makes the stream read ahead and keep old letters in its buffer. Without
    // that step the seek below would have nothing to drop.
    ASSERT_EQ(plat_sread(s, buf, 1), 1u);

    ASSERT_EQ(plat_pwrite(other, "XYZ", 3, 100), 3);
    ASSERT_EQ(plat_sseek(s, 100, PLAT_SEEK_SET), 0);
    ASSERT_EQ(plat_sread(s, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "XYZ");

    ASSERT_EQ(plat_pwrite(other, "QQ", 2, 103), 2);
    // Moving by 0 from the current place is the way to refresh: the position stays 103, but the
    // bytes read ahead are thrown away, so QQ is seen.
    ASSERT_EQ(plat_sseek(s, 0, PLAT_SEEK_CUR), 0);
    EXPECT_EQ(plat_stell(s), 103);
    ASSERT_EQ(plat_sread(s, buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "QQ");

    ASSERT_EQ(plat_pwrite(other, "END", 3, 4000), 3);
    // The other handle has just made the file 4003 bytes long. The seek from the end must use that
    // new length: 4003 - 3 = 4000, not a length kept from before.
    ASSERT_EQ(plat_sseek(s, -3, PLAT_SEEK_END), 0);
    EXPECT_EQ(plat_stell(s), 4000);
    ASSERT_EQ(plat_sread(s, buf, 4), 3u);
    EXPECT_EQ(std::string(buf, 3), "END");
}

TEST_F(Streams, ReadsLinesLikeFgets) {
    const std::string long_line = std::string(3000, 'L') + "\n";
    struct line_case {
        std::string content;
        int n;
        std::vector<std::string> lines;
    };
    // At most n - 1 characters go into a line, which leaves room for the NUL: with n = 4, abcdefgh
    // comes as abc, def and gh with its newline. The bytes 0x1A and 0xFF must pass as data and not
    // be taken for an end of file.
    const line_case cases[] = {
        {"one\ntwo\n", 80, {"one\n", "two\n"}},
        {"one\r\ntwo", 80, {"one\r\n", "two"}},
        {"abcdefgh\n", 4, {"abc", "def", "gh\n"}},
        {"ab\n", 2, {"a", "b", "\n"}},
        {"\n\n\r", 80, {"\n", "\n", "\r"}},
        {"", 80, {}},
        {"\x1A\xFF\x80\n", 80, {"\x1A\xFF\x80\n"}},
        // Lines that cross the stream's buffer.
        {std::string(2040, 'x') + "\n" + std::string(20, 'y') + "\n", 4096,
         {std::string(2040, 'x') + "\n", std::string(20, 'y') + "\n"}},
        {long_line + "z", 4096, {long_line, "z"}},
        {long_line, 2049, {std::string(2048, 'L'), std::string(952, 'L') + "\n"}},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(k));
        const std::string path = at("L" + std::to_string(k++) + ".TXT");
        write_file(path, c.content);
        stream s = must_sopen(path);
        // One byte longer than the size passed on and filled with a mark other than NUL, so the
        // lines compared owe their end to the call and not to zeros already in the buffer.
        std::vector<char> buf(static_cast<std::size_t>(c.n) + 1, '#');
        std::vector<std::string> got;
        while (const char* line = plat_sgets(s, buf.data(), c.n)) {
            ASSERT_EQ(line, buf.data());
            got.emplace_back(line);
            // Stops the loop if the stream should return lines without end; the longest case gives
            // three.
            ASSERT_LE(got.size(), 10u);
        }
        EXPECT_EQ(got, c.lines);
        // The loop ends on a null, which must come from the end of the file and not from an error.
        // The two marks tell which it was.
        EXPECT_TRUE(plat_seof(s));
        EXPECT_FALSE(plat_serror(s));
    }
}

TEST_F(Streams, LinesAndBlockReadsShareOnePosition) {
    const std::string path = at("MIX.TXT");
    write_file(path, "first\nsecond\nthird");
    stream s = must_sopen(path);
    char line[32];
    ASSERT_NE(plat_sgets(s, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "first\n");
    char buf[3];
    ASSERT_EQ(plat_sread(s, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "sec");
    // The line took 6 bytes and the block 3, so the position is 9 and the next line is the rest of
    // the second one.
    EXPECT_EQ(plat_stell(s), 9);
    ASSERT_NE(plat_sgets(s, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "ond\n");
    // The write lands at 13, right over the first three letters of third, and the line read after
    // it continues at 16. C's stdio wants a seek or flush between a write and a read; these
    // streams take them back to back.
    ASSERT_EQ(plat_swrite(s, "THI", 3), 3u);
    ASSERT_NE(plat_sgets(s, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "rd");
    EXPECT_EQ(plat_sgets(s, line, sizeof line), nullptr);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(to_string(read_file(path)), "first\nsecond\nTHIrd");
}

TEST_F(Streams, EndOfFileAndErrorMarks) {
    const std::string path = at("MARKS.DAT");
    write_file(path, "abc");
    stream s = must_sopen(path);
    char buf[10];
    // Asking for more than the file holds gives what is there and sets the end mark at once.
    // Clearing the mark does not move the position, so the next read sets it again; a seek clears
    // it too.
    EXPECT_EQ(plat_sread(s, buf, 10), 3u);
    EXPECT_TRUE(plat_seof(s));
    EXPECT_FALSE(plat_serror(s));
    plat_sclearerr(s);
    EXPECT_FALSE(plat_seof(s));
    EXPECT_EQ(plat_sread(s, buf, 1), 0u);
    EXPECT_TRUE(plat_seof(s));
    ASSERT_EQ(plat_sseek(s, 1, PLAT_SEEK_SET), 0);
    EXPECT_FALSE(plat_seof(s));

    // A failed read sets the error mark, not end of file.
    plat_fail_nth(PLAT_CALL_READ, 1, EIO);
    EXPECT_EQ(plat_sread(s, buf, 1), 0u);
    EXPECT_TRUE(plat_serror(s));
    EXPECT_FALSE(plat_seof(s));
    plat_sclearerr(s);
    EXPECT_FALSE(plat_serror(s));
    ASSERT_EQ(plat_sread(s, buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "bc");

    // A failed flush sets it too, and so does the close that meets one.
    ASSERT_EQ(plat_swrite(s, "xyz", 3), 3u);
    plat_fail_nth(PLAT_CALL_FLUSH, 1, EIO);
    // A failed flush is told twice, by its result and by the mark, so a caller that looks only
    // once at the end still learns of it.
    EXPECT_EQ(plat_sflush(s), -1);
    EXPECT_TRUE(plat_serror(s));
    plat_sclearerr(s);
    ASSERT_EQ(plat_swrite(s, "xyz", 3), 3u);
    // The fault hits the write that the close itself has to make. That is the last chance to
    // report lost bytes, so the close must return -1 and not swallow it.
    plat_fail_nth(PLAT_CALL_WRITE, 1, ENOSPC);
    EXPECT_EQ(s.close(), -1);

    // A stream opened for reading only refuses writes.
    int fd = -1;
    ASSERT_EQ(plat_open_read(path, &fd), PLAT_OK);
    // With false the stream is for reading. A write to it counts 0 bytes and sets the error mark,
    // but leaves nothing pending, so the close that follows succeeds.
    stream ro(plat_sopen(fd, false));
    ASSERT_NE(ro.s, nullptr);
    EXPECT_EQ(plat_swrite(ro, "z", 1), 0u);
    EXPECT_TRUE(plat_serror(ro));
    EXPECT_EQ(ro.close(), 0);
    // None of the pending xyz bytes reached the file, neither through the failed flush nor through
    // the failed close.
    EXPECT_EQ(to_string(read_file(path)), "abc");
}

TEST_F(Streams, LengthIncludesPendingWrites) {
    const std::string path = at("LEN.DAT");
    write_file(path, std::string(100, 'a'));
    stream s = must_sopen(path);
    EXPECT_EQ(plat_slength(s), 100);
    ASSERT_EQ(plat_sseek(s, 0, PLAT_SEEK_END), 0);
    ASSERT_EQ(plat_swrite(s, std::string(50, 'b').data(), 50), 50u);
    // The length asked of the stream is 100 on disk plus 50 pending. The two bytes written at 10
    // lie inside it and add nothing, and the single byte at 300 makes the length 301, the gap
    // included.
    EXPECT_EQ(plat_slength(s), 150);
    ASSERT_EQ(plat_sseek(s, 10, PLAT_SEEK_SET), 0);
    ASSERT_EQ(plat_swrite(s, "cc", 2), 2u);
    EXPECT_EQ(plat_slength(s), 150);
    EXPECT_EQ(plat_stell(s), 12);
    ASSERT_EQ(plat_sseek(s, 300, PLAT_SEEK_SET), 0);
    ASSERT_EQ(plat_swrite(s, "d", 1), 1u);
    EXPECT_EQ(plat_slength(s), 301);
    EXPECT_EQ(plat_stell(s), 301);
}

TEST_F(Streams, SeekBeforeTheStartFailsAndKeepsThePosition) {
    const std::string path = at("SEEK.DAT");
    write_file(path, "0123456789");
    stream s = must_sopen(path);
    ASSERT_EQ(plat_sseek(s, 4, PLAT_SEEK_SET), 0);
    // Each call aims at position -1 in its own way: directly, as 4 - 5, and as 10 - 11. After the
    // refusals the position is still 4, and the byte read there proves that it is more than a
    // number reported.
    EXPECT_EQ(plat_sseek(s, -1, PLAT_SEEK_SET), -1);
    EXPECT_EQ(plat_sseek(s, -5, PLAT_SEEK_CUR), -1);
    EXPECT_EQ(plat_sseek(s, -11, PLAT_SEEK_END), -1);
    EXPECT_EQ(plat_stell(s), 4);
    char c;
    ASSERT_EQ(plat_sread(s, &c, 1), 1u);
    EXPECT_EQ(c, '4');
}

// Random reads, writes, line reads, seeks and flushes against a byte vector.
TEST_F(Streams, AgreesWithAPlainModel) {
    // Line ends, 0x1A, 0x80 and 0xFF are mixed in because text handling or a signed char would
    // treat them differently. The index uses sizeof less 1, so the array's closing NUL is not
    // drawn.
    static constexpr char alphabet[] = "abcxyz\r\n\x1A\x80\xFF";
    std::mt19937 rng(20240611);
    auto some = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    // About one size in four goes up to 5000, the others up to 40, so small steps that stay in the
    // buffer alternate with large ones.
    auto size = [&]() -> std::size_t { return rng() % 4 == 0 ? rng() % 5000 + 1 : rng() % 40 + 1; };

    const std::string path = at("MODEL.DAT");
    std::string model = some(3000);
    write_file(path, model);
    stream s = must_sopen(path);
    // The position the stream should have. A seek can put it past the end of the model, so the
    // code below checks it against the size before using it as an index.
    std::size_t pos = 0;

    for (int step = 0; step < 1500; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Of nine equally likely draws, block reads and writes have two each and the other steps
        // one, which keeps data moving while seeks, flushes and line reads interrupt it.
        switch (rng() % 9) {
        case 0:
        case 1: {
            const std::size_t n = size();
            std::string buf(n, '\0');
            const std::size_t got = plat_sread(s, buf.data(), n);
            const std::size_t want = pos < model.size() ? std::min(n, model.size() - pos) : 0;
            ASSERT_EQ(got, want);
            // The start is limited to the model's size because substr throws when it begins past
            // the end, which happens after a seek beyond it. Then got is 0 and two empty strings
            // are compared.
            ASSERT_EQ(buf.substr(0, got), model.substr(std::min(pos, model.size()), got));
            // A short read must set the end mark. A read that ends exactly at the last byte is not
            // checked, so the mark may be set or not.
            if (got < n) {
                ASSERT_TRUE(plat_seof(s));
            }
            pos += got;
            break;
        }
        case 2: {
            const int n = static_cast<int>(rng() % 100 + 2);
            std::string buf(static_cast<std::size_t>(n), '\0');
            const char* line = plat_sgets(s, buf.data(), n);
            std::string want;
            // Builds the line the stream should give: up to n - 1 bytes, ended early by the file's
            // end or just after a newline. An empty result stands for the null pointer.
            while (pos + want.size() < model.size() && want.size() < static_cast<std::size_t>(n - 1)) {
                want += model[pos + want.size()];
                if (want.back() == '\n') break;
            }
            if (want.empty()) {
                ASSERT_EQ(line, nullptr);
            } else {
                ASSERT_NE(line, nullptr);
                ASSERT_EQ(std::string(line), want);
            }
            pos += want.size();
            break;
        }
        case 3:
        case 4: {
            const std::string data = some(size());
            ASSERT_EQ(plat_swrite(s, data.data(), data.size()), data.size());
            // A write past the end fills the gap with zeros in the model, as the file does.
            // Without this the replace below would start outside the string.
            if (model.size() < pos + data.size()) model.resize(pos + data.size(), '\0');
            model.replace(pos, data.size(), data);
            pos += data.size();
            break;
        }
        case 5: {
            const int whence = static_cast<int>(rng() % 3);
            std::int64_t base = whence == PLAT_SEEK_SET ? 0
                                : whence == PLAT_SEEK_CUR ? static_cast<std::int64_t>(pos)
                                                          : static_cast<std::int64_t>(model.size());
            // The target may lie up to 99 bytes past the end. It is turned into an offset from the
            // chosen base, so the three kinds of seek have to reach the same place.
            const std::int64_t target = static_cast<std::int64_t>(rng() % (model.size() + 100));
            ASSERT_EQ(plat_sseek(s, target - base, whence), 0);
            ASSERT_FALSE(plat_seof(s));
            pos = static_cast<std::size_t>(target);
            break;
        }
        case 6:
            ASSERT_EQ(plat_sflush(s), 0);
            // Just after a flush the disk must equal the model as a whole; in other steps bytes
            // may still be pending, so the file is not compared there.
            ASSERT_EQ(to_string(read_file(path)), model);
            break;
        case 7:
            ASSERT_EQ(plat_slength(s), static_cast<std::int64_t>(model.size()));
            break;
        default:
            plat_sclearerr(s);
            break;
        }
        // Checked after each step, also those that should not move, such as a flush, a length or
        // clearing the marks.
        ASSERT_EQ(plat_stell(s), static_cast<std::int64_t>(pos));
        ASSERT_FALSE(plat_serror(s));
    }
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(to_string(read_file(path)), model);
}

TEST_F(Streams, OpenWithoutABufferLeavesTheHandleOpen) {
    int fd = -1;
    ASSERT_EQ(plat_open_shared(at("NOMEM.DAT"), &fd), PLAT_OK);
    plat_fail_nth(PLAT_CALL_ALLOC, 1, ENOMEM);
    // Without memory for its buffer the stream is not made and the handle stays the caller's. It
    // can still be written and closed, and a caller that took the null as closed would leak it.
    EXPECT_EQ(plat_sopen(fd, true), nullptr);
    EXPECT_EQ(plat_pwrite(fd, "x", 1, 0), 1);
    EXPECT_EQ(plat_close(fd), 0);
}

// ---- directory search --------------------------------------------------------------

TEST_F(Find, MatchesWildcardsWithoutCaseOverOrdinaryFilesOnly) {
    for (const char* name : {"1.MSG", "2.msg", "10.Msg", "README", "notes.txt", "a.b.c", ".hidden.msg",
                             "sub/7.MSG"})
        make(name, "x");
    fs::create_directory(at("3.MSG"));
    make_fifo(at("4.MSG"));
    fs::create_directory_symlink(at("3.MSG"), at("5.MSG"));
    fs::create_symlink(at("gone"), at("6.MSG"));
    // A link to an ordinary file is no ordinary file to a wildcard.
    fs::create_symlink(at("README"), at("8.MSG"));

    using names = std::vector<std::string>;
    // The order is that of the upper-cased names. 1.MSG comes before 10.Msg because a dot sorts
    // before a digit.
    const names msgs = {"1.MSG", "10.Msg", "2.msg"};
    const names all = {"1.MSG", "10.Msg", "2.msg", "a.b.c", "notes.txt", "README"};
    struct find_case {
        const char* pattern;
        names want;
    };
    // As in DOS, *.* also matches README, which has no dot, and readme.* finds it too. Folders,
    // the FIFO, files in subfolders and names that begin with a dot never appear, the last not
    // even when named in full.
    const find_case cases[] = {
        {"*.MSG", msgs},
        {"*.msg", msgs},
        {"*.M?G", msgs},
        {"?.MSG", {"1.MSG", "2.msg"}},
        {"??.MSG", {"10.Msg"}},
        {"1*", {"1.MSG", "10.Msg"}},
        {"*s*", {"1.MSG", "10.Msg", "2.msg", "notes.txt"}},
        {"*.*", all},
        {"*", all},
        {"README", {"README"}},
        {"readme.*", {"README"}},
        {"Notes.TXT", {"notes.txt"}},
        {"*.c", {"a.b.c"}},
        {"a.*", {"a.b.c"}},
        {"*.?", {"a.b.c"}},
        {"*.b", {}},
        {"?", {}},
        {"3.MSG", {}},
        {"4.MSG", {}},
        {"5.MSG", {}},
        {"6.MSG", {}},
        {"7.MSG", {}},
        {"8.MSG", {"8.MSG"}},  // a name without a wildcard reaches its file, as an open does
        {"8.*", {}},
        {".hidden.msg", {}},
        {"*hidden*", {}},
        {"sub", {}},
    };
    for (const auto& c : cases) {
        names got;
        for (const auto& e : plat_find(at(c.pattern))) got.push_back(e.name);
        EXPECT_EQ(got, c.want) << c.pattern;
    }
    // The entries a wildcard passes over that are neither files nor folders,
    // told whether or not the details are asked for.
    for (const bool details : {false, true}) {
        // The list starts with an entry from before to show that the call empties it first. The
        // folder 3.MSG is missing from the expected names, since folders are passed over without a
        // word.
        names others = {"left over"}, got;
        int rc = PLAT_FAILED;
        for (const auto& e : plat_find(at("*.MSG"), details, &rc, &others)) got.push_back(e.name);
        EXPECT_EQ(rc, PLAT_OK);
        EXPECT_EQ(got, msgs);
        EXPECT_EQ(others, (names{"4.MSG", "5.MSG", "6.MSG", "8.MSG"})) << "details " << details;
    }
}

TEST_F(Find, SortsByUpperCasedName) {
    // Upper-cased these are B, B1, A_, AB and A. The underscore is 0x5F and sorts after B at 0x42,
    // so ab comes before a_; comparing in lower case would turn the two around.
    for (const char* name : {"b", "B1", "a_", "ab", "A"}) make(name);
    std::vector<std::string> got;
    for (const auto& e : plat_find(at("*"))) got.push_back(e.name);
    // Byte order would put the upper-case names first and "a_" before "ab".
    EXPECT_EQ(got, (std::vector<std::string>{"A", "ab", "a_", "b", "B1"}));
}

TEST_F(Find, FolderIsFoundLikeAnyPath) {
    make("Fido/Mail/1.MSG");
    make("Fido/Mail/2.MSG");
    EXPECT_EQ(plat_find(slashes_to_backslashes(at("FIDO/mail/*.msg"))).size(), 2u);
    EXPECT_EQ(plat_find(at("fido\\MAIL/2.*")).size(), 1u);
    EXPECT_TRUE(plat_find(at("Fido/None/*.*")).empty());
    // A path that ends in a slash has no pattern to match and gives nothing, and so does a file
    // used as if it were a folder.
    EXPECT_TRUE(plat_find(at("Fido/Mail/")).empty());
    EXPECT_TRUE(plat_find(at("Fido/1.MSG/*")).empty());
}

// A folder that is not there, or whose listing fails part-way, is not a folder
// with nothing in it.
TEST_F(Find, TellsAMissingFolderAndAFailedListingFromNoMatch) {
    make("Fido/1.MSG");
    make("Fido/2.MSG");
    make("Other/1.MSG");
    struct find_case {
        const char* pattern;
        bool fail_listing;
        int want;
        std::size_t found;
    };
    // An empty result can mean three things, and only rc tells them apart: PLAT_OK when nothing
    // matched, PLAT_MISSING when the folder is absent or is a file, PLAT_FAILED when the listing
    // broke off.
    const find_case cases[] = {
        {"fido/*.MSG", false, PLAT_OK, 2},      {"fido/*.TXT", false, PLAT_OK, 0},
        {"fido/3.MSG", false, PLAT_OK, 0},      {"none/*.MSG", false, PLAT_MISSING, 0},
        {"none/1.MSG", false, PLAT_MISSING, 0}, {"Fido/1.MSG/*", false, PLAT_MISSING, 0},
        {"fido/*.MSG", true, PLAT_FAILED, 0},
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.fail_listing ? ", listing failing" : ""));
        plat_fail_clear();
        if (c.fail_listing) plat_fail_nth(PLAT_CALL_LIST, 1, EIO);
        // Starts with a value that is no expected result, so the call must set it in each case,
        // also when nothing is found.
        int rc = 12345;
        EXPECT_EQ(plat_find(at(c.pattern), true, &rc).size(), c.found);
        EXPECT_EQ(rc, c.want);
    }
    // A name looked up without case in a folder whose listing fails is an I/O
    // error, not a missing file.
    plat_fail_clear();
    plat_fail_nth(PLAT_CALL_LIST, 1, EIO);
    int fd = -1;
    EXPECT_EQ(plat_open_read(at("OTHER/1.msg"), &fd), PLAT_FAILED);
}

TEST_F(Find, GivesSizeTimeAndDosStamps) {
    // An optional keeps a TZ that was not set apart from one set to an empty text, so that the old
    // state can be put back exactly.
    std::optional<std::string> saved_tz;
    if (const char* tz = plat_getenv("TZ")) saved_tz = tz;
    // DOS stamps hold local time. With the zone at GMT0 local time is UTC, and the expected dates
    // hold on a machine in any zone.
    plat_setenv("TZ", "GMT0");

    struct stamp_case {
        const char* name;
        std::size_t size;
        std::int64_t mtime;
        std::uint16_t dos_date, dos_time;
    };
    // A DOS date is the day, the month shifted by 5 and the years since 1980 shifted by 9; a time
    // is the seconds halved, the minutes shifted by 5 and the hours by 11. For 1999-12-31 23:59:58
    // that gives 31, 12 and 19, then 29, 59 and 23.
    const stamp_case cases[] = {
        {"A.MSG", 0, 315532800, 1 | 1 << 5 | 0 << 9, 0},                               // 1980-01-01 00:00:00
        {"B.MSG", 1, 946684798, 31 | 12 << 5 | 19 << 9, 29 | 59 << 5 | 23 << 11},      // 1999-12-31 23:59:58
        {"C.MSG", 3000, 981173106, 3 | 2 << 5 | 21 << 9, 3 | 5 << 5 | 4 << 11},       // 2001-02-03 04:05:06
    };
    for (const auto& c : cases) {
        make(c.name, std::string(c.size, 'z'));
        set_mtime(at(c.name), c.mtime);
    }
    const auto found = plat_find(at("*.MSG"));
    // The zone is put back before the first ASSERT, which could leave the test and let later ones
    // run under the wrong zone.
    plat_setenv("TZ", saved_tz ? saved_tz->c_str() : nullptr);

    ASSERT_EQ(found.size(), std::size(cases));
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(found[i].name, c.name);
        EXPECT_EQ(found[i].size, c.size) << c.name;
        EXPECT_EQ(found[i].mtime, c.mtime) << c.name;
        EXPECT_EQ(found[i].dos_date, c.dos_date) << c.name;
        EXPECT_EQ(found[i].dos_time, c.dos_time) << c.name;
    }
}

// ---- fault injection ----------------------------------------------------------------

TEST_F(Faults, NthCallFromNowFailsOnceOrFromThenOn) {
    handle h = must_open(plat_open_shared, at("F.DAT"));
    struct nth_case {
        unsigned before;  // calls made before arming
        unsigned nth;
        bool from_then_on;
        const char* outcomes;  // of the next calls: o ok, x failed
    };
    // The count starts when the fault is armed: with 2 calls before and nth 2, the second call
    // after the arming fails, so the outcome is oxooo. With from_then_on the failing call and
    // those after it fail.
    const nth_case cases[] = {
        {0, 1, false, "xoooo"}, {0, 3, false, "ooxoo"}, {2, 2, false, "oxooo"},
        {0, 2, true, "oxxxx"},  {3, 1, true, "xxxxx"},
    };
    for (const auto& c : cases) {
        plat_fail_clear();
        for (unsigned i = 0; i < c.before; ++i) ASSERT_GE(plat_length(h), 0);
        plat_fail_nth(PLAT_CALL_LENGTH, c.nth, EIO, c.from_then_on);
        std::string got;
        for (std::size_t i = 0; c.outcomes[i]; ++i) got += plat_length(h) >= 0 ? 'o' : 'x';
        EXPECT_EQ(got, c.outcomes) << c.before << " before, nth " << c.nth;
        // Arming does not reset the counter, and a call made to fail is counted like one that
        // works, so the total is the calls before plus those noted in got.
        EXPECT_EQ(plat_call_count(PLAT_CALL_LENGTH), c.before + got.size());
    }
    plat_fail_nth(PLAT_CALL_LENGTH, 1, EIO, true);
    // Clearing takes the fault away before it has struck and sets the counter to 0, as the next
    // three lines show.
    plat_fail_clear();
    EXPECT_EQ(plat_call_count(PLAT_CALL_LENGTH), 0u);
    EXPECT_GE(plat_length(h), 0);
    EXPECT_EQ(plat_call_count(PLAT_CALL_LENGTH), 1u);
}

TEST_F(Faults, EveryKindIsCountedAndCanBeMadeToFail) {
    const std::string path = at("F.DAT");
    handle h = must_open(plat_open_shared, path);
    ASSERT_EQ(plat_pwrite(h, "abcdefgh", 8, 0), 8);
    stream st = must_sopen(path);
    // Locks stay held once granted, and a handle is refused a range it already holds. Moving one
    // byte on for each attempt keeps the lock case from failing for that reason.
    std::uint32_t next_lock = 0;
    char buf[8];
    struct kind_case {
        plat_call call;
        const char* name;
        std::function<bool()> ok;
    };
    // Each entry makes exactly one call of its kind when it works, which the counts below depend
    // on. The delete case writes its file anew each time, since an earlier success has removed it.
    const kind_case cases[] = {
        {PLAT_CALL_OPEN, "open", [&] {
             int fd = -1;
             const bool ok = plat_open_shared(path, &fd) == PLAT_OK;
             if (ok) plat_close(fd);
             return ok;
         }},
        {PLAT_CALL_READ, "read", [&] { return plat_pread(h, buf, 4, 0) == 4; }},
        {PLAT_CALL_WRITE, "write", [&] { return plat_pwrite(h, "wxyz", 4, 0) == 4; }},
        {PLAT_CALL_LOCK, "lock", [&] { return plat_lock(h, next_lock++, 1) == PLAT_OK; }},
        {PLAT_CALL_FLUSH, "flush", [&] { return plat_swrite(st, "q", 1) == 1 && plat_sflush(st) == 0; }},
        {PLAT_CALL_SEEK, "seek", [&] { return plat_sseek(st, 2, PLAT_SEEK_SET) == 0; }},
        {PLAT_CALL_TRUNC, "truncate", [&] { return plat_truncate(h, 8) == PLAT_OK; }},
        {PLAT_CALL_DELETE, "delete", [&] {
             write_file(at("GONE.DAT"), "x");
             return plat_delete(at("gone.dat")) == PLAT_OK && !file_exists(at("GONE.DAT"));
         }},
        {PLAT_CALL_LENGTH, "length", [&] { return plat_length(h) >= 0; }},
        {PLAT_CALL_ALLOC, "alloc", [] { return plat_alloc_ok(); }},
        {PLAT_CALL_LIST, "list", [&] {
             int rc = PLAT_FAILED;
             (void)plat_find(at("*.DAT"), false, &rc);
             return rc == PLAT_OK;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat_fail_clear();
        // Three rounds: one that works, one with the next call armed to fail, one that works
        // again. The counts 1, 2 and 3 show that each round reached the call once and that the
        // failed one was counted.
        EXPECT_TRUE(c.ok());
        EXPECT_EQ(plat_call_count(c.call), 1u);
        plat_fail_nth(c.call, 1, EIO);
        EXPECT_FALSE(c.ok());
        EXPECT_EQ(plat_call_count(c.call), 2u);
        EXPECT_TRUE(c.ok()) << "failed more than once";
        EXPECT_EQ(plat_call_count(c.call), 3u);
        // A failed flush or seek may leave the error mark on the stream that several cases share,
        // so it is cleared before the next case.
        plat_sclearerr(st);
    }
}

TEST_F(Faults, ChosenErrnoDecidesRefusalOrFailure) {
    const std::string path = at("F.DAT");
    write_file(path, "data");
    handle h = must_open(plat_open_shared, path);
    int fd = -1;
    struct call_case {
        plat_call call;
        const char* name;
        std::function<int()> run;
    };
    // Access rights refused by an open are no sharing conflict: they fail at
    // once. A lock refused the same way is another program's lock.
    const call_case calls[] = {
        {PLAT_CALL_OPEN, "shared open", [&] { return plat_open_shared(path, &fd); }},
        {PLAT_CALL_OPEN, "exclusive open", [&] { return plat_open_exclusive(path, &fd); }},
        {PLAT_CALL_OPEN, "read open", [&] { return plat_open_read(path, &fd); }},
        {PLAT_CALL_LOCK, "lock", [&] { return plat_lock(h, 0, 4); }},
        {PLAT_CALL_TRUNC, "truncate", [&] { return plat_truncate(h, 2); }},
        {PLAT_CALL_DELETE, "delete", [&] { return plat_delete(path); }},
    };
    struct err_case {
        int err;
        int want_open;
        int want_other;
    };
    // EACCES and EPERM mean a failure for an open but a refusal for a lock, a truncation or a
    // delete. EAGAIN is a refusal everywhere, and EIO and ENOSPC are failures everywhere.
    const err_case errs[] = {{EACCES, PLAT_FAILED, PLAT_REFUSED}, {EPERM, PLAT_FAILED, PLAT_REFUSED},
                             {EAGAIN, PLAT_REFUSED, PLAT_REFUSED}, {EIO, PLAT_FAILED, PLAT_FAILED},
                             {ENOSPC, PLAT_FAILED, PLAT_FAILED}, {EIO, PLAT_FAILED, PLAT_FAILED}};
    for (const auto& c : calls) {
        for (const auto& e : errs) {
            // Each fault strikes the next call only, and each run makes that call, so no fault is
            // left over for the next pair.
            plat_fail_nth(c.call, 1, e.err);
            fd = 12345;
            EXPECT_EQ(c.run(), c.call == PLAT_CALL_OPEN ? e.want_open : e.want_other)
                << c.name << ", errno " << e.err;
            if (c.call == PLAT_CALL_OPEN) {
                EXPECT_EQ(fd, -1) << c.name;
            }
        }
    }
    plat_fail_clear();
    // The injected errors replace the real calls. Otherwise the truncate and delete cases would
    // have changed the file long before this line.
    EXPECT_EQ(to_string(read_file(path)), "data");
}

// A fault for the workers' calls is counted by each worker on its own (or by
// all of them together), apart from the program's own thread, and lets
// threads run; one for a run on one thread keeps them off.
TEST_F(Faults, WorkersCallsAreCountedApartFromTheOwnThreadsAndFailedByWhose) {
    scoped_env threads("VEL_THREADS");
    // The setting is taken away for this test, since a value such as 1 in the environment could
    // keep the workers off.
    plat_setenv("VEL_THREADS", nullptr);
    handle h = must_open(plat_open_shared, at("F.DAT"));
    const auto three_lengths = [&] {
        std::string got;
        for (int i = 0; i < 3; ++i) got += plat_length(h) >= 0 ? 'o' : 'x';
        return got;
    };
    struct whose_case {
        int whose;
        unsigned nth;
        bool from_then_on;
        const char* own;  // outcomes of three calls on each: o ok, x failed
        const char* first;
        const char* second;
    };
    // Workers are numbered from 0 in the order they start. With PLAT_ALL_WORKERS and nth 4, the
    // first worker makes calls 1 to 3 and the second one's first call is the fourth, hence xoo. No
    // worker has the number 7, so that fault never strikes.
    const whose_case cases[] = {
        {PLAT_OWN_THREAD, 2, false, "oxo", "ooo", "ooo"},  {0, 2, false, "ooo", "oxo", "ooo"},
        {1, 3, false, "ooo", "ooo", "oox"},                {1, 1, true, "ooo", "ooo", "xxx"},
        {PLAT_ALL_WORKERS, 4, false, "ooo", "ooo", "xoo"}, {PLAT_ALL_WORKERS, 3, true, "ooo", "oox", "xxx"},
        {7, 1, true, "ooo", "ooo", "ooo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("whose " + std::to_string(c.whose) + ", nth " + std::to_string(c.nth));
        plat_fail_clear();
        plat_fail_nth_on(c.whose, PLAT_CALL_LENGTH, c.nth, EIO, c.from_then_on);
        EXPECT_TRUE(plat_threads_allowed()) << "threads kept off";
        EXPECT_EQ(three_lengths(), c.own);
        // One worker after the other, so that all workers' calls come in order.
        std::string worker[2];
        // The join at the end of the line lets one worker finish before the next begins. Side by
        // side, their calls would mix and the shared count could strike either.
        for (std::string& w : worker) plat_thread([&] { w = three_lengths(); }).join();
        EXPECT_EQ(worker[0], c.first);
        EXPECT_EQ(worker[1], c.second);
        EXPECT_EQ(plat_threads_started(), 2u);
        // Three calls for each of the three threads, kept apart: the workers together have 6, and
        // the plain count covers the own thread too and gives 9. Worker 2 was never started and
        // has none.
        EXPECT_EQ(plat_call_count_on(PLAT_OWN_THREAD, PLAT_CALL_LENGTH), 3u);
        EXPECT_EQ(plat_call_count_on(0, PLAT_CALL_LENGTH), 3u);
        EXPECT_EQ(plat_call_count_on(1, PLAT_CALL_LENGTH), 3u);
        EXPECT_EQ(plat_call_count_on(2, PLAT_CALL_LENGTH), 0u);
        EXPECT_EQ(plat_call_count_on(PLAT_ALL_WORKERS, PLAT_CALL_LENGTH), 6u);
        EXPECT_EQ(plat_call_count(PLAT_CALL_LENGTH), 9u);
    }
    // Counted in a run on one thread: threads stay off until the clear.
    plat_fail_nth(PLAT_CALL_LENGTH, 1, EIO);
    EXPECT_FALSE(plat_threads_allowed());
    plat_fail_nth_on(PLAT_OWN_THREAD, PLAT_CALL_LENGTH, 1, EIO);
    EXPECT_TRUE(plat_threads_allowed()) << "the fault armed last replaces the one before";
    plat_fail_nth(PLAT_CALL_LENGTH, 1, EIO);
    plat_fail_clear();
    EXPECT_TRUE(plat_threads_allowed());
    EXPECT_EQ(plat_threads_started(), 0u);
    EXPECT_EQ(plat_call_count_on(0, PLAT_CALL_LENGTH), 0u);
}

// The writers of the base ask it to refuse a worker.
TEST_F(Faults, AWorkerThreadIsToldApartFromTheProgramsOwn) {
    EXPECT_FALSE(plat_on_worker_thread());
    bool worker = false, other = true;
    // Both threads are joined before their flags are read, so the plain bools need no lock. The
    // second thread is started without plat_thread, and that alone decides what it is taken for.
    plat_thread([&] { worker = plat_on_worker_thread(); }).join();
    std::thread([&] { other = plat_on_worker_thread(); }).join();
    EXPECT_TRUE(worker);
    EXPECT_FALSE(other) << "a thread that is no plat_thread counts as the program's own";
    EXPECT_FALSE(plat_on_worker_thread());
}

// Run by the test below in a process pinned to one processor: no program
// there starts a worker.
TEST(Processors, OnOneProcessorThreadsStayOff) {
    // In a normal run the process may have several processors and the expectations would not hold,
    // so the test is skipped unless the variable set by the test below is there.
    if (!std::getenv("VEL_TEST_PINNED")) GTEST_SKIP() << "run pinned by the test below";
    EXPECT_EQ(plat_processors(), 1u);
    EXPECT_FALSE(plat_threads_allowed());
}

TEST(Processors, AreThoseTheProcessMayRunOn) {
    const unsigned n = plat_processors();
    EXPECT_GE(n, 1u);
    // The standard lets hardware_concurrency return 0 when the number is unknown, so the upper
    // limit is raised to at least 1.
    EXPECT_LE(n, std::max(1u, std::thread::hardware_concurrency()));
    if (n > 1) {
        EXPECT_TRUE(plat_threads_allowed());
    }
    // The same process pinned to one processor, as taskset pins a program.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    // Starts this same test program again, limited to processor 0 and to the one test above. The
    // path is made relative to VEL_BIN_DIR because that is how run is given its program.
    const run_result r = run(std::filesystem::relative(self, VEL_BIN_DIR).string(), fresh_dir(),
                             {"--gtest_filter=Processors.OnOneProcessorThreadsStayOff"},
                             {"VEL_TEST_PINNED=1"}, "taskset -c 0");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // The exit code alone is not enough: a skipped test, or a filter that matches nothing, also
    // ends with 0. The line that counts one passed test shows that it really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The recording notes the changes of the thread that began it, the one that
// writes the base, and leaves out a worker's.
TEST_F(Faults, RecordingNotesTheRecordingThreadsChangesOnly) {
    std::vector<plat_change> rec;
    // Makes three changes: the open creates the file, then come a write and a truncation. The
    // close adds none, so one thread's work is exactly three entries.
    const auto write_one = [&](const std::string& name) {
        handle h = must_open(plat_open_shared, at(name));
        EXPECT_EQ(plat_pwrite(h, "abc", 3, 0), 3);
        EXPECT_EQ(plat_truncate(h, 2), PLAT_OK);
    };
    plat_record_changes(&rec);
    // The worker runs at the same time as the writes of this thread, so its changes could slip in
    // between if the recording did not look at the thread.
    std::thread worker = plat_thread([&] { write_one("WORKER.DAT"); });
    write_one("OWN.DAT");
    worker.join();
    // The recording ends after the join, so the worker's calls were made while it was still on and
    // were left out by the thread, not by the time.
    plat_record_changes(nullptr);
    ASSERT_EQ(rec.size(), 3u);
    // Both paths are brought to one form first, as the recorded one may be written differently
    // from the one the test built.
    const std::string own = fs::weakly_canonical(at("OWN.DAT")).string();
    EXPECT_EQ(rec[0].kind, plat_change::CREATE);
    EXPECT_EQ(rec[1].kind, plat_change::WRITE);
    EXPECT_EQ(rec[2].kind, plat_change::TRUNCATE);
    for (const plat_change& c : rec) EXPECT_EQ(fs::weakly_canonical(c.path).string(), own);
    EXPECT_EQ(to_string(read_file(at("WORKER.DAT"))), "ab") << "the worker's calls still reach the file";
}

// ---- sources ------------------------------------------------------------------------

TEST_F(OpenRead, TellsTheLengthAndTimeOfWhatItOpened) {
    make("A.TXT", "hello");
    // A time 50 hours back cannot be mistaken for the moment of the open, so an info filled with
    // the current time would fail.
    fs::last_write_time(at("A.TXT"), fs::file_time_type::clock::now() - std::chrono::hours(50));
    int fd = -1;
    plat_file_info info;
    ASSERT_EQ(plat_open_read(at("a.txt"), &fd, &info), PLAT_OK);
    handle h(fd);
    EXPECT_EQ(info.size, 5);
    const std::vector<plat_dirent> found = plat_find(at("A.TXT"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(info.mtime, found[0].mtime);
}

TEST_F(Streams, ASourceStopsAtItsFirstShortReadAndKeepsItsReadAheadOverALength) {
    make("S.TXT", std::string(100, 'x'));
    int fd = -1;
    ASSERT_EQ(plat_open_read(at("S.TXT"), &fd), PLAT_OK);
    // The stream reads in blocks of 64. The first read of 40 fetches 64 and leaves 24 in the
    // buffer, which asking for the length must not throw away; the next read brings the other 36
    // bytes and, being short, already tells the end.
    stream s(plat_sopen_source(fd, 64));
    ASSERT_TRUE(s);
    char buf[256];
    // Sets the call counts to 0, so the number checked at the end covers only the reads made from
    // here on.
    plat_fail_clear();
    EXPECT_EQ(plat_sread(s, buf, 40), 40u);
    EXPECT_EQ(plat_slength(s), 100);
    EXPECT_EQ(plat_sread(s, buf, 60), 60u);  // 24 from the first read, 36 from the second (short)
    EXPECT_EQ(plat_sread(s, buf, 10), 0u);
    EXPECT_TRUE(plat_seof(s));
    EXPECT_EQ(plat_call_count(PLAT_CALL_READ), 2u) << "no read to find the end";
}

namespace {

// Everything plat_read_ahead_next gave for each path, as text.
std::vector<std::string> read_all_ahead(const std::vector<std::string>& paths, std::size_t guess,
                                        std::size_t ahead) {
    std::vector<std::string> got;
    plat_read_ahead* r =
        plat_read_ahead_start(paths.size(), [&](std::size_t i) { return paths[i]; }, guess, ahead);
    // Runs one step past the last path on purpose, so the result also shows what a taker gets when
    // the files have run out.
    for (std::size_t i = 0; i <= paths.size(); ++i) {
        std::span<const std::uint8_t> bytes;
        bool opened = true;
        const int rc = plat_read_ahead_next(r, &bytes, &opened);
        std::string line = std::to_string(rc);
        line += opened ? " opened " : " ";
        // The bytes are copied into the line at once, because the span is good only until the next
        // file is taken.
        line.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        got.push_back(std::move(line));
    }
    plat_read_ahead_stop(r);
    return got;
}

}  // namespace

TEST_F(OpenRead, ReadAheadGivesEachFileInOrderWithOrWithoutAThread) {
    // More files than wait at once, through a ring of a few files, with a
    // missing one and ones as long as the guess or longer among them.
    constexpr std::size_t guess = 512;
    std::mt19937 rnd(5);
    std::vector<std::string> paths, want;
    for (int i = 0; i < 1500; ++i) {
        std::string path = at("M");
        path += std::to_string(i);
        path += ".MSG";
        paths.push_back(path);
        // True for files 5, 402, 799 and 1196. These four are never written, which is where the 4
        // in the count of reads at the end comes from.
        if (i % 397 == 5) {
            want.push_back(std::to_string(PLAT_MISSING).append(" "));
            continue;
        }
        // Files 7, 218, 429 and so on are as long as the guess or one byte longer. Both give
        // PLAT_LONGER without bytes: a file that fills the buffer exactly cannot be told from a
        // longer one after a single read.
        const std::size_t n = i % 211 == 7 ? guess + (i % 2) : rnd() % guess;
        std::string text(n, '\0');
        for (char& c : text) c = static_cast<char>('a' + rnd() % 26);
        write_file(path, text);
        want.push_back(n >= guess ? std::to_string(PLAT_LONGER).append(" opened ") : "0 opened " + text);
    }
    want.push_back(std::to_string(PLAT_MISSING).append(" "));  // past the last
    scoped_env threads("VEL_THREADS");
    // A setting of 1 reads on the calling thread, null takes the default with a thread where one
    // is allowed. The same list is expected of both. The cast gives the two entries one type,
    // which the braced list needs.
    for (const char* setting : {"1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(setting ? setting : "default");
        plat_setenv("VEL_THREADS", setting);
        plat_fail_clear();
        EXPECT_EQ(read_all_ahead(paths, guess, 4 * guess), want);
        // One open for each path, the missing ones included, and no second look at files that were
        // too long.
        EXPECT_EQ(plat_call_count(PLAT_CALL_OPEN), paths.size());
        EXPECT_EQ(plat_call_count(PLAT_CALL_READ), paths.size() - 4) << "one read a file that is there";
    }
}

// A step run after each read hands what it made to the taker with the
// file's bytes: on the thread only, for files read whole only, its bytes
// kept until the next file is taken, however much of its room it uses.
TEST_F(OpenRead, ReadAheadStepsGiveWhatTheyMadeWithTheBytes) {
    constexpr std::size_t guess = 256, room = 3 * guess;
    std::vector<std::string> paths;
    for (int i = 0; i < 1200; ++i) {
        std::string path = at("S");
        path += std::to_string(i);
        paths.push_back(path);
        if (i % 101 == 9) continue;  // missing
        // The sizes run through 0 to 255, with an exact 256 in a few places. Such a file comes
        // back as PLAT_LONGER and gets no step, and an empty one gives a step nothing to make.
        const std::size_t n = i % 173 == 4 ? guess : static_cast<std::size_t>(i * 7 % guess);
        write_file(paths.back(), std::string(n, static_cast<char>('a' + i % 26)));
    }
    scoped_env threads("VEL_THREADS");
    for (const char* setting : {"1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(setting ? setting : "default");
        plat_setenv("VEL_THREADS", setting);
        // Upper case, three times over; nothing for an empty file.
        plat_read_ahead* r = plat_read_ahead_start(
            paths.size(), [&](std::size_t i) { return paths[i]; }, guess, 8 * guess,
            [&](std::span<const std::uint8_t> bytes, std::uint8_t* out, std::size_t n) {
                // The step is offered the full room for each file, however little of it the steps
                // before have used.
                EXPECT_EQ(n, room);
                for (int k = 0; k < 3; ++k)
                    for (std::size_t j = 0; j < bytes.size(); ++j)
                        out[k * bytes.size() + j] = static_cast<std::uint8_t>(bytes[j] - 32);
                // The number returned is the length of what was made, here at most 3 * 255 = 765
                // of the 768 bytes of room.
                return 3 * bytes.size();
            },
            room);
        std::size_t with_made = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::span<const std::uint8_t> bytes, made;
            const int rc = plat_read_ahead_next(r, &bytes, nullptr, &made);
            // What was made is compared with the bytes that came along with it, so a result handed
            // out with the wrong file would be noticed even though the reading ran ahead.
            std::string upper(bytes.begin(), bytes.end());
            for (char& c : upper) c = static_cast<char>(c - 32);
            if (rc == PLAT_OK && !made.empty()) {
                ++with_made;
                EXPECT_EQ(std::string(made.begin(), made.end()), upper + upper + upper) << i;
            } else {
                EXPECT_TRUE(made.empty());
            }
        }
        plat_read_ahead_stop(r);
        // Of the 1200 files 12 are missing, 7 are too long and 5 are empty, which leaves 1176 that
        // a step can make something for. More than 1000 are asked for when the setting is left
        // out.
        if (setting)
            EXPECT_EQ(with_made, 0u) << "no step without a thread";
        else
            EXPECT_GT(with_made, 1000u);
    }
}

// Whoever can write to a source folder can plant a link to a file only the
// user may read: every read of a file a listing found refuses a link (to a
// file, a folder or nothing) and anything but a regular file, without
// reading a byte of what it points to, on a read-ahead thread too.
TEST_F(OpenRead, FilesFoundByAListingAreNeverReadThroughALink) {
    make("victim", "secret");
    make("dir/x");
    make("1.MSG", "text");
    fs::create_symlink(at("victim"), at("TO_FILE"));
    // The same target through a relative link, so a refusal cannot depend on the form of the path
    // inside the link.
    fs::create_symlink("victim", at("RELATIVE"));
    fs::create_symlink(at("dir"), at("TO_DIR"));
    fs::create_symlink(at("nothing"), at("DANGLING"));
    make_fifo(at("FIFO"));
    struct link_case {
        const char* name;
        int want;
    };
    const link_case cases[] = {
        {"1.MSG", PLAT_OK},           {"1.msg", PLAT_OK},           {"TO_FILE", PLAT_NOT_REGULAR},
        {"to_file", PLAT_NOT_REGULAR}, {"RELATIVE", PLAT_NOT_REGULAR}, {"TO_DIR", PLAT_NOT_REGULAR},
        {"DANGLING", PLAT_NOT_REGULAR}, {"FIFO", PLAT_NOT_REGULAR},   {"dir", PLAT_NOT_REGULAR},
        {"none", PLAT_MISSING},
    };
    std::vector<std::string> paths, want;
    for (const link_case& c : cases) {
        paths.push_back(at(c.name));
        // The texts have the form read_all_ahead gives: the code, then opened and the bytes for a
        // good file, or a single space where nothing was opened.
        want.push_back(std::to_string(c.want) + (c.want == PLAT_OK ? " opened text" : " "));
    }
    want.push_back(std::to_string(PLAT_MISSING).append(" "));  // past the last
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer begins with a byte in it. After a refusal it must be empty, so old contents
        // cannot pass for the file's.
        std::vector<std::uint8_t> bytes = {'x'};
        bool opened = true;
        EXPECT_EQ(plat_read_file(at(c.name), bytes, 64, &opened), c.want);
        EXPECT_EQ(opened, c.want == PLAT_OK);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.want == PLAT_OK ? "text" : "");
        int fd = 12345;
        plat_file_info info;
        EXPECT_EQ(plat_open_read_nolink(at(c.name), &fd, &info), c.want);
        // The handle is -1 after a refusal, so the size is checked and the handle closed only
        // where the open worked.
        if (fd >= 0) {
            EXPECT_EQ(info.size, 4);
            plat_close(fd);
        }
    }
    scoped_env threads("VEL_THREADS");
    for (const char* setting : {"1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(setting ? setting : "default");
        plat_setenv("VEL_THREADS", setting);
        EXPECT_EQ(read_all_ahead(paths, 64, 1024), want);
        // Paths found as the reading goes: with a thread each is read there,
        // without one none is (the caller opens them, as above).
        std::size_t next = 0;
        // Takes paths from a function until it returns false, as a listing would supply them. The
        // function uses next and paths by reference, so the reader has to be stopped before they
        // go out of scope.
        plat_read_ahead* r = plat_read_ahead_start_found(
            [&](std::string* path) {
                if (next == paths.size()) return false;
                *path = paths[next++];
                return true;
            },
            64, 1024);
        for (const link_case& c : cases) {
            std::span<const std::uint8_t> bytes;
            const std::string* path = nullptr;
            plat_file_info info;
            const int rc = plat_read_ahead_next_found(r, &bytes, &path, &info);
            // With one thread nothing is read ahead: PLAT_LONGER tells the taker to open the file
            // itself, and no bytes or path are looked at.
            if (setting) {
                EXPECT_EQ(rc, PLAT_LONGER);
                continue;
            }
            EXPECT_EQ(*path, at(c.name));
            EXPECT_EQ(rc, c.want) << c.name;
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.want == PLAT_OK ? "text" : "") << c.name;
        }
        plat_read_ahead_stop(r);
    }
}

TEST_F(OpenRead, ReadAheadStopsBeforeTheLastFileIsTaken) {
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; ++i) {
        paths.push_back(at(std::to_string(i)));
        write_file(paths.back(), std::to_string(i));
    }
    // With room for about 1024 bytes and a guess of 64, only a few of the 2000 files can be read
    // before the worker has to wait for the taker. The stop below comes while almost all are still
    // to be read.
    plat_read_ahead* r = plat_read_ahead_start(paths.size(), [&](std::size_t i) { return paths[i]; }, 64, 1024);
    std::span<const std::uint8_t> bytes;
    ASSERT_EQ(plat_read_ahead_next(r, &bytes), PLAT_OK);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0");
    plat_read_ahead_stop(r);  // the worker waits for room: it is told to end
    // A null reader is accepted, so a caller need not check whether one was started.
    plat_read_ahead_stop(nullptr);
}

// A reader told to stop stops at its next file, not a group of files later,
// on a disk slow enough that it could not have run far ahead.
TEST_F(OpenRead, ReadAheadStopsAtItsNextFile) {
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        paths.push_back(at(std::to_string(i)));
        write_file(paths.back(), std::to_string(i));
    }
    // Counts the files the reader has begun. It is atomic because the reader may ask for a path on
    // its own thread while the test reads the count.
    std::atomic<unsigned> asked{0};
    // Each open is slowed down, so the reader cannot have finished the 200 files before the stop.
    // The room of 1 << 20 bytes is large enough that it never waits for the taker, which would
    // hide a late stop.
    plat_delay_calls(PLAT_CALL_OPEN, 2);
    plat_read_ahead* r = plat_read_ahead_start(
        paths.size(),
        [&](std::size_t i) {
            ++asked;
            return paths[i];
        },
        64, 1 << 20);
    std::span<const std::uint8_t> bytes;
    ASSERT_EQ(plat_read_ahead_next(r, &bytes), PLAT_OK);
    const unsigned at_stop = asked;
    plat_read_ahead_stop(r);
    // The delay holds for the whole process and has to be taken back, or the tests after this one
    // would run slowly.
    plat_delay_calls(PLAT_CALL_OPEN, 0);
    // One more is allowed, for the file the reader may begin between reading the count and being
    // told to stop.
    EXPECT_LE(asked - at_stop, 1u) << "files begun after the stop";
}

// What a reader throws (here: no memory for a path) ends the files there:
// the taker is told at that file, as a failure without an open.
TEST_F(OpenRead, ReadAheadTellsWhatItsReaderThrewAtThatFile) {
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) {
        paths.push_back(at(std::to_string(i)));
        write_file(paths.back(), "text");
    }
    for (const unsigned readers : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        plat_read_ahead* r = plat_read_ahead_start(
            paths.size(),
            [&](std::size_t i) {
                // Thrown where the path of file 3 is asked for, before an open. Files 0 to 2 must
                // still arrive whole, also when two readers share the work and one of them is
                // further on.
                if (i == 3) throw std::bad_alloc();
                return paths[i];
            },
            64, 4096, nullptr, 0, readers);
        std::span<const std::uint8_t> bytes;
        bool opened = true;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(plat_read_ahead_next(r, &bytes, &opened), PLAT_OK) << i;
        EXPECT_EQ(plat_read_ahead_next(r, &bytes, &opened), PLAT_FAILED);
        EXPECT_FALSE(opened);
        // The exception may have been thrown on another thread, yet its reason is found here as
        // ENOMEM, on the thread that takes the files.
        EXPECT_EQ(plat_last_failure().err, ENOMEM);
        plat_read_ahead_stop(r);
    }
}

// ---- the hand-over ------------------------------------------------------------

namespace {

// The number lets the taker see that slots come in order. The bytes are not owned: they lie in the
// room the hand-over gave out for the item.
struct numbered {
    std::uint64_t seq = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
};

// Depends on the item and on the place in it: item 2 has 17 at place 3, item 3 has 24 there. Bytes
// from another item or shifted by one do not match.
std::uint8_t byte_of(std::uint64_t seq, std::size_t j) { return static_cast<std::uint8_t>(seq * 7 + j); }

}  // namespace

// Every item comes to the taker once, in order, with its own bytes, whoever
// made it: one producer, producers on stripes, a pool that claims under a
// lock of its own; through slots and rings small enough that both sides
// wait again and again.
TEST_F(HandOver, EveryItemComesOnceInOrderWithItsOwnBytes) {
    struct shape_case {
        const char* name;
        plat_handover_core::shape shape;
        bool pool;
    };
    const shape_case cases[] = {
        {"one", {512, 1 << 16, 256, 1}, false},       {"one, tiny", {3, 256, 2, 1}, false},
        {"stripes", {512, 1 << 14, 256, 2}, false},   {"stripes, tiny", {4, 256, 3, 3}, false},
        {"pool", {5, 0, 1, 3}, true},                 {"pool with rings", {7, 512, 2, 3}, true},
    };
    constexpr std::uint64_t items = 5000;
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.name);
        plat_handover<numbered> h(c.shape);
        // An item asks for up to a quarter of the ring. With a ring of 256 that is 64 bytes, and
        // the items use 0 to 64 of them in turn; without a ring nothing is asked for.
        const std::size_t need = c.shape.ring / 4;
        std::mutex claims;
        std::uint64_t next = 0;  // the pool's next item, under `claims`
        // Fills the slot and its bytes completely before the publish, since the taker may read
        // them from that moment on. The number published may be less than the number claimed.
        const auto make = [&](unsigned k, std::uint64_t seq, numbered* it, std::uint8_t* room) {
            it->seq = seq;
            it->bytes = room;
            it->n = need == 0 ? 0 : seq % (need + 1);
            for (std::size_t j = 0; j < it->n; ++j) room[j] = byte_of(seq, j);
            h.publish(k, seq, it->n);
        };
        ASSERT_TRUE(h.start([&](unsigned k) {
            std::uint8_t* room = nullptr;
            if (!c.pool) {
                // Producer k makes the items k, k + producers and so on: with three producers the
                // second makes 1, 4, 7. No two make the same one, so no lock is needed between
                // them.
                for (std::uint64_t seq = k; seq < items; seq += c.shape.producers) {
                    numbered* it = h.claim(k, seq, need, &room);
                    if (!it) return;
                    make(k, seq, it, room);
                }
                return;
            }
            for (;;) {
                std::uint64_t seq;
                numbered* it;
                {
                    // Drawing the number and claiming its slot happen under one lock, so the pool
                    // claims in the order of the items. The filling is done outside the lock,
                    // where the producers can work side by side.
                    const std::lock_guard<std::mutex> lock(claims);
                    if (next == items) return;
                    seq = next++;
                    it = h.claim(k, seq, need, &room);
                    if (!it) return;
                }
                make(k, seq, it, room);
            }
        }));
        for (std::uint64_t seq = 0; seq < items; ++seq) {
            // The taker asks for the items strictly by number. What it gets is read at once,
            // before the next take, after which the room may be used for another item.
            const numbered* it = h.take(seq);
            ASSERT_NE(it, nullptr) << seq;
            ASSERT_EQ(it->seq, seq);
            ASSERT_EQ(it->n, need == 0 ? 0 : seq % (need + 1));
            for (std::size_t j = 0; j < it->n; ++j) ASSERT_EQ(it->bytes[j], byte_of(seq, j)) << seq << " " << j;
        }
        // A null past the last item could also mean a failure, so the error is checked to be 0
        // next.
        EXPECT_EQ(h.take(items), nullptr) << "past the last";
        EXPECT_EQ(h.error(), 0);
    }
}

// A producer told to stop finds out at its next claim: it begins at most the
// item it was in when told, however much room it has.
TEST_F(HandOver, AProducerToldToStopStopsAtItsNextItem) {
    plat_handover<numbered> h({512, 0, 256, 1});
    std::atomic<unsigned> claimed{0};
    ASSERT_TRUE(h.start([&](unsigned) {
        // The loop has no end of its own; a claim that returns null is the only way out, which is
        // how a producer learns that it is to stop.
        for (std::uint64_t seq = 0;; ++seq) {
            numbered* it = h.claim(0, seq);
            if (!it) return;
            ++claimed;
            it->seq = seq;
            // Slows the producer to about one item a millisecond. It then cannot have filled its
            // many slots before the stop, which would end it for another reason.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            h.publish(0, seq);
        }
    }));
    ASSERT_NE(h.take(0), nullptr);
    const unsigned at_stop = claimed;
    h.stop();
    EXPECT_LE(claimed - at_stop, 1u);
}

// What a producer throws ends the items: the taker gets every item before
// the one it was making, the other producers' too, then nothing, with the
// error; the other producers stop there.
TEST_F(HandOver, WhatAProducerThrowsEndsTheItemsWithItsError) {
    struct throw_case {
        unsigned producers;
        bool no_memory;
        int err;
    };
    // Running out of memory is passed on as ENOMEM and another exception as EIO. With three
    // producers item 100 belongs to the second one, as 100 % 3 is 1, while the others may already
    // be at later items.
    for (const throw_case& c : {throw_case{1, true, ENOMEM}, throw_case{1, false, EIO}, throw_case{3, true, ENOMEM}}) {
        SCOPED_TRACE(std::to_string(c.producers) + " producers, errno " + std::to_string(c.err));
        plat_handover<numbered> h({8, 0, 4, c.producers});
        ASSERT_TRUE(h.start([&](unsigned k) {
            for (std::uint64_t seq = k;; seq += c.producers) {
                numbered* it = h.claim(k, seq);
                if (!it) return;
                if (seq == 100) {
                    if (c.no_memory) throw std::bad_alloc();
                    throw std::runtime_error("broken");
                }
                it->seq = seq;
                h.publish(k, seq);
            }
        }));
        std::uint64_t seq = 0;
        // Goes on until nothing comes. The other producers have endless loops, so this also shows
        // that they are ended and that items after 100 are not handed out.
        while (const numbered* it = h.take(seq)) {
            ASSERT_EQ(it->seq, seq);
            ++seq;
        }
        EXPECT_EQ(seq, 100u) << "every item before the one that failed, made by whichever producer";
        EXPECT_EQ(h.error(), c.err);
        h.stop();
    }
}

// A producer that needs every item before its own taken (one large item in
// memory at a time) goes on once the taker has moved on to its item.
TEST_F(HandOver, WaitTakenReturnsOnceTheTakerHasTakenEverythingBefore) {
    plat_handover<numbered> h({512, 0, 256, 1});
    std::atomic<std::uint64_t> taking{0};  // the item the taker takes next
    std::uint64_t seen = 0;
    ASSERT_TRUE(h.start([&](unsigned) {
        for (std::uint64_t seq = 0; seq < 20; ++seq) {
            numbered* it = h.claim(0, seq);
            if (!it) return;
            if (seq == 10) {
                // Returns true when items 0 to 9 have been taken, and false when the producer is
                // told to stop, in which case it must leave.
                if (!h.wait_taken(0, seq)) return;
                seen = taking;
            }
            it->seq = seq;
            h.publish(0, seq);
        }
    }));
    for (std::uint64_t seq = 0; seq < 20; ++seq) {
        // The pause lets the producer reach item 10 well before the taker does, so that it really
        // has to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set before the take, so that the producer, let go by the take of item 10, reads 10 and
        // not 9.
        taking = seq;
        ASSERT_NE(h.take(seq), nullptr);
    }
    // The stop comes before seen is read, because seen is a plain variable written on the
    // producer's thread.
    h.stop();
    EXPECT_EQ(seen, 10u);
}

// Why a call failed is kept where the line about it is printed: the error
// number and the path the call was given, from the call that failed last on
// this thread; a read-ahead thread's failure comes with its file.
TEST_F(Faults, TheLastFailedCallKeepsItsErrorAndPath) {
    make("Msgs/1.MSG");
    fs::create_directories(at("Msgs/sub"));
    plat_forget_failure();
    int fd = -1;
    const std::string missing = at("msgs/2.msg");
    EXPECT_EQ(plat_open_read(missing, &fd), PLAT_MISSING);
    EXPECT_EQ(plat_last_failure().err, ENOENT);
    // The path is kept as the caller spelled it, with msgs in lower case, and not as it was found
    // on the disk.
    EXPECT_EQ(plat_last_failure().path, missing);
    // Calls that succeed, and queries that find nothing, leave it as it is.
    EXPECT_EQ(plat_open_read(at("msgs/1.msg"), &fd), PLAT_OK);
    plat_close(fd);
    // The answer that nothing is there is a normal result of this query, so it must not replace
    // the failure noted before.
    EXPECT_EQ(plat_path_kind(at("msgs/3.msg")), PLAT_MISSING);
    EXPECT_EQ(plat_last_failure().path, missing);
    // A call on a handle has no path; the injected error is the one kept.
    ASSERT_EQ(plat_open_shared(at("out"), &fd), PLAT_OK);
    plat_fail_nth(PLAT_CALL_WRITE, 1, ENOSPC);
    EXPECT_EQ(plat_pwrite(fd, "x", 1, 0), -1);
    // Taking the fault away does not touch the failure that was noted. The two lines below still
    // find ENOSPC, now with an empty path in place of the older one.
    plat_fail_clear();
    plat_close(fd);
    EXPECT_EQ(plat_last_failure().err, ENOSPC);
    EXPECT_EQ(plat_last_failure().path, "");
    // A listing that fails behind a look-up without case (of a folder not
    // listed before).
    plat_forget_paths();
    // The look-up of MSGS must list a folder, since no spelling is remembered any more, and so it
    // meets the fault. The result is PLAT_FAILED and not PLAT_MISSING.
    plat_fail_nth(PLAT_CALL_LIST, 1, EIO);
    EXPECT_EQ(plat_path_kind(at("MSGS/1.MSG")), PLAT_FAILED);
    plat_fail_clear();
    EXPECT_EQ(plat_last_failure().err, EIO);
    // A read that fails on a read-ahead thread fails there; its taker is told.
    scoped_env threads("VEL_THREADS");
    for (const char* setting : {"1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(setting ? setting : "default");
        plat_setenv("VEL_THREADS", setting);
        plat_forget_failure();
        plat_fail_clear();
        // With one thread the reads are the caller's own and the plain fault counts them.
        // Otherwise they are made by a worker, whose calls need a fault of their own. In both
        // cases the second read belongs to the second file.
        if (setting)
            plat_fail_nth(PLAT_CALL_READ, 2, EIO);
        else
            plat_fail_nth_on(PLAT_ALL_WORKERS, PLAT_CALL_READ, 2, EIO);
        const std::vector<std::string> paths = {at("Msgs/1.MSG"), at("Msgs/2.MSG"), at("Msgs/1.MSG")};
        write_file(paths[1], "two");
        plat_read_ahead* r = plat_read_ahead_start(paths.size(), [&](std::size_t i) { return paths[i]; }, 512, 4096);
        std::span<const std::uint8_t> bytes;
        bool opened = false;
        EXPECT_EQ(plat_read_ahead_next(r, &bytes, &opened), PLAT_OK);
        // If the worker has run ahead and already failed on file 2, that must not show yet: the
        // failure belongs to the take of that file.
        EXPECT_EQ(plat_last_failure().err, 0);
        EXPECT_EQ(plat_read_ahead_next(r, &bytes, &opened), PLAT_FAILED);
        EXPECT_EQ(plat_last_failure().err, EIO);
        EXPECT_EQ(plat_last_failure().path, paths[1]);
        plat_read_ahead_stop(r);
        plat_fail_clear();
    }
}

TEST(Platform, ARenameToPutASourceAsideNeverReplacesAFile) {
    const std::string dir = fresh_dir();
    // This suite has no fixture, so the folder and the clearing of faults are the test's own
    // business.
    write_file(dir + "/In.PKT", "packet");
    write_file(dir + "/old.bad", "an earlier bad packet");
    // Found without regard to case, as every path.
    EXPECT_EQ(plat_rename_new(dir + "/in.pkt", dir + "/old.bad"), PLAT_FAILED);
    // A plain rename on POSIX would replace the target without a word. Here the existing file
    // wins, and the reason is kept as EEXIST for the message to the user.
    EXPECT_EQ(plat_last_failure().err, EEXIST);
    EXPECT_EQ(to_string(read_file(dir + "/old.bad")), "an earlier bad packet");
    EXPECT_EQ(plat_rename_new(dir + "/in.pkt", dir + "/In.PKT.bad"), PLAT_OK);
    // The source was found as In.PKT although it was asked for in lower case, and the new name is
    // taken exactly as given.
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"In.PKT.bad", "old.bad"}));
    EXPECT_EQ(plat_rename_new(dir + "/in.pkt", dir + "/x"), PLAT_MISSING);
    plat_fail_clear();
    // A rename is counted as a call of the delete kind, so that is the fault to arm for it.
    plat_fail_nth(PLAT_CALL_DELETE, 1, EIO);
    EXPECT_EQ(plat_rename_new(dir + "/In.PKT.bad", dir + "/y"), PLAT_FAILED);
    plat_fail_clear();
    EXPECT_EQ(plat_last_failure().err, EIO);
}

TEST(Platform, ASyncByPathTakesFilesAndFoldersNeverALink) {
    const std::string dir = fresh_dir();
    write_file(dir + "/AREA.VDT", "data");
    std::filesystem::create_symlink(dir + "/AREA.VDT", dir + "/LINK.VDT");
    std::vector<plat_change> changes;
    // The recording shows that a sync really took place, since a return of PLAT_OK alone would not
    // prove it.
    plat_record_changes(&changes);
    EXPECT_EQ(plat_sync_path(dir + "/area.vdt"), PLAT_OK);
    EXPECT_EQ(plat_sync_path(dir), PLAT_OK);
    plat_record_changes(nullptr);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, plat_change::SYNC);
    // The file was named area.vdt, but the entry holds the absolute path with the spelling on the
    // disk.
    EXPECT_EQ(changes[0].path, std::filesystem::absolute(dir + "/AREA.VDT").string());
    EXPECT_EQ(changes[1].kind, plat_change::SYNC);
    EXPECT_EQ(plat_sync_path(dir + "/NONE.VDT"), PLAT_MISSING);
    // The link leads to a file that was synced a moment ago, so the failure is about the link
    // itself. A missing name gets its own code in the line above.
    EXPECT_EQ(plat_sync_path(dir + "/LINK.VDT"), PLAT_FAILED);
    plat_fail_clear();
    // A sync by path counts as a flush, so the fault for that kind makes it fail, and its error
    // number can still be read after the fault is cleared.
    plat_fail_nth(PLAT_CALL_FLUSH, 1, EIO);
    EXPECT_EQ(plat_sync_path(dir + "/AREA.VDT"), PLAT_FAILED);
    plat_fail_clear();
    EXPECT_EQ(plat_last_failure().err, EIO);
}
