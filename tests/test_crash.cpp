// Every importer killed at random moments (kill -9) and run again: the base
// is sound after every kill, and at the end every message is in it exactly
// once, but for at most one message per kill whose CRC was recorded just
// before the kill.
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

// A base made beforehand with a history that holds every text, so a rerun
// knows each text it stored before.
void make_base(const std::string& path) {
    vel_close();
    vel_base.path = path;
    ASSERT_EQ(vel_open(VEL_TIMEOUT), 0);
    ASSERT_EQ(vel_create(VEL_MAX_CRCS_LIMIT, VEL_CREATE_SPARE_LIMIT, VEL_CREATE_SPARE_WORD, VEL_TIMEOUT), 0);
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
    make_base(base);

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
