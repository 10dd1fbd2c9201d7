// Every state a crash can leave the base files in during an import, not only
// the few moments a kill happens to hit.
//
// One import of a few hundred messages (several batches) runs in this process,
// with its reader threads, while the platform layer records every call of the
// program's own thread that changes a file (its workers only read); the same
// import on one thread must make the same calls. From the base files as they
// were before the run and that record, the files are rebuilt as they stand
// - after a kill: after every prefix of the record (a killed process leaves
//   every call it completed in the page cache);
// - after a power cut, for a run with VEL_SYNC=1: after every prefix, each
//   file holds the calls before its last completed fdatasync and any subset
//   of its later writes, each whole, or cut at a 4 KiB boundary of the file
//   (what reached the disk of it; pages reach it whole, so a page that holds
//   part of a write holds every earlier write to it as well). Creating,
//   cutting and deleting a file are taken to have reached the disk, in order
//   and before the data written after them, as a journaling file system
//   (ext4, XFS) commits them.
// In each distinct state the base must be sound (vel_check_base finds no
// problem; blocks allocated and used by no message are allowed) or be refused
// at start-up as damaged with no file changed, and the same import run again
// must leave the messages of a clean run (expect_rerun says which). No state
// may be refused at all: the write order is meant to keep the base sound at
// every moment. pkt2vel's packets lie in its folder (in/) and are part of
// each state: it removes them as it tosses them, so a state may hold fewer,
// and the rerun over what is left must still give every message.
//
// CI tries every kill state and a few power-cut states, spread evenly over
// all of them; VEL_CRASH_STATES=all tries every one, VEL_CRASH_STATES=N N of
// each kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fidoimport/fido.h"
#include "inetimport/inet.h"
#include "mailimport/mail.h"
#include "mboximport/mbox.h"
#include "msgbase/msgbase.h"
#include "pktimport/pkt.h"
#include "platform/platform.h"
#include "qwkimport/qwk.h"
#include "subsimport/subs.h"
#include "tests/sources.h"
#include "tests/stress_text.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// The messages of the import explored (two and a half batches), and of the
// earlier import an existing base holds.
constexpr unsigned MESSAGES = VEL_HOLD_MAX_MESSAGES * 5 / 2;
constexpr unsigned OLD_MESSAGES = 30;

struct importer {
    source_kind kind;
    const char* base;  // the base it stores into, in the folder it runs in
    int (*main_fn)(int, char**);
    bool checks;  // it checks the texts against the history (INET2VEL does not)
    bool keeps;   // the base it creates keeps a history (mail2vel's: max_crcs 0)
    bool threaded = true;  // it reads its sources on threads of its own
    // Its source is an inbound in the folder it runs in, INBOUND, from which
    // it removes what it has tossed (pkt2vel).
    bool inbound = false;
    // Whether a rerun skips the texts the base holds.
    bool history() const { return checks && keeps; }
};

const importer IMPORTERS[] = {
    {SRC_FIDO, "AREA", fido2vel_main, true, true},      {SRC_INET, "INET", inet2vel_main, false, true},
    {SRC_QWK, "7", qwk2vel_main, true, true},           {SRC_SUBS, "GENERAL", subs2vel_main, true, true},
    {SRC_MAIL, "MAIL", mail2vel_main, true, false},     {SRC_MBOX, "INBOX", mbox2vel_main, true, true},
    {SRC_PKT, "AREA", pkt2vel_main, true, true, true, true},
};

// The folder an inbound importer's packets lie in, in the folder it runs in.
const std::string INBOUND = "in";

struct mode {
    const char* name;
    bool power_cut;  // the run is made with VEL_SYNC=1 and cut by a power loss
};
// An inbound importer is cut by a power loss once more, without VEL_SYNC:
// in the states after it has removed a packet, what it made durable before
// the removal must hold every message of it.
struct mode_more {
    bool sync = true;            // the run is made with VEL_SYNC=1 (power cuts)
    bool after_removal = false;  // only the states after the first removal
};
const mode MODES[] = {{"kill", false}, {"power cut", true}, {"power cut after a removal", true}};
const mode_more MODES_MORE[] = {{}, {}, {false, true}};

