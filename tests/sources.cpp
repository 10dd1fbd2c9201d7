/*
 * Writes the same list of texts in the input format of any of the seven importers and returns the
 * job that imports them. write_source makes the folder, writes the files for the chosen kind and
 * hands back the program name, its arguments and its environment. Message i gets sender i % 7 and
 * subject i in each format, so results can be compared between importers. The packet kinds rely on
 * qwk_packet here and on make_packet and echo_text from the packet fixtures; the two legacy kinds
 * share legacy_file.
 */
#include "tests/sources.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "msgbase/msgbase.h"
#include "tests/fido_fixture.h"
#include "tests/pkt_fixture.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

const char* source_kind_name(source_kind k) {
    switch (k) {
        case SRC_FIDO: return "fido2vel";
        case SRC_QWK: return "qwk2vel";
        case SRC_INET: return "INET2VEL";
        case SRC_SUBS: return "subs2vel";
        case SRC_MAIL: return "mail2vel";
        case SRC_MBOX: return "mbox2vel";
        case SRC_PKT: return "pkt2vel";
    }
    // Reached only by a value that is none of the enumerators above.
    return "?";
}

namespace {

// The format must take exactly one unsigned value; output beyond 31 characters is cut.
std::string number(const char* format, unsigned n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

// Overwrites in place. The length of out stays the same only while s ends within it, which the
// fixed 128-byte records depend on.
void put(std::string& out, std::size_t at, const std::string& s) { out.replace(at, s.size(), s); }

bytes_t qwk_packet(unsigned conference, const std::vector<std::string>& texts) {
    // Everything is built from 128-byte records: this opening one, then for each message a header
    // record and its text records.
    std::string dat(128, ' ');
    put(dat, 0, "Produced for the tests");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The text, a record end mark, and blanks up to whole records.
        std::string text = texts[i] + "\xE3";
        // Rounds up to whole records: 127 characters plus the mark fill one record, 128 plus the
        // mark take two.
        text.resize((text.size() + 127) / 128 * 128, ' ');
        std::string head(128, ' ');
        put(head, 1, std::to_string(i + 1));
        put(head, 8, "01-15-05");
        put(head, 16, "13:45");
        put(head, 21, "ALL");
        put(head, 46, "SENDER " + std::to_string(i % 7));
        put(head, 71, "Subject " + std::to_string(i));
        // The count includes the header record: a text padded to 384 bytes gives 4.
        put(head, 116, std::to_string(1 + text.size() / 128));
        head[122] = static_cast<char>(0xE1);
        // Low byte first: conference 300 is stored as 0x2C, 0x01.
        head[123] = static_cast<char>(conference & 0xFF);
        head[124] = static_cast<char>(conference >> 8);
        dat += head + text;
    }
    return to_bytes(dat);
}

std::string legacy_file(const std::string& text) {
    // These header values are the same in each file; the sender and subject that vary go into the
    // index lines.
    return "From: x\r\nTo: y\r\nSubj: z\r\nDate: 2D000000\r\n" + text;
}

}  // namespace

