// The packet reader: the three header layouts, the check of a whole packet
// (the endings real writers leave taken, damage of every kind refused), the
// stored-message header made of a packed message, the AREA line, the tags
// that may name a base, and the areas file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fido/fido.h"
#include "pktimport/pkt.h"
#include "platform/platform.h"
#include "tests/pkt_fixture.h"
#include "tests/testutil.h"

namespace {

// Only the text is set here. The names, subject and date keep the fixture's own values, which
// tests below compare byte for byte, so changing those values breaks more than one test.
test_packed echo(const std::string& text) {
    test_packed m;
    m.text = text;
    return m;
}

// The messages found point into b and own no bytes, so b must outlive ms wherever a message is
// read. A temporary packet will do only in tests that look at the header, the result or the count.
bool check(const bytes_t& b, pkt_header& h, std::vector<pkt_message>& ms, std::string& why) {
    return pkt_check(b, h, ms, why);
}

}  // namespace

TEST(PktHeader, EachLayoutGivesItsZonesAndPoints) {
    // The given addresses are what the fixture writes, the wanted ones what the layout can carry.
    // In a type 2 packet the origin 2:250/25.3 comes back as 2:250/25.0, while 2+ and 2.2 bring
    // the point 3 back; a zone written as 0 stays 0 and is not filled in.
    struct layout {
        test_pkt_type type;
        vel_netaddr orig, dest;
        pkt_type want_type;
        vel_netaddr want_orig, want_dest;
    };
    const layout cases[] = {
        // Type 2 has no points; many writers put the zones in its fill.
        {test_pkt_type::two, {2, 250, 25, 3}, {1, 5020, 10, 7}, PKT_TYPE_2, {2, 250, 25, 0}, {1, 5020, 10, 0}},
        {test_pkt_type::two, {0, 250, 25, 0}, {0, 250, 10, 0}, PKT_TYPE_2, {0, 250, 25, 0}, {0, 250, 10, 0}},
        {test_pkt_type::two_plus, {2, 250, 25, 3}, {1, 5020, 10, 7}, PKT_TYPE_2PLUS, {2, 250, 25, 3}, {1, 5020, 10, 7}},
        {test_pkt_type::two_two, {2, 250, 25, 3}, {1, 5020, 10, 7}, PKT_TYPE_22, {2, 250, 25, 3}, {1, 5020, 10, 7}},
    };
    for (const layout& c : cases) {
        test_packet p;
        p.type = c.type;
        p.orig = c.orig;
        p.dest = c.dest;
        pkt_header h;
        std::vector<pkt_message> ms;
        std::string why;
        ASSERT_TRUE(check(make_packet(p), h, ms, why)) << why;
        EXPECT_EQ(h.type, c.want_type);
        // Origin and destination go through the same four comparisons, so two fields swapped
        // between the addresses show up: no row with a zone uses the same zone, net or node for
        // both.
        for (const auto& [got, want] : {std::pair{h.orig, c.want_orig}, std::pair{h.dest, c.want_dest}}) {
            EXPECT_EQ(got.zone, want.zone);
            EXPECT_EQ(got.net, want.net);
            EXPECT_EQ(got.node, want.node);
            EXPECT_EQ(got.point, want.point);
        }
    }
}

TEST(PktHeader, APointsTwoPlusPacketTakesItsNetFromAuxNet) {
    test_packet p;
    // The net word 0xFFFF is the mark that sends the reader to auxNet. The point 4 must still come
    // from its own field.
    p.orig = {2, 0xFFFF, 25, 4};
    bytes_t b = make_packet(p);
    // The word is stored low byte first: 250 fits in the byte at 38, so the one at 39 is 0.
    // Written by hand, the value does not depend on how the fixture fills auxNet.
    b[38] = 250;  // auxNet
    b[39] = 0;
    pkt_header h;
    std::vector<pkt_message> ms;
    std::string why;
    ASSERT_TRUE(check(b, h, ms, why)) << why;
    EXPECT_EQ(h.orig.net, 250);
    EXPECT_EQ(h.orig.point, 4);
}

