// Many importers of different kinds at once into one base, with a reading
// bulletin-board system beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "tests/sources.h"
#include "tests/stress_text.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// Each piece goes through shell_quote on its own, so a blank or a quote inside a path or an
// argument still reaches the program as part of one word. The job's variables are passed through
// env, which sets them for that one process and leaves the script and the other jobs untouched.
std::string command(const import_job& job) {
    std::string c = "env";
    for (const auto& e : job.env) c.append(" ").append(shell_quote(e));
    c.append(" ").append(shell_quote(std::string(VEL_BIN_DIR) + "/" + job.program));
    for (const auto& a : job.args) c.append(" ").append(shell_quote(a));
    return c;
}

struct outcome {
    std::vector<int> rcs;
    std::vector<std::string> outs;
    int reader_rc = -1;
    std::string reader_out;
};

// Starts every job and the reader together in `root`, waits for the jobs,
// then stops the reader.
outcome run_together(const std::string& root, const std::string& base, const std::vector<import_job>& jobs) {
    // The stop file is removed first, since one left over would already be there when the reader
    // starts. R keeps the reader's process number and P gathers those of the importers, because
    // the script must wait for the importers alone: the reader runs on until the stop file that
    // follows them.
    std::string script = "cd " + shell_quote(root) + " || exit 1; rm -f stop; " +
                         shell_quote(std::string(VEL_TEST_BIN_DIR) + "/bbs_reader") + " " + shell_quote(base) +
                         " stop > reader.out 2>&1 & R=$!; P=;";
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const std::string n = std::to_string(k);
        // The braces put the program and the echo into one background job, so rcN gets the
        // program's own exit code; std::system sees only that of the script. Bash expands $P when
        // the line runs, so each job adds its number to those before it.
        script += " { " + command(jobs[k]) + " > out" + n + " 2>&1; echo $? > rc" + n + "; } & P=\"$P $!\";";
    }
    script += " wait $P; touch stop; wait $R; echo $? > reader.rc";
    EXPECT_EQ(std::system(("bash -c " + shell_quote(script)).c_str()), 0);
    outcome o;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        o.rcs.push_back(std::atoi(to_string(read_file(root + "/rc" + std::to_string(k))).c_str()));
        o.outs.push_back(to_string(read_file(root + "/out" + std::to_string(k))));
    }
    o.reader_rc = std::atoi(to_string(read_file(root + "/reader.rc")).c_str());
    o.reader_out = to_string(read_file(root + "/reader.out"));
    return o;
}

// Both reader conditions are needed: " torn 0" would also hold for a reader that came too late to
// read. rfind from position 0 can match only at the very start, so npos means that the output does
// not begin with a count of zero.
void expect_clean(const outcome& o, const std::vector<import_job>& jobs) {
    for (std::size_t k = 0; k < jobs.size(); ++k) EXPECT_EQ(o.rcs[k], 0) << jobs[k].program << ": " << o.outs[k];
    EXPECT_EQ(o.reader_rc, 0) << o.reader_out;
    EXPECT_NE(o.reader_out.find(" torn 0\n"), std::string::npos) << o.reader_out;
    EXPECT_EQ(o.reader_out.rfind("reads 0 ", 0), std::string::npos) << "the reader read nothing";
}

std::vector<std::string> sorted_texts(const stored_base& b) {
    std::vector<std::string> t;
    for (const auto& m : b.msgs) t.push_back(m.data.empty() ? "<none>" : m.data[0]);
    std::sort(t.begin(), t.end());
    return t;
}

std::vector<std::uint32_t> history(const std::string& base) {
    const bytes_t raw = read_file(base + ".VCH");
    std::vector<std::uint32_t> crcs;
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) crcs.push_back(vel_get32(&raw[i]));
    return crcs;
}

std::uint32_t crc_of(const std::string& text) { return crc32_text(text.data(), text.size()); }

// Two of each kind. Six of the eight keep a history, which gives 6 x 400 = 2400 CRCs for its 2000
// places.
constexpr source_kind MIX[8] = {SRC_FIDO, SRC_QWK, SRC_INET, SRC_SUBS, SRC_FIDO, SRC_QWK, SRC_INET, SRC_SUBS};

}  // namespace

