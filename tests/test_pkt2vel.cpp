// pkt2vel: packets of every type and bundles tossed into one base per area,
// each message stored as fido2vel stores the *.MSG file a tosser writes from
// it; routing with and without an areas file; duplicates by MSGID and by
// text; bad packets put aside; removal, -k, the lines and exit codes; and,
// where crashmail is installed, the same bases by crashmail and fido2vel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fido/fido.h"
#include "msgbase/msgbase.h"
#include "pktimport/pkt.h"
#include "platform/platform.h"
#include "tests/pkt_fixture.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// The default environment fixes the zone to GMT0, so a packet date without an offset is stored as
// the same instant on each machine. A test that passes its own environment replaces this list
// whole, which is why the threaded runs repeat TZ beside VEL_THREADS.
run_result toss(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {"TZ=GMT0"}) {
    return run("pkt2vel", dir, args, env);
}

// An empty msgid builds a message without a MSGID line, which the duplicate tests rely on. A body
// may begin with control lines of its own, each opened by \x01, because it is placed in the text
// as given and not checked here.
test_packed echo_msg(const std::string& area, const std::string& msgid, const std::string& body,
                     const std::string& from = "Marta Lindqvist", const std::string& subject = "Node list update") {
    test_packed m;
    m.from = from;
    m.subject = subject;
    m.text = echo_text(area, msgid, body);
    return m;
}

// The messages are taken by value and moved into the packet, so a caller that names its vector
// still has it afterwards and can build the same packet again.
test_packet packet_of(std::vector<test_packed> messages, test_pkt_type type = test_pkt_type::two_plus) {
    test_packet p;
    p.type = type;
    p.messages = std::move(messages);
    return p;
}

// The messages of a base in order, each with its written time, attributes,
// keys, header fields and texts.
std::vector<std::string> messages_of(const std::string& base) {
    // The written time is put in front of each message's contents, so comparing two of these lists
    // also compares the instants. The result has the form time/contents, with the fields after it
    // each opened by a bar; the crashmail test cuts the strings up by those bars.
    const stored_base b = check_base(base);
    std::vector<std::string> all = contents(b);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::to_string(b.msgs[i].hdr.written.time) + "/" + all[i];
    return all;
}

std::vector<std::string> texts_of(const std::string& base) { return texts(check_base(base)); }

// The regular files of a folder, by name.
std::vector<std::string> names_in(const std::string& dir) {
    // Subfolders are left out, so a base folder or an inbound folder beside the packets does not
    // show. The names keep the order list_dir gives, and the tests compare whole vectors, so that
    // order matters to them.
    std::vector<std::string> names;
    for (const std::string& n : list_dir(dir))
        if (fs::is_regular_file(dir + "/" + n)) names.push_back(n);
    return names;
}

// The arguments follow the order of the line: messages stored, good packets, areas that got a
// message, duplicates, bad inputs. A duplicate is not counted as tossed and a bad packet is not
// among the packets, so one good and one bad packet give summary(1, 1, 1, 0, 1). The words stay
// plural for a count of one.
std::string summary(unsigned long n, unsigned long p, unsigned long a, unsigned long d, unsigned long b) {
    return std::to_string(n) + " messages tossed from " + std::to_string(p) + " packets (" + std::to_string(a) +
           " areas), " + std::to_string(d) + " duplicates, " + std::to_string(b) + " bad packets\n";
}

// The stored message a tosser writes for packed message k of `packet`: its
// header, then the text without its AREA line, its NUL kept.
bytes_t msg_file_of(const bytes_t& packet, std::size_t k) {
    // The packet is parsed with the program's own pkt_check, and a packet that fails it is
    // reported with its reason. The index k counts from 0, and at() throws when the packet has no
    // such message instead of reading past the end.
    pkt_header h;
    std::vector<pkt_message> ms;
    std::string why;
    EXPECT_TRUE(pkt_check(packet, h, ms, why)) << why;
    bytes_t out(FIDO_HDR_LEN);
    pkt_stored_header(h, ms.at(k), out.data());
    std::string_view tag;
    // The body starts out as the whole text, which is what netmail needs, since it has no AREA
    // line to cut off. The result of pkt_area is dropped because the absence of a tag is no error
    // here.
    std::span<const std::uint8_t> body = ms[k].text;
    (void)pkt_area(ms[k].text, tag, body);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The shell's own lookup is used, so crashmail is found wherever PATH has it; status 0 means
// found. Its output is discarded to keep the test log readable.
bool crashmail_installed() { return std::system("command -v crashmail >/dev/null 2>&1") == 0; }

}  // namespace