// The base files by name; a file that does not exist is not there.
using files_t = std::map<std::string, bytes_t>;

void put_files(const std::string& dir, const files_t& files) {
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) {
        if (const std::size_t slash = name.find('/'); slash != std::string::npos)
            fs::create_directories(dir + "/" + name.substr(0, slash));
        write_file(dir + "/" + name, bytes);
    }
}

// The files of a state: the base's, and an inbound importer's packets
// ("in/NAME").
files_t state_files(const std::string& dir, const importer& imp) {
    files_t files = snapshot(dir, imp.base);
    if (imp.inbound && fs::is_directory(dir + "/" + INBOUND))
        for (const std::string& name : list_dir(dir + "/" + INBOUND))
            files[INBOUND + "/" + name] = read_file(dir + "/" + INBOUND + "/" + name);
    return files;
}

// The job's environment (TZ, VELBBS), with VEL_SYNC=1 when `sync`.
void use_env(const import_job& job, bool sync) {
    plat_setenv("VELBBS", nullptr);
    for (const std::string& e : job.env) {
        const std::size_t eq = e.find('=');
        plat_setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1);
    }
    plat_setenv("VEL_SYNC", sync ? "1" : nullptr);
}

run_result run_job(const importer& imp, const import_job& job, const std::string& dir, bool sync) {
    use_env(job, sync);
    return run_here(imp.main_fn, dir, job.args);
}

// ---- rebuilding the files ----------------------------------------------------------

constexpr std::int64_t PAGE = 4096;

// The first 4 KiB boundary of the file inside a write, and how many there are.
std::int64_t first_boundary(const plat_change& c) { return (c.offset / PAGE + 1) * PAGE; }
unsigned boundaries(const plat_change& c) {
    const std::int64_t end = c.offset + static_cast<std::int64_t>(c.bytes.size());
    const std::int64_t first = first_boundary(c);
    return first < end ? static_cast<unsigned>((end - 1 - first) / PAGE + 1) : 0;
}

// How a call reached the disk: 0 not at all, 1 whole, 2 + k a write cut at
// its k-th boundary.
enum : unsigned { LOST = 0, WHOLE = 1, CUT = 2 };
unsigned ways(const plat_change& c) { return CUT + boundaries(c); }

// A call as it reaches the disk whole.
void apply_call(files_t& files, const plat_change& c) {
    const auto it = files.find(c.path);
    switch (c.kind) {
        case plat_change::CREATE:
            files.try_emplace(c.path);
            break;
        case plat_change::UNLINK:
            if (it != files.end()) files.erase(it);
            break;
        case plat_change::TRUNCATE:
            if (it != files.end()) it->second.resize(static_cast<std::size_t>(c.offset));
            break;
        case plat_change::WRITE: {
            bytes_t& f = files[c.path];  // opened, so there
            if (f.size() < c.offset + c.bytes.size()) f.resize(c.offset + c.bytes.size());
            std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + c.offset);
            break;
        }
        case plat_change::SYNC:
            break;
    }
}

// The bytes [from, to) of a write.
void put_bytes(files_t& files, const plat_change& c, std::int64_t from, std::int64_t to) {
    bytes_t& f = files[c.path];
    if (f.size() < static_cast<std::size_t>(to)) f.resize(static_cast<std::size_t>(to));
    std::copy(c.bytes.begin() + (from - c.offset), c.bytes.begin() + (to - c.offset), f.begin() + from);
}

// A state: the first `calls` calls of the record, each whole but the writes
// in `partial`, (call, how) in call order.
struct state {
    std::size_t calls = 0;
    std::vector<std::pair<std::size_t, unsigned>> partial;
};

