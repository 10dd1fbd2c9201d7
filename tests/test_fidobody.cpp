// FidoNet body conversion: text, tail, header fields and address changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fidoimport/fido.h"
#include "msgbase/msgbase.h"

using namespace std::string_literals;

namespace {

using field = std::pair<std::uint16_t, std::string>;

// The point is printed even when it is 0, so expected strings need all four parts: an address
// whose point was cleared reads 8:88/888.0, not 8:88/888.
std::string addr_str(const vel_netaddr& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
}

// Addresses the header would have given; every case starts from these.
constexpr vel_netaddr SENDER0{9, 99, 999, 9};
// Each part differs from the sender's, so a mixed result shows where its parts came from: in
// 2:300/400.8 the zone, net and node were replaced and the recipient's own point 8 was kept.
constexpr vel_netaddr RECIPIENT0{8, 88, 888, 8};

// Outcome of one conversion as plain strings and flags. It owns its data, so it stays valid after
// the message is freed, and the addresses are text so that a failed comparison prints them
// readably.
struct converted {
    int rc = 0;
    std::string text;
    std::string tail;
    bool origin_seen = false;
    bool cut = false;
    std::vector<field> fields;
    std::string sender;
    std::string recipient;
};

// Converts the body twice, once straight into a message and once through convert_fido_body_refs,
// and expects both to agree. The result comes from the first pass, so a test that calls this
// checks both. The reserve is handed to both passes, because it affects which fields fit.
converted convert(const std::string& body, std::uint32_t reserve = 0) {
    vel_message msg;
    vel_init_message(msg);
    vel_netaddr sender = SENDER0;
    vel_netaddr recipient = RECIPIENT0;
    fido_body_out out;
    out.text.assign(3, 'x');  // leftovers of an earlier message must not survive
    // Starts at the opposite of what a body without an origin line must give, so the conversion
    // has to clear the flag itself.
    out.origin_seen = true;
    converted r;
    r.rc = convert_fido_body(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), msg, sender,
        recipient, out, reserve);
    r.cut = out.cut;
    r.text.assign(out.text.begin(), out.text.end());
    r.tail.assign(out.tail.begin(), out.tail.end());
    r.origin_seen = out.origin_seen;
    // The message keeps its field count apart from the vector, and the two must stay in step.
    EXPECT_EQ(msg.total_hfields, msg.hfield.size());
    for (std::size_t i = 0; i < msg.hfield.size(); ++i) {
        // Field i has its type and length in hfield and its bytes in hfield_dat at the same index.
        // Comparing the stored length with the byte count shows up a length that was truncated.
        const auto& d = msg.hfield_dat[i];
        EXPECT_EQ(msg.hfield[i].length, d.size());
        r.fields.emplace_back(msg.hfield[i].type, std::string(d.begin(), d.end()));
    }
    // Both addresses are passed in as starting values and changed in place by control and origin
    // lines, so they can only be read after the call.
    r.sender = addr_str(sender);
    r.recipient = addr_str(recipient);

