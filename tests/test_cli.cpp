// Help and version: every program answers -h, --help, /? and --version alone
// with exit code 0 and touches nothing; every other command line of the
// design's programs keeps its usage line and exit code, an ignored argument
// warned about on standard error; mbox2vel and veldump read their command
// lines as Unix tools do.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cli.h"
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
    {"mbox2vel", "usage: mbox2vel [--raw] [--charset CS] <mailbox> <vel_name>"},
    {"veldump", "usage: veldump [-v] [-c] [-u] [-t] [-n N[-M]] [--json | --mbox] [--charset CS] [--no-private] [--] <vel_name>"},
};

// The folder holds nothing but the output file of run().
bool untouched(const std::string& dir) {
    for (const std::string& n : list_dir(dir))
        if (n != ".stdout") return false;
    return true;
}

// What --version shows: the name and version, then the copyright line of the
// licence the source is under, and what the licence allows.
std::string version_text(const std::string& name) {
    const std::string licence = to_string(read_file(std::string(VEL_EXAMPLES) + "/../LICENSE"));
    EXPECT_EQ(licence.rfind("MIT License\n", 0), 0u);
    const std::size_t at = licence.find("\nCopyright ");
    EXPECT_NE(at, std::string::npos);
    const std::string copyright = licence.substr(at + 1, licence.find('\n', at + 1) - at);
    return name + " (vel) " VEL_RELEASE "\n" + copyright +
           "License MIT: free to use, change and redistribute, with this notice kept.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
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
        EXPECT_EQ(v.out, version_text(name));
        EXPECT_EQ(v.err, "");
        EXPECT_TRUE(untouched(dir)) << "no base was opened";
    }
}