// Each write keeps what its choice says; and since a page reaches the disk
// whole, a write also keeps its bytes in every page that a later write kept
// a part of (the page held them by then).
files_t rebuild(const files_t& before, const std::vector<plat_change>& rec, const state& s) {
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> kept(s.calls);
    std::map<std::string, std::set<std::int64_t>> pages;  // per file: pages a later write reached
    auto p = s.partial.rbegin();
    for (std::size_t i = s.calls; i-- > 0;) {
        const plat_change& c = rec[i];
        unsigned how = WHOLE;
        if (p != s.partial.rend() && p->first == i) how = (p++)->second;
        if (c.kind != plat_change::WRITE) continue;
        const std::int64_t from = c.offset, end = c.offset + static_cast<std::int64_t>(c.bytes.size());
        const std::int64_t to = how == WHOLE ? end : how == LOST ? from : first_boundary(c) + PAGE * (how - CUT);
        std::set<std::int64_t>& later = pages[c.path];
        if (to > from) kept[i].emplace_back(from, to);
        for (std::int64_t q = to / PAGE; q * PAGE < end; ++q)
            if (later.count(q)) kept[i].emplace_back(std::max(to, q * PAGE), std::min(end, (q + 1) * PAGE));
        for (std::int64_t q = from / PAGE; q * PAGE < to; ++q) later.insert(q);
    }
    files_t files = before;
    for (std::size_t i = 0; i < s.calls; ++i) {
        if (rec[i].kind != plat_change::WRITE) apply_call(files, rec[i]);
        for (const auto& [from, to] : kept[i]) put_bytes(files, rec[i], from, to);
    }
    return files;
}

std::string describe(const std::vector<plat_change>& rec, const state& s) {
    static const char* const kinds[] = {"write", "truncate", "create", "unlink", "sync"};
    std::string d = "after " + std::to_string(s.calls) + " of " + std::to_string(rec.size()) + " calls";
    if (s.calls > 0) {
        const plat_change& c = rec[s.calls - 1];
        d += " (the last: " + std::string(kinds[c.kind]) + " " + c.path + " at " + std::to_string(c.offset) + ", " +
             std::to_string(c.bytes.size()) + " bytes)";
    }
    for (const auto& [call, how] : s.partial)
        d += "; call " + std::to_string(call + 1) + (how == LOST ? " lost" : " cut at boundary " + std::to_string(how - CUT));
    return d;
}

// Kill states: every prefix.
std::vector<state> kill_states(const std::vector<plat_change>& rec) {
    std::vector<state> out;
    for (std::size_t n = 0; n <= rec.size(); ++n) out.push_back({n, {}});
    return out;
}

// Power-cut states: after each prefix, the writes to each file since its
// last fdatasync in it reached the disk, or not, or in part. Where the
// combinations of one prefix number at most PER_PREFIX all are taken;
// otherwise PER_PREFIX of them: all whole, all lost, and the rest drawn from
// a generator of fixed seed (mt19937 gives the same numbers everywhere).
constexpr double PER_PREFIX = 256;

std::vector<state> power_cut_states(const std::vector<plat_change>& rec, std::size_t* sampled) {
    std::vector<state> out;
    *sampled = 0;
    for (std::size_t n = 0; n <= rec.size(); ++n) {
        std::map<std::string, std::size_t> durable;  // per file: the calls before its last sync
        for (std::size_t i = 0; i < n; ++i)
            if (rec[i].kind == plat_change::SYNC) durable[rec[i].path] = i + 1;
        std::vector<std::size_t> later;
        std::vector<unsigned> choices;
        double combinations = 1;
        for (std::size_t i = 0; i < n; ++i)
            if (rec[i].kind == plat_change::WRITE && i >= durable[rec[i].path]) {
                later.push_back(i);
                choices.push_back(ways(rec[i]));
                combinations *= choices.back();
            }
        auto take = [&](const std::vector<unsigned>& how) {
            state s{n, {}};
            for (std::size_t j = 0; j < later.size(); ++j)
                if (how[j] != WHOLE) s.partial.emplace_back(later[j], how[j]);
            out.push_back(std::move(s));
        };
        std::vector<unsigned> how(later.size(), LOST);
        if (combinations <= PER_PREFIX) {
            // Counting through every combination, the first choice fastest.
            for (;;) {
                take(how);
                std::size_t j = 0;
                while (j < how.size() && ++how[j] == choices[j]) how[j++] = LOST;
                if (j == how.size()) break;
            }
            continue;
        }
        ++*sampled;
        take(std::vector<unsigned>(later.size(), WHOLE));
        take(how);
        std::mt19937 rnd(static_cast<unsigned>(n));
        for (unsigned k = 2; k < PER_PREFIX; ++k) {
            for (std::size_t j = 0; j < how.size(); ++j) how[j] = static_cast<unsigned>(rnd() % choices[j]);
            take(how);
        }
    }
    return out;
}

