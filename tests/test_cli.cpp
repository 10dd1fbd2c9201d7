// Help and version: every program answers -h, --help, /? and --version alone
// with exit code 0 and touches nothing; every other command line keeps its
// usage line and exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

struct program {
    const char* name;
    const char* usage;  // the first line of the help
};
const program PROGRAMS[] = {
    {"fido2vel", "usage: fido2vel <fido_dir> <vel_name>"},
    {"INET2VEL", "Usage: INET2VEL <file_spec> <vel_name>"},
    {"inet2vel", "Usage: INET2VEL <file_spec> <vel_name>"},
    {"qwk2vel", "usage: qwk2vel <qwk_dir>"},
    {"subs2vel", "usage: subs2vel <sub_code>"},
    {"mail2vel", "usage: mail2vel"},
    {"mbox2vel", "usage: mbox2vel <mailbox> <vel_name>"},
    {"veldump", "usage: veldump [-v] [-c] [-u] [-t] [-n N[-M]] [--json | --mbox] [--charset CS] [--] <vel_name>"},
};

// The folder holds nothing but the output file of run().
bool untouched(const std::string& dir) {
    for (const std::string& n : list_dir(dir))
        if (n != ".stdout") return false;
    return true;
}

}  // namespace

TEST(Cli, HelpAndVersionAnswerAloneWithExitCodeZero) {
    const std::vector<std::string> env = {"TZ=GMT0", "VELBBS=."};
    for (const program& p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        const std::string dir = fresh_dir() + "/" + p.name;
        std::filesystem::create_directories(dir);
        for (const char* ask : {"-h", "--help", "/?"}) {
            const run_result r = run(p.name, dir, {ask}, env);
            EXPECT_EQ(r.rc, 0) << ask;
            EXPECT_EQ(r.out.rfind(std::string(p.usage) + "\n", 0), 0u) << ask << ": " << r.out;
            // The arguments are described, and the manual named.
            EXPECT_GT(r.out.size(), 200u) << r.out;
            EXPECT_NE(r.out.find("(1)."), std::string::npos) << r.out;
            EXPECT_EQ(r.out.back(), '\n');
        }
        const std::string name = std::string(p.name) == "inet2vel" ? "INET2VEL" : p.name;
        const run_result v = run(p.name, dir, {"--version"}, env);
        EXPECT_EQ(v.rc, 0);
        EXPECT_EQ(v.out, name + " (vel) " VEL_RELEASE "\n");
        EXPECT_TRUE(untouched(dir)) << "no base was opened";
    }
}

TEST(Cli, EveryOtherCommandLineAsBefore) {
    struct line_case {
        const char* program;
        std::vector<std::string> args;
        int rc;
        const char* out;
    };
    const line_case cases[] = {
        {"fido2vel", {}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n"},
        {"fido2vel", {"msgs"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n"},
        {"fido2vel", {"-H"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n"},
        {"fido2vel", {"--helpme"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n"},
        {"fido2vel", {"-version"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n"},
        {"INET2VEL", {"?"}, 1, "Usage: INET2VEL <file_spec> <vel_name>\r\n"},
        {"qwk2vel", {}, 1, "usage: qwk2vel <qwk_dir>\r\n"},
        // Help asked together with other arguments is an argument like any other.
        {"qwk2vel", {"-h", "more"}, 1, "error opening -h\\MESSAGES.DAT\n"},
        {"subs2vel", {}, 1, "usage: subs2vel <sub_code>\r\n"},
        {"subs2vel", {"--help", "more"}, 1,
         "VELBBS environment variable must be set.\r\nexample: SET VELBBS=C:\\VELBBS\r\n"},
        {"mail2vel", {"-x"}, 1, "VELBBS environment variable must be set.\r\nexample: SET VELBBS=C:\\VELBBS\r\n"},
        {"mail2vel", {"--version", "more"}, 1,
         "VELBBS environment variable must be set.\r\nexample: SET VELBBS=C:\\VELBBS\r\n"},
    };
    const std::string root = fresh_dir();
    for (const line_case& c : cases) {
        std::string what = c.program;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        const run_result r = run(c.program, root, c.args, {"VELBBS", "TZ=GMT0"});
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(untouched(root));
    }
    // veldump's errors go to standard error.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-h", "area"}, {"--version", "area"}, {"-?"}}) {
        const run_result r = run("veldump", root, args, {});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "");
    }
}

// A run whose last line is a progress line (ended by a carriage return only)
// gets a line end on a terminal, so the shell's prompt does not write over the
// last count; a pipe gets exactly the program's bytes.
TEST(Cli, LastProgressLineStaysOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
    const std::string dir = fresh_dir();
    const std::string bbs = std::string(VEL_EXAMPLES) + "/legacy";
    const std::string cmd = "cd " + shell_quote(dir) + " && VELBBS=" + shell_quote(bbs) + " TZ=GMT0 " +
                            shell_quote(std::string(VEL_BIN_DIR) + "/subs2vel") + " fidotech";
    const run_result piped = run("subs2vel", dir, {"fidotech"}, {"TZ=GMT0", "VELBBS=" + bbs});
    ASSERT_EQ(piped.rc, 0);
    ASSERT_FALSE(piped.out.empty());
    EXPECT_EQ(piped.out.back(), '\r') << "a pipe gets the bytes as they are";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // script(1) runs the command on a terminal of its own and copies what it
    // shows (a terminal turns "\n" into "\r\n").
    FILE* p = popen(("script -qec " + shell_quote(cmd) + " /dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string shown;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) shown.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown.substr(shown.size() - 3), "\r\r\n") << shown;
    EXPECT_EQ(shown.substr(0, shown.size() - 2), piped.out) << "nothing else changes";
}
