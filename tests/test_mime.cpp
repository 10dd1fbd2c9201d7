// Decoded Internet mail: messages written by independent writers (Python's
// email package, CPython's own test mail, mblaze) decoded by INET2VEL
// --decode and mbox2vel, each checked against what Python's email package
// decodes from the same bytes; the stored MIME lines, the options, HTML, and
// bad input of every kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "rfc822/html.h"
#include "rfc822/mime.h"
#include "tests/testutil.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// The name goes into the shell line unquoted, so it has to be a plain word such as "mmime".
// "command -v" exits with 0 when the shell finds the tool, and both output streams are discarded
// to keep the test log quiet.
bool have_tool(const char* name) { return std::system(("command -v "s + name + " > /dev/null 2>&1").c_str()) == 0; }
// Importing email.policy tests two things at once: that an interpreter runs, and that it brings
// the part of the email package the scripts below depend on.
bool have_python() { return std::system("python3 -c 'import email.policy' >/dev/null 2>&1") == 0; }

// Runs the Python `script` in `dir` with `args`; its standard output and
// error, with "python failed: " before them when it failed.
std::string python(const std::string& dir, const std::string& script, const std::vector<std::string>& args = {}) {
    // The script is overwritten on each call, so one directory can serve several scripts in turn.
    // Its leading dot keeps it apart from the files the tests make.
    write_file(dir + "/.script.py", script);
    // Appended piece by piece: GCC 12 misreads the bounds of "literal" + string.
    std::string cmd = "cd ";
    // Running inside `dir` lets the scripts use relative paths such as "cases" or "in.mbox", and
    // the quoting keeps an unusual directory name in one piece.
    cmd += shell_quote(dir);
    cmd += " && python3 .script.py";
    for (const std::string& a : args) {
        cmd += ' ';
        cmd += shell_quote(a);
    }
    // Standard error goes to the same file as standard output. A caller that expects "" therefore
    // fails on a warning or a traceback too, and gets to see its text.
    cmd += " > .python.out 2>&1";
    const int rc = std::system(cmd.c_str());
    std::string out = to_string(read_file(dir + "/.python.out"));
    fs::remove(dir + "/.python.out");
    // The prefix makes the result non-empty even when the script died without a word, so comparing
    // with "" catches every non-zero exit.
    if (rc != 0) out.insert(0, "python failed: ");
    return out;
}

std::string slurp(const std::string& path) { return to_string(read_file(path)); }

// Fields of one stored message, by what a reader asks for.
struct shown_msg {
    std::string sender, recipient, subject, text;
    std::vector<std::string> header_lines;  // its HF_RFC822_HEADER fields
};
// Picks out of a stored message the parts the tests compare. The header lines keep the order in
// which the base holds them, which the exact vector comparisons further down rely on.
shown_msg shown(const stored_msg& m) {
    shown_msg s;
    s.sender = hfield(m, HF_SENDER);
    s.recipient = hfield(m, HF_RECIPIENT);
    s.subject = hfield(m, HF_SUBJECT);
    // A message with no data string at all must not look like one whose text is empty. Several
    // cases expect "", and the marker makes them fail if nothing was stored. Only the first data
    // string is looked at.
    s.text = m.data.empty() ? "<no data>" : m.data[0];
    for (const stored_field& f : m.hfields)
        if (f.type == HF_RFC822_HEADER) s.header_lines.push_back(f.data);
    return s;
}

// What Python's email package makes of each case file N.eml in `dir`:
// N.sender, N.recipient, N.subject and N.text, the text laid out by the
// importers' rule (parts in order, one alternative, attachments named,
// forwarded messages quoted) from the contents Python decodes.
const char* const PYTHON_EXPECT = R"PY(
import email, email.policy, glob, html.parser, os, re, sys
from email.header import decode_header, make_header

# Parts whose text only the importers' own layout gives (HTML, delivery
# reports) stand as WILD: the test takes any text there.
WILD = "\x00"