    // The pass made ahead for a message built later (on the reader's thread)
    // must make the very same message: the text and the tail after it in
    // one buffer, the fields as places in the body.
    if (r.rc == 0) {
        // An empty message is needed only for vel_hdr_room: the second pass must start with the
        // header room the first one had before it added any fields.
        vel_message fresh;
        vel_init_message(fresh);
        // The first pass may already have changed sender and recipient, so this one needs its own
        // copies of the starting addresses.
        vel_netaddr s2 = SENDER0, r2 = RECIPIENT0;
        // Exactly the room it is promised (the sanitizers see a byte past it).
        std::vector<std::uint8_t> buf(std::max<std::size_t>(2 * body.size(), 1));
        std::vector<fido_field_ref> refs = {{1, 1, 1}};  // leftovers must not survive
        fido_body_made made;
        // The buffer has at least one byte, so even an empty body passes a pointer to real storage
        // here.
        convert_fido_body_refs(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                               vel_hdr_room(fresh), reserve, s2, r2, buf.data(), refs, made);
        const char* b = reinterpret_cast<const char*>(buf.data());
        // The tail follows the text with no gap or terminator, so text_len is both the text's
        // length and the tail's offset.
        EXPECT_EQ(std::string(b, made.text_len), r.text);
        EXPECT_EQ(std::string(b + made.text_len, made.tail_len), r.tail);
        std::vector<field> fields;
        // A ref holds an offset and a length into the source body, not into buf, so the values
        // have to be cut out of body while it is still alive.
        for (const fido_field_ref& f : refs) fields.emplace_back(f.type, body.substr(f.off, f.len));
        EXPECT_EQ(fields, r.fields);
        EXPECT_EQ(addr_str(s2), r.sender);
        EXPECT_EQ(addr_str(r2), r.recipient);
        EXPECT_EQ(made.origin_seen, r.origin_seen);
        EXPECT_EQ(made.cut, r.cut);
    }
    // By now r holds copies of the text, tail and fields, so nothing returned points into the
    // message.
    vel_free_msgmem(msg);
    return r;
}

std::string rep(char c, std::size_t n) { return std::string(n, c); }

// Defaults for body_case: a case that names no address thereby expects the starting one to be
// unchanged.
const std::string S0 = addr_str(SENDER0);
const std::string R0 = addr_str(RECIPIENT0);

// One body and its expected result. The members are filled by position, so a case that expects a
// changed recipient must also write out the fields and the sender before it, as the "topt" case
// does with {} and S0.
struct body_case {
    const char* name;
    std::string body;
    std::string text;
    std::string tail;
    std::vector<field> fields = {};
    std::string sender = S0;
    std::string recipient = R0;
    bool origin_seen = false;
};

// The trace adds the case name to each failure message, and the EXPECT macros do not stop the
// test, so one bad case does not hide those after it.
void check(const body_case& c) {
    SCOPED_TRACE(c.name);
    const converted r = convert(c.body);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.tail, c.tail);
    EXPECT_EQ(r.fields, c.fields);
    EXPECT_EQ(r.sender, c.sender);
    EXPECT_EQ(r.recipient, c.recipient);
    EXPECT_EQ(r.origin_seen, c.origin_seen);
}

}  // namespace

// A source line that starts with 0x01 leaves the text and becomes a field: a known keyword selects
// the type and is dropped from the value, while an unknown one stays in an HF_FIDO_KLUDGE value.
// Octal escapes end after three digits, so "\001A1" is 0x01 followed by A1; a hex escape would
// swallow the letter as well.
TEST(FidoBody, ControlLines) {
    const body_case cases[] = {
        {"msgid keeps its exact value", "\001MSGID: 1:2/3 12345678  \t\rHi\r", "Hi\r\n", "",
         {{HF_FIDO_MSGID, "1:2/3 12345678"}}},
        {"reply", "\001REPLY: 1:2/3 abcd\r", "", "", {{HF_FIDO_REPLY, "1:2/3 abcd"}}},
        {"flags", "\001FLAGS: DIR IMM\r", "", "", {{HF_FIDO_FLAGS, "DIR IMM"}}},
        {"path", "\001PATH: 5020/52 53\r", "", "", {{HF_FIDO_PATH, "5020/52 53"}}},
        {"pid", "\001PID: Prog 1.0\r", "", "", {{HF_FIDO_PID, "Prog 1.0"}}},
        {"value right after the colon", "\001MSGID:x y\r", "", "", {{HF_FIDO_MSGID, "x y"}}},
        {"unknown keyword is kept whole", "\001CHRS: IBMPC 2\r", "", "",
         {{HF_FIDO_KLUDGE, "CHRS: IBMPC 2"}}},
        {"keywords are case sensitive", "\001msgid: x\r", "", "", {{HF_FIDO_KLUDGE, "msgid: x"}}},
        {"keyword without its space is unknown", "\001TOPT\r", "", "", {{HF_FIDO_KLUDGE, "TOPT"}}},
        {"leading blanks of an unknown line go", "\001  \tX Y\r", "", "", {{HF_FIDO_KLUDGE, "X Y"}}},
        {"last line without CR", "\001PATH: 1/2", "", "", {{HF_FIDO_PATH, "1/2"}}},
        {"five control lines leave no empty lines",
         "\001A1\r\001B2\r\n\001C3\r\001D4\r\001E5\rHello\r", "Hello\r\n", "",
         {{HF_FIDO_KLUDGE, "A1"},
          {HF_FIDO_KLUDGE, "B2"},
          {HF_FIDO_KLUDGE, "C3"},
          {HF_FIDO_KLUDGE, "D4"},
          {HF_FIDO_KLUDGE, "E5"}}},
        {"fields in body order", "\001PID: p\r\001MSGID: m\rx\r", "x\r\n", "",
         {{HF_FIDO_PID, "p"}, {HF_FIDO_MSGID, "m"}}},
        {"0x01 inside a line is text", "a\001MSGID: b\r", "a\001MSGID: b\r\n", ""},
        {"0x01 after a line break is text", rep('a', 79) + " \001MSGID: b\r",
         rep('a', 79) + " \r\n\001MSGID: b\r\n", ""},
    };
    for (const body_case& c : cases) check(c);
}

