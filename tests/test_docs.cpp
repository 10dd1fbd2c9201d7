// The examples of the README and of the man pages, run as they are written and
// compared with what they show, so that the documents cannot drift from the
// programs. New examples and new man pages are picked up as they are.
//
// Which blocks are examples:
// - README.md: every fenced block (```, at any indentation). Its lines that
//   begin with "$ " are commands; the lines after a command, up to the next
//   command or the end of the block, are what that command prints.
// - man/*.1: every block between .EX and .EE (or .nf and .fi), its lines read
//   as man shows them: \- is -, \e a backslash, \(aq a quote, \['e] or
//   \[u00E9] an e with acute, \& nothing, and so on. A comment line (.\") in a
//   block is left out; any other request there is an error.
// - A block that cannot be run (it installs into the system, needs root, or
//   runs this very suite) is marked on the line right before its opening
//   line: "<!-- not run -->" in the README, ".\" not run" in a man page, each
//   with a reason after "not run" if wanted. Every block without that mark
//   must begin with a command.
// - A command line that ends in "\" goes on in the next line (a "> " at the
//   start of that line, the shell's prompt, is dropped).
//
// How they run:
// - All the examples of one document run in their order in one bash, so that
//   cd, export and the files one example leaves are there for the next. Each
//   command reads /dev/null and writes its standard output and standard
//   error to one terminal (a pseudo-terminal made by script(1)), as a user at
//   a terminal sees them.
// - The README's examples run from the top of a scratch tree holding a copy
//   of examples/ and build/bin (the programs of this build), as its section
//   "Worked examples" says; a man page's run inside a copy of examples/
//   itself, so that a page names the samples as fido, inet, HARBOUR.QWK, ...
// - The programs of this build come first on PATH; TZ is EST5EDT, the zone
//   of an unset TZ without the note that the machine's own zone may add;
//   TZDIR, VELBBS and VEL_SYNC are unset (and BASH_ENV and CDPATH, which
//   change the shell), LC_ALL is C.UTF-8.
//
// How they are compared, line for line, with what stays on the screen:
// - A carriage return moves back to the start of its line and what follows
//   writes over what is there: the progress lines that end in a CR only
//   leave their last one, as on a terminal.
// - Blanks at the end of a line are not compared (a terminal does not show
//   them).
// - A line of "..." (blanks around it allowed) stands for any number of
//   lines, none included.
//
// The sources document one thing the same way: what a lock guards (see
// WhatALockGuardsIsSaidInOneForm).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

struct command {
    std::string text;                   // what is typed, without the "$ "
    std::vector<std::string> expected;  // what it prints
    int line = 0;                       // of the "$ " line in its document
};

struct document {
    std::string path;
    std::vector<command> commands;  // of every block that is run, in order
    std::vector<std::string> problems;
};

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(at));
            break;
        }
        lines.emplace_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string where(const document& doc, int line) { return doc.path + ":" + std::to_string(line); }

// The commands of one block (`first` is the line number of its first line).
void take_block(document& doc, const std::vector<std::string>& lines, int first) {
    if (lines.empty() || lines[0].rfind("$ ", 0) != 0) {
        doc.problems.push_back(where(doc, first) +
                               ": an example must begin with a command (\"$ \"), or be marked as not run");
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind("$ ", 0) == 0) {
            command c;
            c.text = l.substr(2);
            c.line = first + static_cast<int>(i);
            while (!c.text.empty() && c.text.back() == '\\' && i + 1 < lines.size()) {
                std::string next = lines[++i];
                if (next.rfind("> ", 0) == 0) next.erase(0, 2);
                c.text += "\n" + next;
            }
            doc.commands.push_back(c);
        } else {
            doc.commands.back().expected.push_back(l);
        }
    }
}

// ---- README ----------------------------------------------------------------------

bool fence(std::string_view line, std::size_t* indent) {
    const std::size_t at = line.find_first_not_of(' ');
    if (at == std::string_view::npos || line.substr(at, 3) != "```") return false;
    *indent = at;
    return true;
}