class Words(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.words, self.skip = [], 0
    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style", "head", "title"): self.skip += 1
    def handle_endtag(self, tag):
        if tag in ("script", "style", "head", "title") and self.skip: self.skip -= 1
    def handle_data(self, data):
        if not self.skip: self.words += data.split()

def size_text(n):
    if n == 1: return "1 byte"
    if n < 1024: return "%d bytes" % n
    if n < 1024 * 1024: return "%d KB" % ((n + 512) // 1024)
    for unit, scale in (("MB", 1 << 20), ("GB", 1 << 30)):
        if n < (scale << 10) or unit == "GB":
            v = n / scale
            return ("%.1f %s" if v < 10 else "%.0f %s") % (v, unit)

def lf(s):
    return s.replace("\r\n", "\n").replace("\r", "\n")

def one_line(s):
    s = s.strip(" \t\r\n")
    return "".join(" " if ord(c) < 0x20 or c == "\x7f" else c for c in s)

def quoted(text, depth):
    out = ""
    for line in text.split("\n"):
        out += (">" * depth + (" " if line else "") if depth else "") + line + "\n"
    return out

# A header as it was written, its encoded words decoded (the parsed form of
# Python's default policy drops the comment that holds a sender's name).
def raw_header(p32, name):
    v = p32[name]
    if v is None: return None
    return one_line(str(make_header(decode_header(re.sub(r"\r?\n(?=[ \t])", "", str(v))))))

def rank(p):
    ct = p.get_content_type()
    if p.get_content_disposition() == "attachment": return 1
    if ct == "text/plain": return 3
    if ct == "text/html" or p.is_multipart(): return 2
    return 1

# p: a part as the default policy reads it, p32 the same part as compat32 does.
def blocks(p, p32, depth):
    ct = p.get_content_type()
    disp = p.get_content_disposition()
    if p.is_multipart() and ct.startswith("multipart/"):
        kids = list(zip(p.iter_parts(), p32.get_payload()))
        if ct == "multipart/alternative":
            best, r = None, -1
            for k in kids:
                if rank(k[0]) > r: best, r = k, rank(k[0])
                if r == 3: break
            return blocks(best[0], best[1], depth) if best is not None else []
        return [b for k in kids for b in blocks(k[0], k[1], depth)]
    if ct == "message/rfc822":
        inner, inner32 = p.get_payload(0), p32.get_payload(0)
        head = "".join("%s: %s\n" % (n, raw_header(inner32, n)) for n in ("From", "Date", "Subject") if inner32[n] is not None)
        out = [("T", depth + 1, head, True)] if head else []
        return out + blocks(inner, inner32, depth + 1)
    if ct == "text/html" and disp != "attachment":
        w = Words()
        w.feed(p.get_content())
        return [("T", depth, WILD, True)] if w.words else []
    if ct.startswith("message/"):
        return [("L", depth, WILD, True)]
    if disp == "attachment" or ct not in ("text/plain",):
        data = p.get_payload(decode=True) or b""
        name = p.get_filename()
        line = "[attachment: " + (one_line(name) + ", " if name else "") + ct + ", " + size_text(len(data)) + ", not stored]"
        return [("L", depth, line, True)]
    text = lf(p.get_content())
    if not text: return []
    return [("T", depth, text, text.endswith("\n"))]

def layout(msg, msg32):
    out, last, last_depth, ends = "", None, 0, True
    for kind, depth, text, closed in blocks(msg, msg32, 0):
        if last is not None and not (last == "L" and kind == "L"):
            out += quoted("", min(depth, last_depth))
        if text.endswith("\n"): text = text[:-1]
        out += quoted(text, depth)
        last, last_depth, ends = kind, depth, closed
    if not ends: out = out[:-1]
    return out

for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.eml"))):
    with open(path, "rb") as f:
        data = f.read()
    msg = email.message_from_bytes(data, policy=email.policy.default)
    msg32 = email.message_from_bytes(data)
    base = path[:-4]
    # The sender as INET2VEL maps it: "address (name)" gives the name.
    sender = raw_header(msg32, "from") or ""
    if " (" in sender:
        sender = sender.split(" (", 1)[1].split(")")[0]
    fields = {"sender": sender, "recipient": raw_header(msg32, "to") or "",
              "subject": one_line(str(msg["subject"] or "")), "text": layout(msg, msg32)}
    for k, v in fields.items():
        with open(base + "." + k, "wb") as f:
            f.write(v.encode("utf-8"))
)PY";

// Imports every N.eml of `dir` with INET2VEL --decode --charset UTF-8 and
// compares each message with what Python made of it.
void expect_as_python_reads(const std::string& dir, const std::string& cases) {
    // The function returns void because gtest's ASSERT macros need it. A failed ASSERT leaves only
    // this helper and not the calling test, so callers make this their last step. `cases` is
    // passed as a relative name because the script runs with `dir` as its working directory.
    ASSERT_EQ(python(dir, PYTHON_EXPECT, {cases}), "");
    // UTF-8 is asked for because the script writes its expectations in UTF-8. The stored bytes can
    // then be compared directly, and no character is lost to a smaller set.
    const run_result r = run("INET2VEL", dir, {"--decode", "--charset", "UTF-8", cases + "/*.eml", "base"});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The base was named "base" on the command line but is opened as BASE: the tests expect the
    // programs to write their files under upper-case names.
    const stored_base b = check_base(dir + "/BASE");
    std::vector<std::string> names;
    // The script has by now put N.sender, N.recipient, N.subject and N.text beside each N.eml, so
    // the listing has to be filtered or the count below would not match. The 4 is the length of
    // ".eml".
    for (const std::string& n : list_dir(dir + "/" + cases))
        if (n.ends_with(".eml")) names.push_back(n.substr(0, n.size() - 4));
    // Message i is compared with name i, so this must be the order in which INET2VEL takes the
    // files: without regard to case. It matters for more than letters: "a_b" sorts before "aab" as
    // written, since '_' is 0x5F and 'a' 0x61, but after it in upper case, where 'A' is 0x41. The
    // parameters are copies because the comparison changes them.
    std::sort(names.begin(), names.end(), [](std::string a, std::string b) {
        std::transform(a.begin(), a.end(), a.begin(), ::toupper);
        std::transform(b.begin(), b.end(), b.begin(), ::toupper);
        return a < b;
    });
    // This has to stop the function when the counts differ, because the loop below indexes b.msgs
    // by the position of a name.
    ASSERT_EQ(b.msgs.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string at = dir + "/" + cases + "/" + names[i];
        const shown_msg m = shown(b.msgs[i]);
        EXPECT_EQ(m.sender, slurp(at + ".sender"));
        EXPECT_EQ(m.recipient, slurp(at + ".recipient"));
        EXPECT_EQ(m.subject, slurp(at + ".subject"));
        // Python gives the text with the line ends it was encoded with.
        std::string text = m.text;
        // Removes a CR only where an LF follows, so "line one\r\n" becomes "line one\n" while a
        // lone CR stays and shows up as a difference. The script's lf() has already brought the
        // expected text to bare LFs.
        for (std::size_t k; (k = text.find("\r\n")) != std::string::npos;) text.erase(k, 1);
        const std::string want = slurp(at + ".text");
        // A zero byte is the script's WILD mark for a block whose wording only the importer
        // decides. Without one the whole text must match exactly.
        if (want.find('\0') == std::string::npos) {
            EXPECT_EQ(text, want);
        } else {
            // Every piece between two wild parts, in order, the first and
            // the last at the ends.
            std::vector<std::string> pieces;
            // The `<=` matters when the mark is the last byte. "a\0" has size 2: the first round
            // takes "a" and sets k to 2, the second finds no further mark and adds an empty piece,
            // and k becomes 3. Without that second round the last piece would be "a", and text
            // standing in for the mark would be refused at the end.
            for (std::size_t k = 0, z; k <= want.size(); k = z + 1) {
                z = want.find('\0', k);
                if (z == std::string::npos) z = want.size();
                pieces.push_back(want.substr(k, z - k));
            }
            // At least one mark was found, so there are two pieces or more, and front and back are
            // different ones. An empty piece at either end matches any text there.
            bool in_order = text.starts_with(pieces.front()) && text.ends_with(pieces.back());
            std::size_t at_text = pieces.front().size();
            // Only the middle pieces are searched for, each from where the one before it ended, so
            // the same words in a different order do not pass. With two pieces the loop does not
            // run.
            for (std::size_t k = 1; in_order && k + 1 < pieces.size(); ++k) {
                const std::size_t f = text.find(pieces[k], at_text);
                in_order = f != std::string::npos;
                if (in_order) at_text = f + pieces[k].size();
            }
            EXPECT_TRUE(in_order) << text << "\n---- wanted, \\0 for any text:\n" << want;
        }
    }
}

}  // namespace

// ---- against Python's email package ------------------------------------------------