TEST(PktCheck, TakesTheEndingsRealWritersLeave) {
    // 2: the end word; 0: none after the last message; 1: half of it; more: padding.
    for (const int nuls : {0, 1, 2, 3, 40}) {
        test_packet p;
        // Two messages are needed, because the ending follows the last one: with a wrong end the
        // reader could lose message 2 or take padding for a third.
        p.messages = {echo(echo_text("PEER.TEST", "2:250/25 00000001", "one")),
                      echo(echo_text("PEER.TEST", "2:250/25 00000002", "two"))};
        p.end_nuls = nuls;
        pkt_header h;
        std::vector<pkt_message> ms;
        std::string why;
        const bytes_t b = make_packet(p);  // the messages point into it
        ASSERT_TRUE(check(b, h, ms, why)) << nuls << " NULs: " << why;
        ASSERT_EQ(ms.size(), 2u);
        EXPECT_EQ(ms[1].from, "Marta Lindqvist");
        // The text's own NUL is part of the message. With end_nuls at 0 that byte is the last of
        // the packet, and the reader must not count it as half an end word.
        EXPECT_EQ(ms[1].text.back(), 0) << "the text keeps its NUL";
    }
    // A packet of no message at all.
    for (const int nuls : {0, 2}) {
        test_packet p;
        // With 0 the packet is the bare header, with 2 the header and the end word. Both are whole
        // packets with nothing in them, not damage.
        p.end_nuls = nuls;
        pkt_header h;
        std::vector<pkt_message> ms;
        std::string why;
        EXPECT_TRUE(check(make_packet(p), h, ms, why)) << why;
        EXPECT_TRUE(ms.empty());
    }
}

