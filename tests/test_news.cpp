// scripts/serve-news.sh: bases served to newsreaders through public-inbox,
// fetched over NNTP with Python's nntplib, a client nobody here wrote.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fido_fixture.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// Runs the news-serving script as a user would, through the shell in a fresh directory, and
// compares its exit code and output with exact text. The first test converts sample messages to
// bases, serves them, reads them back with a generated Python client, then adds messages and
// serves again on the same port and news directory. Its steps build on each other: article numbers
// and counts expected later include what earlier runs stored. The second test covers refused
// arguments and bases. Where public-inbox is needed but not installed, a test skips instead of
// failing.
struct shell_result {
    int rc = -1;
    std::string out, err;
};

// `cmd` run by the shell in `cwd`.
shell_result shell(const std::string& cwd, const std::string& cmd) {
    // The braces make the redirections cover the whole of cmd, even when it is several commands.
    // The files are opened after the cd, so they land in cwd, where they are read back.
    const std::string full = "cd " + shell_quote(cwd) + " && { " + cmd + " ; } > .out 2> .err";
    const int rc = std::system(full.c_str());
    shell_result r;
    // std::system gives a wait status, not an exit code: on Linux an exit with 2 arrives as 512
    // and is unpacked here. A shell that could not be started or was killed by a signal gives -1,
    // which no expected code matches.
    r.rc = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = to_string(read_file(cwd + "/.out"));
    r.err = to_string(read_file(cwd + "/.err"));
    fs::remove(cwd + "/.out");
    fs::remove(cwd + "/.err");
    return r;
}

// The script is found beside the examples directory: /src/examples gives
// /src/scripts/serve-news.sh. A trailing slash on VEL_EXAMPLES would break this, as parent_path
// would then strip just the slash.
std::string script() { return (fs::path(VEL_EXAMPLES).parent_path() / "scripts/serve-news.sh").string(); }

// A Python that has nntplib (removed from Python in 3.13): the system's
// first, then the one on PATH; "" when there is none.
std::string nntp_python() {
    for (const char* p : {"/usr/bin/python3", "python3"})
        if (std::system((std::string(p) + " -W ignore -c 'import nntplib' >/dev/null 2>&1").c_str()) == 0) return p;
    return {};
}

// Stops the server a test started, by the process id it wrote, whatever
// the test did.
struct server_guard {
    std::string pidfile;
    ~server_guard() {
        const std::string pid = to_string(read_file(pidfile));
        // atol gives 0 for text without a leading number. The test for n > 1 matters because kill
        // treats 0 as the caller's own process group, -1 as every process it may signal, and 1 is
        // init.
        if (const long n = std::atol(pid.c_str()); n > 1) ::kill(static_cast<pid_t>(n), SIGTERM);
    }
};

// Every group's articles over NNTP, one line each: number, subject, and the
// subjects of its References, the first first; then the checks that failed.
const char* const FETCH = R"PY(import email, email.policy, nntplib, sys
s = nntplib.NNTP('127.0.0.1', int(sys.argv[1]))
failures = []
groups = sorted(name for name, _, _, _ in s.list()[1])
print('groups', ' '.join(groups))
for g in sys.argv[2:]:
    _, count, first, last, _ = s.group(g)
    _, over = s.over((first, last)) if int(count) else (None, [])
    subject = {o['message-id']: nntplib.decode_header(o['subject']) for _, o in over}
    if len(subject) != len(over):
        failures.append('%s: two articles with one Message-ID' % g)
    print('group', g, len(over))
    for n, o in over:
        refs = o['references'].split()
        print(n, subject[o['message-id']], '<', ' > '.join(subject.get(r, '?') for r in refs) or '-')
        _, article = s.article(n)
        m = email.message_from_bytes(b'\r\n'.join(article.lines), policy=email.policy.default)
        if m['Newsgroups'] != g:
            failures.append('%s %d: Newsgroups %s' % (g, n, m['Newsgroups']))
        if m['Subject'] != subject[o['message-id']]:
            failures.append('%s %d: Subject %s' % (g, n, m['Subject']))
        if 'Caf' in m['Subject'] and 'Señor Björn' not in m.get_content():
            failures.append('%s %d: text %r' % (g, n, m.get_content()))