std::uint64_t digest(const files_t& files) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    for (const auto& [name, bytes] : files) {
        const std::uint64_t size = bytes.size();
        mix(reinterpret_cast<const std::uint8_t*>(name.data()), name.size() + 1);
        mix(reinterpret_cast<const std::uint8_t*>(&size), sizeof size);
        mix(bytes.data(), bytes.size());
    }
    return h;
}

// The states that give distinct files, in order.
std::vector<state> distinct(const std::vector<state>& all, const files_t& before, const std::vector<plat_change>& rec) {
    std::set<std::uint64_t> seen;
    std::vector<state> out;
    for (const state& s : all)
        if (seen.insert(digest(rebuild(before, rec, s))).second) out.push_back(s);
    return out;
}

// States tried of a kind: in CI every kill state (a few dozen) and 12 of
// the power-cut states; or as VEL_CRASH_STATES says.
std::size_t states_to_try(bool power_cut) {
    const char* v = plat_getenv("VEL_CRASH_STATES");
    if (!v || !*v) return power_cut ? 12 : SIZE_MAX;
    if (std::string(v) == "all") return SIZE_MAX;
    return std::max<std::size_t>(1, std::strtoul(v, nullptr, 10));
}

// `want` of `all`, spread evenly from the first to the last.
std::vector<state> spread(const std::vector<state>& all, std::size_t want) {
    if (want >= all.size()) return all;
    std::vector<state> out;
    for (std::size_t i = 0; i < want; ++i) out.push_back(all[want == 1 ? 0 : i * (all.size() - 1) / (want - 1)]);
    return out;
}

// ---- judging a state --------------------------------------------------------------------

struct exploration {
    const importer& imp;
    import_job job;
    std::vector<std::string> clean;  // the messages after the clean run, in order
    std::size_t old = 0;             // of them, those the base held before
};

struct tally {
    std::size_t tried = 0, refused = 0;
};

// The base in `files`, rebuilt in `dir`, then the import run again there.
void expect_rerun(const exploration& x, const files_t& files, const std::string& dir, tally& t) {
    put_files(dir, files);
    if (x.imp.inbound) fs::create_directories(dir + "/" + INBOUND);  // also when every packet is gone
    ++t.tried;
    const std::string base = dir + "/" + x.imp.base;
    const auto vhd = files.find(std::string(x.imp.base) + ".VHD");
    // An empty or missing header file is a base still to be created.
    std::vector<std::string> counted;
    std::string problems;
    if (vhd != files.end() && !vhd->second.empty()) {
        vel_check_report report;
        if (const std::int16_t rc = vel_check_base(base, report); rc != 0)
            problems = "\n  a file cannot be opened (" + std::to_string(rc) + ")";
        for (const std::string& p : report.problems) problems += "\n  " + p;
        if (problems.empty()) counted = contents(read_base(base));
    }

    const run_result r = run_job(x.imp, x.job, dir, false);
    const std::size_t last_line = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    const std::string last = r.out.substr(last_line == std::string::npos ? 0 : last_line + 1);
    if (r.rc == 1 && last.rfind("damaged base ", 0) == 0) {
        ++t.refused;
        EXPECT_EQ(state_files(dir, x.imp), files) << "refused, and yet a file changed: " << last;
        return;
    }
    EXPECT_EQ(problems, "") << "neither sound nor refused: " << r.out;
    ASSERT_EQ(r.rc, 0) << r.out;

    // What the state counts: the old messages, then the first of the import.
    ASSERT_GE(counted.size(), x.old);
    ASSERT_LE(counted.size(), x.clean.size());
    EXPECT_TRUE(std::equal(counted.begin(), counted.end(), x.clean.begin())) << "the counted messages are no prefix";
    // With a history the rerun stores exactly what is missing; without one
    // it stores the whole import again after what the state counts.
    std::vector<std::string> want = x.clean;
    if (!x.imp.history()) {
        want = counted;
        want.insert(want.end(), x.clean.begin() + static_cast<long>(x.old), x.clean.end());
    }
    const std::vector<std::string> after = contents(check_base(base, true));
    EXPECT_EQ(after.size(), want.size());
    EXPECT_TRUE(after == want) << "messages lost, doubled or changed";
    if (x.imp.inbound) {
        EXPECT_TRUE(fs::is_empty(dir + "/" + INBOUND)) << "a packet is left after the rerun";
    }
}