document read_markdown(const std::string& path, std::string_view text) {
    document doc;
    doc.path = path;
    const std::vector<std::string> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t indent = 0;
        if (!fence(lines[i], &indent)) continue;
        const bool not_run = i > 0 && trim(lines[i - 1]).rfind("<!-- not run", 0) == 0;
        const int open_line = static_cast<int>(i) + 1;
        std::vector<std::string> block;
        std::size_t close_indent = 0;
        ++i;
        for (; i < lines.size() && !(fence(lines[i], &close_indent) && trim(lines[i]) == "```"); ++i) {
            const std::string& l = lines[i];
            // The block's indentation is the fence's; a list item's block is
            // indented with it.
            const std::size_t drop = std::min(indent, l.find_first_not_of(' ') == std::string::npos
                                                          ? l.size()
                                                          : l.find_first_not_of(' '));
            block.push_back(l.substr(drop));
        }
        if (i == lines.size()) {
            doc.problems.push_back(where(doc, open_line) + ": a fenced block that is not closed");
            break;
        }
        if (!not_run) take_block(doc, block, open_line + 1);
    }
    return doc;
}

// ---- man pages -------------------------------------------------------------------

struct glyph {
    const char* name;
    const char* utf8;
};
// The named characters a page may use in an example.
constexpr glyph GLYPHS[] = {
    {"aq", "'"},  {"dq", "\""}, {"ga", "`"},  {"ha", "^"},  {"ti", "~"},  {"rs", "\\"}, {"sl", "/"},
    {"hy", "-"},  {"en", "–"},  {"em", "—"},  {"bu", "•"},  {"lq", "“"},  {"rq", "”"},  {"oq", "‘"},
    {"cq", "’"},  {"Fo", "«"},  {"Fc", "»"},  {"co", "©"},  {"de", "°"},  {"Cs", "¤"},  {"ct", "¢"},
    {"Po", "£"},  {"Ye", "¥"},  {"sc", "§"},  {"mc", "µ"},  {"12", "½"},  {"14", "¼"},  {"34", "¾"},
    {"ss", "ß"},  {"'a", "á"},  {"'e", "é"},  {"'i", "í"},  {"'o", "ó"},  {"'u", "ú"},  {"'E", "É"},
    {"`a", "à"},  {"`e", "è"},  {"`i", "ì"},  {"`o", "ò"},  {"`u", "ù"},  {"^a", "â"},  {"^e", "ê"},
    {"^i", "î"},  {"^o", "ô"},  {"^u", "û"},  {":a", "ä"},  {":e", "ë"},  {":i", "ï"},  {":o", "ö"},
    {":u", "ü"},  {":A", "Ä"},  {":O", "Ö"},  {":U", "Ü"},  {"~n", "ñ"},  {"~N", "Ñ"},  {"~a", "ã"},
    {"~o", "õ"},  {",c", "ç"},  {",C", "Ç"},  {"oa", "å"},  {"oA", "Å"},  {"/o", "ø"},  {"/O", "Ø"},
    {"ae", "æ"},  {"AE", "Æ"},
};

void put_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool named_glyph(const std::string& name, std::string& out) {
    if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
        char* end = nullptr;
        const unsigned long cp = std::strtoul(name.c_str() + 1, &end, 16);
        if (*end != '\0') return false;
        put_utf8(out, cp);
        return true;
    }
    for (const glyph& g : GLYPHS)
        if (name == g.name) {
            out += g.utf8;
            return true;
        }
    return false;
}