// Skipping blanks after a keyword must stop at the line's own CR, or the next line would be taken
// as the value. An empty value adds no field, but TOPT and FMPT without a number still set the
// point to 0: the 12 on the next line stays text and the recipient goes from point 8 to 0.
TEST(FidoBody, EmptyValueEndsAtItsOwnLine) {
    const body_case cases[] = {
        {"msgid without value", "\001MSGID:\rHello\r", "Hello\r\n", ""},
        {"msgid with blanks only", "\001MSGID:  \t \rHello\r", "Hello\r\n", ""},
        {"flags then CR LF", "\001FLAGS: \r\nText\r", "Text\r\n", ""},
        {"bare 0x01", "\001\rHello\r", "Hello\r\n", ""},
        {"empty line at the end", "\001PID:", "", ""},
        {"next line is a control line", "\001REPLY:\r\001PID: p\r", "", "", {{HF_FIDO_PID, "p"}}},
        {"empty seen-by", "---\rSEEN-BY:  \rmore\r", "", "---\r\nmore\r\n"},
        {"topt without number", "\001TOPT \r12\r", "12\r\n", "", {}, S0, "8:88/888.0"},
        {"fmpt without number", "\001FMPT  \r\n7\r", "7\r\n", "", {}, "9:99/999.0", R0},
        {"intl without second address", "\001INTL 2:300/400\r4:5/6 x\r", "4:5/6 x\r\n", "", {},
         S0, "2:300/400.8"},
    };
    for (const body_case& c : cases) check(c);
}

