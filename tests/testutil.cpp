/*
 * Builds message bases in scratch folders, runs programs against them and checks the files they
 * leave. A test takes a folder from fresh_dir, fills a base through the library's global vel_base,
 * runs a program as a child process or inside the test process, then has the raw files decoded
 * into a stored_base and cross-checked. The fault sweeps repeat such a run once per counted
 * platform call, with that one call made to fail. The open base, the armed fault and the current
 * folder belong to the whole process, so helpers that change them clear or restore them for the
 * next one. Broken expectations are recorded on the running GoogleTest test, so most checkers
 * return no verdict.
 */
#include "tests/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "msgbase/msgbase.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

// The old value is copied into a string here, since a pointer from the environment need not
// outlive a later change to it. was_set keeps a variable that was set but empty apart from one
// that was not there, and the destructor passes null only for the latter.
scoped_env::scoped_env(const char* n) : name(n) {
    if (const char* v = plat_getenv(n)) {
        was_set = true;
        value = v;
    }
}

scoped_env::~scoped_env() { plat_setenv(name, was_set ? value.c_str() : nullptr); }

// The folder is named after the running test, as in "Suite.Name", and is emptied on each call. A
// second call in the same test therefore deletes what the first one held, including the files of a
// base made by new_base_test::SetUp.
std::string fresh_dir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "misc";
    // Parameterised tests have slashes in their names, which would otherwise turn one folder into
    // nested ones.
    for (char& c : name)
        if (c == '/') c = '_';
    fs::path dir = fs::path(VEL_SCRATCH) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