// One message for each of two areas goes into each packet, and the texts carry the packet's
// number, so the order of the stored texts also shows that the packets of a folder are taken in
// name order.
TEST(Pkt2vel, TossesEachPacketTypeIntoItsAreasAndNetmail) {
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/in");
    // Netmail from 1:250/25.4 to 2:5020/1.7, its zones and points given by
    // the control lines, and echomail in two areas.
    test_packed net;
    net.to = "Olek Varga";
    net.subject = "Your point";
    net.attr = 0x0001;
    // The INTL line names the destination first and then the origin, both without points. The 4 is
    // the sender's point and the 7 the recipient's, so the stored addresses must come out as
    // 1:250/25.4 and 2:5020/1.7.
    net.text = net_text("2:5020/1 1:250/25", 4, 7, "1:250/25.4 1b2c3d4e", "Olek,\nyour point is set up.");
    const test_pkt_type types[] = {test_pkt_type::two, test_pkt_type::two_plus, test_pkt_type::two_two};
    for (std::size_t k = 0; k < 3; ++k) {
        test_packet p = packet_of({echo_msg("PEER.TEST", "2:250/25 0000000" + std::to_string(k), "Echo " + std::to_string(k)),
                                   echo_msg("Fido.Tech", "2:250/25 1000000" + std::to_string(k), "Tech " + std::to_string(k))},
                                  types[k]);
        // Only the middle packet, the one of type two_plus, carries the netmail, so the total is 3
        // x 2 + 1 = 7 messages.
        if (k == 1) p.messages.push_back(net);
        write_file(dir + "/in/0000000" + std::to_string(k) + ".pkt", make_packet(p));
    }
    const run_result r = toss(dir, {"in"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // Netmail counts as an area of its own, which makes three. The lines after the summary are
    // sorted by name, and the tag written as Fido.Tech is reported and stored in upper case.
    EXPECT_EQ(r.out, summary(7, 3, 3, 0, 0) + "  FIDO.TECH: 3\n  NETMAIL: 1\n  PEER.TEST: 3\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(names_in(dir + "/in").empty()) << "every packet tossed is removed";

    EXPECT_EQ(texts_of(dir + "/PEER.TEST"), (std::vector<std::string>{"Echo 0", "Echo 1", "Echo 2"}));
    EXPECT_EQ(texts_of(dir + "/FIDO.TECH"), (std::vector<std::string>{"Tech 0", "Tech 1", "Tech 2"}));
    const stored_base mail = check_base(dir + "/NETMAIL");
    ASSERT_EQ(mail.msgs.size(), 1u);
    const stored_msg& m = mail.msgs[0];
    EXPECT_EQ(hfield(m, HF_SENDER_NETADDR), netaddr_bytes({1, 250, 25, 4}));
    EXPECT_EQ(hfield(m, HF_RECIPIENT_NETADDR), netaddr_bytes({2, 5020, 1, 7}));
    EXPECT_EQ(hfield(m, HF_FIDO_MSGID), "1:250/25.4 1b2c3d4e");
    // The whole attribute word is compared, so the private bit of the packed message must arrive
    // and no other bit may be set with it.
    EXPECT_EQ(m.hdr.attr, MSG_PRIVATE);
    // The AREA line is not stored: the base is the area.
    const stored_base echo = check_base(dir + "/PEER.TEST");
    for (const stored_msg& e : echo.msgs)
        for (const stored_field& f : e.hfields) EXPECT_EQ(f.data.find("AREA:"), std::string::npos);
    EXPECT_EQ(hfield(echo.msgs[0], HF_SENDER_NETADDR), netaddr_bytes({2, 250, 25, 0})) << "from the origin line";
}

TEST(Pkt2vel, ZoneAndPointComeFromTheHeaderWhereTheTypeCarriesThem) {
    // Netmail without INTL, FMPT or TOPT: what the packet header gives.
    struct layout {
        test_pkt_type type;
        vel_netaddr from, to;
    };
    // The points 3 and 5 are given for each type, but a plain type 2 header has no room for them,
    // so 0 is expected there. The MSGID still says 2:250/25.3 in that case, which shows that a
    // sender's point is not taken from the MSGID.
    const layout cases[] = {
        {test_pkt_type::two, {2, 250, 25, 0}, {2, 250, 10, 0}},
        {test_pkt_type::two_plus, {2, 250, 25, 3}, {2, 250, 10, 5}},
        {test_pkt_type::two_two, {2, 250, 25, 3}, {2, 250, 10, 5}},
    };
    for (const layout& c : cases) {
        const std::string dir = fresh_dir();
        test_packed net;
        net.text = net_text("", -1, -1, "2:250/25.3 00000001", "Hello");
        // The same addresses are handed to each layout; only what the chosen type can carry
        // reaches the packet, so the difference between the cases comes from the type alone.
        test_packet p = packet_of({net}, c.type);
        p.orig = {2, 250, 25, 3};
        p.dest = {2, 250, 10, 5};
        write_file(dir + "/1.pkt", make_packet(p));
        ASSERT_EQ(toss(dir, {"1.pkt"}).rc, 0);
        const stored_base b = check_base(dir + "/NETMAIL");
        ASSERT_EQ(b.msgs.size(), 1u);
        EXPECT_EQ(hfield(b.msgs[0], HF_SENDER_NETADDR), netaddr_bytes(c.from));
        EXPECT_EQ(hfield(b.msgs[0], HF_RECIPIENT_NETADDR), netaddr_bytes(c.to));
    }
}

// Both ways start from the same packet bytes. One base is made by pkt2vel directly, the other by
// fido2vel from *.MSG files built with msg_file_of, and the two must agree in time, attributes,
// keys, fields and texts, not just in what a reader would see.
TEST(Pkt2vel, StoresEachMessageAsFido2velStoresTheMsgFileATosserWrites) {
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/msgs");
    test_packed net;
    net.text = net_text("2:5020/1 1:250/25", 4, 7, "1:250/25.4 1b2c3d4e", "Olek,\nyour point is set up.");
    // The literal is split after \x01 because C is a hex digit and would otherwise be read as part
    // of the escape. The bytes above 0x7F are box-drawing characters and an accented letter in
    // code page 437, and the run of 120 letters gives a line with no space to break at.
    test_packed cp437 = echo_msg("PEER.TEST", "2:250/25 0000abcd",
                                 "\x01" "CHRS: IBMPC 2\n\xC9\xCD\xBB caf\x82\n" + std::string(120, 'w') + " end");
    test_packed plain;  // no control line, no tail
    plain.text = "Just a line.\rAnd one more.\r";
    // The four messages cover netmail with its control lines, a declared character set, a bare
    // text without an AREA line, and echomail without a MSGID. The bare text counts as netmail, so
    // it needs the NETMAIL line of the areas file.
    test_packet p = packet_of({net, cp437, plain, echo_msg("PEER.TEST", "", "No MSGID here")});
    const bytes_t packet = make_packet(p);
    write_file(dir + "/1.pkt", packet);
    // The files are numbered from 1 in packet order, so message 0 becomes 1.MSG and fido2vel,
    // reading them by number, stores them in the order pkt2vel does.
    for (std::size_t k = 0; k < p.messages.size(); ++k)
        write_file(dir + "/msgs/" + std::to_string(k + 1) + ".MSG", msg_file_of(packet, k));
    // This failing run must leave 1.pkt where it is, because the next toss reads the same file and
    // would otherwise find nothing.
    ASSERT_EQ(toss(dir, {"-a", "areas", "1.pkt"}).rc, 1) << "no areas file yet";
    // Both tags point to one base, so all four messages land in packet order in ALL and can be
    // compared one by one with the single base fido2vel makes.
    write_file(dir + "/areas", "PEER.TEST ALL\nNETMAIL ALL\n");
    const run_result r = toss(dir, {"-a", "areas", "1.pkt"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const run_result f = run("fido2vel", dir, {"msgs", "fido"});
    ASSERT_EQ(f.rc, 0) << f.out;
    EXPECT_EQ(messages_of(dir + "/ALL"), messages_of(dir + "/FIDO"));
}

TEST(Pkt2vel, RoutesByTagWithAndWithoutAnAreasFile) {
    const std::string dir = fresh_dir();
    // The packet is built afresh for each toss, since a successful run removes its input. Its five
    // messages take five routes: a lower-case tag, an unlisted one, one that would leave the
    // folder, an echo tag equal to the netmail base's name, and real netmail.
    auto packet = [&] {
        test_packed net;
        net.text = net_text("", -1, -1, "2:250/25 00000009", "netmail");
        return make_packet(packet_of({echo_msg("peer.test", "2:250/25 00000001", "listed, lower case"),
                                      echo_msg("UNLISTED", "2:250/25 00000002", "not listed"),
                                      echo_msg("../ETC", "2:250/25 00000003", "unsafe"),
                                      echo_msg("NETMAIL", "2:250/25 00000004", "echo named NETMAIL"), net}));
    };
    // Without an areas file: a safe tag names its base in the current folder.
    write_file(dir + "/a.pkt", packet());
    run_result r = toss(dir, {"a.pkt"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // BAD gets two: the tag with a path in it, and the echo message tagged NETMAIL, which must not
    // be mixed with real netmail. UNLISTED gets a base of its own here, as there is no list to
    // check it against.
    EXPECT_EQ(r.out, summary(5, 1, 4, 0, 0) + "  BAD: 2\n  NETMAIL: 1\n  PEER.TEST: 1\n  UNLISTED: 1\n");
    EXPECT_EQ(texts_of(dir + "/PEER.TEST"), std::vector<std::string>{"listed, lower case"});
    EXPECT_EQ(texts_of(dir + "/UNLISTED"), std::vector<std::string>{"not listed"});
    // The NUL that ends a packed text ends the body of the *.MSG a tosser
    // writes, and fido2vel keeps it where no tail follows.
    const std::string netmail("netmail\r\n\0", 10);
    // The expected text is built with an explicit length of 10, seven letters, CR, LF and the NUL,
    // because a string made from the literal alone would stop before the NUL.
    EXPECT_EQ(texts_of(dir + "/NETMAIL"), std::vector<std::string>{netmail});
    const stored_base bad = check_base(dir + "/BAD");
    ASSERT_EQ(bad.msgs.size(), 2u);
    // The AREA line, dropped from messages in their own area, is kept as a field in BAD, because
    // there the base no longer tells which area the message was meant for.
    EXPECT_EQ(hfield(bad.msgs[0], HF_FIDO_KLUDGE), "AREA:../ETC") << "its tag is kept";
    EXPECT_EQ(hfield(bad.msgs[1], HF_FIDO_KLUDGE), "AREA:NETMAIL");
    EXPECT_FALSE(fs::exists(dir + "/../ETC.VHD"));

    // With one: listed tags go to their bases, any case; the rest to BAD;
    // NETMAIL and BAD lines name those two bases.
    const std::string d2 = dir + "/second";
    fs::create_directories(d2 + "/bases");
    // The file mixes a comment line with lower-case base names. The bases are looked for below as
    // PEER, MAIL and JUNK, so the base's own name goes to upper case while its folder, bases,
    // keeps the case it was given.
    write_file(d2 + "/areas", "# our areas\nPEER.TEST bases/peer\nNETMAIL bases/mail\nBAD bases/junk\n");
    write_file(d2 + "/a.pkt", packet());
    r = toss(d2, {"-a", "areas", "a.pkt"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // With a list, UNLISTED joins the other two in BAD, which now holds three messages, and the
    // number of areas falls from four to three. The report still uses the names BAD and NETMAIL,
    // not those of the files behind them.
    EXPECT_EQ(r.out, summary(5, 1, 3, 0, 0) + "  BAD: 3\n  NETMAIL: 1\n  PEER.TEST: 1\n");
    EXPECT_EQ(texts_of(d2 + "/bases/PEER"), std::vector<std::string>{"listed, lower case"});
    EXPECT_EQ(texts_of(d2 + "/bases/MAIL"), std::vector<std::string>{netmail});
    const stored_base junk = check_base(d2 + "/bases/JUNK");
    ASSERT_EQ(junk.msgs.size(), 3u);
    EXPECT_EQ(hfield(junk.msgs[0], HF_FIDO_KLUDGE), "AREA:UNLISTED");
    // Neither the unlisted tag nor the redirected netmail may leave a base in the current folder,
    // where the run without an areas file would have put them.
    EXPECT_FALSE(fs::exists(d2 + "/UNLISTED.VHD"));
    EXPECT_FALSE(fs::exists(d2 + "/NETMAIL.VHD"));

    // A bad areas file stops the run before anything is read.
    write_file(d2 + "/broken", "PEER.TEST\n");
    write_file(d2 + "/b.pkt", packet());
    r = toss(d2, {"-a", "broken", "b.pkt"});
    EXPECT_EQ(r.rc, 1);
    // Not even the summary is printed, and the packet stays, so the user can mend the areas file
    // and run the same command again.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pkt2vel: broken: line 1: not of the form TAG BASE\n");
    EXPECT_TRUE(fs::exists(d2 + "/b.pkt"));
}

TEST(Pkt2vel, DuplicatesByMsgidAndByTextAndARerunStoresNone) {
    const std::string dir = fresh_dir();
    // Same short text, other MSGIDs: both stored. Same MSGID, another
    // route's text: a duplicate. No MSGID: judged by the text.
    test_packed thanks1 = echo_msg("PEER.TEST", "2:250/25 00000001", "Thanks!", "Ines", "Re: modem");
    test_packed thanks2 = echo_msg("PEER.TEST", "2:250/26 00000001", "Thanks!", "Ines", "Re: modem");
    test_packed again = echo_msg("PEER.TEST", "2:250/25 00000001", "Thanks! (via another uplink)", "Ines", "Re: modem");
    // The two messages without a MSGID differ in the sender's name only, and the second still
    // counts as a duplicate, so the fallback goes by the text and not by the header.
    test_packed plain1 = echo_msg("PEER.TEST", "", "No MSGID", "Olek");
    test_packed plain2 = echo_msg("PEER.TEST", "", "No MSGID", "Kari");
    const bytes_t first = make_packet(packet_of({thanks1, thanks2, again, plain1, plain2}));
    write_file(dir + "/1.pkt", first);
    run_result r = toss(dir, {"1.pkt"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // Of the five, thanks1, thanks2 and plain1 are stored; the message with a repeated MSGID and
    // plain2 are the two duplicates.
    EXPECT_EQ(r.out, summary(3, 1, 1, 2, 0) + "  PEER.TEST: 3\n");
    EXPECT_EQ(texts_of(dir + "/PEER.TEST"), (std::vector<std::string>{"Thanks!", "Thanks!", "No MSGID"}));

    // The same packets again (a second copy, and the first kept with -k).
    write_file(dir + "/1.pkt", first);
    write_file(dir + "/2.pkt", first);
    r = toss(dir, {"-k", "1.pkt", "2.pkt"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // Five messages in each of two packets give ten duplicates. No area is counted, since none
    // received a message, and duplicates alone leave the exit code at 0.
    EXPECT_EQ(r.out, summary(0, 2, 0, 10, 0));
    EXPECT_EQ(texts_of(dir + "/PEER.TEST").size(), 3u);
}

TEST(Pkt2vel, AMessageWhoseChecksumLeftTheHistoryIsKnownByItsMsgidAndText) {
    // A history of one checksum: every message but the last is known only by
    // the twin test, which for a tossed message takes the MSGID too.
    const std::string dir = fresh_dir();
    // The library works on one global base, so any base still open in the test process is closed
    // before the path is changed. The new base is closed again before pkt2vel runs, which then
    // finds it already there and keeps its small history.
    vel_close();
    vel_base.path = dir + "/PEER.TEST";
    ASSERT_EQ(vel_open(10), 0);
    ASSERT_EQ(vel_create(1, 2000, 0, 10), 0);
    vel_close();
    std::vector<test_packed> same_keys;
    // The four messages agree in sender, subject and text and differ only in the MSGID; the fifth
    // has the same text and no MSGID. All five must be stored, so neither another MSGID nor a
    // missing one may pass for a twin.
    for (int k = 0; k < 4; ++k) same_keys.push_back(echo_msg("PEER.TEST", "2:250/25 0000000" + std::to_string(k), "Thanks!", "Ines", "Re: modem"));
    same_keys.push_back(echo_msg("PEER.TEST", "", "Thanks!", "Ines", "Re: modem"));
    const bytes_t packet = make_packet(packet_of(same_keys));
    write_file(dir + "/1.pkt", packet);
    run_result r = toss(dir, {"1.pkt"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, summary(5, 1, 1, 0, 0) + "  PEER.TEST: 5\n");
    write_file(dir + "/1.pkt", packet);
    r = toss(dir, {"1.pkt"});
    // Only the last message's checksum can still be in the history, so the other four are
    // recognised by the search for a twin. Without the MSGID in that test, the first run would
    // already have dropped messages.
    EXPECT_EQ(r.out, summary(0, 1, 0, 5, 0));
    EXPECT_EQ(check_base(dir + "/PEER.TEST").msgs.size(), 5u);
}

// Each case puts one damaged packet beside a good one in the same folder, to show that the damage
// is told with its exact reason, stores nothing, and does not keep the good packet from being
// tossed.
TEST(Pkt2vel, ABadPacketStoresNothingAndIsRenamed) {
    test_packet good = packet_of({echo_msg("PEER.TEST", "2:250/25 00000001", "one"),
                                  echo_msg("PEER.TEST", "2:250/25 00000002", "two")});
    const bytes_t whole = make_packet(good);
    // The lambda returns the first n bytes of the good packet, so each cut case is a valid packet
    // up to the point where it ends.
    auto cut = [&](std::size_t n) { return bytes_t(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
    bytes_t wrong_type = whole;
    // Byte 18 is the low byte of the header's type word, which is 2 in all the packet layouts;
    // setting it to 3 leaves the rest of the header sound.
    wrong_type[18] = 3;
    struct bad_case {
        const char* what;
        bytes_t bytes;
        const char* why;
    };
    // The packet header takes 58 bytes and the fixed part of a packed message 34, so a cut at 58 +
    // 34 + 2 = 94 leaves two bytes of the recipient's name. The cut 30 bytes before the end falls
    // in the second message, so the first, though whole, must not be stored either.
    const bad_case cases[] = {
        {"cut in the header", cut(40), "cut short in its header (40 of 58 bytes)"},
        {"cut in a message", cut(whole.size() - 30), "cut short in message 2, in its text"},
        {"cut in its strings", cut(58 + 34 + 2), "cut short in message 1, in its recipient name"},
        {"a wrong type", wrong_type, "not a packet of type 2 (its type word is 3)"},
        {"a zero-length file", {}, "an empty file"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = fresh_dir();
        fs::create_directories(dir + "/in");
        write_file(dir + "/in/00000001.PKT", c.bytes);
        write_file(dir + "/in/00000002.pkt", make_packet(packet_of({echo_msg("OTHER", "2:250/25 00000009", "fine")})));
        const run_result r = toss(dir, {"in"});
        // One bad packet is enough for exit code 1, even though the other was tossed and counted.
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, std::string("pkt2vel: in/00000001.PKT: bad packet: ") + c.why + "\n");
        EXPECT_EQ(r.out, summary(1, 1, 1, 0, 1) + "  OTHER: 1\n");
        EXPECT_EQ(names_in(dir + "/in"), std::vector<std::string>{"00000001.PKT.bad"});
        EXPECT_EQ(read_file(dir + "/in/00000001.PKT.bad"), c.bytes);
        EXPECT_FALSE(fs::exists(dir + "/PEER.TEST.VHD")) << "nothing of it is stored";
        // A second run reads no .bad file; one already there is never replaced.
        write_file(dir + "/in/00000001.PKT", c.bytes);
        const run_result again = toss(dir, {"in"});
        EXPECT_EQ(again.rc, 1);
        // The first .bad file holds the plain name, so the second gets a number before the ending.
        // The good packet went in the first run, so only the two damaged ones remain in the
        // folder.
        EXPECT_EQ(names_in(dir + "/in"), (std::vector<std::string>{"00000001.PKT.1.bad", "00000001.PKT.bad"}));
    }
}

// A packet larger than the window it is read through: its messages cross
// the window's edges, and damage past the first window still stores nothing.
TEST(Pkt2vel, APacketLargerThanItsReadingWindowIsCheckedWholeThenTossed) {
    // Each body is 70 lines of 71 bytes, 4,970 bytes, so a thousand messages come to about 5 MB.
    // The assertion on the size below fails the test if the window is ever made so large that this
    // packet would fit in it.
    std::vector<test_packed> messages;
    const std::string line(70, 'x');
    std::string body;
    for (int k = 0; k < 70; ++k) body += line + "\n";
    for (int k = 0; k < 1000; ++k)
        messages.push_back(echo_msg("BIG.AREA", "2:250/25 " + std::to_string(10000000 + k), std::to_string(k) + body));
    // One netmail in the middle makes the tosser change bases between two runs of echomail, and
    // leaves 999 messages for the area.
    messages[500].text = net_text("", 0, 0, "2:250/25 00000001", "netmail between " + body);
    const bytes_t whole = make_packet(packet_of(messages));
    ASSERT_GT(whole.size(), PKT_WINDOW + PKT_WINDOW / 4);
    // Dropping the last 30 bytes damages only message 1000. The 999 before it are whole, so
    // finding no base afterwards proves that the packet is checked to its end before the first
    // message is stored.
    const bytes_t damaged(whole.begin(), whole.end() - 30);
    {
        const std::string dir = fresh_dir();
        write_file(dir + "/1.pkt", damaged);
        const run_result r = toss(dir, {"1.pkt"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "pkt2vel: 1.pkt: bad packet: cut short in message 1000, in its text\n");
        EXPECT_FALSE(fs::exists(dir + "/BIG.AREA.VHD"));
        EXPECT_FALSE(fs::exists(dir + "/NETMAIL.VHD"));
        EXPECT_TRUE(fs::exists(dir + "/1.pkt.bad"));
    }
    const std::string dir = fresh_dir();
    write_file(dir + "/1.pkt", whole);
    for (const char* threads : {"VEL_THREADS=1", "VEL_THREADS=4"}) {
        SCOPED_TRACE(threads);
        fs::remove_all(dir + "/x");
        fs::create_directories(dir + "/x");
        // The option -k keeps the packet for the second round, and the folder x is emptied before
        // each round, so both thread counts start from no bases and read the same file.
        const run_result r = toss(dir + "/x", {"-k", "../1.pkt"}, {"TZ=GMT0", threads});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, summary(1000, 1, 2, 0, 0) + "  BIG.AREA: 999\n  NETMAIL: 1\n");
        const std::vector<std::string> got = texts_of(dir + "/x/BIG.AREA");
        ASSERT_EQ(got.size(), 999u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Message 500 went to netmail, so from there on the position in the base is one behind
            // the number in the text: got[499] is message 499, got[500] is message 501.
            const std::string k = std::to_string(i < 500 ? i : i + 1);
            // The x after the number is compared too, so that message 1 cannot be mistaken for
            // message 10 or 100.
            ASSERT_EQ(got[i].substr(0, k.size() + 1), k + "x") << "message " << i;
            std::size_t lines = 0;
            // The search steps on by a whole line after each match, so a line is counted once. A
            // line that lost or gained a byte in its middle at a window's edge would not match,
            // and the count would fall short of 70.
            for (std::size_t at = got[i].find(line); at != std::string::npos; at = got[i].find(line, at + line.size()))
                ++lines;
            ASSERT_EQ(lines, 70u) << "message " << i;
        }
        EXPECT_EQ(texts_of(dir + "/x/NETMAIL").size(), 1u);
    }
}

// Threaded, the batch writes each text from where the converting worker put
// it: a batch of short messages spans more chunks than are in flight, so a
// chunk's buffer reused while the batch still held it would show here.
TEST(Pkt2vel, TextsConvertedAheadAreStoredAsOneThreadStoresThem) {
    std::vector<test_packed> first, second;
    for (int k = 0; k < 700; ++k) {
        const std::string msgid = "2:250/25 " + std::to_string(20000000 + k);
        // The texts grow by up to 49 dots and then start short again, so neighbouring messages
        // differ in length and a text taken from the wrong place would not look right by chance.
        const std::string body = "note " + std::to_string(k) + std::string(static_cast<std::size_t>(k % 50), '.');
        auto& into = k < 400 ? first : second;
        into.push_back(echo_msg("SHORT.AREA", msgid, body));
        // One in ten, those whose number ends in 3, turns into netmail, which gives 70 netmails
        // and 630 echo messages. Only the text is replaced; the names and subject set by echo_msg
        // stay.
        if (k % 10 == 3) into.back().text = net_text("", 0, 0, msgid, "netmail " + body);
    }
    const std::string dir = fresh_dir();
    write_file(dir + "/1.pkt", make_packet(packet_of(first)));
    write_file(dir + "/2.pkt", make_packet(packet_of(second, test_pkt_type::two)));
    // Index 0 holds what one thread stored and index 1 what four stored; each map goes from the
    // base's name to its messages.
    std::map<std::string, std::vector<std::string>> bases[2];
    int t = 0;
    for (const char* threads : {"VEL_THREADS=1", "VEL_THREADS=4"}) {
        SCOPED_TRACE(threads);
        const std::string at = dir + "/" + std::to_string(t);
        fs::create_directories(at);
        const run_result r = toss(at, {"-k", "../1.pkt", "../2.pkt"}, {"TZ=GMT0", threads});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, summary(700, 2, 2, 0, 0) + "  NETMAIL: 70\n  SHORT.AREA: 630\n");
        for (const char* base : {"SHORT.AREA", "NETMAIL"}) bases[t][base] = messages_of(at + "/" + base);
        ++t;
    }
    for (const char* base : {"SHORT.AREA", "NETMAIL"}) {
        // The sizes are compared first, since the loop below indexes both lists by the length of
        // the first. Messages are compared one at a time so that a failure names the message
        // instead of printing both bases.
        ASSERT_EQ(bases[0][base].size(), bases[1][base].size()) << base;
        for (std::size_t i = 0; i < bases[0][base].size(); ++i)
            ASSERT_EQ(bases[0][base][i], bases[1][base][i]) << base << ", message " << i;
    }
    const std::vector<std::string> got = texts_of(dir + "/1/SHORT.AREA");
    ASSERT_EQ(got.size(), 630u);
    // The last message is number 699, which stays in the echo area and has 49 dots, so its text
    // begins with the nine characters compared here.
    EXPECT_EQ(got[629].substr(0, 9), "note 699.");
}

TEST(Pkt2vel, KeepLeavesEveryPacketWhereItIs) {
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/in");
    const bytes_t good = make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000001", "one")}));
    write_file(dir + "/in/1.pkt", good);
    // Twenty bytes cannot hold a 58-byte header, so this packet is bad. With -k it is still
    // reported and counted, but keeps its name; notes.txt is passed over without being counted at
    // all.
    write_file(dir + "/in/2.pkt", bytes_t(20, 1));
    write_file(dir + "/in/notes.txt", "not a packet");
    const run_result r = toss(dir, {"-k", "in"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, summary(1, 1, 1, 0, 1) + "  PEER.TEST: 1\n");
    EXPECT_EQ(names_in(dir + "/in"), (std::vector<std::string>{"1.pkt", "2.pkt", "notes.txt"}));
    EXPECT_EQ(read_file(dir + "/in/1.pkt"), good);
}

// The three messages carry the same date and time and differ only in the TZUTC line, so any
// difference between the stored instants comes from that line.
TEST(Pkt2vel, ATzutcLineGivesTheTrueInstant) {
    const std::string dir = fresh_dir();
    test_packed berlin = echo_msg("PEER.TEST", "2:250/25 00000001", "\x01TZUTC: 0100\nBerlin");
    berlin.date = "01 Jan 95  09:06:18";
    test_packed york = echo_msg("PEER.TEST", "2:250/25 00000002", "\x01TZUTC: -0500\nNew York");
    york.date = "01 Jan 95  09:06:18";
    test_packed local = echo_msg("PEER.TEST", "2:250/25 00000003", "\x01TZUTC: EST\nNo offset");
    local.date = "01 Jan 95  09:06:18";
    write_file(dir + "/1.pkt", make_packet(packet_of({berlin, york, local})));
    // A zone other than GMT is needed here: under GMT0 the message without a usable offset would
    // be stored as 09:06:18 UTC, and the test could not tell that TZ had been applied. New York's
    // offset and EST are both five hours, so those two instants agree.
    ASSERT_EQ(toss(dir, {"1.pkt"}, {"TZ=EST5EDT"}).rc, 0);
    const stored_base b = check_base(dir + "/PEER.TEST");
    ASSERT_EQ(b.msgs.size(), 3u);
    // 1995-01-01 08:06:18 UTC.
    const std::uint32_t at_8_utc = 788947578;
    EXPECT_EQ(b.msgs[0].hdr.written.time, at_8_utc) << "09:06:18 +0100 is 08:06:18 UTC";
    EXPECT_EQ(b.msgs[1].hdr.written.time, at_8_utc + 6 * 3600) << "09:06:18 -0500 is 14:06:18 UTC";
    EXPECT_EQ(b.msgs[2].hdr.written.time, at_8_utc + 6 * 3600) << "without an offset, local time by TZ (EST)";
    EXPECT_EQ(hfield(b.msgs[0], HF_FIDO_KLUDGE), "TZUTC: 0100") << "the line is kept as a control-line field";
}

TEST(Pkt2vel, BundlesAreReadInMemoryAndRemovedOnceTossed) {
    if (!can_zip()) GTEST_SKIP() << "built without libarchive";
    const std::string dir = fresh_dir();
    fs::create_directories(dir + "/in");
    const bytes_t p1 = make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000001", "one")}));
    const bytes_t p2 = make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000002", "two")}));
    const bytes_t p3 = make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000003", "three")}));
    // The names take the form of a weekday's two letters and a digit, which marks a bundle. The
    // archive mixes the case of its packets' endings and holds a readme.txt, which must neither be
    // tossed nor make the bundle bad.
    write_file(dir + "/in/0000FFFE.MO0", zip_of({{"3B5BCD00.PKT", p1}, {"readme.txt", to_bytes("hi")}, {"3b5bcd01.pkt", p2}}));
    // A bundle with a bad packet: its good ones are tossed, it is renamed.
    write_file(dir + "/in/0000FFFE.TU1", zip_of({{"3B5BCD02.PKT", p3}, {"3B5BCD03.PKT", bytes_t(p3.begin(), p3.end() - 9)}}));
    // Not an archive at all, in a bundle's name: told and left alone.
    write_file(dir + "/in/0000FFFE.WE2", "PLAIN TEXT, NO ARCHIVE");
    // An archive whose packet says it unpacks to more than a packet may be.
    bytes_t bomb = zip_of({{"3B5BCD04.PKT", p1}});
    unsigned patched = 0;
    const std::uint32_t real = static_cast<std::uint32_t>(p1.size());
    // The packet's true size is sought in the zip and overwritten with 0x7FFFFFFF, nearly 2 GiB.
    // The search begins at 22, where a zip's first local header keeps the unpacked size, four
    // bytes after the packed one. A match directly after an equal value is skipped.
    for (std::size_t i = 22; i + 4 <= bomb.size(); ++i)
        if (vel_get32(bomb.data() + i) == real && (vel_get32(bomb.data() + i - 4) != real)) {
            vel_put32(bomb.data() + i, 0x7FFFFFFF);
            ++patched;
        }
    // If no size was found, the bundle would be an ordinary one and the check for its refusal
    // would mean nothing, so the test stops here.
    ASSERT_GE(patched, 1u);
    write_file(dir + "/in/0000FFFE.TH3", bomb);
    const run_result r = toss(dir, {"in"});
    EXPECT_EQ(r.rc, 1);
    // The three packets are the two in MO0 and the good one in TU1. The three bad ones are the cut
    // packet, the file that is no archive and the refused bundle. That bundle's packet repeats
    // message one, but is not counted as a duplicate because it is never tossed.
    EXPECT_EQ(r.out, summary(3, 3, 1, 0, 3) + "  PEER.TEST: 3\n");
    EXPECT_NE(r.err.find("pkt2vel: in/0000FFFE.TU1: 3B5BCD03.PKT: bad packet: cut short in message 1, in its text\n"),
              std::string::npos)
        << r.err;
    // Only the start of this line is compared; the reason after it is left open, as it depends on
    // what the unpacking reports.
    EXPECT_NE(r.err.find("pkt2vel: cannot unpack in/0000FFFE.WE2: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pkt2vel: in/0000FFFE.TH3: bundle refused: 3B5BCD04.PKT unpacks to more than 256 MiB\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(texts_of(dir + "/PEER.TEST"), (std::vector<std::string>{"one", "two", "three"}));
    // MO0 is gone, since all its packets were tossed. The two bundles with a fault get the .bad
    // ending, while the file that is no archive keeps its name, as it may not be mail at all.
    EXPECT_EQ(names_in(dir + "/in"), (std::vector<std::string>{"0000FFFE.TH3.bad", "0000FFFE.TU1.bad", "0000FFFE.WE2"}));
}

// The exit codes have three meanings: 0 for a complete run, 1 for a run in which something could
// not be done, and 2 for a command line that could not be understood.
TEST(Pkt2vel, CommandLinesAndExitCodes) {
    const std::string dir = fresh_dir();
    run_result r = toss(dir, {});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "pkt2vel: missing packet, bundle or folder\nTry 'pkt2vel --help'.\n");
    r = toss(dir, {"-x", "in"});
    EXPECT_EQ(r.rc, 2);
    r = toss(dir, {"-a"});
    EXPECT_EQ(r.rc, 2);
    r = toss(dir, {"--help"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("usage: pkt2vel [-a AREAS] [-k] PATH...\n", 0), 0u) << r.out;
    // The folder named before --version does not exist, yet the code is 0: the version is answered
    // without the paths being looked at.
    r = toss(dir, {"in", "--version"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("pkt2vel (vel) ", 0), 0u) << r.out;
    // A PATH that is not there is told; the others are tossed all the same.
    write_file(dir + "/1.pkt", make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000001", "one")})));
    r = toss(dir, {"nothere", "1.pkt"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "pkt2vel: nothere: No such file or directory\n");
    EXPECT_EQ(r.out, summary(1, 1, 1, 0, 0) + "  PEER.TEST: 1\n");
    // "--" ends the options: a packet named -k.
    write_file(dir + "/-k", make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000002", "two")})));
    r = toss(dir, {"--", "-k"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // The packet is gone, which shows that -k was taken as a path; as an option it would have kept
    // the file and left the run without anything to toss.
    EXPECT_FALSE(fs::exists(dir + "/-k"));
    // Nothing to toss: a complete run that makes no base.
    fs::create_directories(dir + "/empty");
    r = toss(dir + "/empty", {"."});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, summary(0, 0, 0, 0, 0));
    EXPECT_TRUE(names_in(dir + "/empty").empty());
}

// The round trip through an independent tosser: crashmail tosses the
// packets into *.MSG areas, fido2vel imports them, and each base equals
// pkt2vel's from the same packets, message by message, but for the SEEN-BY
// and PATH fields, to which crashmail adds its own node.
TEST(Pkt2vel, EqualsCrashmailTossingIntoMsgAreasAndFido2velImportingThem) {
    if (!crashmail_installed()) GTEST_SKIP() << "crashmail is not installed";
    // crashmail keeps its paths short: the test's tree goes to a short
    // folder of its own.
    char made[] = "/tmp/vel-cmXXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs an array that can be
    // changed and not a string literal. The folder exists once the call returns.
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made;
    // A failed ASSERT returns from the test at once, so the folder is removed by a destructor and
    // not by a last statement. The struct keeps its own copy of the path.
    struct remover {
        std::string dir;
        ~remover() { fs::remove_all(dir); }
    } cleanup{dir};
    // The packets are gathered in pkt and copied to in for crashmail, which writes its areas below
    // msg. The bases fido2vel makes from those go to cm and pkt2vel's to vel, under the same short
    // names, so that one loop can pair them.
    for (const char* d : {"in", "out", "tmp", "msg/NETMAIL", "msg/BAD", "msg/PEER", "msg/TECH", "msg/SAME", "pkt", "cm", "vel"})
        fs::create_directories(dir + "/" + d);
    write_file(dir + "/body.txt", "Hello there\nSecond line, a little longer than the first one, "
                                   "so that it is broken somewhere past column forty of the text\n\nLast.\n");
    // Packets by crashmail's own writer, and by ours.
    const std::string cw = "crashwrite DIR " + shell_quote(dir + "/pkt") + " TEXT " + shell_quote(dir + "/body.txt");
    const std::string lines[] = {
        cw + " FROMNAME 'Marta L' FROMADDR 2:250/25.3 TONAME All TOADDR 2:250/10 SUBJECT 'Echo one' AREA PEER.TEST",
        cw + " FROMNAME 'Olek V' FROMADDR 2:250/26 TONAME All TOADDR 2:250/10 SUBJECT 'Echo two' AREA FIDO.TECH",
        cw + " FROMNAME 'Ines H' FROMADDR 1:250/25.4 TONAME Sysop TOADDR 2:250/10.7 SUBJECT 'Netmail'",
    };
    // Each command must succeed, or both sides would be compared with a message missing and still
    // agree.
    for (const std::string& l : lines) ASSERT_EQ(std::system((l + " >/dev/null").c_str()), 0) << l;
    test_packed ours = echo_msg("PEER.TEST", "2:250/25 0badcafe", "From our writer\n\xC9\xCD\xBB box", "Kari Nurmi");
    test_packed tzutc = echo_msg("FIDO.TECH", "2:250/25 0badcaff", "\x01" "TZUTC: 0000\nWritten in UTC", "Kari Nurmi");
    test_packed net;
    net.to = "Sysop";
    net.text = net_text("2:250/10 2:250/25", -1, 7, "2:250/25 0badcb00", "To a point of ours");
    // The node is set to 10 to agree with the INTL line, and the point 7 comes from the text.
    // Together they give 2:250/10.7, one of the two addresses the settings below list as
    // crashmail's own.
    net.dest_node = 10;
    // Three with the same body, other subjects and MSGIDs.
    std::vector<test_packed> same;
    for (const char* subject : {"One", "Two", "Three"})
        same.push_back(echo_msg("SAME.BODY", std::string("2:250/25 5a3e00") + subject[1], "Same text", "Kari Nurmi", subject));
    std::vector<test_packed> all = {ours, tzutc, net};
    all.insert(all.end(), same.begin(), same.end());
    write_file(dir + "/pkt/0000abcd.pkt", make_packet(packet_of(all)));
    const std::string prefs = dir + "/prefs";
    // Each AREA line maps a tag to a folder made above, so the names here, in the folder list and
    // in pkt2vel's areas file have to be changed together.
    write_file(prefs, "SYSOP \"Test\"\nLOGFILE \"" + dir + "/log\"\nLOGLEVEL 1\nDUPEFILE \"" + dir +
                          "/dupes\" 2000\nDUPEMODE KILL\nINBOUND \"" + dir + "/in\"\nOUTBOUND \"" + dir +
                          "/out\"\nTEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" + dir + "/tmp\"\nPACKETDIR \"" +
                          dir + "/out\"\nSTATSFILE \"" + dir + "/stats\"\nDEFAULTZONE 2\nIMPORTSEENBY\n"
                          "AKA 2:250/10\nAKA 2:250/10.7\nDOMAIN \"FidoNet\"\nNODE 2:250/25 \"\" \"\" AUTOADD\n"
                          "NETMAIL \"NETMAIL\" 2:250/10 MSG \"" + dir + "/msg/NETMAIL\"\n"
                          "AREA \"BAD\" 2:250/10 MSG \"" + dir + "/msg/BAD\"\n"
                          "AREA \"PEER.TEST\" 2:250/10 MSG \"" + dir + "/msg/PEER\"\n"
                          "AREA \"FIDO.TECH\" 2:250/10 MSG \"" + dir + "/msg/TECH\"\n"
                          "AREA \"SAME.BODY\" 2:250/10 MSG \"" + dir + "/msg/SAME\"\n");
    // Each tosser gets its own set of files. The copy must come before pkt2vel runs, because
    // without -k it removes the packets it has tossed from pkt.
    for (const auto& e : fs::directory_iterator(dir + "/pkt")) fs::copy(e.path(), dir + "/in/" + e.path().filename().string());
    ASSERT_EQ(std::system(("cd " + shell_quote(dir) + " && crashmail SETTINGS prefs TOSS NOSECURITY >/dev/null 2>&1").c_str()), 0);
    write_file(dir + "/areas", "PEER.TEST vel/PEER\nFIDO.TECH vel/TECH\nSAME.BODY vel/SAME\nNETMAIL vel/NETMAIL\n");
    const run_result r = toss(dir, {"-a", "areas", "pkt"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Without SEEN-BY and PATH, which crashmail adds to.
    auto without_route = [](std::vector<std::string> all) {
        for (std::string& s : all) {
            std::string out;
            std::size_t i = 0;
            // Each part runs from one bar up to the next, its own bar included, and is kept unless
            // it is field 162 or 163; so 7/a|162=x|48=y becomes 7/a|48=y. The search starts at i +
            // 1 so as not to find the part's own bar again. A bar within a text only splits it,
            // and the pieces are joined again unchanged.
            while (i < s.size()) {
                const std::size_t bar = s.find('|', i + 1);
                const std::string part = s.substr(i, bar == std::string::npos ? std::string::npos : bar - i);
                if (part.rfind("|162=", 0) != 0 && part.rfind("|163=", 0) != 0) out += part;
                i = bar == std::string::npos ? s.size() : bar;
            }
            s = out;
        }
        return all;
    };
    // The area SAME is left out of this loop, since the two programs judge its duplicates
    // differently; it is checked on its own below.
    for (const char* area : {"PEER", "TECH", "NETMAIL"}) {
        SCOPED_TRACE(area);
        const run_result f = run("fido2vel", dir, {"msg/" + std::string(area), "cm/" + std::string(area)});
        ASSERT_EQ(f.rc, 0) << f.out;
        const std::vector<std::string> mine = without_route(messages_of(dir + "/vel/" + area));
        const std::vector<std::string> theirs = without_route(messages_of(dir + "/cm/" + area));
        EXPECT_EQ(mine, theirs);
        // Two empty lists would also be equal, so this makes sure that something was in fact
        // compared.
        EXPECT_FALSE(mine.empty());
    }
    EXPECT_TRUE(names_in(dir + "/msg/BAD").empty()) << "crashmail put nothing aside";
    // fido2vel judges duplicates by the text alone: of the three with the
    // same body, other subjects and MSGIDs, it stores one; pkt2vel all three.
    ASSERT_EQ(run("fido2vel", dir, {"msg/SAME", "cm/SAME"}).rc, 0);
    EXPECT_EQ(check_base(dir + "/cm/SAME").msgs.size(), 1u);
    EXPECT_EQ(check_base(dir + "/vel/SAME").msgs.size(), 3u);
}

TEST(Pkt2velFaults, EveryFailedStepLeavesSoundBasesAndEveryPacketNotStoredWhole) {
    scoped_env tz("TZ");
    // The program runs inside the test process here, so the zone is set in that process, and
    // scoped_env guards the variable for the tests that follow.
    plat_setenv("TZ", "GMT0");
    // Three areas and netmail over two packets and a bundle, so that the
    // run changes bases and removes each kind of input.
    test_packed net;
    net.text = net_text("2:250/10 2:250/25", 1, -1, "2:250/25.1 00000009", "netmail");
    const bytes_t first = make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000001", "peer one"),
                                                 echo_msg("FIDO.TECH", "2:250/25 00000002", "tech one"), net,
                                                 echo_msg("PEER.TEST", "2:250/25 00000003", "peer two")}));
    const bytes_t second = make_packet(packet_of({echo_msg("FIDO.TECH", "2:250/25 00000004", "tech two")}));
    const bytes_t third = make_packet(packet_of({echo_msg("PEER.TEST", "2:250/25 00000005", "peer three")}));
    // Each run with a fault gets a folder of its own with fresh inputs, since a run removes what
    // it has tossed. The bundle is added only where zip files can be made, and the checks below
    // skip it on the same condition.
    const auto make = [&](const std::string& dir) {
        fs::create_directories(dir + "/in");
        write_file(dir + "/in/00000001.pkt", first);
        write_file(dir + "/in/00000002.pkt", second);
        if (can_zip()) write_file(dir + "/in/0000FFFE.MO0", zip_of({{"00000003.PKT", third}}));
    };
    // These are the echomail texts that must be stored before an input may disappear. The netmail
    // of the first packet is not listed; if that packet were removed without it, the comparison
    // after the second run would fail, as nothing could supply it any more.
    const std::map<std::string, std::vector<std::string>> inputs = {
        {"00000001.pkt", {"peer one", "tech one", "peer two"}},
        {"00000002.pkt", {"tech two"}},
        {"0000FFFE.MO0", {"peer three"}},
    };
    const char* const bases[] = {"PEER.TEST", "FIDO.TECH", "NETMAIL"};
    const std::string root = fresh_dir();
    make(root + "/clean");
    // The counters are cleared just before the clean run and read just after it, before any base
    // is read back, so that they hold the calls of pkt2vel alone. The sweep uses them to know
    // which calls there are to fail.
    plat_fail_clear();
    const run_result clean = run_here(pkt2vel_main, root + "/clean", {"in"});
    ASSERT_EQ(clean.rc, 0) << clean.err;
    const call_counts calls = calls_so_far();
    std::map<std::string, std::vector<std::string>> want;
    for (const char* b : bases) want[b] = texts_of(root + "/clean/" + b);

    const auto run_fn = [&](const std::string& dir) { return run_here(pkt2vel_main, dir, {"in"}); };
    const auto judge = [&](const std::string& dir, const run_result& r) {
        // A fault need not end in an error, but a run that returns 0 must then match the clean one
        // in its whole output. Any other run must return 1 and say why, each line opening with the
        // program's name.
        if (r.rc == 0) {
            EXPECT_EQ(r.out, clean.out) << "a complete run looks like one";
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.rc, 1);
            EXPECT_FALSE(r.err.empty());
            for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
                EXPECT_EQ(r.err.compare(at, 9, "pkt2vel: "), 0) << r.err;
        }
        // Each base holds some of its messages, each once and whole (an
        // input that could not be read is left for later, the run goes on).
        std::vector<std::string> stored;
        for (const char* b : bases) {
            std::vector<std::string> got;
            // A fault during creation can leave no header file or an empty one. Either counts as a
            // base without messages, because check_base expects something it can read.
            if (file_exists(dir + "/" + b + ".VHD") && !read_file(dir + "/" + b + ".VHD").empty())
                got = texts(check_base(dir + "/" + b, true));
            std::vector<std::string> all = want[b];
            // Both lists are sorted because std::includes needs them so, and because sorting
            // brings equal texts together for adjacent_find. The order of storing is not judged
            // here, as an input left for later changes it.
            std::sort(got.begin(), got.end());
            std::sort(all.begin(), all.end());
            EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end())) << b << ": " << r.out;
            EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << b << ": " << r.out;
            stored.insert(stored.end(), got.begin(), got.end());
        }
        // An input is removed only once all its messages are stored.
        for (const auto& [name, texts] : inputs) {
            if (name == "0000FFFE.MO0" && !can_zip()) continue;
            // An input still under its own name may have been stored in part or not at all, which
            // is allowed. One whose name is gone, by removal or by renaming, must have all its
            // listed texts in some base.
            if (file_exists(dir + "/in/" + name)) continue;
            for (const std::string& t : texts) {
                const bool netmail = t == "netmail";
                EXPECT_TRUE(netmail || std::find(stored.begin(), stored.end(), t) != stored.end())
                    << name << " removed without " << t;
            }
        }
        // Without the fault, a second run stores the rest, none twice.
        const run_result again = run_here(pkt2vel_main, dir, {"in"});
        EXPECT_EQ(again.rc, 0) << again.err;
        for (const char* b : bases) {
            std::vector<std::string> got = texts(check_base(dir + "/" + b, true)), all = want[b];
            std::sort(got.begin(), got.end());
            std::sort(all.begin(), all.end());
            EXPECT_EQ(got, all) << b;
        }
        EXPECT_TRUE(names_in(dir + "/in").empty());
    };
    const unsigned injected = sweep_each_fault(calls, root, make, run_fn, judge);
    // The sweep reports how many runs had a fault injected. The lower bound keeps the test from
    // passing when the injection no longer reaches the program's calls.
    EXPECT_GT(injected, 100u);
    // Again with the workers that convert ahead, whose calls are failed
    // together: they take the messages in turns.
    const unsigned threaded = sweep_each_fault_threaded(root, sweep_workers::together, make, run_fn, judge);
    EXPECT_GT(threaded, 100u);
    std::printf("pkt2vel: %u runs with an injected fault, %u of them with threads\n", injected + threaded, threaded);
}