// One text line of an example as man shows it; false (with *why) for an
// escape this reader does not know.
bool roff_text(std::string_view in, std::string& out, std::string* why) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) {
            *why = "a line that ends in a backslash";
            return false;
        }
        const char c = in[i];
        // A name after \( (two characters), \[ (up to ]) or \f (one, or one of those).
        auto take_name = [&](std::string& name) {
            if (i + 1 < in.size() && in[i + 1] == '(') {
                if (i + 3 >= in.size()) return false;
                name = std::string(in.substr(i + 2, 2));
                i += 3;
                return name.size() == 2;
            }
            if (i + 1 < in.size() && in[i + 1] == '[') {
                const std::size_t close = in.find(']', i + 2);
                if (close == std::string_view::npos) return false;
                name = std::string(in.substr(i + 2, close - i - 2));
                i = close;
                return true;
            }
            if (i + 1 < in.size()) {
                name = std::string(1, in[++i]);
                return true;
            }
            return false;
        };
        std::string name;
        switch (c) {
            case '\\':
            case 'e': out += '\\'; break;
            case '-': out += '-'; break;
            case '.': out += '.'; break;
            case ' ':
            case '~':
            case '0': out += ' '; break;
            case '&':
            case '|':
            case '^': break;
            case '"': return true;  // a comment to the end of the line
            case 'f':
                if (!take_name(name)) {
                    *why = "a font change without a name";
                    return false;
                }
                break;
            case '(':
            case '[':
                --i;
                if (!take_name(name) || !named_glyph(name, out)) {
                    *why = "the character \\[" + name + "], which this test does not know";
                    return false;
                }
                break;
            default:
                *why = std::string("the escape \\") + c + ", which this test does not know";
                return false;
        }
    }
    return true;
}

bool request(std::string_view line, std::string_view name) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) return false;
    line.remove_prefix(1);
    line = trim(line);
    return line.substr(0, name.size()) == name &&
           (line.size() == name.size() || line[name.size()] == ' ' || line[name.size()] == '\t');
}

bool roff_comment(std::string_view line) {
    return line.size() >= 3 && (line[0] == '.' || line[0] == '\'') && line.substr(1, 2) == "\\\"";
}

document read_man(const std::string& path, std::string_view text) {
    document doc;
    doc.path = path;
    const std::vector<std::string> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool ex = request(lines[i], "EX");
        if (!ex && !request(lines[i], "nf")) continue;
        const std::string_view end = ex ? "EE" : "fi";
        bool not_run = false;
        if (i > 0 && roff_comment(lines[i - 1])) {
            const std::string_view note = trim(std::string_view(lines[i - 1]).substr(3));
            not_run = note.rfind("not run", 0) == 0;
        }
        const int open_line = static_cast<int>(i) + 1;
        std::vector<std::string> block;
        bool readable = true;
        ++i;
        for (; i < lines.size() && !request(lines[i], end); ++i) {
            const std::string& l = lines[i];
            if (roff_comment(l)) continue;
            if (!l.empty() && (l[0] == '.' || l[0] == '\'')) {
                doc.problems.push_back(where(doc, static_cast<int>(i) + 1) + ": a request inside an example: " + l);
                readable = false;
                continue;
            }
            std::string shown, why;
            if (!roff_text(l, shown, &why)) {
                doc.problems.push_back(where(doc, static_cast<int>(i) + 1) + ": " + why);
                readable = false;
            }
            block.push_back(shown);
        }
        if (i == lines.size()) {
            doc.problems.push_back(where(doc, open_line) + ": an example that is not closed");
            break;
        }
        if (!not_run && readable) take_block(doc, block, open_line + 1);
    }
    return doc;
}

// ---- running and comparing -------------------------------------------------------

// What a terminal shows of `out`, line by line: a CR goes back to the start of
// the line and what follows writes over it, one character (a UTF-8 sequence)
// per column; a backspace goes back one column.
std::vector<std::string> on_screen(std::string_view out) {
    std::vector<std::string> lines;
    std::vector<std::string> cells;
    std::size_t col = 0;
    bool any = false;
    auto end_line = [&] {
        std::string l;
        for (const std::string& c : cells) l += c;
        lines.push_back(l);
        cells.clear();
        col = 0;
        any = false;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '\n') {
            end_line();
            continue;
        }
        any = true;
        if (c == '\r') {
            col = 0;
            continue;
        }
        if (c == '\b') {
            if (col > 0) --col;
            continue;
        }
        std::string cell(1, c);
        while (i + 1 < out.size() && (static_cast<unsigned char>(out[i + 1]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(c) & 0x80))
            cell += out[++i];
        if (col < cells.size())
            cells[col] = cell;
        else
            cells.push_back(cell);
        ++col;
    }
    if (any) end_line();
    return lines;
}