import_job write_source(source_kind kind, const std::string& dir, const std::string& base,
                        const std::vector<std::string>& texts) {
    // Absolute paths keep the job valid when the importer runs in another working folder.
    const std::string abs = fs::absolute(dir).string();
    fs::create_directories(abs);
    switch (kind) {
        case SRC_FIDO: {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                fido_fixture f;
                f.from = "Sender " + std::to_string(i % 7);
                f.subject = "Subject " + std::to_string(i);
                // Replaces the fixture's default body and ends the text with a CR.
                f.body = texts[i] + "\r";
                write_file(abs + "/" + std::to_string(i + 1) + ".MSG", fido_msg(f));
            }
            return {"fido2vel", {abs, base}, {"TZ=GMT0"}};
        }
        case SRC_QWK:
            // The base name must start with a decimal number, as stoul throws otherwise. It
            // travels inside the packet as the conference, which is why the job does not pass it.
            write_file(abs + "/MESSAGES.DAT", qwk_packet(static_cast<unsigned>(std::stoul(base)), texts));
            return {"qwk2vel", {abs}, {"TZ=GMT0"}};
        case SRC_INET:
            for (std::size_t i = 0; i < texts.size(); ++i)
                write_file(abs + "/" + number("m%06u.txt", static_cast<unsigned>(i + 1)),
                           "From: sender" + std::to_string(i % 7) + "@example.org (Sender)\r\nTo: all\r\n"
                           "Subject: Subject " + std::to_string(i) + "\r\nDate: 15 Jan 05 13:45 GMT\r\n\r\n" + texts[i]);
            return {"INET2VEL", {abs + "/*.txt", base}, {"TZ=GMT0"}};
        case SRC_SUBS: {
            std::string index = std::to_string(texts.size());
            // 15 characters plus CR LF make the 17 bytes that subs2vel skips as INDEX_HEADER.
            index.resize(15, ' ');
            index += "\r\n";
            fs::create_directories(abs + "/INDX/SUBS");
            fs::create_directories(abs + "/DATA/SUBS/" + base);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // Eight characters, as in X0000001. The letter X selects NET_NONE in
                // subs_net_type, so subs2vel adds no network fields.
                const std::string name = number("X%07u", static_cast<unsigned>(i + 1));
                // Three lines for each text, in the order import_entry reads them: name, date and
                // sender; date and recipient; subject.
                index += name + " 2D000000 Sender " + std::to_string(i % 7) + "\r\n2D000100 All\r\nSubject " +
                         std::to_string(i) + "\r\n";
                write_file(abs + "/DATA/SUBS/" + base + "/" + name + ".MSG", legacy_file(texts[i]));
            }
            write_file(abs + "/INDX/SUBS/" + base + ".IXT", index);
            return {"subs2vel", {base}, {"TZ=GMT0", "VELBBS=" + abs}};
        }
        case SRC_MAIL: {
            // This index has no count in front; the first entry starts at byte 0.
            std::string index;
            fs::create_directories(abs + "/INDX");
            fs::create_directories(abs + "/DATA/MAIL");
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // Recipient and sender user numbers, then a serial.
                const std::string name =
                    number("%03X", static_cast<unsigned>(1 + i % 4000)) +
                    number("%03X", static_cast<unsigned>(1 + i / 4000)) + "00";
                // Text 0 is named 00100100 and text 4000 is 00100200, so names do not repeat when
                // the first number wraps. The second line holds the recipient alone, without the
                // date that the sub-board index has.
                index += name + " 2D000000 Sender " + std::to_string(i % 7) + "\r\nAll\r\nSubject " +
                         std::to_string(i) + "\r\n";
                write_file(abs + "/DATA/MAIL/" + name + ".MSG", legacy_file(texts[i]));
            }
            write_file(abs + "/INDX/MAIL.IXT", index);
            return {"mail2vel", {}, {"TZ=GMT0", "VELBBS=" + abs}};
        }
        case SRC_MBOX: {
            // The messages INET2VEL's files would hold, one mbox file.
            std::string mbox;
            // A "From " line opens each message and an empty line closes it. A text with a line of
            // its own beginning "From " could be taken for a new message.
            for (std::size_t i = 0; i < texts.size(); ++i)
                mbox += "From sender" + std::to_string(i % 7) + "@example.org Sat Jan 15 13:45:00 2005\n"
                        "From: sender" + std::to_string(i % 7) + "@example.org (Sender)\nTo: all\n"
                        "Subject: Subject " + std::to_string(i) + "\nDate: 15 Jan 05 13:45 GMT\n\n" + texts[i] + "\n\n";
            write_file(abs + "/inbox.mbox", mbox);
            return {"mbox2vel", {abs + "/inbox.mbox", base}, {"TZ=GMT0"}};
        }
        case SRC_PKT: {
            // Echomail of the area `base`, each message with a MSGID of its
            // own: its serial is a hash of the text.
            for (std::size_t first = 0; first < texts.size(); first += PKT_PER_PACKET) {
                test_packet p;
                // The last packet may hold fewer messages than PKT_PER_PACKET. i runs on across
                // packets, so subjects stay unique.
                for (std::size_t i = first; i < texts.size() && i < first + PKT_PER_PACKET; ++i) {
                    test_packed m;
                    m.from = "Sender " + std::to_string(i % 7);
                    m.subject = "Subject " + std::to_string(i);
                    std::uint32_t serial = 2166136261u;
                    // FNV-1a, wrapping at 32 bits. The cast stops bytes above 0x7F from being
                    // sign-extended where char is signed. Equal texts get equal serials and so the
                    // same MSGID.
                    for (const char c : texts[i]) serial = (serial ^ static_cast<unsigned char>(c)) * 16777619u;
                    // The origin is left at its default, 2:250/25, the same address the MSGID
                    // carries.
                    m.text = echo_text(base, number("2:250/25 %08x", serial), texts[i]);
                    p.messages.push_back(std::move(m));
                }
                write_file(abs + "/" + number("%08x.pkt", static_cast<unsigned>(first / PKT_PER_PACKET + 1)),
                           make_packet(p));
            }
            // The base is not an argument here; its name is in the AREA line of each message.
            return {"pkt2vel", {abs}, {"TZ=GMT0"}};
        }
    }
    // A kind outside the enumerators gives an empty job, though the folder has been made by then.
    return {};
}