TEST(PktCheck, RefusesEveryDamageWithWhatIsWrong) {
    test_packet good;
    good.messages = {echo(echo_text("PEER.TEST", "2:250/25 00000001", "one")),
                     echo(echo_text("PEER.TEST", "2:250/25 00000002", "two"))};
    const bytes_t whole = make_packet(good);
    // Where the second message starts and its texts begin.
    test_packet one = good;
    // Dropping the last message and the end word leaves the header and message 1, so the length of
    // that packet is the offset where message 2 starts in the whole one.
    one.messages.pop_back();
    one.end_nuls = 0;
    const std::size_t second = make_packet(one).size();
    // The texts follow the fixed part in the order recipient, sender, subject, text. The recipient
    // takes 4 bytes with its NUL and the sender 16, so texts + 2 falls in the recipient, texts + 6
    // in the sender and texts + 4 + 16 + 3 three bytes into the subject.
    const std::size_t texts = second + PKT_FIXED_LEN;
    // Keeps the first n bytes; n must not exceed the packet's length. The packet ends in the
    // text's NUL and two end bytes, so a cut of 3 bytes removes just that NUL and what follows it.
    auto cut = [&](std::size_t n) { return bytes_t(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
    // Changes one byte of a copy. Both type words hold small numbers stored low byte first, so
    // setting the byte at 18 to 3 makes the packet's type 3, and setting the first byte of message
    // 2 to 1 makes that message's type 1.
    auto with = [&](std::size_t at, std::uint8_t v) {
        bytes_t b = whole;
        b[at] = v;
        return b;
    };
    test_packet long_name = good;
    // One character more than the 35 a name may have, as the 72 below is one more than the
    // subject's 71. A length at the limit would not be refused.
    long_name.messages[1].from = std::string(36, 'x');
    test_packet long_subject = good;
    long_subject.messages[0].subject = std::string(72, 's');
    bytes_t trailing = whole;
    trailing.push_back('x');
    bytes_t after_end = whole;
    // NULs after the end word pass as padding, so the two zeros added here are no damage by
    // themselves; the letters behind them are what the check must find.
    after_end.insert(after_end.end(), {0, 0, 'J', 'U', 'N', 'K'});

    struct damage {
        // The first text names the case in a failure. The last is a piece of the reason expected,
        // not the whole of it, so the wording around it may change freely.
        const char* what;
        bytes_t bytes;
        const char* why;
    };
    const damage cases[] = {
        {"a zero-length file", {}, "an empty file"},
        {"cut in the header", cut(30), "cut short in its header (30 of 58 bytes)"},
        {"a wrong type", with(18, 3), "not a packet of type 2 (its type word is 3)"},
        {"cut in the fixed part", cut(second + 20), "cut short in message 2, in its fixed part"},
        {"cut after the type word's first byte", cut(second + 1), "cut short in message 2, in its fixed part"},
        {"cut in the recipient name", cut(texts + 2), "cut short in message 2, in its recipient name"},
        {"cut in the sender name", cut(texts + 6), "cut short in message 2, in its sender name"},
        {"cut in the subject", cut(texts + 4 + 16 + 3), "cut short in message 2, in its subject"},
        {"cut in the text", cut(whole.size() - 10), "cut short in message 2, in its text"},
        {"cut before the text's NUL", cut(whole.size() - 3), "cut short in message 2, in its text"},
        {"a name without its end", make_packet(long_name), "message 2: its sender name is longer than 35 bytes"},
        {"a subject without its end", make_packet(long_subject), "message 1: its subject is longer than 71 bytes"},
        {"a message of another type", with(second, 1), "message 2 of type 1, not 2"},
        {"a byte after the last message", trailing, "bytes after its end mark"},
        {"bytes after the end mark", after_end, "bytes after its end mark"},
    };
    for (const damage& d : cases) {
        pkt_header h;
        std::vector<pkt_message> ms;
        std::string why;
        EXPECT_FALSE(check(d.bytes, h, ms, why)) << d.what;
        // Finding the reason matters as much as the refusal: a cut packet refused for the wrong
        // part would pass the line above.
        EXPECT_NE(why.find(d.why), std::string::npos) << d.what << ": " << why;
    }
}

TEST(PktStoredHeader, IsTheStoredMessageATosserWrites) {
    test_packet p;
    p.orig = {2, 250, 25, 3};
    p.dest = {2, 250, 10, 7};
    test_packed m = echo("Hello\r");
    m.attr = 0x0101;
    m.cost = 9;
    test_packed other = m;  // from and to other nodes: no point of the packet's
    // Each address of the second message differs from the packet's in one part: node 26 instead of
    // 25 as origin, net 251 instead of 250 as destination. Either difference is enough for the
    // point to be left out.
    other.orig_node = 26;
    other.dest_net = 251;
    p.messages = {m, other};
    pkt_header h;
    std::vector<pkt_message> ms;
    std::string why;
    const bytes_t b = make_packet(p);
    ASSERT_TRUE(check(b, h, ms, why)) << why;
    std::uint8_t hdr[FIDO_HDR_LEN];
    // The fixed header holds the sender at 0, the recipient at 36, the subject at 72 and the date
    // at 144, each ended by a NUL, so they can be compared as C strings.
    pkt_stored_header(h, ms[0], hdr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdr)), "Marta Lindqvist");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdr + 36)), "All");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdr + 72)), "Node list update");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdr + 144)), "14 Mar 94  21:05:33");
    // Thirteen words from offset 164 up to 190. Among them the destination node 10 is at 166, the
    // origin node 25 at 168, the cost 9 at 170, the points 7 and 3 at 180 and 182, and the
    // attributes at 186.
    const std::uint16_t want[] = {0, 10, 25, 9, 250, 250, 2, 2, 7, 3, 0, 0x0101, 0};
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(vel_get16(hdr + 164 + 2 * i), want[i]) << 164 + 2 * i;
    // The same buffer is used again on purpose. It still holds the points 7 and 3 of the first
    // message, so the zeros expected below show that both words are written and not merely left
    // alone.
    pkt_stored_header(h, ms[1], hdr);
    EXPECT_EQ(vel_get16(hdr + 180), 0) << "to another net: no point";
    EXPECT_EQ(vel_get16(hdr + 182), 0) << "from another node: no point";
    EXPECT_EQ(vel_get16(hdr + 176), 2) << "the zones stay the packet's";
}

TEST(PktArea, TellsEchomailAndTakesItsLineOut) {
    // The strings are built with explicit lengths because they hold a NUL, which would end a plain
    // C string. The tag is expected as spelled, without the spaces around it, and the body without
    // the AREA line, its carriage return and a line feed after that.
    struct text_case {
        std::string text;
        bool echomail;
        std::string tag, body;
    };
    const text_case cases[] = {
        {std::string("AREA:PEER.TEST\rHello\r\0", 22), true, "PEER.TEST", std::string("Hello\r\0", 7)},
        {std::string("AREA: Peer.Test \r\nHello\r\0", 25), true, "Peer.Test", std::string("Hello\r\0", 7)},
        {std::string("AREA:X\0", 7), true, "X", std::string("\0", 1)},
        {std::string("\x01" "AREA:X\rHello\r\0", 14), false, "", ""},
        {std::string("area:X\rHello\r\0", 14), false, "", ""},
        {std::string("Hello\r\0", 7), false, "", ""},
    };
    for (const text_case& c : cases) {
        const bytes_t t = to_bytes(c.text);
        std::string_view tag;
        std::span<const std::uint8_t> body;
        ASSERT_EQ(pkt_area(t, tag, body), c.echomail) << c.text;
        // Tag and body have a meaning only for echomail, so nothing is asked of them when the AREA
        // line is absent, in lower case or behind a control byte.
        if (!c.echomail) continue;
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(std::string(body.begin(), body.end()), c.body);
    }
}