TEST(Cli, EveryOtherCommandLineAsBefore) {
    struct line_case {
        const char* program;
        std::vector<std::string> args;
        int rc;
        const char* out;
        const char* warned;  // what standard error begins with
    };
    const char* const velbbs = "VELBBS environment variable must be set.\r\nexample: SET VELBBS=C:\\VELBBS\r\n";
    const line_case cases[] = {
        {"fido2vel", {}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n", ""},
        {"fido2vel", {"msgs"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n", ""},
        {"fido2vel", {"-H"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n", ""},
        {"fido2vel", {"--helpme"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n", ""},
        {"fido2vel", {"-version"}, 1, "usage: fido2vel <fido_dir> <vel_name>\r\n", ""},
        {"fido2vel", {"nosuch", "area", "y", "--help"}, 1, "error opening NOSUCH\n",
         "fido2vel: extra argument 'y' ignored\nfido2vel: extra argument '--help' ignored\n"},
        {"INET2VEL", {"?"}, 1, "Usage: INET2VEL <file_spec> <vel_name>\r\n", ""},
        {"INET2VEL", {"nosuch/*", "inet", "z"}, 1, "Error opening nosuch\r\n", "INET2VEL: extra argument 'z' ignored\n"},
        {"inet2vel", {"nosuch/*", "inet", "z"}, 1, "Error opening nosuch\r\n", "INET2VEL: extra argument 'z' ignored\n"},
        {"qwk2vel", {}, 1, "usage: qwk2vel <qwk_dir>\r\n", ""},
        // Help asked together with other arguments is an argument like any other.
        {"qwk2vel", {"-h", "more"}, 1, "error opening -h\\MESSAGES.DAT\n", "qwk2vel: extra argument 'more' ignored\n"},
        {"subs2vel", {}, 1, "usage: subs2vel <sub_code>\r\n", ""},
        {"subs2vel", {"--help", "more"}, 1, velbbs, "subs2vel: extra argument 'more' ignored\n"},
        {"mail2vel", {}, 1, velbbs, ""},
        {"mail2vel", {"-x"}, 1, velbbs, "mail2vel: extra argument '-x' ignored\n"},
        {"mail2vel", {"--version", "more"}, 1, velbbs,
         "mail2vel: extra argument '--version' ignored\nmail2vel: extra argument 'more' ignored\n"},
    };
    const std::string root = fresh_dir();
    for (const line_case& c : cases) {
        std::string what = c.program;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        const run_result r = run(c.program, root, c.args, {"VELBBS", "TZ=GMT0"});
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(c.warned, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("ignored", std::strlen(c.warned)), std::string::npos) << "one warning each: " << r.err;
        EXPECT_TRUE(untouched(root));
    }
}

// An argument the design's programs ignore changes nothing but the warning:
// the same lines, the same exit code, the same base.
TEST(Cli, IgnoredArgumentsAreWarnedAboutAndChangeNothingElse) {
    const std::string ex = VEL_EXAMPLES;
    struct run_case {
        const char* program;
        std::vector<std::string> args;
        std::string base;
    };
    const run_case cases[] = {
        {"fido2vel", {ex + "/fido", "area"}, "AREA"},
        {"INET2VEL", {ex + "/inet/*.TXT", "inet"}, "INET"},
        {"qwk2vel", {ex + "/qwk"}, "1"},
        {"subs2vel", {"fidotech"}, "FIDOTECH"},
        {"mail2vel", {}, "MAIL"},
    };
    const std::vector<std::string> env = {"TZ=GMT0", "VELBBS=" + ex + "/legacy"};
    const std::string root = fresh_dir();
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string plain = root + "/" + c.program + "-plain", extra = root + "/" + c.program + "-extra";
        std::filesystem::create_directories(plain);
        std::filesystem::create_directories(extra);
        const run_result a = run(c.program, plain, c.args, env);
        std::vector<std::string> more = c.args;
        more.insert(more.end(), {"-v", "two words"});
        const run_result b = run(c.program, extra, more, env);
        ASSERT_EQ(a.rc, 0) << a.out;
        EXPECT_EQ(b.rc, a.rc);
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(b.err, std::string(c.program) + ": extra argument '-v' ignored\n" + c.program +
                             ": extra argument 'two words' ignored\n" + a.err);
        EXPECT_EQ(list_dir(extra), list_dir(plain));
        EXPECT_EQ(snapshot_timeless(extra, c.base), snapshot_timeless(plain, c.base));
        check_base(extra + "/" + c.base);
    }
}

// mbox2vel and veldump: -h, --help and --version anywhere before "--", an
// unknown option or a line that cannot run named on standard error with exit
// code 2, and nothing made.
TEST(Cli, OurProgramsReadTheirCommandLinesAsUnixToolsDo) {
    const std::string dir = fresh_dir();
    write_file(dir + "/box.mbox", "From a\nSubject: s\n\nbody\n");
    const std::string mbox_usage = "usage: mbox2vel [--raw] [--charset CS] <mailbox> <vel_name>\n";
    const std::string dump_usage = std::string(PROGRAMS[7].usage) + "\n";
    const std::string version = "\x02";  // stands for version_text(program)
    const std::string any = "\x01";      // standard error not looked at
    struct line_case {
        const char* program;
        std::vector<std::string> args;
        int rc;
        std::string out;  // what standard output begins with
        std::string err;  // all of standard error
    };
    const line_case cases[] = {
        {"mbox2vel", {"box.mbox", "--help"}, 0, mbox_usage, ""},
        {"mbox2vel", {"box.mbox", "b", "-h"}, 0, mbox_usage, ""},
        {"mbox2vel", {"-x", "--help", "b"}, 0, mbox_usage, ""},
        {"mbox2vel", {"box.mbox", "b", "--version"}, 0, version, ""},
        {"mbox2vel", {"--version", "--help"}, 0, version, ""},
        {"mbox2vel", {"-x", "box.mbox", "b"}, 2, "", "mbox2vel: unknown option '-x'\nTry 'mbox2vel --help'.\n"},
        {"mbox2vel", {"box.mbox", "b", "--quiet"}, 2, "", "mbox2vel: unknown option '--quiet'\nTry 'mbox2vel --help'.\n"},
        {"mbox2vel", {"box.mbox", "b", "--help=no"}, 2, "",
         "mbox2vel: option '--help' takes no value\nTry 'mbox2vel --help'.\n"},
        // After "--" every word is a name: here a mailbox that is not there.
        {"mbox2vel", {"--", "--help", "b"}, 1, "error opening --help\n", any},
        {"veldump", {"-c", "area", "--help"}, 0, dump_usage, ""},
        {"veldump", {"-vh"}, 0, dump_usage, ""},
        {"veldump", {"--jsn", "-h"}, 0, dump_usage, ""},
        {"veldump", {"area", "--version"}, 0, version, ""},
        {"veldump", {"-?"}, 2, "", "veldump: unknown option '-?'\nTry 'veldump --help'.\n"},
        {"veldump", {"-vx", "area"}, 2, "", "veldump: unknown option '-x'\nTry 'veldump --help'.\n"},
        {"veldump", {"--jsn=1", "area"}, 2, "", "veldump: unknown option '--jsn'\nTry 'veldump --help'.\n"},
        {"veldump", {"--json=1", "area"}, 2, "", "veldump: option '--json' takes no value\nTry 'veldump --help'.\n"},
        {"veldump", {"area", "-n"}, 2, "", "veldump: option '-n' needs a value\nTry 'veldump --help'.\n"},
        {"veldump", {"--", "--version"}, 1, "", any},
    };
    for (const line_case& c : cases) {
        std::string what = c.program;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        const run_result r = run(c.program, dir, c.args, {"TZ=GMT0"});
        EXPECT_EQ(r.rc, c.rc);
        if (c.out == version) {
            EXPECT_EQ(r.out, version_text(c.program));
        } else if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        }
        if (c.err != any) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"box.mbox"}) << "nothing is made";
    }
}

// How cli_parse splits a line: groups of letters, values joined or apart, long
// values after '=' or apart, "-" and everything after "--" as operands.
TEST(Cli, ParseSplitsOptionsValuesAndOperands) {
    const cli_option options[] = {{'v', nullptr, false}, {'n', nullptr, true}, {0, "json", false}, {0, "charset", true}};
    const cli_program program = {"prog", "usage: prog", "help\n"};
    struct parse_case {
        std::vector<std::string> args;
        const char* read;  // each item: an option's letter or name, '=' and its value; or an operand in []
    };
    const parse_case cases[] = {
        {{"a", "b"}, "[a] [b]"},
        {{"-vn3", "a"}, "v n=3 [a]"},
        {{"-n", "-3", "a"}, "n=-3 [a]"},
        {{"-vvn", "4-5"}, "v v n=4-5"},
        {{"--charset=CP866", "--charset", "--json", "--json"}, "charset=CP866 charset=--json json"},
        {{"--charset="}, "charset="},
        {{"-", "a", "--", "-v", "--help", "--"}, "[-] [a] [-v] [--help] [--]"},
        {{""}, "[]"},
    };
    for (const parse_case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("prog")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        std::vector<cli_arg> out;
        ASSERT_EQ(cli_parse(static_cast<int>(argv.size()), argv.data(), program, options, out), CLI_GO);
        std::string read;
        for (const cli_arg& a : out) {
            if (!read.empty()) read += ' ';
            if (!a.option)
                read += "[" + a.value + "]";
            else
                read += (a.option->name ? std::string(a.option->name) : std::string(1, a.option->letter)) +
                        (a.option->takes_value ? "=" + a.value : "");
        }
        EXPECT_EQ(read, c.read);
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