s.quit()
print('\n'.join(failures) or 'fetched')
)PY";

TEST(News, BasesServedOverNntpAndASecondRunAddsOnlyTheNewMessages) {
    if (std::system("command -v public-inbox-init >/dev/null && command -v public-inbox-nntpd >/dev/null") != 0)
        GTEST_SKIP() << "public-inbox is not installed";
    const std::string python = nntp_python();
    if (python.empty()) GTEST_SKIP() << "no python3 with nntplib";
    const std::string dir = fresh_dir();
    const std::string examples = VEL_EXAMPLES;
    const std::string bin = VEL_BIN_DIR;
    ASSERT_EQ(shell(dir, "TZ=GMT0 " + bin + "/fido2vel " + examples + "/fido area").rc, 0);
    // The pattern is in single quotes so that the converter, not the shell, receives the asterisk.
    ASSERT_EQ(shell(dir, "TZ=GMT0 " + bin + "/INET2VEL '" + examples + "/inet/*.TXT' x.inet").rc, 0);
    // A free port on the loopback address.
    const shell_result port = shell(dir, python + " -c 'import socket; s = socket.socket(); "
                                                  "s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'");
    ASSERT_EQ(port.rc, 0) << port.err;
    // The newline printed by Python has to go: the port is put in the middle of command lines, and
    // a newline there would end the command early.
    const std::string p = port.out.substr(0, port.out.find('\n'));
    // Declared before the server is first started, so that an ASSERT that returns early still
    // stops it.
    server_guard guard{dir + "/news/nntpd.pid"};
    const std::string serve = "VELDUMP=" + bin + "/veldump " + shell_quote(script()) + " -d news -p " + p + " ";
    // The arguments after the port are the groups to fetch, in the order they are printed.
    const std::string fetch = python + " -W ignore .fetch.py " + p + " area x.inet";
    write_file(dir + "/.fetch.py", FETCH);

    shell_result r = shell(dir, serve + "area x.inet");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Compared up to "news on"; were that phrase absent, find would give npos and the whole output
    // would be compared.
    EXPECT_EQ(r.out.substr(0, r.out.find("news on")),
              "area: 5 new messages from area\nx.inet: 4 new messages from x.inet\n");
    // Message 1 of the area is private netmail: never served.
    const std::string area =
        "group area 5\n"
        "1 Meeting on Saturday < -\n"
        "2 Re: Meeting on Saturday < Meeting on Saturday\n"
        "3 File request < -\n"
        "4 Café on the pier < -\n"
        "5 Встреча в субботу < -\n";
    const std::string inet =
        "group x.inet 4\n"
        "1 Node list update < -\n"
        "2 Re: Node list update < Node list update\n"
        "3 File request < -\n"
        "4 Meeting on Saturday < -\n";
    r = shell(dir, fetch);
    EXPECT_EQ(r.out, "groups area x.inet\n" + area + inet + "fetched\n") << r.err;

    // New messages: a reply to a reply, a new topic and private netmail.
    fs::create_directories(dir + "/more");
    // One fixture is changed and written three times, so a field keeps its value until set again.
    // The private message comes last because its attribute would otherwise carry over to the
    // others.
    fido_fixture f;
    f.subject = "Re: Re: Meeting on Saturday";
    // REPLY names just the direct parent, article 2 of the group. The expected line for article 6
    // also lists article 1, so the References must be built up through the parent's own.
    f.body = "\x01MSGID: 2:5020/1 7a00e600\r\x01REPLY: 2:5020/52.3 5d1f0b01\rSee you there.\r";
    write_file(dir + "/more/1.MSG", fido_msg(f));
    f.subject = "New topic";
    f.body = "\x01MSGID: 2:5020/1 7a00e601\rSomething else.\r";
    write_file(dir + "/more/2.MSG", fido_msg(f));
    f.subject = "Just for you";
    f.attr = 0x0001;  // private
    f.body = "\x01MSGID: 2:5020/1 7a00e602\rSecret.\r";
    write_file(dir + "/more/3.MSG", fido_msg(f));
    ASSERT_EQ(shell(dir, "TZ=GMT0 " + bin + "/fido2vel more area").rc, 0);

    r = shell(dir, serve + "area x.inet");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    // Three messages were added to the base but two are counted, the private one being left out.
    EXPECT_EQ(r.out.substr(0, r.out.find("news on")),
              "area: 2 new messages from area\nx.inet: 0 new messages from x.inet\n");
    r = shell(dir, fetch);
    // Old articles must keep their numbers: the substr drops the "group area 5" heading and reuses
    // the five lines below it, and the new ones follow as 6 and 7.
    EXPECT_EQ(r.out, "groups area x.inet\n" + std::string("group area 7\n") + area.substr(area.find('\n') + 1) +
                         "6 Re: Re: Meeting on Saturday < Meeting on Saturday > Re: Meeting on Saturday\n"
                         "7 New topic < -\n" +
                         inet + "fetched\n")
        << r.err;

    // Nothing new: nothing added, and the same server goes on.
    r = shell(dir, serve + "area");
    EXPECT_EQ(r.out.substr(0, r.out.find("news on")), "area: 0 new messages from area\n");
    EXPECT_NE(shell(dir, fetch).out.find("group area 7\n"), std::string::npos);

    r = shell(dir, shell_quote(script()) + " -d news --stop");
    EXPECT_EQ(r.rc, 0);
    // rfind with position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("stopped the news server (", 0), 0u) << r.out;
    EXPECT_FALSE(file_exists(dir + "/news/nntpd.pid"));
    EXPECT_NE(shell(dir, fetch).rc, 0) << "the server is gone";
}