// TOPT sets the recipient's point and FMPT the sender's, keeping 16 bits: 65537 - 65536 = 1. INTL
// names the recipient first, then the sender. An origin line replaces the whole sender, with point
// 0 if none is given, but its address is read only if a CR ends the line with no NUL before it;
// otherwise only origin_seen is set. When an origin line starts the tail, its leading space stays
// in the text.
TEST(FidoBody, AddressLines) {
    // The s suffix on bodies with \0 keeps the NUL and what follows it; a plain literal would end
    // the string there.
    const body_case cases[] = {
        {"topt", "\001TOPT 5\r", "", "", {}, S0, "8:88/888.5"},
        {"fmpt", "\001FMPT 7\r", "", "", {}, "9:99/999.7", R0},
        {"fmpt low 16 bits", "\001FMPT 65537\r", "", "", {}, "9:99/999.1", R0},
        {"intl sets zone net node, points stay", "\001INTL 2:300/400 3:500/600.7\r", "", "", {},
         "3:500/600.9", "2:300/400.8"},
        {"intl reads nothing from the next line", "\001INTL 2:3/4 5:6\r7/8.9\r", "7/8.9\r\n", "",
         {}, "5:1/5.9", "2:3/4.8"},
        {"origin with address", "Hi\r * Origin: My BBS (2:5020/52.1)\r", "Hi\r\n ",
         "* Origin: My BBS (2:5020/52.1)\r\n", {}, "2:5020/52.1", R0, true},
        {"origin takes the last parenthesis", " * Origin: A (x) (3:4/5)\r", " ",
         "* Origin: A (x) (3:4/5)\r\n", {}, "3:4/5.0", R0, true},
        {"origin without address", "Hi\r * Origin: My BBS\r", "Hi\r\n ", "* Origin: My BBS\r\n",
         {}, S0, R0, true},
        {"origin ended by NUL, no CR", "Hi\r * Origin: B (1:2/3)\0"s, "Hi\r\n ",
         "* Origin: B (1:2/3)\0"s, {}, S0, R0, true},
        {"origin NUL before the CR", " * Origin: B\0 (1:2/3)\r"s, " ", "* Origin: B\0 (1:2/3)\r\n"s,
         {}, S0, R0, true},
        {"origin at the end of the body", "Hi\r * Origin: B (1:2/3)", "Hi\r\n ",
         "* Origin: B (1:2/3)", {}, S0, R0, true},
        {"two origin lines, the second wins", "---\r * Origin: A (1:1/1.1)\r * Origin: B (2:2/2)\r",
         "", "---\r\n * Origin: A (1:1/1.1)\r\n * Origin: B (2:2/2)\r\n", {}, "2:2/2.0", R0, true},
        {"origin without point undoes fmpt", "\001FMPT 7\rHi\r * Origin: A (1:2/3)\r", "Hi\r\n ",
         "* Origin: A (1:2/3)\r\n", {}, "1:2/3.0", R0, true},
        {"origin not at the line start is text", "x * Origin: A (1:2/3)\r",
         "x * Origin: A (1:2/3)\r\n", ""},
        {"origin keyword cut by the body's end", "Hi\r * Origin:", "Hi\r\n * Origin:", ""},
    };
    for (const body_case& c : cases) check(c);
}

// Three dashes at the start of a source line begin the tail only when a CR or a space follows, so
// "----" and dashes at the very end of the body stay text. SEEN-BY lines become fields only once a
// tear or origin line has begun the tail; before that they are ordinary text.
TEST(FidoBody, TearAndSeenByLines) {
    const body_case cases[] = {
        {"dashes and CR", "Hi\r---\rafter\r", "Hi\r\n", "---\r\nafter\r\n"},
        {"dashes and space", "Hi\r--- Prog 1\r", "Hi\r\n", "--- Prog 1\r\n"},
        {"four dashes are text", "Hi\r----\r", "Hi\r\n----\r\n", ""},
        {"dashes at the body's end are text", "Hi\r---", "Hi\r\n---", ""},
        {"dashes inside a line are text", "x--- y\r", "x--- y\r\n", ""},
        {"seen-by before the tear line is text", "SEEN-BY: 1/2\rHi\r", "SEEN-BY: 1/2\r\nHi\r\n", ""},
        {"seen-by after the tear line", "Hi\r---\rSEEN-BY: 1/2 3  \r\nSEEN-BY: 4/5\r", "Hi\r\n",
         "---\r\n", {{HF_FIDO_SEENBY, "1/2 3"}, {HF_FIDO_SEENBY, "4/5"}}},
        {"seen-by after the origin line", " * Origin: x (1:2/3)\rSEEN-BY: 2/3\r", " ",
         "* Origin: x (1:2/3)\r\n", {{HF_FIDO_SEENBY, "2/3"}}, "1:2/3.0", R0, true},
        {"seen-by not at a line start", "---\rx SEEN-BY: 1\r", "", "---\r\nx SEEN-BY: 1\r\n"},
        {"control lines in the tail", "---\r\001PATH: 1/2\r", "", "---\r\n", {{HF_FIDO_PATH, "1/2"}}},
        {"NUL at the end goes to the tail", "Hi\r---\r\0"s, "Hi\r\n", "---\r\n\0"s},
        {"NUL at the end of a body without tail", "Hi\0"s, "Hi\0"s, ""},
    };
    for (const body_case& c : cases) check(c);
}