TEST(PktSafeTag, OnlyNamesThatStayAFileOfTheFolder) {
    for (const char* ok : {"PEERBENCH.TEST", "fidotech", "R20_INTRESSE", "A-B+C!", "Z", "MY.AREA~1"})
        EXPECT_TRUE(pkt_safe_tag(ok)) << ok;
    // Lower case is no reason for refusal, since fidotech passes above. The names netmail and Bad
    // are refused in whatever case they come, as the areas file uses NETMAIL and BAD as tags of
    // its own.
    for (const char* bad : {"", "../ETC", "a/b", "a\\b", ".hidden", "-x", "A B", "A:B", "A*", "netmail", "Bad",
                            "\x01" "X", "A\xE9"})
        EXPECT_FALSE(pkt_safe_tag(bad)) << bad;
    // The longest tag taken has 100 characters; 101 is the first length refused.
    EXPECT_TRUE(pkt_safe_tag(std::string(100, 'A')));
    EXPECT_FALSE(pkt_safe_tag(std::string(101, 'A')));
}

TEST(PktAreasFile, ReadsTagsAndBasesAndNamesABadLine) {
    std::vector<pkt_area_entry> out;
    std::string why;
    // The input mixes what a hand-edited file may hold: a comment line, an empty line,
    // indentation, a tab as separator, a comment after an entry, and both kinds of line end. Tags
    // come back in upper case, while a base keeps its spelling because it is a path.
    ASSERT_TRUE(pkt_parse_areas("# tag  base\r\n\n  peer.test\tbases/PEER  # the test echo\r\n"
                                "NETMAIL mail/net\nBAD bad\n",
                                out, why))
        << why;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].tag, "PEER.TEST");
    EXPECT_EQ(out[0].base, "bases/PEER");
    EXPECT_EQ(out[1].tag, "NETMAIL");
    EXPECT_EQ(out[2].base, "bad");
    const std::pair<const char*, const char*> bad[] = {
        {"A a\nLONELY\n", "line 2: not of the form TAG BASE"},
        {"A a b\n", "line 1: not of the form TAG BASE"},
        {"A a\na b\n", "line 2: the tag A is listed twice"},
    };
    for (const auto& [text, want] : bad) {
        EXPECT_FALSE(pkt_parse_areas(text, out, why)) << text;
        EXPECT_EQ(why, want);
    }
}

TEST(FidoTzutc, ReadsTheOffsetAndRefusesWhatIsNoOffset) {
    const std::pair<const char*, int> ok[] = {{"0100", 60}, {" -0500", -300}, {"+0530 ", 330}, {"0000", 0},
                                              {"-1200", -720}};
    for (const auto& [v, want] : ok) {
        // Starts at 99, an offset none of the cases gives, so a result that was never written is
        // noticed, also for 0000. The value is minutes east of UTC: 0530 is 5 * 60 + 30 = 330.
        int east = 99;
        EXPECT_TRUE(fido_tzutc(v, &east)) << v;
        EXPECT_EQ(east, want) << v;
    }
    // These differ from a valid offset in length, punctuation, sign or range: 2400 has an hour
    // past 23 and 0160 a minute past 59.
    for (const char* v : {"", "100", "01:00", "2400", "0160", "EST", "+-0100"}) {
        int east = 0;
        EXPECT_FALSE(fido_tzutc(v, &east)) << v;
    }
    // 01 Jan 95  09:06:18 written an hour east of UTC is 08:06:18 UTC.
    EXPECT_EQ(fido_date_to_time_at("01 Jan 95  09:06:18", 60), 788947578u);
    // Five hours west, 09:06:18 is 14:06:18 UTC, six hours after the 08:06:18 of the line above.
    EXPECT_EQ(fido_date_to_time_at("01 Jan 95  09:06:18", -300), 788947578u + 6 * 3600);
}