bool any_lines(std::string_view line) { return trim(line) == "..."; }

// Whether `got` is what `want` shows, "..." lines standing for any lines.
bool matches(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    // can[i][j]: want from i on matches got from j on.
    std::vector<std::vector<char>> can(want.size() + 1, std::vector<char>(got.size() + 1, 0));
    can[want.size()][got.size()] = 1;
    for (std::size_t i = want.size() + 1; i-- > 0;)
        for (std::size_t j = got.size() + 1; j-- > 0;) {
            if (i == want.size()) {
                can[i][j] = j == got.size();
                continue;
            }
            if (any_lines(want[i])) {
                can[i][j] = can[i + 1][j] || (j < got.size() && can[i][j + 1]);
                continue;
            }
            can[i][j] = j < got.size() && trim_end(want[i]) == trim_end(got[j]) && can[i + 1][j + 1];
        }
    return can[0][0] != 0;
}

std::string shown(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "    | " + l + "\n";
    return s.empty() ? "    (nothing)\n" : s;
}

constexpr char MARK = '\036';  // between the outputs of two commands

// The shell script that runs `doc`'s commands in order, a MARK before each
// command and after the last.
std::string script_of(const document& doc) {
    std::string s;
    s += "unset TZDIR VELBBS VEL_SYNC CDPATH\n";
    s += "export TZ=EST5EDT\n";
    s += "export LC_ALL=C.UTF-8\n";
    s += "export PATH=" + shell_quote(VEL_BIN_DIR) + ":\"$PATH\"\n";
    s += "printf '\\036'\n";
    for (const command& c : doc.commands) {
        // Braces, not a subshell: cd and export last; the newline before the
        // brace lets a command end in a comment. The status is given back
        // after the mark, for an "echo $?" that follows.
        s += "{ " + c.text + "\n} </dev/null\n";
        s += "__vel_rc=$?; printf '\\036'; (exit $__vel_rc)\n";
    }
    return s;
}

// Runs `doc` in `cwd` and fails the test for every command whose output
// differs from its example.
void run_and_compare(const document& doc, const std::string& cwd) {
    for (const std::string& p : doc.problems) ADD_FAILURE() << p;
    if (doc.commands.empty()) return;
    const std::string script = cwd + "/../" + fs::path(doc.path).filename().string() + ".sh";
    const std::string out_file = script + ".out";
    write_file(script, script_of(doc));
    std::string cmd = "cd ";
    cmd += shell_quote(cwd);
    cmd += " && SHELL=/bin/sh timeout 100 script -q -e -c ";
    cmd += shell_quote("env -u BASH_ENV bash " + shell_quote(script));
    cmd += " /dev/null </dev/null >";
    cmd += shell_quote(out_file);
    cmd += " 2>&1";
    (void)std::system(cmd.c_str());
    const std::string out = to_string(read_file(out_file));

    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t m; (m = out.find(MARK, at)) != std::string::npos; at = m + 1) parts.push_back(out.substr(at, m - at));
    parts.push_back(out.substr(at));
    // parts: what came before the first command, one per command, what came after.
    if (parts.size() != doc.commands.size() + 2) {
        ADD_FAILURE() << doc.path << ": the run of its examples stopped after " << (parts.size() > 2 ? parts.size() - 2 : 0)
                      << " of " << doc.commands.size() << " commands (is script(1) there, a terminal to be had?):\n"
                      << shown(on_screen(out));
        return;
    }
    for (std::size_t k = 0; k < doc.commands.size(); ++k) {
        const command& c = doc.commands[k];
        const std::vector<std::string> got = on_screen(parts[k + 1]);
        EXPECT_TRUE(matches(c.expected, got)) << where(doc, c.line) << ": $ " << c.text << "\nthe example shows:\n"
                                              << shown(c.expected) << "it prints:\n"
                                              << shown(got);
    }
}