// ---- the explorer ------------------------------------------------------------------------------

// The recorded calls that changed something, with each path cut to its file
// name: all must touch files of the base in `dir` (or, for an inbound
// importer, its packets: "in/NAME"). A cut to the length a file already has
// (vel_create's, after its write) changes nothing, and would otherwise stand
// for a length that only a lost write gave. The sync of a folder, which an
// inbound importer makes before it removes a packet, is left out: the
// rebuilding takes every create and delete to reach the disk in order.
void to_file_names(std::vector<plat_change>& rec, const std::string& dir, const importer& imp, files_t files) {
    const std::string& base = imp.base;
    const fs::path where = fs::canonical(dir);
    std::vector<plat_change> out;
    for (plat_change& c : rec) {
        ASSERT_FALSE(c.path.empty()) << "a change through a handle opened before the recording";
        const fs::path p(c.path);
        if (imp.inbound && c.kind == plat_change::SYNC && fs::is_directory(p)) continue;
        const fs::path folder = fs::weakly_canonical(p.parent_path());
        if (imp.inbound && folder == where / INBOUND) {
            c.path = INBOUND + "/" + p.filename().string();
            apply_call(files, c);
            out.push_back(std::move(c));
            continue;
        }
        EXPECT_EQ(folder, where) << c.path;
        c.path = p.filename().string();
        EXPECT_EQ(c.path.rfind(base + ".", 0), 0u) << c.path;
        if (c.kind == plat_change::TRUNCATE && files[c.path].size() == static_cast<std::size_t>(c.offset)) continue;
        apply_call(files, c);
        out.push_back(std::move(c));
    }
    rec = std::move(out);
}

struct crash_case {
    const importer* imp;
    bool existing;  // the base holds messages of an earlier import
};

void PrintTo(const crash_case& c, std::ostream* os) {
    *os << source_kind_name(c.imp->kind) << (c.existing ? ", existing base" : ", new base");
}

class CrashStates : public ::testing::TestWithParam<crash_case> {};