// The messages a check found, read again from the packet file as they are
// stored: near ones with one call, far ones alone, in the order asked (not
// the file's); one that changed on the disk since is told as changed, and a
// file cut short since as unreadable, the others read as checked.
TEST(PktReadAgain, GivesEachMessageAsCheckedOrTellsWhatChanged) {
    std::vector<test_packed> ms;
    // The x run grows by 37 bytes a message, from 300 to 3223, so no two messages have the same
    // length, and the number in front tells whose body was returned.
    for (int k = 0; k < 80; ++k) ms.push_back(echo("AREA:ONE\r" + std::to_string(k) + std::string(300 + 37 * k, 'x') + "\r"));
    test_packet p;
    p.messages = ms;
    const bytes_t bytes = make_packet(p);
    pkt_header h;
    std::vector<pkt_message> found;
    std::string why;
    ASSERT_TRUE(check(bytes, h, found, why)) << why;
    const std::string path = fresh_dir() + "/1.pkt";
    write_file(path, bytes);
    // Every third message of the file first, then the others: far apart and
    // near, across chunks, and one held in memory among them.
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < found.size(); k += 3) order.push_back(k);
    for (std::size_t k = 0; k < found.size(); ++k)
        if (k % 3) order.push_back(k);
    // Builds the jobs in the order asked, so job q is message order[q]. Message 40 gets no file
    // handle and must be taken from memory; the others carry the pointer too, but have a handle to
    // be read through.
    auto jobs_of = [&](int fd) {
        std::vector<pkt_job> jobs;
        for (const std::size_t k : order) {
            pkt_job j;
            j.fd = k == 40 ? -1 : fd;
            j.memory = bytes.data() + found[k].offset;
            j.offset = found[k].offset;
            // A message ends where the next one starts. The last has no next and ends before the
            // packet's two-byte end word.
            const std::size_t end = k + 1 < found.size() ? found[k + 1].offset : bytes.size() - 2;
            j.len = end - found[k].offset;
            j.header = &h;
            jobs.push_back(j);
        }
        return jobs;
    };
    // Message 7 changed on the disk, as by a writer that had not finished.
    bytes_t changed = bytes;
    // The recipient's 4 bytes come first after the fixed part, so offset 5 is the second character
    // of the sender name. A NUL there ends the name early and shifts where the later texts begin,
    // although the file's length stays the same.
    changed[found[7].offset + PKT_FIXED_LEN + 5] = 0;
    // The cut falls 10 bytes into message 60. Messages before it are still whole on the disk and
    // must be read, even when asked for after a failed one.
    const bytes_t cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(found[60].offset + 10));
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("VEL_THREADS=") + threads);
        scoped_env env("VEL_THREADS");
        plat_setenv("VEL_THREADS", threads);
        for (const bytes_t* file : {&bytes, static_cast<const bytes_t*>(&changed), &cut}) {
            write_file(path, *file);
            plat_fd_guard f;
            ASSERT_EQ(plat_open_read(path, &f.fd), PLAT_OK);
            const std::vector<pkt_job> jobs = jobs_of(f.fd);
            // Declared after the file guard and the jobs, so it is destroyed before them, and the
            // converter is stopped while its handle and its jobs still exist.
            const plat_stop_guard<pkt_converter, pkt_convert_stop> c(pkt_convert_start(jobs));
            for (std::size_t q = 0; q < jobs.size(); ++q) {
                const std::size_t k = order[q];
                const pkt_ready* r = pkt_convert_next(c.get(), q);
                SCOPED_TRACE("message " + std::to_string(k));
                if (file == &changed && k == 7) {
                    EXPECT_EQ(r->state, pkt_ready::CHANGED);
                } else if (file == &cut && k >= 60 && k != 40) {
                    EXPECT_EQ(r->state, pkt_ready::UNREADABLE);
                } else {
                    ASSERT_EQ(r->state, pkt_ready::READY);
                    const std::string body(r->body.begin(), r->body.end());
                    // The expected body has lost the AREA line but keeps the closing carriage
                    // return and the NUL, just as the check saw them.
                    EXPECT_EQ(body, std::to_string(k) + std::string(300 + 37 * k, 'x') + "\r" + std::string(1, '\0'));
                    bytes_t hdr(FIDO_HDR_LEN);
                    // The header made by the converter must equal the one made directly from the
                    // checked message, so the two ways to a stored message cannot drift apart.
                    pkt_stored_header(h, found[k], hdr.data());
                    EXPECT_EQ(bytes_t(r->hdr, r->hdr + FIDO_HDR_LEN), hdr);
                }
            }
        }
    }
}