TEST(Decode, MessagesPythonWritesReadAsPythonReadsThem) {
    // GTEST_SKIP returns from the test, so a machine without Python reports it as skipped and
    // nothing below runs.
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = fresh_dir();
    // The script opens its files under "cases" without creating the directory, so it has to exist
    // first.
    fs::create_directories(dir + "/cases");
    // Python's email package writes each case; "raw" ones are bytes as some
    // mailers write them, which Python reads back all the same.
    ASSERT_EQ(python(dir, R"PY(
import email.message, email.policy, sys
from email.message import EmailMessage

def mk(subject, frm="Ann Lind <ann@example.org>", to="Bob <bob@example.org>"):
    m = EmailMessage()
    m["From"] = frm
    m["To"] = to
    m["Subject"] = subject
    m["Date"] = "Tue, 15 Nov 1994 08:12:31 -0500"
    return m

cases = {}
m = mk("Grüße aus Köln", frm="Jürgen Groß <jg@example.org>", to="Zoë <zoe@example.org>")
m.set_content("Grüße aus Köln!\nÜbermorgen um 10.\n", cte="quoted-printable")
cases["01-qp"] = m
m = mk("Встреча в субботу", frm="Вера Соколова <vera@example.org>")
m.set_content("Привет всем!\n\nВстреча клуба в субботу.\n", charset="koi8-r", cte="base64")
cases["02-koi8r-base64"] = m
m = mk("A subject long enough to be folded by the writer, with Ümlauts and more words after them so that it goes on")
m.set_content("Short.\n", cte="8bit")
cases["03-folded-subject"] = m
m = mk("日本語の件名")
m.set_content("こんにちは、世界。\n", charset="iso-2022-jp", cte="7bit")
cases["04-iso2022jp"] = m
m = mk("Shift")
m.set_content("シフト\n", charset="shift_jis", cte="base64")
cases["05-shiftjis"] = m
m = mk("Alternative")
m.set_content("The plain text, first.\n")
m.add_alternative("<p>The <b>HTML</b> one.</p>\n", subtype="html")
cases["06-alternative"] = m
m = mk("Mixed")
m.set_content("See the report.\n")
m.add_attachment(b"%PDF-1.4 " * 13654, maintype="application", subtype="pdf", filename="report.pdf")
m.add_attachment(bytes(range(256)) * 20, maintype="image", subtype="png", filename="Straße.png")
m.add_attachment("notes\n" * 3, subtype="plain", filename="notes.txt")
m.add_attachment(b"x", maintype="application", subtype="octet-stream")
cases["07-mixed"] = m
inner = mk("The original", frm="Olek Varga <olek@example.org>")
inner.set_content("The original text.\n> with a quote\n")
inner.add_alternative("<p>The original text.</p>", subtype="html")
inner.add_attachment(b"1234567890" * 300, maintype="application", subtype="zip", filename="a.zip")
fwd = mk("Fwd: The original")
fwd.set_content("Forwarding this.\n")
fwd.add_attachment(inner)
cases["08-forward"] = fwd
outer = mk("Fwd: Fwd: The original")
outer.set_content("And again.\n")
outer.add_attachment(fwd)
cases["09-forward-forward"] = outer
m = mk("Crlf text")
m.set_content("line one\r\nline two\r\n", cte="base64")
cases["10-crlf-in-base64"] = m
m = mk("Latin")
m.set_content("Café crème, s'il vous plaît.\n", charset="iso-8859-1", cte="quoted-printable")
cases["11-latin1"] = m

for name, msg in cases.items():
    with open("cases/" + name + ".eml", "wb") as f:
        f.write(msg.as_bytes(policy=email.policy.SMTP if name == "10-crlf-in-base64" else email.policy.default))

raw = {
    "20-comment-sender": b"From: jose@example.org (=?utf-8?q?Jos=C3=A9_Mu=C3=B1oz?=)\nTo: =?iso-8859-1?q?Fran=E7ois?= <f@example.org>\n"
                         b"Subject: =?utf-8?b?w4k=?= =?utf-8?b?dMOp?= and =?utf-8?q?=C3=A9t=C3=A9?=\n\nBody.\n",
    "21-no-mime-at-all": b"From: a@example.org\nSubject: plain\n\nJust text, no MIME.\n",
    "22-no-last-line-end": b"Subject: cut\nContent-Type: text/plain; charset=utf-8\n\nlast words",
    "23-empty-body": b"Subject: empty\n\n",
    "24-digest": b"Subject: digest\nMIME-Version: 1.0\nContent-Type: multipart/digest; boundary=\"d\"\n\n"
                 b"--d\n\nFrom: one@example.org\nSubject: First\n\nFirst body.\n\n--d\n\nFrom: two@example.org\nSubject: =?utf-8?q?Zw=C3=A9i?=\n\nSecond body.\n\n--d--\n",
    "25-html-first-plain-after": b"Subject: order\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b\n\n"
                                 b"--b\nContent-Type: text/html\n\n<p>html</p>\n--b\nContent-Type: text/plain\n\nplain wins\n--b--\n",
    "26-rfc2231-name": b"Subject: names\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nText.\n"
                       b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment;\n filename*0*=utf-8''%E2%82%AC%20rep;\n filename*1=\"ort.bin\"\n"
                       b"Content-Transfer-Encoding: base64\n\nAAECAwQF\n--b--\n",
}
for name, data in raw.items():
    with open("cases/" + name + ".eml", "wb") as f:
        f.write(data)
)PY"),
              "");
    // The case names begin with different two-digit numbers, so their order is plain whatever the
    // sorting does with letters. The helper reads the files back from disk and takes its
    // expectations from those bytes, not from the objects that wrote them.
    expect_as_python_reads(dir, "cases");
}

// Copies the messages Python itself can decode in full into "cases" and puts them through the same
// comparison. A message is left out when reading a part, the subject or an address raises an
// exception, since there would be nothing to compare with.
TEST(Decode, CPythonsOwnTestMailReadsAsPythonReadsIt) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    // Debian's libpython3-testsuite installs it.
    std::string data;
    // Looks through the python3* directories for one that holds a known message. When several
    // versions have the test mail, the last one the iterator visits is used, and that order is not
    // fixed.
    for (const auto& e : fs::directory_iterator("/usr/lib"))
        if (e.path().filename().string().starts_with("python3") && fs::exists(e.path() / "test/test_email/data/msg_01.txt"))
            data = (e.path() / "test/test_email/data").string();
    if (data.empty()) GTEST_SKIP() << "CPython's test mail is not installed (libpython3-testsuite)";
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/cases");
    // Each message whose every part Python can decode (its own tests hold
    // a few it does not), under a name of our own.
    ASSERT_EQ(python(dir, R"PY(
import email, email.policy, glob, os, shutil, sys
for path in sorted(glob.glob(os.path.join(sys.argv[1], "msg_*.txt"))):
    with open(path, "rb") as f:
        data = f.read()
    try:
        m = email.message_from_bytes(data, policy=email.policy.default)
        for p in m.walk():
            if not p.is_multipart(): p.get_content()
        str(m["subject"]); str(m["from"]); str(m["to"])
    except Exception:
        continue
    with open(os.path.join("cases", os.path.basename(path)[:-4] + ".eml"), "wb") as f:
        f.write(data)
)PY",
                     {data}),
              "");
    // Guards against a filter that rejects nearly everything, which would let the comparison pass
    // on a handful of files. It must come before the comparison, which adds four files for each
    // message to this directory and would inflate the count.
    ASSERT_GE(list_dir(dir + "/cases").size(), 30u);
    expect_as_python_reads(dir, "cases");
}