TEST_P(CrashStates, EveryStateIsSoundOrRefusedAndARerunStoresWhatIsMissing) {
    const importer& imp = *GetParam().imp;
    const bool existing = GetParam().existing;
    scoped_env tz("TZ"), velbbs("VELBBS"), sync("VEL_SYNC"), threads_env("VEL_THREADS");
    const std::string root = fresh_dir();
    const std::string tag = std::string(source_kind_name(imp.kind)) + (existing ? "-old" : "-new");
    std::vector<std::string> texts;
    for (unsigned i = 0; i < MESSAGES; ++i) texts.push_back(stress_text(tag, i));
    exploration x{imp, write_source(imp.kind, root + "/src", imp.base, texts), {}, 0};
    // An inbound importer tosses the packets of its own folder.
    files_t packets;
    if (imp.inbound) {
        for (const std::string& name : list_dir(root + "/src")) packets[INBOUND + "/" + name] = read_file(root + "/src/" + name);
        x.job.args = {INBOUND};
    }

    // The base before the run.
    const std::string before_dir = root + "/before";
    fs::create_directories(before_dir);
    std::vector<std::string> old;
    if (existing && imp.keeps) {
        // A history that is full from the start, of texts long gone, so that
        // every batch writes it whole without its oldest entries: the state
        // of any base in use for long. Its capacity takes every text of both
        // imports, so that a rerun finds them all.
        vel_close();
        vel_base.path = before_dir + "/" + imp.base;
        ASSERT_EQ(vel_open(VEL_TIMEOUT), 0);
        ASSERT_EQ(vel_create(OLD_MESSAGES + MESSAGES, VEL_CREATE_SPARE_LIMIT, VEL_CREATE_SPARE_WORD, VEL_TIMEOUT), 0);
        vel_close();
        bytes_t gone(4 * (MESSAGES + (imp.checks ? 0 : OLD_MESSAGES)));
        for (std::size_t i = 0; i < gone.size(); i += 4) vel_put32(&gone[i], 0x5EED0000u + static_cast<std::uint32_t>(i));
        write_file(vel_base.path + ".VCH", gone);
    }
    if (existing) {
        std::vector<std::string> earlier;
        for (unsigned i = 0; i < OLD_MESSAGES; ++i) earlier.push_back(stress_text(tag + "-earlier", i));
        const run_result r =
            run_job(imp, write_source(imp.kind, root + "/src-earlier", imp.base, earlier), before_dir, false);
        ASSERT_EQ(r.rc, 0) << r.out;
        old = contents(check_base(before_dir + "/" + imp.base));
        ASSERT_EQ(old.size(), OLD_MESSAGES);
    }
    files_t before = snapshot(before_dir, imp.base);
    before.insert(packets.begin(), packets.end());
    x.old = old.size();

    std::string line = std::string(source_kind_name(imp.kind)) + (existing ? ", existing base:" : ", new base:");
    for (std::size_t mode_no = 0; mode_no < std::size(MODES); ++mode_no) {
        const mode& m = MODES[mode_no];
        const mode_more& more = MODES_MORE[mode_no];
        if (more.after_removal && !imp.inbound) continue;
        const bool sync = m.power_cut && more.sync;
        SCOPED_TRACE(m.name);
        const std::string mode_dir = root + "/" + (!m.power_cut ? "kill" : more.after_removal ? "removed" : "power");
        // The clean run, recorded with the reader threads on, and once more
        // on one thread: the base is written on the program's own thread in
        // one order either way, so the two records must be the same, byte for
        // byte, where no clock tells them apart: both within one second (the
        // time stored) and each run shorter than a batch's age limit (a batch
        // that old is written early, wherever the run stands). A pair that is
        // not is run again; where none is (a slow or busy machine), the two
        // bases must still hold the same records.
        std::vector<plat_change> rec, one_thread;
        unsigned threads = 0;
        bool comparable = false;
        for (int attempt = 0; attempt < 5 && !comparable; ++attempt) {
            const std::int64_t second = plat_time();
            bool quick = true;
            for (const bool alone : {false, true}) {
                const std::string dir = mode_dir + (alone ? "/clean-one-thread" : "/clean");
                fs::remove_all(dir);
                put_files(dir, before);
                std::vector<plat_change>& into = alone ? one_thread : rec;
                into.clear();
                plat_setenv("VEL_THREADS", alone ? "1" : nullptr);
                plat_fail_clear();
                plat_record_changes(&into);
                const std::int64_t started = plat_clock_ms();
                const run_result r = run_job(imp, x.job, dir, sync);
                quick = quick && plat_clock_ms() - started < VEL_HOLD_MAX_MS;
                plat_record_changes(nullptr);
                plat_setenv("VEL_THREADS", nullptr);
                ASSERT_EQ(r.rc, 0) << r.out;
                if (!alone) threads = plat_threads_started();
                to_file_names(into, dir, imp, before);
                if (HasFailure()) return;
            }
            comparable = quick && plat_time() == second;
        }
        ASSERT_TRUE(threads > 0 || !imp.threaded) << "the recorded run started no thread";
        EXPECT_EQ(snapshot_timeless(mode_dir + "/clean", imp.base),
                  snapshot_timeless(mode_dir + "/clean-one-thread", imp.base))
            << "the threads change what is stored";
        if (comparable) {
            ASSERT_EQ(rec.size(), one_thread.size()) << "the threads change the calls that write the base";
            for (std::size_t i = 0; i < rec.size(); ++i) {
                const plat_change &a = rec[i], &b = one_thread[i];
                std::size_t at = 0;  // the first byte that differs
                while (at < a.bytes.size() && at < b.bytes.size() && a.bytes[at] == b.bytes[at]) ++at;
                ASSERT_TRUE(a.kind == b.kind && a.path == b.path && a.offset == b.offset && a.bytes == b.bytes)
                    << "call " << i + 1 << " of " << rec.size() << " differs from the one on one thread: "
                    << describe(rec, {i + 1, {}}) << "; on one thread " << describe(one_thread, {i + 1, {}})
                    << "; first difference at byte " << at;
            }
        }
        x.clean = contents(check_base(mode_dir + "/clean/" + imp.base));
        ASSERT_EQ(x.clean.size(), old.size() + MESSAGES);
        ASSERT_TRUE(std::equal(old.begin(), old.end(), x.clean.begin()));
        if (imp.inbound) {
            ASSERT_TRUE(fs::is_empty(mode_dir + "/clean/" + INBOUND)) << "a packet left by the clean run";
        }
        ASSERT_TRUE(rebuild(before, rec, {rec.size(), {}}) == state_files(mode_dir + "/clean", imp))
            << "the record does not rebuild the files of the run";

        std::size_t sampled = 0;  // prefixes of which not every combination was taken
        std::vector<state> all = m.power_cut ? power_cut_states(rec, &sampled) : kill_states(rec);
        if (more.after_removal) {
            const auto removal = std::find_if(rec.begin(), rec.end(), [](const plat_change& c) { return c.kind == plat_change::UNLINK; });
            ASSERT_NE(removal, rec.end()) << "the run removed no packet";
            const auto first = static_cast<std::size_t>(removal - rec.begin());
            std::erase_if(all, [&](const state& st) { return st.calls <= first; });
        }
        const std::vector<state> unique = distinct(all, before, rec);
        const std::vector<state> tried = spread(unique, states_to_try(m.power_cut));
        tally t;
        for (std::size_t i = 0; i < tried.size(); ++i) {
            SCOPED_TRACE(describe(rec, tried[i]));
            const std::string dir = mode_dir + "/" + std::to_string(i);
            expect_rerun(x, rebuild(before, rec, tried[i]), dir, t);
            if (HasFailure()) return;  // the folder stays for a look
            fs::remove_all(dir);
        }
        // A refusal changes nothing, but a write order that keeps the base
        // sound at every moment leaves nothing to refuse.
        EXPECT_EQ(t.refused, 0u) << "a crash left a base the start-up refuses as damaged";
        char part[200];
        std::snprintf(part, sizeof part,
                      " %s %zu of %zu distinct states (%zu built from %zu calls, %zu prefixes sampled, %u threads, "
                      "%s), %zu refused;",
                      m.name, t.tried, unique.size(), all.size(), rec.size(), sampled, threads,
                      comparable ? "the same calls on one thread" : "runs too slow to compare their calls", t.refused);
        line += part;
    }
    line.back() = '\n';
    std::printf("crash states %s", line.c_str());
}

std::vector<crash_case> all_cases() {
    std::vector<crash_case> cases;
    for (const importer& imp : IMPORTERS)
        for (bool existing : {false, true}) cases.push_back({&imp, existing});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Importers, CrashStates, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<crash_case>& p) {
                             return std::string(source_kind_name(p.param.imp->kind)) +
                                    (p.param.existing ? "_ExistingBase" : "_NewBase");
                         });

}  // namespace
