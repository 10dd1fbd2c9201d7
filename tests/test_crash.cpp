// Every importer killed at random moments (kill -9) and run again: the base
// is sound after every kill, and at the end every message is in it exactly
// once, but for at most one message per kill whose CRC was recorded just
// before the kill (pkt2vel, which removes what it has tossed: none at all,
// and no packet left).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "tests/sources.h"
#include "tests/stress_text.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// Runs the job in `cwd`, killed with SIGKILL after `ms` milliseconds unless it
// is done by then (0: never). True when it was killed.
bool run_killed_after(const import_job& job, const std::string& cwd, unsigned ms, int* rc) {
    std::string c = "cd " + shell_quote(cwd) + " && ";
    if (ms > 0) c.append("timeout -s KILL ").append(std::to_string(ms / 1000.0)).append(" ");
    c.append("env");
    for (const auto& e : job.env) c.append(" ").append(shell_quote(e));
    c.append(" ").append(shell_quote(std::string(VEL_BIN_DIR) + "/" + job.program));
    for (const auto& a : job.args) c.append(" ").append(shell_quote(a));
    c.append(" > /dev/null 2>&1");
    const int status = std::system(c.c_str());
    *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *rc == 137;  // what timeout gives for a child it killed
}

// A base made beforehand with a history of `capacity` entries: one that
// holds every text, or one so small that a rerun finds most of the texts it
// stored before by their keys and texts alone.
void make_base(const std::string& path, std::uint32_t capacity) {
    vel_close();
    vel_base.path = path;
    ASSERT_EQ(vel_open(VEL_TIMEOUT), 0);
    ASSERT_EQ(vel_create(capacity, VEL_CREATE_SPARE_LIMIT, VEL_CREATE_SPARE_WORD, VEL_TIMEOUT), 0);
    vel_close();
}

// The sanitizers make every run several times slower: smaller imports keep
// the kills within the test's time.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned SCALE = 4;
#else
constexpr unsigned SCALE = 1;
#endif

struct crash_case {
    source_kind kind;
    const char* base;      // in the folder the program runs in
    unsigned messages;
    bool history;          // whether the program checks the CRC history
    std::uint32_t capacity = VEL_MAX_CRCS_LIMIT;  // of the base's history
};

// One import until it completes, killed at random moments before: the base
// is sound after every kill, and at the end holds every message once (or,
// without a history, at least once) but for at most one per kill.
void crash_cycle(const crash_case& c, const std::string& root, unsigned cycle, std::mt19937& rnd,
                 unsigned* longest_ms, unsigned* kills_total) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::string dir = root + "/" + std::to_string(cycle);
    const std::string tag = std::string("crash-") + source_kind_name(c.kind) + "-" + std::to_string(cycle);
    std::vector<std::string> texts;
    for (unsigned i = 0; i < c.messages / SCALE; ++i) texts.push_back(stress_text(tag, i));
    const import_job job = write_source(c.kind, dir + "/src", c.base, texts);
    const std::string base = dir + "/" + c.base;
    make_base(base, c.capacity);

    unsigned kills = 0;
    for (unsigned run = 1;; ++run) {
        // Anywhere in a run as long as the last complete one; after
        // ten kills the run may finish (a rerun repeats the work of the texts
        // before, which in subs2vel and mail2vel includes writing their data).
        const unsigned ms =
            kills < 10 ? std::uniform_int_distribution<unsigned>(2, std::max(*longest_ms, 3u))(rnd) : 0;
        const auto t0 = std::chrono::steady_clock::now();
        int rc = 0;
        const bool killed = run_killed_after(job, dir, ms, &rc);
        const auto took = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        vel_check_report report;
        ASSERT_EQ(vel_check_base(base, report), 0);
        ASSERT_TRUE(report.sound()) << "after a kill at " << ms << " ms (run " << run << "): "
                                    << report.problems.front();
        if (killed) {
            ++kills;
            continue;
        }
        ASSERT_EQ(rc, 0) << "run " << run << " ended by itself with an error";
        // The next kills fall within what a complete run takes now.
        *longest_ms = std::max(took, 3u);
        break;
    }
    *kills_total += kills;

    const stored_base b = check_base(base, true);
    std::map<std::string, unsigned> seen;
    for (const auto& m : b.msgs) {
        std::string t = m.data.at(0);
        // An mbox message's last line keeps its line end.
        if (c.kind == SRC_MBOX && !t.empty() && t.back() == '\n') t.pop_back();
        ++seen[t];
    }
    unsigned missing = 0;
    for (const std::string& t : texts) {
        const auto it = seen.find(t);
        const unsigned n = it == seen.end() ? 0 : it->second;
        if (n == 0) ++missing;
        if (c.history) {
            EXPECT_LE(n, 1u) << "stored twice: " << t.substr(0, 30);
        } else {
            EXPECT_GE(n, 1u) << "the last, complete run stores every file: " << t.substr(0, 30);
        }
        if (it != seen.end()) seen.erase(it);
    }
    EXPECT_TRUE(seen.empty()) << "a text that is no source: " << seen.begin()->first.substr(0, 30);
    EXPECT_LE(missing, kills) << "at most one message lost per kill";
    if (c.kind == SRC_PKT) {
        EXPECT_EQ(missing, 0u) << "a packet is removed only once its messages are stored";
        EXPECT_TRUE(fs::is_empty(dir + "/src")) << "every packet tossed is removed";
    }
    std::printf("%s cycle %u: %u kills, %u messages lost with their CRC recorded\n", source_kind_name(c.kind),
                cycle, kills, missing);
}