TEST(Decode, MessagesMblazeWritesReadAsPythonReadsThem) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    if (!have_tool("mmime")) GTEST_SKIP() << "mblaze is not installed";
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/cases");
    // 70000 bytes are enough to be reported in KB: (70000 + 512) / 1024 rounds down to 68, so the
    // expected attachment line says "68 KB". The content is not text in any case, and only its
    // length reaches the base.
    write_file(dir + "/photo.jpg", std::string(70000, '\xFF'));
    write_file(dir + "/list.txt", "one\ntwo\n");
    // mmime turns a draft into MIME: its own encoded words, quoted-printable
    // and base64, a part for each "#type file" line.
    write_file(dir + "/draft1",
               "From: Åsa Öberg <asa@example.org>\nTo: Mañana <m@example.org>\nSubject: Smörgåsbord för alla\n\n"
               "Hej! Här är bilderna från festen, som utlovat.\n" + std::string(90, '=') + " a long line\n"
               "#image/jpeg photo.jpg\n#text/plain list.txt\n");
    // The draft has no To line and nothing that needs encoding. Both sides must then give an empty
    // recipient, and the plain path through mmime is covered too.
    write_file(dir + "/draft2", "From: x@example.org\nSubject: ascii only\n\nNothing to encode here.\n");
    // mmime runs inside `dir` because the "#type file" lines of the draft name photo.jpg and
    // list.txt without a path.
    for (const char* d : {"draft1", "draft2"})
        ASSERT_EQ(std::system(("cd " + shell_quote(dir) + " && mmime < " + d + " > cases/" + d + ".eml").c_str()), 0);
    expect_as_python_reads(dir, "cases");
}

// ---- the board's character set -----------------------------------------------------

TEST(Decode, TextsAndNamesAreStoredInTheBoardsSetWithLikenessesForTheRest) {
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/in");
    write_file(dir + "/in/1.eml",
               "From: =?utf-8?q?Jos=C3=A9_Mu=C3=B1oz?= <jose@example.org>\nTo: =?koi8-r?b?98XSwQ==?=\n"
               "Subject: =?utf-8?q?Caf=C3=A9_=E2=80=93_5_=E2=82=AC?=\nMIME-Version: 1.0\n"
               "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
               "Grüße, ½ € und 😀.\n");
    // An empty charset stands for no option, which must give CP437. The Cyrillic recipient becomes
    // "Vera" in all three sets, and the emoji has no likeness and becomes "?". What a set holds is
    // kept: the euro is 0xA4 in ISO-8859-15 but "EUR" in the two code pages, where 0xA4 is the n
    // with tilde, while the half sign is 0xAB there and " 1/2 " in ISO-8859-15. The literals are
    // split after "\xE1" because the following "e" would otherwise be read as another hex digit.
    for (const auto& [charset, sender, recipient, subject, text, label] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>>{
             {"", "Jos\x82 Mu\xA4oz <jose@example.org>", "Vera", "Caf\x82 - 5 EUR", "Gr\x81\xE1" "e, \xAB EUR und ?.\n",
              "IBM437"},
             {"CP850", "Jos\x82 Mu\xA4oz <jose@example.org>", "Vera", "Caf\x82 - 5 EUR", "Gr\x81\xE1" "e, \xAB EUR und ?.\n",
              "IBM850"},
             {"ISO-8859-15", "Jos\xE9 Mu\xF1oz <jose@example.org>", "Vera", "Caf\xE9 - 5 \xA4", "Gr\xFC\xDF" "e,  1/2  \xA4 und ?.\n",
              "ISO-8859-15"},
         }) {
        SCOPED_TRACE(charset);
        // Each character set starts with an empty directory, so the single message checked below
        // cannot be one left by the round before.
        fs::remove_all(dir + "/b");
        fs::create_directories(dir + "/b");
        std::vector<std::string> args = {"--decode", "in/*.eml", "b/base"};
        // The option and its value go in front of the file arguments. With an empty charset the
        // list stays as it is, and the program's default is what gets tested.
        if (!charset.empty()) args.insert(args.begin(), {"--charset", charset});
        const run_result r = run("INET2VEL", dir, args);
        ASSERT_EQ(r.rc, 0) << r.err;
        const stored_base b = check_base(dir + "/b/BASE");
        ASSERT_EQ(b.msgs.size(), 1u);
        const shown_msg m = shown(b.msgs[0]);
        EXPECT_EQ(m.sender, sender);
        EXPECT_EQ(m.recipient, recipient);
        EXPECT_EQ(m.subject, subject);
        EXPECT_EQ(m.text, text);
        // The mail came in declared as UTF-8, but the stored Content-Type must name the set the
        // text is now held in, because a reader interprets the bytes by it. The last entry is the
        // empty line that ends the header.
        EXPECT_EQ(m.header_lines, (std::vector<std::string>{"MIME-Version: 1.0\n", "Content-Type: text/plain; charset=" + label + "\n",
                                                            "Content-Transfer-Encoding: 8bit\n", "\n"}));
        // The index keys are those of the names as stored.
        EXPECT_EQ(b.msgs[0].idx.from_key, crc16_text(ascii_lower_copy(sender)));
        EXPECT_EQ(b.msgs[0].idx.subj_crc, crc16_text(ascii_lower_copy(subject)));
    }
    // veldump -u reads the names and the text in the set the message declares.
    run("INET2VEL", dir, {"--decode", "in/*.eml", "cp"});
    // The base "cp" was made without --charset, so its bytes are CP437, and the expected strings
    // here are UTF-8. They match only if veldump converts by the stored label.
    const run_result u = run("veldump", dir, {"-u", "cp"});
    EXPECT_NE(u.out.find("from \"José Muñoz <jose@example.org>\" to \"Vera\" subj \"Café - 5 EUR\""), std::string::npos)
        << u.out;
    // Characters that CP437 holds come back whole, such as the half sign. The likenesses put in at
    // import do not turn back: the euro stays "EUR" and the emoji "?".
    EXPECT_EQ(run("veldump", dir, {"-u", "-t", "cp"}).out, "Grüße, ½ EUR und ?.\n");
}

// ---- bad input -------------------------------------------------------------------