// A break goes after a space when the column is past 40 and the column plus the next word reaches
// 80: 41 + 39 = 80 breaks, 41 + 38 = 79 does not. The word must be ended by something in the body,
// so the last one never moves. An ESC turns breaking off for the rest of the body. After a break
// an origin line is recognised, but a tear line is not.
TEST(FidoBody, LineBreaking) {
    // With one space after it the line stands at column 41, the first column where a break is
    // possible.
    const std::string a40 = rep('a', 40);
    const body_case cases[] = {
        {"column 41 plus 39 breaks", a40 + " " + rep('b', 39) + "\r",
         a40 + " \r\n" + rep('b', 39) + "\r\n", ""},
        {"column 41 plus 38 does not", a40 + " " + rep('b', 38) + "\r",
         a40 + " " + rep('b', 38) + "\r\n", ""},
        {"column 40 never breaks", rep('a', 39) + " " + rep('b', 60) + "\r",
         rep('a', 39) + " " + rep('b', 60) + "\r\n", ""},
        {"column 90 breaks before any word", rep('a', 89) + " x\r", rep('a', 89) + " \r\nx\r\n",
         ""},
        {"the body's last word never breaks", a40 + " " + rep('b', 60),
         a40 + " " + rep('b', 60), ""},
        {"a broken line counts from zero", rep('a', 79) + " " + rep('b', 30) + " " + rep('c', 60) + "\r",
         rep('a', 79) + " \r\n" + rep('b', 30) + " " + rep('c', 60) + "\r\n", ""},
        {"soft returns neither count nor show", "\215" + a40 + "\215 " + rep('b', 38) + "\r",
         a40 + " " + rep('b', 38) + "\r\n", ""},
        {"ESC stops breaking", "\033" + a40 + " " + rep('b', 60) + "\r",
         "\033" + a40 + " " + rep('b', 60) + "\r\n", ""},
        {"ESC holds for later lines", "\033\r" + a40 + " " + rep('b', 60) + "\r",
         "\033\r\n" + a40 + " " + rep('b', 60) + "\r\n", ""},
        {"the tail is never broken", "---\r\033" + a40 + " " + rep('b', 60) + "\r", "",
         "---\r\n\033" + a40 + " " + rep('b', 60) + "\r\n"},
        {"a break can start an origin line", rep('a', 79) + "  * Origin: S (1:2/3.4)\r",
         rep('a', 79) + " \r\n ", "* Origin: S (1:2/3.4)\r\n", {}, "1:2/3.4", R0, true},
        {"a broken line is no new source line", rep('a', 79) + " ---\r",
         rep('a', 79) + " \r\n---\r\n", ""},
    };
    for (const body_case& c : cases) check(c);
}

// An LF after a CR must neither count as a column nor hide the start of the next line, where 0x01,
// dashes, SEEN-BY and origin are looked for. The first body also forces a break: "world " and 50
// letters and a space make column 57, and 57 + 40 passes 80.
TEST(FidoBody, CrLfAndCrAloneGiveTheSameResult) {
    const std::string bodies[] = {
        "\001MSGID: 1:2/3 4\rHello\r\rworld " + rep('w', 50) + " " + rep('v', 40) +
            "\r---\rSEEN-BY: 1/2\r * Origin: o (1:2/3)\r",
        "x\r * Origin: o (4:5/6.7)\r\001PATH: 1/2\r",
        "\001FLAGS:\rline\r----\r",
    };
    for (const std::string& cr : bodies) {
        std::string crlf;
        for (char c : cr) {
            crlf += c;
            if (c == '\r') crlf += '\n';
        }
        const converted a = convert(cr);
        const converted b = convert(crlf);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.tail, b.tail);
        EXPECT_EQ(a.fields, b.fields);
        EXPECT_EQ(a.sender, b.sender);
        EXPECT_EQ(a.origin_seen, b.origin_seen);
    }
}