TEST(Stress, EightImportersOfFourKindsIntoOneBase) {
    // 8 x 400 messages: more texts with a CRC (fido2vel, qwk2vel, subs2vel)
    // than the history's 2000 entries hold.
    constexpr unsigned PER_JOB = 400;
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing base" : "a new base");
        const std::string root = fresh_dir() + (existing ? "/old" : "/new");
        fs::create_directories(root);
        std::vector<std::string> expected;
        // The 25 earlier texts must survive the crowd too, so they join the expected ones: 3225
        // messages in the end, against 3200 for a new base.
        if (existing) {
            std::vector<std::string> first;
            for (unsigned i = 0; i < 25; ++i) first.push_back(stress_text("before", i));
            const import_job j = write_source(SRC_FIDO, root + "/src-before", "7", first);
            ASSERT_EQ(run(j.program, root, j.args, j.env).rc, 0);
            expected = first;
        }
        std::vector<import_job> jobs;
        std::vector<std::vector<std::string>> writers;  // the texts of each writer that keeps a history
        if (existing) writers.push_back(expected);
        for (unsigned k = 0; k < 8; ++k) {
            std::vector<std::string> texts;
            const std::string tag = std::string(source_kind_name(MIX[k])) + "-" + std::to_string(k);
            for (unsigned i = 0; i < PER_JOB; ++i) texts.push_back(stress_text(tag, i));
            jobs.push_back(write_source(MIX[k], root + "/src" + std::to_string(k), "7", texts));
            expected.insert(expected.end(), texts.begin(), texts.end());
            // Texts of SRC_INET stay out of writers, so a CRC of one of them in the history fails
            // the lookup further down.
            if (MIX[k] != SRC_INET) writers.push_back(texts);
        }
        const outcome o = run_together(root, "7", jobs);
        expect_clean(o, jobs);

        const stored_base b = check_base(root + "/7");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted_texts(b), expected) << "every message exactly once";
        EXPECT_EQ(b.status.total_msgs, expected.size());

        // The history is full: 2000 of the 2400 texts that keep one.
        const std::vector<std::uint32_t> hist = history(root + "/7");
        EXPECT_EQ(hist.size(), 2000u);
        EXPECT_EQ(std::set<std::uint32_t>(hist.begin(), hist.end()).size(), hist.size()) << "no CRC twice";
        // Each writer adds its CRCs in its own order, so what the history
        // dropped is, for every writer, its first texts: the history holds
        // each writer's newest, in order, and nothing else.
        std::map<std::uint32_t, std::pair<std::size_t, unsigned>> origin;  // crc -> writer, message
        for (std::size_t k = 0; k < writers.size(); ++k)
            for (unsigned i = 0; i < writers[k].size(); ++i) origin[crc_of(writers[k][i])] = {k, i};
        std::vector<std::vector<unsigned>> kept(writers.size());
        for (std::uint32_t c : hist) {
            auto it = origin.find(c);
            ASSERT_NE(it, origin.end()) << "a CRC of no text with a history";
            kept[it->second.first].push_back(it->second.second);
        }
        for (std::size_t k = 0; k < writers.size(); ++k) {
            SCOPED_TRACE("writer " + std::to_string(k));
            // With an existing base the 25 early CRCs were the first in; 2425 are added and 425
            // dropped from the old end, so that writer has none left.
            if (kept[k].empty()) continue;  // all of them older than the 2000 kept
            const unsigned first = kept[k].front();
            // If 120 of a writer's 400 texts were dropped, kept[k] must read 120, 121 and so on to
            // 399: no gap, no swap, and the last one present.
            for (std::size_t j = 0; j < kept[k].size(); ++j) EXPECT_EQ(kept[k][j], first + j);
            EXPECT_EQ(kept[k].back() + 1, writers[k].size()) << "the newest are kept";
        }
    }
}

// Eight imports of 150 texts make 1200 attempts, of which 150 may store. Whichever importer claims
// a CRC first wins, and the rest must still exit with 0, since a duplicate is no failure. SRC_INET
// is left out because it does not check the history.
TEST(Stress, ConcurrentCopiesOfTheSameTextsAreStoredOnce) {
    const std::string root = fresh_dir();
    std::vector<std::string> texts;
    for (unsigned i = 0; i < 150; ++i) texts.push_back(stress_text("same", i));
    // Every kind that checks the history, each importing all of the texts.
    const source_kind kinds[8] = {SRC_FIDO, SRC_QWK, SRC_SUBS, SRC_FIDO, SRC_QWK, SRC_SUBS, SRC_FIDO, SRC_QWK};
    std::vector<import_job> jobs;
    for (unsigned k = 0; k < 8; ++k) jobs.push_back(write_source(kinds[k], root + "/src" + std::to_string(k), "7", texts));
    const outcome o = run_together(root, "7", jobs);
    expect_clean(o, jobs);
    const stored_base b = check_base(root + "/7", true);  // a duplicate in subs2vel leaves its data blocks
    std::vector<std::string> want = texts;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_texts(b), want);
    // 150 entries: a refused duplicate leaves no second CRC behind.
    EXPECT_EQ(history(root + "/7").size(), texts.size());
}