bytes_t read_file(const std::string& path) {
    // The known length in one read (tests look at files of many megabytes),
    // then whatever more there is by then. A folder or a missing file reads
    // as empty.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    const std::uintmax_t size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // If the size can't be had, the buffer starts empty, the read of 0 bytes leaves the stream
    // good, and the tail read below fetches the whole file.
    bytes_t data(ec ? 0 : static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A file that shrank after its size was taken gives fewer bytes, so the buffer is cut to what
    // arrived. That short read also sets the stream's fail state, which skips the tail read.
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (in) data.insert(data.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return data;
}

void write_file(const std::string& path, const bytes_t& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, std::string_view data) {
    write_file(path, to_bytes(data));
}

bool file_exists(const std::string& path) { return fs::exists(path); }

// Directory order is unspecified, so the names are sorted to let callers compare them with a fixed
// list. A missing folder throws.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bytes_t to_bytes(std::string_view s) { return bytes_t(s.begin(), s.end()); }
std::string to_string(const bytes_t& b) { return std::string(b.begin(), b.end()); }

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Builds one shell line such as: cd 'dir' && env -u 'A' 'B=1' 'bin/prog' 'arg' > 'dir/.stdout'.
// The launcher goes in unquoted, so the shell splits it into a command and its options. The result
// is the exit status, or -1 if the shell could not be started or did not exit normally. Without
// err, standard error goes wherever the test's own goes.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, std::string* out, const std::vector<std::string>& env,
                const std::string& launcher, std::string* err) {
    std::string outfile = cwd + "/.stdout";
    std::string errfile = cwd + "/.stderr";
    std::string cmd = "cd " + shell_quote(cwd) + " && " + (launcher.empty() ? "" : launcher + " ") + "env";
    // Appended piece by piece: GCC 12 misreads the bounds of "literal" + string
    // in optimised builds.
    auto add = [&cmd](const char* sep, const std::string& word) {
        cmd += sep;
        cmd += shell_quote(word);
    };
    // An entry without "=" names a variable to remove. Such entries have to come before the
    // assignments, because env stops looking for options at its first plain word and would take a
    // later -u for the program to run.
    for (const auto& e : env) add(e.find('=') == std::string::npos ? " -u " : " ", e);
    add(" ", std::string(VEL_BIN_DIR) + "/" + program);
    for (const auto& a : args) add(" ", a);
    add(" > ", outfile);
    if (err) add(" 2> ", errfile);
    int rc = std::system(cmd.c_str());
    if (out) *out = to_string(read_file(outfile));
    // The capture files lie in the program's own folder, so they are removed before a caller lists
    // that folder for leftovers.
    fs::remove(outfile);
    if (err) {
        *err = to_string(read_file(errfile));
        fs::remove(errfile);
    }
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

// vel_open takes no path but works on vel_base, so the previous base is closed before the path is
// replaced. A non-zero result is vel_open's own code, and then nothing is created.
int open_new_base(const std::string& path) {
    vel_close();
    vel_base.path = path;
    int rc = vel_open(10);
    if (rc != 0) return rc;
    vel_create_if_empty(2000, 2000, 0, 10);
    return 0;
}

void new_base_test::SetUp() {
    dir = fresh_dir();
    base = dir + "/AREA";
    ASSERT_EQ(open_new_base(base), 0);
    ASSERT_EQ(vel_read_status(st), 0);
}

void new_base_test::TearDown() {
    // The armed fault goes first, or it could strike the calls that vel_close makes.
    plat_fail_clear();
    vel_close();
}

// Decodes the three files straight from disk, so it sees what was stored and not what the library
// holds in memory. It uses ADD_FAILURE and EXPECT, as GoogleTest's ASSERT macros need a function
// returning void. After a record that can't be read it stops and returns the messages decoded so
// far.
stored_base read_base(const std::string& base_path) {
    stored_base b;
    bytes_t vhd = read_file(base_path + ".VHD");
    bytes_t vdt = read_file(base_path + ".VDT");
    bytes_t vid = read_file(base_path + ".VID");
    if (vhd.size() < 32) {
        ADD_FAILURE() << base_path << ".VHD is " << vhd.size() << " bytes";
        return b;
    }
    // The first 32 bytes are the base header in bytes 0 to 7 and the status in bytes 8 to 31.
    // Header records follow from byte 32.
    vel_decode_basehdr(vhd.data(), b.basehdr);
    vel_decode_status(vhd.data() + 8, b.status);
    // A store stopped after its index write leaves the index longer than the
    // status counts; only the counted records belong to the base.
    EXPECT_GE(vid.size() / 20, b.status.total_msgs);
    // With 60 bytes of index and a status of 2 messages, counted is min(3, 2) * 20 = 40, so the
    // records at 0 and 20 are read and the third is left alone.
    const std::size_t counted = std::min<std::size_t>(vid.size() / 20, b.status.total_msgs) * 20;
    for (std::size_t pos = 0; pos + 20 <= counted; pos += 20) {
        stored_msg m;
        vel_decode_index(vid.data() + pos, m.idx);
        const std::size_t off = m.idx.offset;
        if (off + 70 > vhd.size()) {
            ADD_FAILURE() << "index record " << pos / 20 << " points past the header file";
            break;
        }
        vel_decode_msghdr(vhd.data() + off, m.hdr);
        EXPECT_EQ(std::memcmp(m.hdr.id, VEL_MSG_ID, 4), 0);
        // Header records start on 256-byte blocks counted from byte 32: offset 288 is the start of
        // the second block, as (288 - 32) % 256 is 0.
        EXPECT_EQ((off - 32) % 256, 0u);
        const std::size_t padded = vel_hdr_blocks(m.hdr.length) * 256;
        if (off + padded > vhd.size()) {
            ADD_FAILURE() << "header record " << m.hdr.number << " runs past the header file";
            break;
        }
        // The copy runs to the end of the last block, not just to the record's length, so that the
        // padding can be checked below.
        m.record.assign(vhd.begin() + static_cast<long>(off), vhd.begin() + static_cast<long>(off + padded));
        // The fixed part takes 70 bytes, then come total_dfields entries of 10 bytes each. Header
        // fields fill the rest, each with 4 bytes in front of its data, so p must land exactly on
        // the record length.
        std::size_t p = 70;
        for (int i = 0; i < m.hdr.total_dfields; ++i, p += 10) {
            vel_dfield d;
            vel_decode_dfield(m.record.data() + p, d);
            m.dfields.push_back(d);
        }
        while (p < m.hdr.length) {
            vel_hfield hf;
            vel_decode_hfield(m.record.data() + p, hf);
            p += 4;
            m.hfields.push_back({hf.type, std::string(m.record.begin() + static_cast<long>(p),
                                                      m.record.begin() + static_cast<long>(p + hf.length))});
            p += hf.length;
        }
        EXPECT_EQ(p, m.hdr.length) << "fields overrun the record length";
        for (std::size_t i = m.hdr.length; i < padded; ++i)
            if (m.record[i] != 0) {
                ADD_FAILURE() << "padding byte " << i << " of message " << m.hdr.number << " is not 0";
                break;
            }
        for (const vel_dfield& d : m.dfields) {
            const std::size_t at = m.hdr.data_offset + d.offset;
            if (at + d.length > vdt.size() || d.length < 2) {
                ADD_FAILURE() << "data field of message " << m.hdr.number << " lies past the data file";
                // An empty entry keeps m.data in step with m.dfields, so the same position in both
                // still means the same field.
                m.data.emplace_back();
                continue;
            }
            // Each data field opens with two zero bytes that count in its length but are not text:
            // a field of length 7 gives 5 bytes of data.
            EXPECT_EQ(vdt[at], 0);
            EXPECT_EQ(vdt[at + 1], 0);
            m.data.emplace_back(vdt.begin() + static_cast<long>(at + 2), vdt.begin() + static_cast<long>(at + d.length));
        }
        // The index repeats these values from the header record, and the two copies have to agree.
        EXPECT_EQ(m.idx.number, m.hdr.number);
        EXPECT_EQ(m.idx.attr, m.hdr.attr);
        EXPECT_EQ(m.idx.time, m.hdr.imported.time);
        b.msgs.push_back(std::move(m));
    }
    return b;
}

std::string hfield(const stored_msg& m, std::uint16_t type) {
    for (const auto& f : m.hfields)
        if (f.type == type) return f.data;
    return "<none>";
}

// Gives the address in its stored form, for comparison with the data of a header field. The
// explicit length keeps zero bytes, at which a plain C string would end.
std::string netaddr_bytes(vel_netaddr a) {
    std::uint8_t raw[8];
    vel_encode_netaddr(a, raw);
    return std::string(reinterpret_cast<char*>(raw), 8);
}

std::string u16_bytes(std::uint16_t v) {
    std::uint8_t raw[2];
    vel_put16(raw, v);
    return std::string(reinterpret_cast<char*>(raw), 2);
}

#include "platform/platform.h"

// Stores a message with one data field per text, all in a single allocation. Results 101 to 104
// name the step that failed here, and any other value comes from vel_addmsghdr. The base has to be
// open already.
int store_message(const std::string& from, const std::string& to, const std::string& subj,
                  const std::vector<std::string>& texts, vel_status& status, std::uint32_t imported,
                  vel_message* out) {
    vel_message msg;
    vel_init_message(msg);
    msg.hdr.imported.time = imported;
    if (vel_add_hfield(msg, HF_SENDER, static_cast<std::uint16_t>(from.size()), from.data()) ||
        vel_add_hfield(msg, HF_RECIPIENT, static_cast<std::uint16_t>(to.size()), to.data()) ||
        vel_add_hfield(msg, HF_SUBJECT, static_cast<std::uint16_t>(subj.size()), subj.data()))
        return 101;
    std::uint32_t total = 0;
    // Two bytes are added per text for its leading zeros: "abc" and "de" need 5 + 4 = 9 bytes.
    for (const auto& t : texts) total += static_cast<std::uint32_t>(t.size() + 2);
    if (vel_open_dataalloc(10) != 0) return 102;
    std::uint32_t off = vel_fastalloc_data(total, 1);
    // The allocation table is closed before the result is looked at, so a failed allocation
    // doesn't leave it open either. The null marks it as closed for code that tests the pointer,
    // as run_here does.
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    if (off == VEL_ALLOC_FAIL) return 103;
    msg.hdr.data_offset = off;
    plat_sseek(vel_base.data_fp, off, PLAT_SEEK_SET);
    for (const auto& t : texts) {
        const std::uint8_t lead[2] = {0, 0};
        plat_swrite(vel_base.data_fp, lead, 2);
        plat_swrite(vel_base.data_fp, t.data(), t.size());
    }
    // The text is flushed before the header that points to it is added.
    plat_sflush(vel_base.data_fp);
    // The fields are added in the order the texts were written, with the same lengths including
    // the two zeros, so that they match the bytes laid end to end above.
    for (const auto& t : texts)
        if (vel_add_dfield(msg, DF_TEXT, static_cast<std::uint32_t>(t.size() + 2))) return 104;
    int rc = vel_addmsghdr(msg, status, 1, 10);
    if (out) *out = msg;
    vel_free_msgmem(msg);
    return rc;
}

std::map<std::string, bytes_t> snapshot(const std::string& dir, const std::string& base) {
    std::map<std::string, bytes_t> files;
    // The dot is part of the prefix: base "AREA" takes AREA.VHD but not AREA2.VHD.
    for (const auto& name : list_dir(dir))
        if (name.rfind(base + ".", 0) == 0) files[name] = read_file(dir + "/" + name);
    return files;
}

// Zeroes the import time in both places where it is stored, so that bases written at different
// moments can be compared byte for byte. If either file is missing, the lookup adds an empty entry
// for it to the result.
std::map<std::string, bytes_t> snapshot_timeless(const std::string& dir, const std::string& base) {
    std::map<std::string, bytes_t> files = snapshot(dir, base);
    bytes_t& vid = files[base + ".VID"];
    bytes_t& vhd = files[base + ".VHD"];
    for (std::size_t at = 0; at + VEL_INDEX_SIZE <= vid.size(); at += VEL_INDEX_SIZE) {
        // The index record names its header record, whose imported time is at 26.
        const std::uint32_t hdr = vel_get32(&vid[at + 8]);
        // The time takes bytes 26 to 29 of the record, hence the 30. The sum is made in size_t, so
        // on a 64-bit build an offset near the top of 32 bits can't wrap round and pass the test.
        if (std::size_t{hdr} + 30 <= vhd.size()) std::fill_n(vhd.begin() + hdr + 26, 4, 0);
        std::fill_n(vid.begin() + static_cast<std::ptrdiff_t>(at + 16), 4, 0);
    }
    return files;
}

// Counts how many messages use each 256-byte block and compares that with the allocation tables,
// which hold one byte per header block and two per data block. A block used twice fails in either
// mode. allow_unreferenced only excuses blocks that no message uses, and a header file that ends
// inside a block.
void check_allocations(const std::string& base_path, const stored_base& b, bool allow_unreferenced) {
    const bytes_t vhd = read_file(base_path + ".VHD");
    const bytes_t vha = read_file(base_path + ".VHA");
    const bytes_t vda = read_file(base_path + ".VDA");
    ASSERT_GE(vhd.size(), 32u);
    if (!allow_unreferenced) {
        ASSERT_EQ((vhd.size() - 32) % 256, 0u);
    }
    // Rounds up so that a partial last block counts: 300 bytes after the first 32 give (300 + 255)
    // / 256 = 2 blocks.
    std::vector<int> hdr_users((vhd.size() - 32 + 255) / 256, 0);
    std::vector<int> data_users(vda.size() / 2, 0);
    EXPECT_EQ(vda.size() % 2, 0u) << "data allocation table of odd length";
    for (const auto& m : b.msgs) {
        // Offset 544 gives (544 - 32) / 256 = 2, the third block.
        const std::uint32_t first = (m.idx.offset - 32) / 256;
        for (std::uint32_t k = 0; k < vel_hdr_blocks(m.hdr.length); ++k) {
            ASSERT_LT(first + k, hdr_users.size()) << "message " << m.hdr.number;
            ++hdr_users[first + k];
        }
        std::uint32_t data_len = 0;
        for (const auto& d : m.dfields) data_len += d.length;
        ASSERT_EQ(m.hdr.data_offset % 256, 0u);
        for (std::uint32_t k = 0; k < vel_data_blocks(data_len); ++k) {
            ASSERT_LT(m.hdr.data_offset / 256 + k, data_users.size()) << "message " << m.hdr.number;
            ++data_users[m.hdr.data_offset / 256 + k];
        }
    }
    // Has to be an ASSERT, because the loop below reads vha at every header block.
    ASSERT_GE(vha.size(), hdr_users.size());
    if (!allow_unreferenced) {
        ASSERT_EQ(vha.size(), hdr_users.size());
    }
    for (std::size_t i = 0; i < hdr_users.size(); ++i) {
        if (hdr_users[i] == 0 && allow_unreferenced) continue;
        EXPECT_EQ(hdr_users[i], 1) << "header block " << i;
        EXPECT_EQ(vha[i], 1) << "header block " << i;
    }
    for (std::size_t i = 0; i < data_users.size(); ++i) {
        if (data_users[i] == 0 && allow_unreferenced) continue;
        EXPECT_EQ(data_users[i], 1) << "data block " << i;
        EXPECT_EQ(vel_get16(&vda[2 * i]), 1) << "data block " << i;
    }
}

stored_base check_base(const std::string& base_path, bool allow_unreferenced) {
    // The library's own checker first: every rule of the format.
    vel_check_report report;
    EXPECT_EQ(vel_check_base(base_path, report), 0) << base_path;
    for (const auto& p : report.problems) ADD_FAILURE() << base_path << ": " << p;
    if (!allow_unreferenced) {
        EXPECT_EQ(report.unused_hdr_blocks, 0u) << base_path;
        EXPECT_EQ(report.unused_data_blocks, 0u) << base_path;
    }
    stored_base b = read_base(base_path);
    EXPECT_EQ(b.status.header_offset, 32u);
    // Messages have to be numbered from 1 without gaps, in index order, so the last number must
    // equal the count checked next.
    for (std::size_t i = 0; i < b.msgs.size(); ++i) EXPECT_EQ(b.msgs[i].hdr.number, i + 1) << "position " << i;
    EXPECT_EQ(b.status.last_msg, b.msgs.size());
    check_allocations(base_path, b, allow_unreferenced);
    return b;
}

run_result run(const std::string& program, const std::string& cwd, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& launcher) {
    run_result r;
    r.rc = run_program(program, args, cwd, &r.out, env, launcher, &r.err);
    return r;
}

// Entry 0 of the result is the run held to one thread, entry 1 the run with env as given. Both
// start from the same setup in sibling folders under one fresh_dir, which is called once because a
// second call would delete the first run's files.
two_runs run_with_and_without_threads(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      const std::function<void(const std::string& dir)>& setup,
                                      const std::string& launcher) {
    two_runs t;
    const std::string top = fresh_dir();
    for (int threads = 0; threads < 2; ++threads) {
        t.dir[threads] = top + (threads == 0 ? "/one-thread" : "/threads");
        fs::create_directories(t.dir[threads]);
        setup(t.dir[threads]);
        std::vector<std::string> e = env;
        // Added last, so it follows any removals in env and overrides an earlier VEL_THREADS.
        if (threads == 0) e.push_back("VEL_THREADS=1");
        t.r[threads] = run(program, t.dir[threads], args, e, launcher);
    }
    return t;
}

// Each case must end with exit code 1 and the exact output, leave an existing header file
// unchanged and add nothing to the folder.
void expect_refused_bases_end_run(const std::string& program, const std::string& source, const std::string& name,
                                  const bytes_t& data, const std::string& source_arg) {
    struct open_case {
        const char* what;
        std::string vhd;  // empty: no header file is made
        std::string vel_name;
        std::string out;
        std::string err;  // after "PROGRAM: "
    };
    const std::string status(24, '\0');
    // Standard error names the file as it is there, or as the command line
    // named it.
    const open_case cases[] = {
        {"wrong identifier", std::string("XEL\x1A\x10\x01\x20\x00", 8) + status, "area", "vel_open returned -2\n",
         "AREA.VHD: not a VEL message base\n"},
        {"older version", std::string("VEL\x1A\x0F\x01\x20\x00", 8) + status, "area", "vel_open returned -3\n",
         "AREA.VHD: a VEL message base of an older version\n"},
        {"folder of the base missing", "", "nowhere\\area", "vel_open returned 2\n",
         "nowhere/area.VHD: No such file or directory\n"},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        std::filesystem::create_directories(root + "/" + source);
        write_file(root + "/" + source + "/" + name, data);
        if (!c.vhd.empty()) write_file(root + "/AREA.VHD", c.vhd);
        const run_result r = run(program, root, {source_arg, c.vel_name});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, program + ": " + c.err);
        std::vector<std::string> left = {source};
        if (!c.vhd.empty()) {
            // list_dir returns sorted names, so source has to be a plain name that sorts after
            // "AREA.VHD".
            left.insert(left.begin(), "AREA.VHD");
            EXPECT_EQ(to_string(read_file(root + "/AREA.VHD")), c.vhd);
        }
        EXPECT_EQ(list_dir(root), left);
    }
}

// Runs a program's main function inside the test process, where faults can be armed and platform
// calls counted. main_fn has to return: a call to exit would end the whole test program.
run_result run_here(int (*main_fn)(int, char**), const std::string& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> words = args;
    words.insert(words.begin(), "program");
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not change from here on. The null
    // after them is what C promises at argv[argc].
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const fs::path back = fs::current_path();
    fs::current_path(cwd);
    plat_forget_paths();  // as a new process knows nothing of the folders
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = main_fn(static_cast<int>(words.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    run_result r{rc, std::move(out), testing::internal::GetCapturedStderr()};
    fs::current_path(back);
    // A real process would drop its open files on exit. Here vel_base outlives the run, so the
    // base and any allocation table left open are closed by hand.
    vel_close();
    for (plat_stream** st : {&vel_base.dalloc_fp, &vel_base.halloc_fp})
        if (*st) {
            plat_sclose(*st);
            *st = nullptr;
        }
    return r;
}

// A kind with two errno values is swept once for each. The name goes into traces and folder names.
const std::vector<sweep_fault> SWEEP_FAULTS = {
    {PLAT_CALL_OPEN, "open", ENOSPC},     {PLAT_CALL_OPEN, "open", EACCES},   {PLAT_CALL_READ, "read", EIO},
    {PLAT_CALL_WRITE, "write", ENOSPC},   {PLAT_CALL_WRITE, "write", EIO},    {PLAT_CALL_FLUSH, "flush", ENOSPC},
    {PLAT_CALL_LOCK, "lock", EIO},        {PLAT_CALL_LOCK, "lock", EACCES},   {PLAT_CALL_LENGTH, "length", EIO},
    {PLAT_CALL_SEEK, "seek", EIO},        {PLAT_CALL_TRUNC, "truncate", EIO}, {PLAT_CALL_DELETE, "delete", EIO},
    {PLAT_CALL_ALLOC, "memory", ENOMEM},  {PLAT_CALL_LIST, "listing", EIO},
};

call_counts calls_so_far() {
    call_counts calls;
    for (int k = 0; k < PLAT_CALL_COUNT; ++k) calls[k] = plat_call_count(static_cast<plat_call>(k));
    return calls;
}

namespace {
// The fault of the latest sweep run. It is kept after the fault is disarmed, so that a check
// function can ask through sweep_fault_now which error the program should have reported.
sweep_fault current_fault{PLAT_CALL_OPEN, "", 0};
}  // namespace

const sweep_fault& sweep_fault_now() { return current_fault; }

// Accepts exactly one line, either "prog: Input/output error" or one with more between, such as
// "prog: AREA.VHD: Input/output error".
void expect_why_line(const std::string& program, const std::string& err_out, int err) {
    const std::string text = std::strerror(err);
    EXPECT_EQ(std::count(err_out.begin(), err_out.end(), '\n'), 1) << err_out;
    EXPECT_TRUE(err_out.starts_with(program + ": ")) << err_out;
    EXPECT_TRUE(err_out == program + ": " + text + "\n" || err_out.ends_with(": " + text + "\n"))
        << err_out << " (wanted the words of errno " << err << ", " << text << ")";
}

namespace {

// Each kind of SWEEP_FAULTS failed at each n up to `calls`, armed by `arm`,
// each run in a folder under `root` whose name begins with `tag`; `what`
// begins each trace.
unsigned sweep_calls(const call_counts& calls, const std::string& root, const std::string& what,
                     const std::string& tag,
                     const std::function<void(plat_call, unsigned, int)>& arm,
                     const std::function<void(const std::string&)>& make,
                     const std::function<run_result(const std::string&)>& run_fn,
                     const std::function<void(const std::string&, const run_result&)>& check) {
    unsigned injected = 0;
    for (const sweep_fault& k : SWEEP_FAULTS) {
        // Calls are counted from 1, so calls[k.call] is the last one a clean run makes. A kind
        // that the run never calls is skipped.
        for (unsigned long nth = 1; nth <= calls[k.call]; ++nth) {
            SCOPED_TRACE(what + std::string(k.name) + " " + std::to_string(nth) + ", errno " + std::to_string(k.err));
            const std::string dir = root + "/" + tag + k.name + std::to_string(k.err) + "-" + std::to_string(nth);
            // The folder is built before the fault is armed, and the fault is cleared before
            // check, so that only the calls of run_fn can be hit.
            make(dir);
            plat_fail_clear();
            current_fault = k;
            arm(k.call, static_cast<unsigned>(nth), k.err);
            const run_result r = run_fn(dir);
            plat_fail_clear();
            ++injected;
            check(dir, r);
            // HasFailure also sees failures from earlier in the test, in which case the sweep ends
            // after its first run.
            if (testing::Test::HasFailure()) return injected;
        }
    }
    return injected;
}

}  // namespace

// calls should hold the counts of a clean run of the same work, as calls_so_far gives them, since
// they set how far each kind is swept.
unsigned sweep_each_fault(const call_counts& calls, const std::string& root,
                          const std::function<void(const std::string&)>& make,
                          const std::function<run_result(const std::string&)>& run_fn,
                          const std::function<void(const std::string&, const run_result&)>& check) {
    return sweep_calls(
        calls, root, "", "", [](plat_call call, unsigned nth, int err) { plat_fail_nth(call, nth, err); }, make, run_fn,
        check);
}

// Makes two clean runs to count the calls of each thread, then fails them one at a time, thread by
// thread. Returns the number of runs with a fault, or 0 if the clean runs already fail.
unsigned sweep_each_fault_threaded(const std::string& root, sweep_workers workers,
                                   const std::function<void(const std::string&)>& make,
                                   const std::function<run_result(const std::string&)>& run_fn,
                                   const std::function<void(const std::string&, const run_result&)>& check) {
    // Puts the caller's VEL_THREADS back on every way out. It is unset meanwhile, so the runs are
    // not held to one thread.
    scoped_env threads("VEL_THREADS");
    plat_setenv("VEL_THREADS", nullptr);
    // Whose calls are failed, and how many of each kind a clean run makes.
    using by_whose = std::vector<std::pair<int, call_counts>>;
    const auto counted = [&] {
        by_whose out;
        // With three threads started the list is own, 0, 1, 2. With workers taken together it is
        // own and one entry for all of them.
        std::vector<int> whose = {PLAT_OWN_THREAD};
        if (workers == sweep_workers::together)
            whose.push_back(PLAT_ALL_WORKERS);
        else
            for (unsigned w = 0; w < plat_threads_started(); ++w) whose.push_back(static_cast<int>(w));
        for (const int w : whose) {
            call_counts calls;
            for (int k = 0; k < PLAT_CALL_COUNT; ++k) calls[k] = plat_call_count_on(w, static_cast<plat_call>(k));
            out.emplace_back(w, calls);
        }
        return out;
    };
    // A run as long as a batch's age limit may end a batch early, wherever
    // it stands, and make other calls: such a pair is run again.
    by_whose targets;
    // Pass 0 records the counts and pass 1 has to repeat them, as "the nth call" only means
    // something if runs agree. A slow run sets pass to -1, which the loop raises to 0, so both are
    // made again. After four such restarts a slow run is taken as it is. The attempt number keeps
    // the folder names apart.
    for (int attempt = 0, pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("threaded, without a fault, run " + std::to_string(pass + 1));
        const std::string dir = root + "/threaded-clean-" + std::to_string(attempt) + "-" + std::to_string(pass + 1);
        make(dir);
        plat_fail_clear();
        const std::int64_t began = plat_clock_ms();
        const run_result r = run_fn(dir);
        const bool quick = plat_clock_ms() - began < VEL_HOLD_MAX_MS;
        // Threads and counts are read before check, which may make platform calls of its own.
        const unsigned started = plat_threads_started();
        const by_whose seen = counted();
        plat_fail_clear();
        EXPECT_EQ(r.rc, 0) << r.out;
        check(dir, r);
        EXPECT_GT(started, 0u) << "the run started no thread";
        if (testing::Test::HasFailure()) return 0;
        if (!quick && ++attempt < 5) {
            pass = -1;
            continue;
        }
        if (pass == 0)
            targets = seen;
        else
            EXPECT_EQ(seen, targets) << "the calls of a run with threads differ from run to run";
        if (testing::Test::HasFailure()) return 0;
    }
    unsigned injected = 0;
    for (const auto& [whose, calls] : targets) {
        // The name becomes part of the folder name, as the same kind, errno and n come up again
        // for each target.
        const std::string who = whose == PLAT_OWN_THREAD    ? "own"
                                : whose == PLAT_ALL_WORKERS ? "workers"
                                                            : "worker" + std::to_string(whose);
        injected += sweep_calls(
            calls, root, "threaded, " + who + ": ", "threaded-" + who + "-",
            [w = whose](plat_call call, unsigned nth, int err) { plat_fail_nth_on(w, call, nth, err); }, make, run_fn,
            check);
        if (testing::Test::HasFailure()) break;
    }
    return injected;
}

// Expects output that follows the clean run up to some line and then ends in one line of its own.
// For "a\nb\nfail\n" the final newline is set aside, the last line end before it is at 3, and the
// head is "a\nb\n". A carriage return counts as a line end too.
void expect_clean_head_then_error_line(const std::string& clean_out, const std::string& out) {
    std::size_t end = out.size();
    if (end > 0 && out[end - 1] == '\n') --end;
    if (end > 0 && out[end - 1] == '\r') --end;
    const std::size_t at = end == 0 ? std::string::npos : out.find_last_of("\r\n", end - 1);
    const std::string head = at == std::string::npos ? "" : out.substr(0, at + 1);
    EXPECT_EQ(clean_out.substr(0, head.size()), head) << out;
    // Output that is wholly a beginning of the clean output means the run just stopped, without a
    // word about the error.
    EXPECT_NE(clean_out.substr(0, out.size()), out) << "no error line: " << out;
    EXPECT_TRUE(!out.empty() && out.back() == '\n') << out;
}

// Takes only the first data field of each message. A message without one is told apart from one
// whose text is empty.
std::vector<std::string> texts(const stored_base& b) {
    std::vector<std::string> t;
    for (const auto& m : b.msgs) t.push_back(m.data.empty() ? "<no data>" : m.data[0]);
    return t;
}

std::vector<field> fields(const stored_msg& m) {
    std::vector<field> f;
    for (const auto& h : m.hfields) f.emplace_back(h.type, h.data);
    return f;
}

// Puts each message into one string, such as "0/0/12/34/56|2=Bob|text=hi", for comparing bases by
// content. Numbers, offsets and the import time in the records are left out, so two bases may
// differ in those and still match.
std::vector<std::string> contents(const stored_base& b) {
    std::vector<std::string> all;
    for (const auto& m : b.msgs) {
        std::string s = std::to_string(m.hdr.attr) + "/" + std::to_string(m.hdr.xattr) + "/" +
                        std::to_string(m.idx.to_key) + "/" + std::to_string(m.idx.from_key) + "/" +
                        std::to_string(m.idx.subj_crc);
        for (const auto& f : m.hfields) s.append("|").append(std::to_string(f.type)).append("=").append(f.data);
        for (const auto& d : m.data) s.append("|text=").append(d);
        all.push_back(s);
    }
    return all;
}