void crash_test(const crash_case& c) {
    const std::string root = fresh_dir();
    std::mt19937 rnd(static_cast<unsigned>(c.kind) * 7919u + 17u);
    unsigned longest_ms = 150, kills = 0, cycles = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (kills < 50 && std::chrono::steady_clock::now() < deadline && !testing::Test::HasFailure())
        crash_cycle(c, root, ++cycles, rnd, &longest_ms, &kills);
    EXPECT_GE(kills, 50u) << "in " << cycles << " imports";
    testing::Test::RecordProperty("kills", static_cast<int>(kills));
    std::printf("%s: %u kills in %u imports\n", source_kind_name(c.kind), kills, cycles);
}

}  // namespace

TEST(Crash, Fido2vel) { crash_test({SRC_FIDO, "AREA", 1000, true}); }
TEST(Crash, Qwk2vel) { crash_test({SRC_QWK, "7", 1000, true}); }
TEST(Crash, Subs2vel) { crash_test({SRC_SUBS, "7", 1000, true}); }
// mail2vel creates its base without a history; this one was made with one.
TEST(Crash, Mail2vel) { crash_test({SRC_MAIL, "MAIL", 1000, true}); }
// INET2VEL keeps no history: every run stores every file again.
TEST(Crash, Inet2vel) { crash_test({SRC_INET, "INET", 500, false}); }
TEST(Crash, Mbox2vel) { crash_test({SRC_MBOX, "INBOX", 1000, true}); }
TEST(Crash, Pkt2vel) { crash_test({SRC_PKT, "AREA", 1000, true}); }
// A history of 16 entries forgets the texts of every batch but the last
// before the kill: the rerun knows them by their keys and texts.
TEST(Crash, Fido2velSmallHistory) { crash_test({SRC_FIDO, "AREA", 1000, true, 16}); }
TEST(Crash, Qwk2velSmallHistory) { crash_test({SRC_QWK, "7", 1000, true, 16}); }
TEST(Crash, Subs2velSmallHistory) { crash_test({SRC_SUBS, "7", 1000, true, 16}); }
TEST(Crash, Mail2velSmallHistory) { crash_test({SRC_MAIL, "MAIL", 1000, true, 16}); }
TEST(Crash, Mbox2velSmallHistory) { crash_test({SRC_MBOX, "INBOX", 1000, true, 16}); }
TEST(Crash, Pkt2velSmallHistory) { crash_test({SRC_PKT, "AREA", 1000, true, 16}); }

namespace {

struct rerun_case {
    source_kind kind;
    const char* base;
    bool duplicates_known;  // false: the program or its base keeps no history
};

// The texts of the base's messages, each with the number of times it is there.
std::map<std::string, unsigned> stored_texts(const std::string& base, source_kind kind) {
    std::map<std::string, unsigned> seen;
    for (const auto& m : check_base(base, true).msgs) {
        std::string t = m.data.at(0);
        if (kind == SRC_MBOX && !t.empty() && t.back() == '\n') t.pop_back();
        ++seen[t];
    }
    return seen;
}

}  // namespace

// An import stopped after more messages than the history of a new base holds
// (2000), then run again over the whole source: the rerun stores only the
// messages the first run did not get to, where the program checks the
// history (mail2vel's MAIL keeps none, INET2VEL asks none: they store all
// again).
TEST(Rerun, AnImportStoppedLateStoresOnlyWhatIsMissing) {
    constexpr unsigned DONE = 2300 / SCALE, ALL = 2600 / SCALE;
    const rerun_case cases[] = {
        {SRC_FIDO, "AREA", true}, {SRC_QWK, "7", true},      {SRC_SUBS, "GENERAL", true},
        {SRC_MBOX, "INBOX", true}, {SRC_MAIL, "MAIL", false}, {SRC_INET, "INET", false},
        {SRC_PKT, "AREA", true},
    };
    const std::string root = fresh_dir();
    for (const rerun_case& c : cases) {
        SCOPED_TRACE(source_kind_name(c.kind));
        const std::string dir = root + "/" + source_kind_name(c.kind);
        std::vector<std::string> texts;
        for (unsigned i = 0; i < ALL; ++i) texts.push_back(stress_text(std::string("rerun-") + source_kind_name(c.kind), i));
        const import_job part =
            write_source(c.kind, dir + "/part", c.base, std::vector<std::string>(texts.begin(), texts.begin() + DONE));
        const import_job whole = write_source(c.kind, dir + "/whole", c.base, texts);
        const run_result first = run(part.program, dir, part.args, part.env);
        ASSERT_EQ(first.rc, 0) << first.out;
        const run_result again = run(whole.program, dir, whole.args, whole.env);
        ASSERT_EQ(again.rc, 0) << again.out;

        const std::map<std::string, unsigned> seen = stored_texts(dir + "/" + c.base, c.kind);
        unsigned total = 0;
        for (const auto& [text, n] : seen) total += n;
        EXPECT_EQ(seen.size(), ALL) << "every text is there";
        EXPECT_EQ(total, c.duplicates_known ? ALL : DONE + ALL);
        for (unsigned i = 0; i < ALL; ++i) {
            const auto it = seen.find(texts[i]);
            ASSERT_NE(it, seen.end()) << i;
            EXPECT_EQ(it->second, c.duplicates_known || i >= DONE ? 1u : 2u) << "text " << i;
        }
        if (c.kind == SRC_MBOX) {
            const std::string line =
                std::to_string(ALL - DONE) + " messages stored, " + std::to_string(DONE) + " duplicates";
            EXPECT_NE(again.out.find(line), std::string::npos) << again.out;
        }
    }
}