// The byte 0x8D is dropped in the text and in the tail. One standing between CR and LF must not
// split the pair, or an extra empty line would appear after Hello.
TEST(FidoBody, SoftReturnsVanish) {
    check({"soft returns", "He\215llo\215\r\215\n--- x\215y\r", "Hello\r\n", "--- xy\r\n"});
}

// An empty body is a success: rc is 0, there are no fields, and both addresses stay as they
// started.
TEST(FidoBody, EmptyBody) { check({"empty", "", "", ""}); }

TEST(FidoBody, FieldsThatDoNotFitTheHeaderRecordAreLeftOut) {
    // The first field nearly fills the 16-bit header record: the MSGID after it
    // is left out, the shorter PID still fits, and the text goes on.
    const std::string big = "X" + rep('k', 65449);
    const std::string body = "\001" + big + "\rHi\r\001MSGID: 1:2/3 4567\r\001PID: p\rrest\r";
    converted r = convert(body);
    EXPECT_EQ(r.rc, 0);
    // Leaving out a field is not an error: rc stays 0, and cut is the only sign that something is
    // missing.
    EXPECT_TRUE(r.cut);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the value of over 65,000 bytes on
    // failure.
    EXPECT_TRUE(r.fields == (std::vector<field>{{HF_FIDO_KLUDGE, big}, {HF_FIDO_PID, "p"}}));
    EXPECT_EQ(r.text, "Hi\r\nrest\r\n");
    EXPECT_EQ(r.tail, "");

    // Room kept for the fields that come after the body leaves the PID out too.
    r = convert(body, 7);
    EXPECT_TRUE(r.cut);
    // ASSERT rather than EXPECT, since the next line indexes the first field.
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_TRUE(r.fields[0] == field(HF_FIDO_KLUDGE, big));

    // Guards against a flag that is simply always set: when the fields fit, cut must be false.
    r = convert("\001PID: p\rHi\r");
    EXPECT_FALSE(r.cut);
}

// Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a length that looks valid, so the size
// has to be checked before it is narrowed.
TEST(FidoBody, OverlongValueIsLeftOutNotWrapped) {
    // 70000 bytes do not fit a 16-bit field length; a wrapped length would
    // store a silently cut value.
    const converted r = convert("\001PATH: " + rep('p', 70000) + "\rHi\r");
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.cut);
    EXPECT_TRUE(r.fields.empty());
    EXPECT_EQ(r.text, "Hi\r\n");
}

// Text and tail together never pass twice the body's length, the room the
// pass made ahead writes both into: line ends and breaks at their densest.
TEST(FidoBody, TextAndTailTogetherFitTwiceTheBody) {
    std::string breaks;
    // The words are sized so that nearly every space breaks: 41 letters and a space make column
    // 42, and 42 + 40 = 82; then 40 letters and a space make 41, and 41 + 41 = 82.
    for (int i = 0; i < 50; ++i) breaks += rep('w', 41) + " " + rep('v', 40) + " ";
    // The body of 300 CRs meets the limit exactly, since each CR becomes CR LF: 600 bytes out of
    // 300. The others mix breaks, a tail and an ESC with runs of line ends or spaces.
    const std::string bodies[] = {
        rep('\r', 300),
        breaks,
        breaks + "\r--- \r" + rep('\r', 200),
        "x\r * Origin: o (1:2/3)\r" + rep('\r', 100),
        rep(' ', 200) + "\r" + breaks + "\x1b" + breaks,
    };
    for (const std::string& body : bodies) {
        const converted r = convert(body);
        EXPECT_EQ(r.rc, 0);
        // convert sizes the second pass's buffer by this same limit, so a change that makes the
        // output denser must enlarge that buffer too.
        EXPECT_LE(r.text.size() + r.tail.size(), 2 * body.size());
    }
}