TEST(News, UsageAndBasesThatCannotBeServed) {
    const std::string dir = fresh_dir();
    const std::string s = shell_quote(script());
    EXPECT_EQ(shell(dir, s).rc, 2);
    EXPECT_EQ(shell(dir, s + " -d news --stop area").rc, 2);
    EXPECT_EQ(shell(dir, s + " -x area").rc, 2);
    // A port above 65535 is refused with 1, unlike the wrong usages above, which give 2. These
    // checks come before the skip as they do not need public-inbox.
    shell_result r = shell(dir, s + " -p 70000 area");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "serve-news.sh: not a port: 70000\n");
    if (std::system("command -v public-inbox-init >/dev/null && command -v public-inbox-nntpd >/dev/null") != 0)
        GTEST_SKIP() << "public-inbox is not installed";
    r = shell(dir, "VELDUMP=" + std::string(VEL_BIN_DIR) + "/veldump " + s + " -d news missing");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "serve-news.sh: veldump: MISSING.VHD: not there\n");
    // Two bases of one name, each still to be made, would be one group.
    fs::create_directories(dir + "/a");
    fs::create_directories(dir + "/b");
    // An empty header file is enough for a base with no messages.
    write_file(dir + "/a/AREA.VHD", "");
    write_file(dir + "/b/AREA.VHD", "");
    r = shell(dir, "VELDUMP=" + std::string(VEL_BIN_DIR) + "/veldump " + s + " -d news a/area b/AREA");
    EXPECT_EQ(r.rc, 1);
    // The bases are taken in order: a/area is handled and reported before b/AREA, whose group name
    // is also area in lower case, fails the run.
    EXPECT_EQ(r.out, "area: 0 new messages from a/area\n");
    EXPECT_EQ(r.err, "serve-news.sh: b/AREA and a/area both give the group area\n");
    EXPECT_FALSE(file_exists(dir + "/news/nntpd.pid")) << "no server for a run that failed";
}

}  // namespace