std::string source_dir() { return fs::path(VEL_EXAMPLES).parent_path().string(); }

// A packet file in an example needs a build that reads them.
bool reads_packet_files() {
    std::string out;
    run_program("qwk2vel", {"--help"}, fresh_dir(), &out);
    return out.find("does not read packet files") == std::string::npos;
}

}  // namespace

TEST(DocTest, ConventionsOfTheReader) {
    const document md = read_markdown("T.md",
                                      "text\n"
                                      "```sh\n"
                                      "$ echo one \\\n"
                                      "> two\n"
                                      "one two\n"
                                      "$ true\n"
                                      "```\n"
                                      "<!-- not run: needs root -->\n"
                                      "```\n"
                                      "sudo make install\n"
                                      "```\n"
                                      "- item:\n"
                                      "\n"
                                      "  ```\n"
                                      "  $ ls\n"
                                      "    x\n"
                                      "  ```\n"
                                      "```\n"
                                      "plain text\n"
                                      "```\n");
    ASSERT_EQ(md.commands.size(), 3u);
    EXPECT_EQ(md.commands[0].text, "echo one \\\ntwo");
    EXPECT_EQ(md.commands[0].expected, std::vector<std::string>{"one two"});
    EXPECT_EQ(md.commands[0].line, 3);
    EXPECT_TRUE(md.commands[1].expected.empty());
    EXPECT_EQ(md.commands[2].text, "ls");
    EXPECT_EQ(md.commands[2].expected, std::vector<std::string>{"  x"});
    ASSERT_EQ(md.problems.size(), 1u) << "a block without a command and without the mark";
    EXPECT_NE(md.problems[0].find("T.md:19"), std::string::npos) << md.problems[0];

    const document man = read_man("t.1",
                                  ".SH EXAMPLES\n"
                                  ".EX\n"
                                  "$ veldump \\-u \\(aqa\\(aq area\\e1 \\fBx\\fR\n"
                                  ".\\\" a comment\n"
                                  "Jos\\['e] Mu\\[u00F1]oz \\(em \\&.\n"
                                  ".EE\n"
                                  ".\\\" not run: installs\n"
                                  ".EX\n"
                                  "$ sudo make install\n"
                                  ".EE\n"
                                  ".nf\n"
                                  "$ a \\z\n"
                                  ".fi\n");
    ASSERT_EQ(man.commands.size(), 1u);
    EXPECT_EQ(man.commands[0].text, "veldump -u 'a' area\\1 x");
    EXPECT_EQ(man.commands[0].expected, std::vector<std::string>{"José Muñoz — ."});
    ASSERT_EQ(man.problems.size(), 1u) << "an unknown escape";
    EXPECT_NE(man.problems[0].find("t.1:12"), std::string::npos) << man.problems[0];

    struct screen_case {
        const char* what;
        std::string out;
        std::vector<std::string> lines;
    };
    const screen_case screens[] = {
        {"progress lines leave the last", "\n   1 of 3\r   2 of 3\r   3 of 3\r", {"", "   3 of 3"}},
        {"a shorter line leaves the end of a longer one", "1 (total=10)\r2\r\n", {"2 (total=10)"}},
        {"a terminal's CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"characters, not bytes, are written over", "Çé\rx\n", {"xé"}},
        {"nothing", "", {}},
    };
    for (const screen_case& s : screens) EXPECT_EQ(on_screen(s.out), s.lines) << s.what;

    using lines = std::vector<std::string>;
    EXPECT_TRUE(matches({"a", "...", "d"}, lines{"a", "b", "c", "d"}));
    EXPECT_TRUE(matches({"a", "  ...", "b"}, lines{"a", "b"})) << "no line at all";
    EXPECT_TRUE(matches({"..."}, lines{}));
    EXPECT_TRUE(matches({"a  "}, lines{"a"})) << "trailing blanks";
    EXPECT_FALSE(matches({"a", "...", "d"}, lines{"a", "b"}));
    EXPECT_FALSE(matches({"a"}, lines{"a", ""})) << "an empty line is a line";
    EXPECT_FALSE(matches({"a..."}, lines{"abc"})) << "only whole lines of dots";
}

TEST(DocTest, EveryExampleOfTheReadme) {
    if (!reads_packet_files()) GTEST_SKIP() << "this build reads no packet files, which the README's examples use";
    const std::string top = fresh_dir() + "/tree";
    fs::create_directories(top + "/build");
    fs::copy(VEL_EXAMPLES, top + "/examples", fs::copy_options::recursive);
    fs::create_directory_symlink(VEL_BIN_DIR, top + "/build/bin");
    const std::string path = source_dir() + "/README.md";
    const document doc = read_markdown("README.md", to_string(read_file(path)));
    ASSERT_FALSE(doc.commands.empty()) << "no example found in " << path;
    run_and_compare(doc, top);
}

TEST(DocTest, EveryExampleOfEachManPage) {
    if (!reads_packet_files()) GTEST_SKIP() << "this build reads no packet files, which the man pages' examples use";
    const std::string root = fresh_dir();
    std::vector<fs::path> pages;
    for (const auto& e : fs::directory_iterator(source_dir() + "/man"))
        if (e.path().extension() == ".1") pages.push_back(e.path());
    std::sort(pages.begin(), pages.end());
    ASSERT_FALSE(pages.empty());
    for (const fs::path& page : pages) {
        SCOPED_TRACE(page.filename().string());
        const document doc = read_man("man/" + page.filename().string(), to_string(read_file(page.string())));
        EXPECT_FALSE(doc.commands.empty()) << page << " shows no example that is run";
        const std::string dir = root + "/" + page.stem().string();
        fs::create_directories(dir);
        fs::copy(VEL_EXAMPLES, dir + "/examples", fs::copy_options::recursive);
        run_and_compare(doc, dir + "/examples");
    }
}

// A member or variable that a lock guards says so with a trailing comment
// naming the mutex, in the form of Clang's annotation: GUARDED_BY and the
// mutex's name in parentheses. Each name is a mutex declared in the tree
// (a renamed one leaves no stale name behind), and the older prose form,
// "Under" and the mutex's name, is gone.
TEST(DocTest, WhatALockGuardsIsSaidInOneForm) {
    const fs::path top = source_dir();
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name.rfind("build", 0) == 0 || name[0] == '.')) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (it->is_regular_file() && (ext == ".cpp" || ext == ".h"))
            files.emplace_back(fs::relative(it->path(), top).string(),
                               split_lines(to_string(read_file(it->path().string()))));
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    const std::regex declared(R"(std::(?:shared_|recursive_|timed_)*mutex\s+(\w+)\s*[;{])");
    std::set<std::string> mutexes;
    for (const auto& [path, lines] : files)
        for (const std::string& line : lines) {
            std::smatch m;
            if (line.find("mutex") != std::string::npos && std::regex_search(line, m, declared))
                mutexes.insert(m[1]);
        }
    EXPECT_TRUE(mutexes.count("path_mutex")) << "the declarations of mutexes are no longer recognised";

    const std::regex guarded(R"(GUARDED_BY\((\w*)\))"), prose(R"(//.*\b[Uu]nder\s+(\w+)\s*[.:])");
    std::size_t annotated = 0;
    for (const auto& [path, lines] : files) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const std::string at = path + ":" + std::to_string(i + 1) + ": ";
            std::smatch m;
            if (line.find("GUARDED_BY(") != std::string::npos && std::regex_search(line, m, guarded)) {
                ++annotated;
                EXPECT_TRUE(mutexes.count(m[1])) << at << "no mutex is named " << m[1] << ": " << line;
                EXPECT_NE(line.find("// GUARDED_BY("), std::string::npos) << at << "not a trailing comment: " << line;
            }
            if (line.find("nder") != std::string::npos && std::regex_search(line, m, prose) && mutexes.count(m[1]))
                ADD_FAILURE() << at << "say it with GUARDED_BY(" << m[1] << ") on the member: " << line;
        }
    }
    EXPECT_GT(annotated, 0u) << "no annotation found: the form is no longer recognised";
}
