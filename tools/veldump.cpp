// veldump [-v] [-c] [-u] <vel_name>: shows a base, or checks it.
//
// Default: the base header, the status and one line per message. -v adds every
// field of every message and its texts. -c checks every rule of the format and
// prints one line per problem (exit code 2 when there is one). -u shows texts
// as UTF-8, converted from each message's character set; without it bytes are
// shown as stored. The base is opened for reading only and never changed or
// locked. Output is plain text, one record per line, the same for the same
// files.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli.h"
#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tools/charset.h"

namespace {

// Prints a message base as text or reports what the library's checker finds in it. main reads the
// options, upper-cases the name and turns away a header file of 0 bytes, then calls dump, check,
// or both in that order. dump opens the base through the shared vel_base state, walks the index
// and prints a line per message, with print_verbose adding the details. Texts pass through
// escaped, which uses the converter held in file-level variables, so choose_charset has to run for
// a message before any of its texts is formatted.
constexpr int EXIT_SOUND = 0;
constexpr int EXIT_ERROR = 1;
// Comes from check alone; dump returns only the other two.
constexpr int EXIT_DAMAGED = 2;

const char* const USAGE = "usage: veldump [-v] [-c] [-u] <vel_name>";

void usage() { std::fprintf(stderr, "%s\n", USAGE); }

// With -u: the converters, and the one for the message being shown (nullptr:
// bytes as stored).
charset_table* charsets = nullptr;
plat_charconv* conv = nullptr;
// Set together with conv and meaningful only while charsets is set. It points to a string constant
// from message_charset, so nothing has to free it.
const char* conv_name = nullptr;

// Depends on the conv left by the last choose_charset call, not on a message passed in.
std::string escaped(const std::uint8_t* p, std::size_t n, bool quote = true) {
    return shown_text(p, n, quote, conv);
}

// The converter for the texts of `m`, with -u.
void choose_charset(const vel_message& m) {
    // Without -u conv stays nullptr for the whole run, which makes shown_text escape the bytes as
    // stored.
    if (!charsets) return;
    conv_name = message_charset(m);
    conv = charsets->get(conv_name);
    // Static, so the warning appears once per run and names just the first set that failed; with
    // -v the charset line still marks each such message.
    static bool told = false;
    if (!conv && !told) {
        std::fprintf(stderr, "veldump: the C library cannot convert from %s; such texts are shown as stored\n",
                     conv_name);
        told = true;
    }
}

// The field behind a text slot (the last of its type), all its bytes.
std::string slot_text(const vel_message& m, std::uint16_t type) {
    // Walks backwards so that the last field of the type wins. The test comes before the decrement
    // because i is unsigned. A missing field gives a bare -, which differs from a stored "-"
    // because stored texts are quoted.
    for (std::size_t i = m.hfield.size(); i-- > 0;)
        if (m.hfield[i].type == type) return escaped(m.hfield_dat[i].data(), m.hfield[i].length);
    return "-";
}

// ISO 8601 in UTC.
std::string iso_time(std::uint32_t t) {
    const std::uint32_t days = t / 86400, secs = t % 86400;
    // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
    const std::uint32_t z = days + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March of year 0, so that a leap day is
    // the last day of its year. For 2000-02-29 days is 11016, z is 730484, era is 4 and doe is
    // 146096, the last day of the era.
    const std::uint32_t era = z / 146097;
    const std::uint32_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. With doe 146096 this is (146096 - 100 + 4 -
    // 1) / 365 = 399; without the last term the result would be 400, a year outside the era.
    const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each run of five from there has 153 days. Day 365 gives mp
    // 11, which becomes day 29 and month 2 below.
    const std::uint32_t mp = (5 * doy + 2) / 153;
    const std::uint32_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::uint32_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, so the civil year is
    // one higher: 399 + 1600 + 1 = 2000.
    const std::uint32_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
}

std::string offset_text(int minutes_east) {
    char buf[16];
    // The sign is printed on its own, since dividing would lose it for less than an hour: -30
    // gives -00:30.
    const int a = minutes_east < 0 ? -minutes_east : minutes_east;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes_east < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

// A numeric zone is at most a day from UTC; the flagged United States codes lie
// far outside that range as signed values (0x4000 and up, 0xC000 and up).
std::string zone_text(std::uint16_t z) {
    switch (z) {
        case ZONE_UTC: return "UTC";
        case ZONE_EST: return "EST";
        case ZONE_CST: return "CST";
        case ZONE_MST: return "MST";
        case ZONE_PST: return "PST";
        case ZONE_EDT: return "EDT";
        case ZONE_CDT: return "CDT";
        case ZONE_MDT: return "MDT";
        case ZONE_PDT: return "PDT";
        default: break;
    }
    // Read as signed, 0xFF88 is -120 minutes and shows as -02:00.
    const int s = static_cast<std::int16_t>(z);
    if (s >= -24 * 60 && s <= 24 * 60) return offset_text(s);
    if (z & 0x4000) {
        // The low 14 bits are minutes west of UTC, hence the negation; daylight time lies one hour
        // further east. 0x421C holds 540 and gives US-standard-09:00, while 0xC21C gives
        // US-daylight-08:00.
        const int west = z & 0x3FFF;
        return (z & 0x8000) ? "US-daylight" + offset_text(60 - west) : "US-standard" + offset_text(-west);
    }
    // Reached by values out of the numeric range without the 0x4000 flag, such as 0x2000, which
    // shows as zone-2000.
    char buf[16];
    std::snprintf(buf, sizeof buf, "zone-%04X", z);
    return buf;
}

std::string when_text(const vel_when& w) { return iso_time(w.time) + " " + zone_text(w.zone); }

std::string attr_text(std::uint16_t attr) {
    char buf[16];
    // The full value comes first in hex, so bits without a name here can still be seen.
    std::snprintf(buf, sizeof buf, "%04X", attr);
    std::string s = buf;
    struct bit {
        std::uint16_t mask;
        const char* name;
    };
    static const bit bits[] = {{MSG_PRIVATE, "private"}, {MSG_READ, "read"}};
    for (const bit& b : bits)
        if (attr & b.mask) s += std::string(" ") + b.name;
    return s;
}

// Returns nullptr for a type not listed; print_verbose then labels the field type- and its number.
const char* field_name(std::uint16_t type) {
    switch (type) {
        case HF_SENDER: return "sender";
        case HF_SENDER_CODE: return "sender-code";
        case HF_SENDER_NETTYPE: return "sender-nettype";
        case HF_SENDER_NETADDR: return "sender-netaddr";
        case HF_SENDER_USER: return "sender-user";
        case HF_REPLYTO: return "replyto";
        case HF_REPLYTO_CODE: return "replyto-code";
        case HF_REPLYTO_NETTYPE: return "replyto-nettype";
        case HF_REPLYTO_NETADDR: return "replyto-netaddr";
        case HF_REPLYTO_USER: return "replyto-user";
        case HF_RECIPIENT: return "recipient";
        case HF_RECIPIENT_CODE: return "recipient-code";
        case HF_RECIPIENT_NETTYPE: return "recipient-nettype";
        case HF_RECIPIENT_NETADDR: return "recipient-netaddr";
        case HF_RECIPIENT_USER: return "recipient-user";
        case HF_SUBJECT: return "subject";
        case HF_FIDO_KLUDGE: return "fido-kludge";
        case HF_FIDO_SEENBY: return "fido-seenby";
        case HF_FIDO_PATH: return "fido-path";
        case HF_FIDO_MSGID: return "fido-msgid";
        case HF_FIDO_REPLY: return "fido-reply";
        case HF_FIDO_PID: return "fido-pid";
        case HF_FIDO_FLAGS: return "fido-flags";
        case HF_RFC822_HEADER: return "rfc822-header";
        case HF_RFC822_MSGID: return "rfc822-msgid";
        case HF_RFC822_REPLYID: return "rfc822-replyid";
        default: return nullptr;
    }
}

const char* net_name(std::uint16_t type) {
    switch (type) {
        case NET_NONE: return "none";
        case NET_FIDO: return "fido";
        case NET_P: return "P";
        case NET_Q: return "Q";
        case NET_INTERNET: return "internet";
        default: return "unknown";
    }
}

// The network type that goes with an address field of this type.
std::uint16_t party_net(const vel_message& m, std::uint16_t type) {
    if (type == HF_SENDER_NETADDR) return m.from_net.type;
    if (type == HF_RECIPIENT_NETADDR) return m.to_net.type;
    // field_value passes only the three address types, so what remains here is the reply-to
    // address.
    return m.replyto_net.type;
}

// Formats codes, network types and FidoNet addresses as numbers. Each break leads to the escaped
// bytes at the end, so a field of unexpected length is still shown in full.
std::string field_value(const vel_message& m, const vel_hfield& f, const std::vector<std::uint8_t>& data) {
    const std::uint8_t* p = data.data();
    char buf[64];
    switch (f.type) {
        case HF_SENDER_NETTYPE:
        case HF_REPLYTO_NETTYPE:
        case HF_RECIPIENT_NETTYPE:
            // The length is checked before vel_get16 reads its two bytes, as a shorter field would
            // be read past its end.
            if (f.length != 2) break;
            std::snprintf(buf, sizeof buf, "%u (%s)", vel_get16(p), net_name(vel_get16(p)));
            return buf;
        case HF_SENDER_CODE:
        case HF_REPLYTO_CODE:
        case HF_RECIPIENT_CODE:
            if (f.length != 2) break;
            std::snprintf(buf, sizeof buf, "%u", vel_get16(p));
            return buf;
        case HF_SENDER_NETADDR:
        case HF_REPLYTO_NETADDR:
        case HF_RECIPIENT_NETADDR:
            // The bytes are read as zone:net/node.point only if the same party's network type is
            // FidoNet; for other networks they are shown as escaped text.
            if (f.length != VEL_NETADDR_SIZE || party_net(m, f.type) != NET_FIDO) break;
            {
                vel_netaddr a;
                vel_decode_netaddr(p, a);
                std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
            }
            return buf;
        default: break;
    }
    return escaped(p, f.length);
}

const char* dfield_name(std::uint16_t type) {
    return type == DF_TEXT ? "text" : type == DF_TAIL ? "tail" : "data";
}

// One output line per text line: a line ends at CR LF or LF; other control
// bytes are escaped.
void print_text(const std::vector<std::uint8_t>& t) {
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t end = start;
        while (end < t.size() && t[end] != '\n') ++end;
        std::size_t stop = end;
        // The CR is dropped only if an LF follows it. Without -u, "a", CR, LF, "b", CR prints as a
        // and then b\x0D, so a lone CR at the end stays visible.
        if (stop > start && t[stop - 1] == '\r' && end < t.size()) --stop;
        const std::string line = escaped(t.data() + start, stop - start, false);
        // An empty line prints the bar alone, with no trailing space.
        std::printf("    |%s%s\n", line.empty() ? "" : " ", line.c_str());
        // Steps over the LF. A text that ends in LF therefore gives no extra empty line, and an
        // empty text prints nothing.
        start = end + 1;
    }
}

// Words for the results of vel_read_msghdr, which dump prints for a header record it has to skip.
const char* read_cause(int rc) {
    switch (rc) {
        case -1: return "short fixed header";
        case -2: return "not a header record";
        case -9: return "version below 0x0110";
        case -3: return "no memory";
        case -4: return "short data field record";
        case -8: return "length ends before its data field records";
        case -5: return "short header field record";
        case -6: return "short header field data";
        case -7: return "no sender, recipient or subject";
        default: return "unreadable";
    }
}

// Words for the results of vel_read_dfield. Code 4 has no entry because print_verbose treats it as
// readable.
const char* dfield_cause(int rc) {
    switch (rc) {
        case 2: return "shorter than its lead word";
        case 3: return "past the end of the data file";
        case -3: return "no memory";
        default: return "unreadable";
    }
}

// Needs a message whose header was read and for which choose_charset has run, as the charset line
// and the field texts use conv and conv_name.
void print_verbose(const vel_message& m) {
    const vel_index& ix = m.idx;
    const vel_msghdr& h = m.hdr;
    std::printf("  index: position %u offset %u number %u attr %04X time %s to_key %04X from_key %04X subj_crc %04X\n",
                m.idx_pos, ix.offset, ix.number, ix.attr, iso_time(ix.time).c_str(), ix.to_key, ix.from_key,
                ix.subj_crc);
    // The reserved bytes are folded into one flag, printed as set when at least one of them is not
    // 0.
    bool reserved3 = false;
    for (std::uint8_t b : h.reserved3) reserved3 = reserved3 || b != 0;
    std::printf("  header: version %04X length %u attr %s xattr %08X number %u data_offset %u total_dfields %u "
                "reserved %u %u %s\n",
                h.version, h.length, attr_text(h.attr).c_str(), h.xattr, h.number, h.data_offset, h.total_dfields,
                h.reserved1, h.reserved2, reserved3 ? "set" : "0");
    std::printf("  written: %s (time %u zone %04X)\n", when_text(h.written).c_str(), h.written.time, h.written.zone);
    std::printf("  imported: %s (time %u zone %04X)\n", when_text(h.imported).c_str(), h.imported.time,
                h.imported.zone);
    if (charsets) std::printf("  charset: %s%s\n", conv_name, conv ? "" : " (not converted)");
    for (std::size_t i = 0; i < m.hfield.size(); ++i) {
        const vel_hfield& f = m.hfield[i];
        const char* name = field_name(f.type);
        const std::string label = name ? name : "type-" + std::to_string(f.type);
        std::printf("  field %s %s\n", label.c_str(), field_value(m, f, m.hfield_dat[i]).c_str());
    }
    for (std::uint16_t k = 0; k < m.dfield.size(); ++k) {
        const vel_dfield& d = m.dfield[k];
        std::vector<std::uint8_t> text;
        // Read before the line is printed, because the result decides whether the line carries the
        // lead word note. With result 4 the text is there and is printed as usual.
        const int rc = vel_read_dfield(m, k, text);
        std::printf("  data %u %s offset %u length %u%s\n", k, dfield_name(d.type), d.offset, d.length,
                    rc == 4 ? " (lead word not 0)" : "");
        if (rc == 0 || rc == 4)
            print_text(text);
        else
            std::printf("    cannot be read: %s\n", dfield_cause(rc));
    }
}

int dump(const std::string& name, bool verbose) {
    vel_base.path = name;
    const int rc = vel_open_read();
    if (rc != 0) {
        const char* why = rc == -2   ? "not a VEL base (wrong identifier)"
                          : rc == -3 ? "not a VEL base (version below 0x0110)"
                                     : "cannot be opened";
        // The result of the open call also tells which of the three files to name: 1 the .VDT, 3
        // the .VID, and other values the .VHD.
        const char* ext = rc == 1 ? ".VDT" : rc == 3 ? ".VID" : ".VHD";
        std::fprintf(stderr, "veldump: %s%s: %s\n", name.c_str(), ext, why);
        return EXIT_ERROR;
    }
    std::uint8_t raw[VEL_HEADER_OFFSET];
    vel_status st;
    // The base header is read first and the status record after it. The base is open by now, so
    // the failure path has to close it.
    if (plat_sread(vel_base.hdr_fp, raw, sizeof raw) != sizeof raw || vel_read_status(st) != 0) {
        std::fprintf(stderr, "veldump: %s.VHD: base header and status record cut short\n", name.c_str());
        vel_close();
        return EXIT_ERROR;
    }
    vel_basehdr bh;
    vel_decode_basehdr(raw, bh);
    std::printf("base %s: version %04X length %u\n", name.c_str(), bh.version, bh.length);
    std::printf("status: last_msg %u total_msgs %u header_offset %u max_crcs %u spare_limit %u spare_word %u "
                "reserved %u\n",
                st.last_msg, st.total_msgs, st.header_offset, st.max_crcs, st.spare_limit, st.spare_word, st.reserved);

    // The count in the status record bounds the list, so index records after it are not shown
    // here; check reports them.
    for (std::uint32_t pos = 0; pos < st.total_msgs; ++pos) {
        vel_message m;
        m.idx_pos = pos;
        if (vel_find_index(m) != 0) {
            std::printf("index record %u of %u is missing\n", pos, st.total_msgs);
            // A missing index record ends the list, whereas a header record that does not read
            // back costs only its own message.
            break;
        }
        const int r = vel_read_msghdr(m);
        if (r != 0) {
            // The number and offset come from the index record, since the header that also holds
            // the number was not read successfully.
            std::printf("#%u header record at %u does not read back: %s\n", m.idx.number, m.idx.offset,
                        read_cause(r));
            continue;
        }
        // Has to come before the slot_text calls below, or the texts would go through the previous
        // message's converter.
        choose_charset(m);
        std::printf("#%u %s from %s to %s subj %s attr %s\n", m.hdr.number, when_text(m.hdr.written).c_str(),
                    slot_text(m, HF_SENDER).c_str(), slot_text(m, HF_RECIPIENT).c_str(),
                    slot_text(m, HF_SUBJECT).c_str(),
                    attr_text(m.hdr.attr).c_str());
        if (verbose) print_verbose(m);
        vel_free_msgmem(m);
    }
    vel_close();
    // Also the result when records were missing or unreadable: dump reports them in its output,
    // and only check turns damage into an exit code.
    return EXIT_SOUND;
}

// Leaves opening and checking to vel_check_base and prints its report. Problems and unused space
// go to standard output, while a base that cannot be opened is reported on standard error.
int check(const std::string& name) {
    vel_check_report r;
    const int rc = vel_check_base(name, r);
    if (rc != 0) {
        const char* ext = rc == 1 ? ".VDT" : rc == 3 ? ".VID" : ".VHD";
        std::fprintf(stderr, "veldump: %s%s: cannot be opened\n", name.c_str(), ext);
        return EXIT_ERROR;
    }
    for (const std::string& p : r.problems) std::printf("problem: %s\n", p.c_str());
    std::printf("unused: %llu header blocks, %llu data blocks allocated but used by no message\n",
                static_cast<unsigned long long>(r.unused_hdr_blocks),
                static_cast<unsigned long long>(r.unused_data_blocks));
    // Printed only when there are such records, unlike the line for unused blocks, which appears
    // even with zeros.
    if (r.extra_index_records)
        std::printf("unused: %llu index records after the last counted one\n",
                    static_cast<unsigned long long>(r.extra_index_records));
    // The exit code follows the report's own verdict, not the unused counts printed above.
    if (r.sound()) {
        std::printf("%s: sound, %u messages\n", name.c_str(), r.messages);
        return EXIT_SOUND;
    }
    std::printf("%s: %zu problems, %u messages\n", name.c_str(), r.problems.size(), r.messages);
    return EXIT_DAMAGED;
}

}  // namespace

int main(int argc, char** argv) {
    static const cli_program program = {
        "veldump", USAGE,
        "Shows a VEL message base, or checks it. It only reads: no file is changed or\n"
        "locked, so it can look at a base a bulletin-board system is using.\n"
        "  vel_name  the base: a path without extension (area: AREA.VHD, ...)\n"
        "  -v        every field of every message, and the texts\n"
        "  -c        check every rule of the file format, one line per problem\n"
        "  -u        texts as UTF-8, from each message's character set (its CHRS\n"
        "            control line, else CP437); without -u bytes are shown as stored\n"
        "Exit status: 0 shown, or checked and sound; 2 checked and not sound; 1 on a\n"
        "usage error or a base that cannot be opened. See veldump(1).\n",
    };
    // A result of 0 or more is the exit code of a command line already answered; a negative one
    // lets the program go on.
    if (const int rc = cli_answer(argc, argv, program); rc >= 0) return rc;
    bool verbose = false, checking = false, utf8 = false;
    std::string name;
    bool have_name = false, options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!options_end && std::string_view(a) == "--") {
            // From here on an argument is taken as the name even if it starts with a dash.
            options_end = true;
        } else if (!options_end && a[0] == '-' && a[1] != '\0') {
            // Letters may share one dash, so -vc equals -v -c. A dash on its own does not get here
            // and counts as a name.
            for (const char* o = a + 1; *o; ++o) {
                if (*o == 'v')
                    verbose = true;
                else if (*o == 'c')
                    checking = true;
                else if (*o == 'u')
                    utf8 = true;
                else {
                    usage();
                    return EXIT_ERROR;
                }
            }
        } else if (!have_name) {
            name = a;
            have_name = true;
        } else {
            usage();
            return EXIT_ERROR;
        }
    }
    // An empty argument sets have_name as well, so the text is tested separately.
    if (!have_name || name.empty()) {
        usage();
        return EXIT_ERROR;
    }
    // The importers store base names upper-cased.
    ascii_upper_in_place(name);
    // A header file of 0 bytes is what an importer creates a new base in.
    if (plat_path_length(name + ".VHD") == 0) {
        std::printf("%s: no base yet\n", name.c_str());
        return EXIT_ERROR;
    }
    // Lives until main returns, because charsets points to it during dump; its destructor then
    // closes the converters.
    charset_table table;
    if (utf8) charsets = &table;
    if (!checking) return dump(name, verbose);
    if (verbose) {
        // With both options the listing comes first and its result is dropped; the exit code is
        // that of check.
        dump(name, true);
        std::printf("\n");
    }
    return check(name);
}