namespace {

// One message decoded by INET2VEL --decode into UTF-8: its stored fields.
shown_msg decoded(const std::string& dir, const std::string& message, const std::string& charset = "UTF-8") {
    fs::remove_all(dir + "/in");
    fs::create_directories(dir + "/in");
    // Clears the base of the previous call, so that its message is not counted with the new one.
    // fs::remove merely returns false for a file that is not there, so the first call needs no
    // special case.
    for (const char* ext : {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"}) fs::remove(dir + "/ONE" + ext);
    write_file(dir + "/in/m.eml", message);
    const run_result r = run("INET2VEL", dir, {"--decode", "--charset", charset, "in/m.eml", "one"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // A good import says nothing on either stream, even for the damaged messages below. Whatever
    // had to be guessed is reported in the stored header instead.
    EXPECT_EQ(r.out + r.err, "");
    const stored_base b = check_base(dir + "/ONE");
    if (b.msgs.size() != 1) {
        ADD_FAILURE() << b.msgs.size() << " messages";
        // The failure is already recorded. The empty result lets the caller go on to its
        // comparisons without indexing a message that does not exist.
        return {};
    }
    return shown(b.msgs[0]);
}

// Returns what follows "X-Vel-Decoded: ", whose length is the 15 used here, up to the line end, or
// "" when there is no such line. It cuts at the LF, so for a message with CRLF line ends the note
// would keep its CR; the callers pass messages with bare LFs.
std::string note_of(const shown_msg& m) {
    for (const std::string& l : m.header_lines)
        if (l.starts_with("X-Vel-Decoded: ")) return l.substr(15, l.find('\n') - 15);
    return "";
}

// Wraps `inner` in `levels` multiparts, each the only part of the one around it. Two levels give
// the openings b0, b1, then the text, then the closings b1, b0. With zero levels the result is a
// plain text message.
std::string nested(int levels, const std::string& inner) {
    // Appended piece by piece: GCC 12 misreads the bounds of "literal" + string.
    std::string head, tail;
    // Each level has a boundary of its own, made from its number. From the eleventh level on, b1
    // is also the beginning of b10, so a delimiter line has to be compared whole to tell the
    // levels apart.
    for (int i = 0; i < levels; ++i) {
        const std::string b = std::to_string(i);
        head.append("Content-Type: multipart/mixed; boundary=b").append(b).append("\n\n--b").append(b).append("\n");
        // Closings are put in at the front, so the innermost boundary is closed first. The LF at
        // the start of each belongs to the delimiter, which is why the text comes out without a
        // line end.
        tail.insert(0, std::string("\n--b").append(b).append("--\n"));
    }
    std::string m = "Subject: deep\nMIME-Version: 1.0\n";
    return m.append(head).append("Content-Type: text/plain\n\n").append(inner).append(tail);
}

}  // namespace

TEST(Decode, BadInputIsStoredAsFarAsItReads) {
    const std::string dir = fresh_dir();
    // The header is left open on purpose: each case adds its own lines and the empty line that
    // ends them.
    const std::string mime = "Subject: s\nMIME-Version: 1.0\n";
    // `text` and `note` are what must be stored: the message text, and the X-Vel-Decoded line with
    // "" for none. `what` is only shown when a case fails.
    struct bad_case {
        const char* what;
        std::string message, text, note;
    };
    // Damage to the structure must not lose text: an unclosed part runs to the end, and a
    // multipart whose boundary is absent or never appears is read as plain text. Parts nested
    // deeper than MIME_MAX_DEPTH become an attachment line, and nesting of exactly that depth is
    // still read. The line end before a boundary belongs to the boundary, so "after" has none,
    // while the last part of the unclosed message keeps its own.
    const std::vector<bad_case> cases = {
        {"base64 with stray characters, lost padding and a group cut short",
         mime + "Content-Transfer-Encoding: base64\n\nSGVs bG8*sIHdv\ncmxk!!\nIQ\n", "Hello, world!", ""},
        {"base64 with no base64 in it", mime + "Content-Transfer-Encoding: base64\n\n*** !!! ***\n", "", ""},
        {"quoted-printable with bad escapes, lower-case hex and a soft break at the end",
         mime + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                "caf=c3=a9 =ZZ 100=\n% =3D=\n",
         "café =ZZ 100% =", ""},
        {"quoted-printable cut inside an escape", mime + "Content-Transfer-Encoding: quoted-printable\n\nend=4", "end=4",
         ""},
        {"a closing boundary that never comes",
         mime + "Content-Type: multipart/mixed; boundary=x\n\n--x\n\nfirst part\n--x\n"
                "Content-Type: text/plain\n\nsecond part, to the end\n",
         "first part\n\nsecond part, to the end\n", ""},
        {"a boundary that never comes at all",
         mime + "Content-Type: multipart/mixed; boundary=never\n\nAll of this\nis the text.\n",
         "All of this\nis the text.\n", ""},
        {"a multipart without a boundary", mime + "Content-Type: multipart/mixed\n\nplain lines\n", "plain lines\n", ""},
        {"nesting 100 levels deep", nested(100, "deep text"), "[attachment: multipart/mixed, 4 KB, not stored]\n", ""},
        {"nesting as deep as is read", nested(MIME_MAX_DEPTH, "deep text"), "deep text", ""},
        {"utf-8 that is Latin-1", mime + "Content-Type: text/plain; charset=utf-8\n\nK\xF8" "benhavn caf\xC3\xA9\n",
         "København café\n", "bytes not in UTF-8 read as ISO-8859-1"},
        {"a charset nobody knows", mime + "Content-Type: text/plain; charset=x-klingon\n\nQa\xE9pla\n", "Qaépla\n",
         "unknown charset x-klingon read as ISO-8859-1"},
        {"a charset name that is no name", mime + "Content-Type: text/plain; charset=\"UTF-8//IGNORE\"\n\nna\xEFve\n",
         "naïve\n", "unknown charset UTF-8//IGNORE read as ISO-8859-1"},
        {"8-bit bytes in a 7-bit set", mime + "Content-Type: text/plain; charset=iso-2022-jp\n\nabc \xE9\n", "abc é\n",
         "bytes not in iso-2022-jp read as ISO-8859-1"},
        {"UTF-8 without a charset", "Subject: s\n\nna\xC3\xAFve\n", "naïve\n", "8-bit text without a charset read as UTF-8"},
        {"a base64 line longer than a line is held",
         mime + "Content-Transfer-Encoding: base64\n\n" + [] {
             std::string s;
             // "QUFB" is base64 for "AAA", so 5000 of them make one line of 20000 characters that
             // decodes to 15000 letters. No group is padded, so a single character lost where the
             // line is read in pieces would spoil the rest.
             for (int i = 0; i < 5000; ++i) s += "QUFB";
             return s;
         }() + "\n",
         std::string(15000, 'A'), ""},
        {"a part with a header and no body",
         mime + "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n--x\n\nafter\n--x--\n",
         "after", ""},
        {"a forwarded message that is empty",
         mime + "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: message/rfc822\n\n--x--\n", "", ""},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        const shown_msg m = decoded(dir, c.message);
        // In the first case, dropping the characters outside the base64 alphabet leaves
        // SGVsbG8sIHdvcmxkIQ: four full groups give 12 bytes and the leftover "IQ" gives "!". In
        // the quoted-printable case "=ZZ" is no escape and stays, "100=" joins the next line to
        // give "100%", and the final "=" removes the last line end.
        EXPECT_EQ(m.text, c.text);
        // The fallback works on the bad bytes and not on the whole text. In the Latin-1 case 0xF8
        // is read as ISO-8859-1, yet the valid pair C3 A9 in the same line still gives one letter;
        // reading everything as ISO-8859-1 would have made two of it.
        EXPECT_EQ(note_of(m), c.note);
    }
    // Encoded words that do not read.
    const shown_msg w = decoded(dir, "From: =?utf-8?b?***?= <a@b>\nSubject: =?x-klingon?q?Qa=E9?= =?utf-8?x?abc?=\n\nt\n");
    // A word whose base64 holds nothing to decode stays as it was written, so the sender's name is
    // neither emptied nor lost.
    EXPECT_EQ(w.sender, "=?utf-8?b?***?= <a@b>");
    // The first word has an unknown charset but a known encoding, so it is decoded and 0xE9 read
    // as ISO-8859-1. The second has an unknown encoding, "x", and stays. The space between them is
    // kept because only one of them was decoded; between two decoded words it would go.
    EXPECT_EQ(w.subject, "Qaé =?utf-8?x?abc?=");
    // The body is plain ASCII, so this note comes from the subject alone: guesses made in the
    // header are reported in the same line as those in the text.
    EXPECT_EQ(note_of(w), "unknown charset x-klingon read as ISO-8859-1");
}

TEST(Decode, AFiftyMegabyteAttachmentIsCountedNotHeld) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = fresh_dir();
    // Each program run on a message with a 50 MiB attachment: its exit code
    // and its peak memory as the system counted it, in MiB.
    std::string out = python(dir, R"PY(
from email.message import EmailMessage
import os
m = EmailMessage()
m["From"] = "a@example.org"
m["Subject"] = "big"
m.set_content("See the attachment.\n")
m.add_attachment(os.urandom(50 << 20), maintype="application", subtype="octet-stream", filename="big.bin")
data = m.as_bytes()
with open("big.eml", "wb") as f: f.write(data)
with open("box", "wb") as f: f.write(b"From a@example.org Mon Jan  3 10:00:00 1994\n" + data + b"\n")
print(len(data) >> 20)
)PY");
    // Run from a process of its own, which never held the message: a child
    // counts the pages it shared with its parent before it ran the program.
    out += python(dir, R"PY(
import os, sys
for args in (["INET2VEL", "--decode", "big.eml", "inet"], ["mbox2vel", "box", "mbox"]):
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        os.execv(os.path.join(sys.argv[1], args[0]), args)
    _, status, usage = os.wait4(pid, 0)
    print(os.waitstatus_to_exitcode(status), usage.ru_maxrss >> 10)
os.remove("big.eml")
os.remove("box")
)PY",
                                     {VEL_BIN_DIR});
    // The exit codes start at 9 so that an unset value cannot pass for success.
    unsigned message_mib = 0, inet_rc = 9, inet_mib = 0, mbox_rc = 9, mbox_mib = 0;
    // The five numbers are the size of the message in MiB, about 67 once 50 MiB are in base64,
    // then an exit code and a peak for each program. %u skips the line ends between them. Error
    // text from either script breaks the pattern, and the assertion then prints it.
    ASSERT_EQ(std::sscanf(out.c_str(), "%u %u %u %u %u", &message_mib, &inet_rc, &inet_mib, &mbox_rc, &mbox_mib), 5) << out;
    EXPECT_EQ(inet_rc, 0u);
    EXPECT_EQ(mbox_rc, 0u);
    // Both read the message a piece at a time as it is decoded.
    // (A sanitizer's own memory says nothing of the program's.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(inet_mib, 16u) << out;
    // The limit lies far below both the 50 MiB attachment and its larger base64 form, so a program
    // that held either of them whole would go over it.
    EXPECT_LT(mbox_mib, 16u) << out;
#endif
    for (const char* base : {"/INET", "/MBOX"}) {
        const stored_base b = check_base(dir + base);
        ASSERT_EQ(b.msgs.size(), 1u);
        // The size is that of the decoded attachment, 50 << 20 bytes, and not of the longer base64
        // text in the mail. A size of 10 or more in its unit is written without a decimal, hence
        // "50 MB". at(0) throws when there is no data string, which gtest reports as a failure.
        EXPECT_EQ(b.msgs[0].data.at(0), "See the attachment.\n\n[attachment: big.bin, application/octet-stream, 50 MB, not stored]\n");
    }
}

// ---- the stored message and the options -----------------------------------------

TEST(Decode, TheMimeLinesAreReplacedAndEveryOtherLineStays) {
    const std::string dir = fresh_dir();
    // The message uses CRLF throughout, has folded lines and puts the MIME lines in the midst of
    // others, so that line ends, folding and order are all checked in one comparison.
    const std::string message =
        "Received: from relay.example.org\r\n\tby mail.example.org; Tue, 15 Nov 1994 08:12:31 -0500\r\n"
        "From: =?utf-8?q?Jos=C3=A9?= <jose@example.org>\r\n"
        "Subject: =?utf-8?q?Caf=C3=A9?=\r\n =?utf-8?q?_on_the_pier?=\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=x-unknown\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\nX-Mailer: Tool 2.0\r\nMessage-ID: <1@example.org>\r\n"
        "Date: Tue, 15 Nov 1994 08:12:31 -0500\r\n\r\nCaf=E9\r\n";
    const shown_msg m = decoded(dir, message);
    EXPECT_EQ(m.sender, "José <jose@example.org>");
    // The subject is two encoded words on two lines. The line break and the space between them are
    // dropped, and the "_" at the start of the second word supplies the space before "on".
    EXPECT_EQ(m.subject, "Café on the pier");
    EXPECT_EQ(m.recipient, "");
    // The CRLF of the body is kept in the base, and 0xE9 is read as ISO-8859-1 because the
    // declared charset is unknown.
    EXPECT_EQ(m.text, "Café\r\n");
    // From, Subject, Date and Message-ID are absent because they are stored in fields of their
    // own. The folded Received line takes one entry for each line as written. The three MIME lines
    // follow the lines that were kept, with values that describe the stored text, then the note
    // and the empty line, each with the message's own CRLF.
    EXPECT_EQ(m.header_lines, (std::vector<std::string>{
                                  "Received: from relay.example.org\r\n",
                                  "\tby mail.example.org; Tue, 15 Nov 1994 08:12:31 -0500\r\n",
                                  "X-Mailer: Tool 2.0\r\n",
                                  "MIME-Version: 1.0\r\n",
                                  "Content-Type: text/plain; charset=UTF-8\r\n",
                                  "Content-Transfer-Encoding: 8bit\r\n",
                                  "X-Vel-Decoded: unknown charset x-unknown read as ISO-8859-1\r\n",
                                  "\r\n",
                              }));
    // The Date and Message-ID lines are mapped as ever.
    const stored_base b = check_base(dir + "/ONE");
    // This reads the base that decoded() left in the directory, so no other call to decoded() may
    // come between.
    EXPECT_EQ(hfield(b.msgs[0], HF_RFC822_MSGID), "<1@example.org>");
    // Only checks that the Date line was read at all; the value itself is not compared.
    EXPECT_NE(b.msgs[0].hdr.written.time, 0u);
}

TEST(Decode, BothProgramsStoreAMessageAlikeDecodedOrRaw) {
    const std::string dir = fresh_dir();
    // The body is base64 for a German word in UTF-8 with a line end, so decoded and raw storage
    // give clearly different texts.
    const std::string a = "From: =?utf-8?q?Jos=C3=A9?= <j@example.org>\nSubject: one\nContent-Type: text/plain; charset=utf-8\n"
                          "Content-Transfer-Encoding: base64\n\nR3LDvMOfZQo=\n";
    const std::string b = "From: b@example.org\nSubject: two\n\nplain\n";
    // The LF after the first message is the empty line that separates mailbox entries. The file
    // 1.eml has none, so the two bases match only if mbox2vel leaves it out of the text.
    write_file(dir + "/box", "From x Mon Jan  3 10:00:00 1994\n" + a + "\nFrom x Mon Jan  3 10:00:00 1994\n" + b);
    fs::create_directories(dir + "/files");
    write_file(dir + "/files/1.eml", a);
    write_file(dir + "/files/2.eml", b);
    struct pair_case {
        std::vector<std::string> mbox_args, inet_args;
    };
    // Each pair is two commands that must make the same base. mbox2vel decodes unless told --raw,
    // while INET2VEL decodes only when told --decode. The third pair puts options after the
    // arguments and uses the "=" form, and the fourth shows that --raw wins when INET2VEL is given
    // both.
    for (const pair_case& c : {pair_case{{"box", "m1"}, {"--decode", "files/*.eml", "i1"}},
                               pair_case{{"--raw", "box", "m2"}, {"files/*.eml", "i2"}},
                               pair_case{{"--charset", "CP850", "box", "m3"}, {"files/*.eml", "i3", "--charset=CP850", "--decode"}},
                               pair_case{{"--raw", "box", "m4"}, {"--decode", "--raw", "files/*.eml", "i4"}}}) {
        SCOPED_TRACE(c.inet_args.back());
        const run_result m = run("mbox2vel", dir, c.mbox_args);
        const run_result i = run("INET2VEL", dir, c.inet_args);
        ASSERT_EQ(m.rc, 0) << m.err;
        ASSERT_EQ(i.rc, 0) << i.err;
        // The options are no arguments it ignores.
        EXPECT_EQ(i.out + i.err, "");
        // Both base names are built from the last mbox2vel argument: "m1" gives M1 and I1. The
        // last INET2VEL argument would not do, since in the third pair it is "--decode".
        EXPECT_EQ(contents(check_base(dir + "/" + std::string(1, 'M') + c.mbox_args.back().substr(1))),
                  contents(check_base(dir + "/I" + std::string(1, c.mbox_args.back()[1]))));
    }
    // --raw is today's bytes; the default of INET2VEL is the design's.
    EXPECT_EQ(texts(check_base(dir + "/I2")), (std::vector<std::string>{"R3LDvMOfZQo=\n", "plain\n"}));
    // M1 was made without any option, so it is decoded into CP437, where the two German letters
    // are 0x81 and 0xE1.
    EXPECT_EQ(texts(check_base(dir + "/M1")), (std::vector<std::string>{"Gr\x81\xE1" "e\n", "plain\n"}));
    // A set that cannot be written is refused before anything is made.
    const run_result bad_inet = run("INET2VEL", dir, {"--charset", "UTF-16", "files/*.eml", "x"});
    // The two programs report the same mistake with different exit codes: INET2VEL with 1,
    // mbox2vel with 2 and a line pointing to its help.
    EXPECT_EQ(bad_inet.rc, 1);
    EXPECT_EQ(bad_inet.out, "");
    EXPECT_EQ(bad_inet.err, "INET2VEL: charset 'UTF-16' cannot be written (an iconv name such as CP437, CP850, UTF-8)\n");
    const run_result bad_mbox = run("mbox2vel", dir, {"--charset=NOSUCHSET", "box", "x"});
    EXPECT_EQ(bad_mbox.rc, 2);
    EXPECT_EQ(bad_mbox.err, "mbox2vel: charset 'NOSUCHSET' cannot be written (an iconv name such as CP437, CP850, UTF-8)\n"
                            "Try 'mbox2vel --help'.\n");
    // Both refused commands named the base "x", so this one check covers the two of them.
    EXPECT_FALSE(file_exists(dir + "/X.VHD"));
}

// ---- HTML ------------------------------------------------------------------------

TEST(Decode, HtmlIsLaidOutAsText) {
    std::string out, why;
    // A trial conversion tells whether HTML can be turned into text here. If not, `why` holds the
    // reason, and the test is skipped rather than failed.
    if (!html_to_text("<p>x</p>", true, out, &why)) GTEST_SKIP() << why;
    struct html_case {
        const char* what;
        std::string html, text;
    };
    // Space is folded outside <pre>, and four breaks in a row leave just one empty line. A link
    // target is added only when it tells something new: not when it equals the link text, is a
    // mailto: of the same address or points within the page. Nested lists are indented by two
    // spaces, quotes get "> ", and a non-breaking space stays the two bytes C2 A0.
    const std::vector<html_case> cases = {
        {"paragraphs and breaks", "<p>One\n  two</p><p>Three<br>four<br><br><br><br>five</p>",
         "One two\n\nThree\nfour\n\nfive\n"},
        {"headings", "<h1>Title</h1>Text", "Title\n\nText\n"},
        {"lists", "<ul><li>a</li><li>b<ol><li>one</li><li>two</li></ol></li></ul>after",
         "* a\n* b\n  1. one\n  2. two\n\nafter\n"},
        {"links", "<a href='https://example.org/x'>the site</a>, <a href='https://example.org/'>https://example.org/</a>, "
                  "<a href='mailto:a@example.org'>a@example.org</a>, <a href='#top'>top</a>",
         "the site <https://example.org/x>, https://example.org/, a@example.org, top\n"},
        {"what is not shown", "<head><title>T</title><style>p{}</style></head><body><script>x()</script>Shown</body>",
         "Shown\n"},
        {"preformatted", "<pre>  a  b\n   c</pre>", "  a  b\n   c\n"},
        {"quotes", "<blockquote>quoted<br>more</blockquote>said", "> quoted\n> more\n\nsaid\n"},
        {"entities", "caf&eacute; &amp; cr&#232;me&nbsp;br&ucirc;l&eacute;e", "café & crème\xC2\xA0" "brûlée\n"},
        {"tables", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>", "a b\nc d\n"},
        {"broken html", "<p>unclosed <b>bold <i>both</p><div>next</span>", "unclosed bold both\n\nnext\n"},
        {"an image", "<img src='x.png' alt='Logo'> text", "Logo text\n"},
    };
    for (const html_case& c : cases) {
        SCOPED_TRACE(c.what);
        // `out` still holds the text of the case before, so the comparison also shows that each
        // call replaces it and does not append. The ASSERT ends the test on a failed conversion,
        // when `out` would mean nothing.
        ASSERT_TRUE(html_to_text(c.html, true, out, &why));
        EXPECT_EQ(out, c.text);
    }
    // Without a declared set, the document's own <meta> says it.
    ASSERT_TRUE(html_to_text("<meta charset=\"iso-8859-1\"><p>caf\xE9</p>", false, out, &why));
    // The input holds the single byte 0xE9, which is not valid UTF-8 by itself. It comes out right
    // only if the document's own iso-8859-1 is used for it.
    EXPECT_EQ(out, "café\n");
}

TEST(Decode, AnHtmlMessageIsStoredAsItsText) {
    const std::string dir = fresh_dir();
    std::string out, why;
    // The same trial as in the test above, but here both outcomes are tested: with a converter the
    // message is laid out as text, without one the markup is stored.
    const bool can = html_to_text("<p>x</p>", true, out, &why);
    const shown_msg m = decoded(dir, "Subject: h\nContent-Type: text/html; charset=iso-8859-1\n\n<p>Caf\xE9</p><ul><li>eins</li></ul>\n");
    if (can) {
        EXPECT_EQ(m.text, "Café\n\n* eins\n");
        EXPECT_EQ(note_of(m), "");
    } else {
        // The markup stays, but the character set is still converted: 0xE9 of the mail is stored
        // as UTF-8.
        EXPECT_EQ(m.text, "<p>Café</p><ul><li>eins</li></ul>\n");
        // The note must end with the very reason the trial call gave, so a reader of the message
        // learns why there are tags in it.
        EXPECT_EQ(note_of(m), "text/html stored as it is: " + why);
    }
}

// ---- the round trip ---------------------------------------------------------------

TEST(Decode, AMailboxComesBackThroughTheExportWithTheSameText) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = fresh_dir();
    // Python writes the mailbox; mbox2vel decodes it (in CP437, the board's
    // set, and in UTF-8); veldump --mbox writes it out; Python's mailbox
    // reads it back. The texts must be those Python decoded from the
    // original, in the set the base holds them in.
    ASSERT_EQ(python(dir, R"PY(
import mailbox
from email.message import EmailMessage
box = mailbox.mbox("in.mbox")
def mk(subject, text, **kw):
    m = EmailMessage()
    m["From"] = "Jürgen Groß <jg@example.org>"
    m["To"] = "list@example.org"
    m["Subject"] = subject
    m["Date"] = "Tue, 15 Nov 1994 08:12:31 -0500"
    m.set_content(text, **kw)
    return m
box.add(mk("Plain", "Just ASCII.\nFrom the pier.\n"))
box.add(mk("Grüße", "Grüße aus Köln, ½ Liter.\n", cte="quoted-printable"))
box.add(mk("Latin", "Café crème.\n", charset="iso-8859-1", cte="base64"))
m = mk("With a file", "See the file.\n")
m.add_attachment(b"12345" * 1000, maintype="application", subtype="pdf", filename="a.pdf")
box.add(m)
box.close()
)PY"),
              "");
    // The same mailbox goes through both sets, each into a base of its own. CP437 tests that
    // labels and encoded words name a set other than UTF-8, and UTF-8 that nothing is lost on the
    // way.
    for (const std::string charset : {"CP437", "UTF-8"}) {
        SCOPED_TRACE(charset);
        const std::string base = charset == "CP437" ? "cp" : "utf";
        const run_result r = run("mbox2vel", dir, {"--charset", charset, "in.mbox", base});
        ASSERT_EQ(r.rc, 0) << r.err;
        const run_result x = run("veldump", dir, {"--mbox", base});
        ASSERT_EQ(x.rc, 0) << x.err;
        // veldump writes the mailbox to its standard output, so it has to be saved before Python
        // can open it. The second round overwrites the file of the first.
        write_file(dir + "/out.mbox", x.out);
        // The script prints nothing when all its assertions hold; a failed one gives "python
        // failed: " with both values. The attachment of 5000 bytes is expected as "5 KB", since
        // (5000 + 512) / 1024 rounds down to 5. Header lines must also be plain printable ASCII in
        // the raw export, so a name written as bare 8-bit bytes fails even if Python could read
        // it.
        EXPECT_EQ(python(dir, R"PY(
import email.policy, mailbox, re, sys
label = sys.argv[1]
orig = [m for m in mailbox.mbox("in.mbox", factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default))]
out = mailbox.mbox("out.mbox")
raws = [out.get_bytes(k) for k in out.keys()]
back = [email.message_from_bytes(r, policy=email.policy.default) for r in raws]
assert len(orig) == len(back), (len(orig), len(back))
for o, b, r in zip(orig, back, raws):
    text = o.get_body(("plain",)).get_content()
    if o.is_multipart():
        text += "\n[attachment: a.pdf, application/pdf, 5 KB, not stored]\n"
    if label == "CP437":
        text = text.encode("cp437", "replace").decode("cp437")
    assert b.get_content_charset() == ("ibm437" if label == "CP437" else "utf-8"), b.get_content_charset()
    assert b.get_content() == text, (b.get_content(), text)
    # Names and subjects come back as encoded words in the set the base
    # holds them in: Python reads the names it decoded from the original.
    for name in ("Subject", "From"):
        want = str(o[name])
        if label == "CP437":
            want = want.encode("cp437", "replace").decode("cp437")
        assert str(b[name]) == want, (str(b[name]), want)
        assert re.search(rb"^" + name.encode() + rb": [\x20-\x7e]*$", r, re.M), name
)PY",
                         {charset}),
                  "");
    }
}
