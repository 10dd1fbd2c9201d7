// veldump [-v] [-c] [-u] [-t] [-n N[-M]] [--json | --mbox] [--charset CS] <vel_name>:
// shows a base, checks it, or exports its messages.
//
// Default: the base header, the status and one line per message. -v adds every
// field of every message and its texts. -c checks every rule of the format and
// prints one line per problem (exit code 2 when there is one). -t shows only
// the texts, --json one JSON object per message, --mbox the messages as an
// mbox file; -n picks messages by number. -u shows texts as UTF-8, converted
// from each message's character set (--charset names it for all); without it
// bytes are shown as stored. The base is opened for reading only and never
// changed or locked. Output is the same for the same files.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <cstdio>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include "common/cli.h"
#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "veldump/charset.h"
#include "veldump/json.h"
#include "veldump/mbox.h"
#include "veldump/when.h"

namespace {

// Reads the command line into the global `opt`, then shows a message base in one of four forms or
// has it checked, and turns the outcome into the exit status. Control runs from main through
// veldump_run to dump or check. For each message, dump finds the index record, reads the header,
// calls choose_charset and then the printer for the chosen form. The printers take the converter
// from the shared `conv` by way of reading(), so choose_charset has to run first for each message,
// or a text would be read in the set of the message before it.
constexpr int EXIT_SOUND = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_DAMAGED = 2;

const char* const USAGE =
    "usage: veldump [-v] [-c] [-u] [-t] [-n N[-M]] [--json | --mbox] [--charset CS] [--] <vel_name>";

// A check is not a form of output: it is held in opt.checking, and take_args refuses it together
// with text, json or mbox.
enum class mode { lines, text, json, mbox };

// Both ends belong to the range, and parse_range makes sure that first is not above last: -n 5
// gives {5, 5}, -n 5-9 gives {5, 9}.
struct number_range {
    std::uint32_t first, last;
};

struct options {
    mode shown = mode::lines;
    bool verbose = false, checking = false, utf8 = false;
    // Empty stands for "not given". A value turns conversion on even when utf8 is false; see where
    // veldump_run sets charsets.
    std::string charset;  // --charset: the set of every message
    std::vector<number_range> numbers;  // -n; none: every message
    std::string name;
};
options opt;

// With -u: the converters, and the one for the message being shown (nullptr:
// bytes as stored).
charset_table* charsets = nullptr;
// Set in each run that gets as far as dump, while charsets stays nullptr for --mbox. Both point to
// a table local to veldump_run and are valid just while that function runs.
charset_table* all_sets = nullptr;  // for --mbox, which converts names itself
plat_charconv* conv = nullptr;
std::string conv_name;

// The reading of a text of the message being shown; names and subjects have
// their RFC 2047 words decoded when texts are converted.
text_reading reading(bool name, bool json) {
    text_reading how;
    how.conv = conv;
    how.utf8 = json;
    // The test is on charsets, not on conv: an RFC 2047 word names its own character set, so it
    // can be decoded even when the message's set has no converter.
    if (name && charsets) how.words = charsets;
    return how;
}

// The fields whose text may hold RFC 2047 words; field_value and json_message pass the answer on
// to reading().
bool is_name(std::uint16_t type) { return type == HF_SENDER || type == HF_RECIPIENT || type == HF_SUBJECT; }

// Reads the bytes with the current message's converter. print_text turns `quote` off for its
// lines, while field values keep it; `name` asks for RFC 2047 words to be decoded too.
std::string escaped(const std::uint8_t* p, std::size_t n, bool quote = true, bool name = false) {
    return shown_pieces(read_text(p, n, reading(name, false)), quote);
}

// The set the texts of `m` are read in: --charset, else what the message says.
std::string charset_of(const vel_message& m) { return opt.charset.empty() ? message_charset(m) : opt.charset; }

// The converter for the texts of `m`, with -u.
void choose_charset(const vel_message& m) {
    // Without a table conv keeps its first value, nullptr, and conv_name stays empty. That is the
    // case without -u or --charset, and with --mbox.
    if (!charsets) return;
    conv_name = charset_of(m);
    conv = charsets->get(conv_name);
    // Kept over the whole run, so a set that cannot be converted is reported once and not for each
    // message: insert().second is true just the first time a name comes.
    static std::set<std::string> told;
    if (!conv && told.insert(conv_name).second)
        std::fprintf(stderr, "veldump: the C library cannot convert from %s; such texts are shown as stored\n",
                     conv_name.c_str());
}

// The field behind a text slot (the last of its type), all its bytes.
std::string slot_text(const vel_message& m, std::uint16_t type) {
    // Walks from the back, so the last field of the type wins. The test comes before the
    // decrement: with two fields i is 1, then 0, and with none the body never runs.
    for (std::size_t i = m.hfield.size(); i-- > 0;)
        if (m.hfield[i].type == type) return escaped(m.hfield_dat[i].data(), m.hfield[i].length, true, true);
    // No field of this type. A field that is there but has length 0 goes through escaped()
    // instead.
    return "-";
}

std::string attr_text(std::uint16_t attr) {
    // The hex value comes first, so bits without a name in the table below can still be seen.
    char buf[16];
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

// json_message puts this label between quotes as a key without escaping it, so it must not hold
// characters that JSON needs escaped. The number in the fallback keeps two unnamed types apart.
std::string field_label(std::uint16_t type) {
    const char* name = vel_hfield_name(type);
    return name ? name : "type-" + std::to_string(type);
}

// For a type outside the list field_value still prints the number beside "unknown", so the stored
// value is not lost.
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
    // Whatever is neither sender nor recipient gets the reply-to type, so call it with one of the
    // three address fields, as kind_of does.
    if (type == HF_SENDER_NETADDR) return m.from_net.type;
    if (type == HF_RECIPIENT_NETADDR) return m.to_net.type;
    return m.replyto_net.type;
}

// How a field's data is read: a number, a FidoNet address, or text.
enum class field_kind { number, nettype, fido_addr, text };

// Type and length decide together. field_value and json_message read a fixed number of bytes for
// the kinds other than text, so a field of the wrong length has to come out as text: a code field
// of 3 bytes is shown as its 3 bytes, not as a number.
field_kind kind_of(const vel_message& m, const vel_hfield& f) {
    switch (f.type) {
        case HF_SENDER_NETTYPE:
        case HF_REPLYTO_NETTYPE:
        case HF_RECIPIENT_NETTYPE: return f.length == 2 ? field_kind::nettype : field_kind::text;
        case HF_SENDER_CODE:
        case HF_REPLYTO_CODE:
        case HF_RECIPIENT_CODE: return f.length == 2 ? field_kind::number : field_kind::text;
        case HF_SENDER_NETADDR:
        case HF_REPLYTO_NETADDR:
        case HF_RECIPIENT_NETADDR:
            // The address bytes do not say which network they belong to; that comes from the
            // network type the message holds for the same party.
            return f.length == VEL_NETADDR_SIZE && party_net(m, f.type) == NET_FIDO ? field_kind::fido_addr
                                                                                   : field_kind::text;
        default: return field_kind::text;
    }
}

// The length is taken from `f` and not from the vector, so `data` must be the bytes of that same
// field: m.hfield[i] goes with m.hfield_dat[i].
std::string field_value(const vel_message& m, const vel_hfield& f, const std::vector<std::uint8_t>& data) {
    const std::uint8_t* p = data.data();
    char buf[64];
    switch (kind_of(m, f)) {
        case field_kind::nettype:
            std::snprintf(buf, sizeof buf, "%u (%s)", vel_get16(p), net_name(vel_get16(p)));
            return buf;
        case field_kind::number: return std::to_string(vel_get16(p));
        case field_kind::fido_addr: return fido_addr_text(p);
        case field_kind::text: break;
    }
    return escaped(p, f.length, true, is_name(f.type));
}

const char* dfield_name(std::uint16_t type) {
    return type == DF_TEXT ? "text" : type == DF_TAIL ? "tail" : "data";
}

// The lines of a text: a line ends at CR LF or LF, and with `cr` at a CR of
// its own as well. The last line needs no end.
template <typename F>
void each_line(const std::vector<std::uint8_t>& t, bool cr, F line) {
    // Worked example: "a\r\nb" gives "a" and "b" whether `cr` is set or not. "a\n\nb" gives "a",
    // an empty line and "b"; "a\n" gives one line, and an empty text gives none.
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t end = start;
        while (end < t.size() && t[end] != '\n' && !(cr && t[end] == '\r')) ++end;
        // `stop` marks where the line's own bytes end, `end` the last byte of the line end; the
        // next line starts after `end`.
        std::size_t stop = end;
        // Takes effect with `cr` alone, since otherwise the scan does not stop at a CR. It steps
        // over the LF of a CR LF pair, which would otherwise count as a second, empty line.
        if (end < t.size() && t[end] == '\r' && end + 1 < t.size() && t[end + 1] == '\n') ++end;
        // Without `cr` the scan ran past the CR of a CR LF pair, so it is cut off here. The test
        // on `end` keeps a CR that closes the text with no LF after it: "a\r" stays two bytes and
        // the CR is shown.
        if (!cr && stop > start && t[stop - 1] == '\r' && end < t.size()) --stop;
        line(t.data() + start, stop - start);
        start = end + 1;
    }
}

// One output line per text line; other control bytes are escaped.
void print_text(const std::vector<std::uint8_t>& t) {
    // Lone CRs do not end a line here, unlike in print_texts: they stay within the line, so the
    // detailed view shows that they are stored.
    each_line(t, false, [](const std::uint8_t* p, std::size_t n) {
        const std::string line = escaped(p, n, false);
        // The blank after the bar is left out for an empty line, so output lines do not end in a
        // space.
        std::printf("    |%s%s\n", line.empty() ? "" : " ", line.c_str());
    });
}

// Needs choose_charset to have run for `m`. Index and header values are printed side by side
// without being compared, so a difference between the two records can be seen.
void print_verbose(const vel_message& m) {
    const vel_index& ix = m.idx;
    const vel_msghdr& h = m.hdr;
    // The index record's time comes without a zone, so it is paired with ZONE_UTC to go through
    // when_text.
    std::printf("  index: position %u offset %u number %u attr %04X time %s to_key %04X from_key %04X subj_crc %04X\n",
                m.idx_pos, ix.offset, ix.number, ix.attr, when_text({ix.time, ZONE_UTC}).c_str(), ix.to_key,
                ix.from_key, ix.subj_crc);
    bool reserved3 = false;
    for (std::uint8_t b : h.reserved3) reserved3 = reserved3 || b != 0;
    std::printf("  header: version %04X length %u attr %s xattr %08X number %u data_offset %u total_dfields %u "
                "reserved %u %u %s\n",
                h.version, h.length, attr_text(h.attr).c_str(), h.xattr, h.number, h.data_offset, h.total_dfields,
                h.reserved1, h.reserved2, reserved3 ? "set" : "0");
    std::printf("  written: %s (time %u zone %04X)\n", when_text(h.written).c_str(), h.written.time, h.written.zone);
    std::printf("  imported: %s (time %u zone %04X)\n", when_text(h.imported).c_str(), h.imported.time,
                h.imported.zone);
    // conv_name is filled just when there is a table. With no converter the texts below appear as
    // stored, and the line says so.
    if (charsets) std::printf("  charset: %s%s\n", conv_name.c_str(), conv ? "" : " (not converted)");
    for (std::size_t i = 0; i < m.hfield.size(); ++i) {
        const vel_hfield& f = m.hfield[i];
        std::printf("  field %s %s\n", field_label(f.type).c_str(), field_value(m, f, m.hfield_dat[i]).c_str());
    }
    for (std::uint16_t k = 0; k < m.dfield.size(); ++k) {
        const vel_dfield& d = m.dfield[k];
        std::vector<std::uint8_t> text;
        const int rc = vel_read_dfield(m, k, text);
        std::printf("  data %u %s offset %u length %u%s\n", k, dfield_name(d.type), d.offset, d.length,
                    rc == 4 ? " (lead word not 0)" : "");
        // Code 4 still delivers the text and merely reports the lead word, so it counts as
        // readable. print_texts, json_message and the mbox branch of dump treat it the same way.
        if (rc == 0 || rc == 4)
            print_text(text);
        else
            std::printf("    cannot be read: %s\n", vel_read_dfield_cause(static_cast<std::int16_t>(rc)));
    }
}

// -t: the texts, each line ended as the terminal wants it.
bool print_texts(const vel_message& m, bool first) {
    // An empty line parts two messages. dump passes shown == 0 as `first`, so none comes before
    // the first message.
    if (!first) std::printf("\n");
    bool whole = true;
    for (std::uint16_t k = 0; k < m.dfield.size(); ++k) {
        if (m.dfield[k].type != DF_TEXT && m.dfield[k].type != DF_TAIL) continue;
        std::vector<std::uint8_t> text;
        const int rc = vel_read_dfield(m, k, text);
        if (rc != 0 && rc != 4) {
            // Goes to standard error, so that standard output holds nothing but texts. The
            // remaining texts are still printed, and the false result makes dump end with status
            // 1.
            std::fprintf(stderr, "veldump: #%u data %u cannot be read: %s\n", m.hdr.number, k, vel_read_dfield_cause(static_cast<std::int16_t>(rc)));
            whole = false;
            continue;
        }
        // A CR of its own ends a line here, so a text stored with bare CRs is still split into
        // lines.
        each_line(text, true, [](const std::uint8_t* p, std::size_t n) {
            const std::string line = shown_pieces(read_text(p, n, reading(false, false)), false, true);
            std::printf("%s\n", line.c_str());
        });
    }
    return whole;
}

std::string json_when(const vel_when& w) {
    const zone_view z = zone_of(w.zone);
    std::string zone = z.name;
    // A plain offset has no name, so the offset is cut from a formatted time: for +01:00 the text
    // is "1970-01-01T01:00:01+01:00", whose first 19 characters are date and time. The time is 1
    // because 0 means no date and gives an empty string, on which substr(19) would throw. UTC is
    // handled apart, as its suffix is just "Z".
    if (zone.empty()) zone = w.zone == ZONE_UTC ? "UTC" : rfc3339_time({1, w.zone}).substr(19);
    // Empty for time 0, which becomes a JSON null without quotes.
    const std::string t = rfc3339_time(w);
    return "{\"time\":" + std::to_string(w.time) + ",\"zone_code\":" + std::to_string(w.zone) +
           ",\"zone\":" + json_string(zone) + ",\"rfc3339\":" + (t.empty() ? "null" : json_string(t)) + "}";
}

// Builds the whole object as one line, to which dump adds the line end. A data field that cannot
// be read becomes an "error" member in its place, so the object stays complete and the exit status
// is not touched.
std::string json_message(const vel_message& m) {
    const vel_msghdr& h = m.hdr;
    std::string o = "{\"number\":" + std::to_string(h.number) + ",\"position\":" + std::to_string(m.idx_pos) +
                    ",\"attr\":" + std::to_string(h.attr) + ",\"attributes\":[";
    if (h.attr & MSG_PRIVATE) o += "\"private\"";
    // The comma is needed just when "private" was written before it.
    if (h.attr & MSG_READ) o += std::string(h.attr & MSG_PRIVATE ? "," : "") + "\"read\"";
    o += "],\"xattr\":" + std::to_string(h.xattr) + ",\"written\":" + json_when(h.written) +
         ",\"imported\":" + json_when(h.imported) + ",\"charset\":" + json_string(charset_of(m)) + ",\"fields\":{";
    // Fields by name, in the order each name first comes; values in stored order.
    std::vector<std::uint16_t> types;
    for (const vel_hfield& f : m.hfield)
        if (std::find(types.begin(), types.end(), f.type) == types.end()) types.push_back(f.type);
    // One key per type with an array of its values, since repeating a key in a JSON object is
    // unreliable for readers. Stored fields sender A, subject B, sender C give the sender key [A,
    // C] and then the subject key [B].
    for (std::size_t t = 0; t < types.size(); ++t) {
        o += (t ? ",\"" : "\"") + field_label(types[t]) + "\":[";
        bool first = true;
        for (std::size_t i = 0; i < m.hfield.size(); ++i) {
            const vel_hfield& f = m.hfield[i];
            if (f.type != types[t]) continue;
            const std::uint8_t* p = m.hfield_dat[i].data();
            o += first ? "" : ",";
            first = false;
            // Network types come out as the bare number, without the name that field_value adds.
            switch (kind_of(m, f)) {
                case field_kind::number:
                case field_kind::nettype: o += std::to_string(vel_get16(p)); break;
                case field_kind::fido_addr: o += json_string(fido_addr_text(p)); break;
                case field_kind::text: o += json_text(p, f.length, reading(is_name(f.type), true)); break;
            }
        }
        o += "]";
    }
    o += "},\"data\":[";
    for (std::uint16_t k = 0; k < m.dfield.size(); ++k) {
        const vel_dfield& d = m.dfield[k];
        std::vector<std::uint8_t> text;
        const int rc = vel_read_dfield(m, k, text);
        o += std::string(k ? "," : "") + "{\"name\":\"" + dfield_name(d.type) + "\",\"type\":" + std::to_string(d.type) +
             ",\"offset\":" + std::to_string(d.offset) + ",\"length\":" + std::to_string(d.length);
        if (rc == 0 || rc == 4)
            o += std::string(rc == 4 ? ",\"lead_word\":\"not 0\"" : "") +
                 ",\"value\":" + json_text(text.data(), text.size(), reading(false, true));
        else
            o += ",\"error\":" + json_string(vel_read_dfield_cause(static_cast<std::int16_t>(rc)));
        o += "}";
    }
    return o + "]}";
}

bool wanted(std::uint32_t number) {
    // No -n at all means every message. Otherwise one matching range is enough, so ranges may
    // overlap and come in any order.
    if (opt.numbers.empty()) return true;
    for (const number_range& r : opt.numbers)
        if (number >= r.first && number <= r.last) return true;
    return false;
}

// Puts the -n ranges back into words for the error line: {3, 3} and {5, 9} become "3, 5-9".
std::string numbers_text() {
    std::string s;
    for (const number_range& r : opt.numbers) {
        if (!s.empty()) s += ", ";
        s += std::to_string(r.first);
        if (r.last != r.first) {
            s += '-';
            s += std::to_string(r.last);
        }
    }
    return s;
}

// Why a base file could not be opened: a link or other non-file in its place
// is never read through, for what it points to is not the base.
const char* open_failure(const std::string& file) {
    // Looks at the path again after the open has failed. A regular file that is there falls to the
    // default case.
    switch (plat_path_kind(file)) {
        case PLAT_NOT_REGULAR: return "not a regular file (a link is never read through)";
        case PLAT_MISSING: return "not there";
        default: return "cannot be opened";
    }
}

int dump(const std::string& name) {
    // vel_open_read takes no name: it works on the shared vel_base, so the path has to be set
    // before the call.
    vel_base.path = name;
    const int rc = vel_open_read();
    if (rc != 0) {
        // The result code tells which file failed: 1 and 3 name their own, the rest, negative
        // codes included, point to the header file. For -2 and -3 the contents were wrong, so the
        // path is not looked at again.
        const char* ext = rc == 1 ? ".VDT" : rc == 3 ? ".VID" : ".VHD";
        const char* why = rc == -2   ? "not a VEL base (wrong identifier)"
                          : rc == -3 ? "not a VEL base (version below 0x0110)"
                                     : open_failure(name + ext);
        std::fprintf(stderr, "veldump: %s%s: %s\n", name.c_str(), ext, why);
        return EXIT_ERROR;
    }
    std::uint8_t raw[VEL_HEADER_OFFSET];
    vel_status st;
    // Done for all forms of output, though `raw` is printed just in the lines form: total_msgs
    // from the status record bounds the loop below. The base is open by now, so this way out has
    // to close it.
    if (plat_sread(vel_base.hdr_fp, raw, sizeof raw) != sizeof raw || vel_read_status(st) != 0) {
        std::fprintf(stderr, "veldump: %s.VHD: base header and status record cut short\n", name.c_str());
        vel_close();
        return EXIT_ERROR;
    }
    const bool lines = opt.shown == mode::lines;
    if (lines) {
        vel_basehdr bh;
        vel_decode_basehdr(raw, bh);
        std::printf("base %s: version %04X length %u\n", name.c_str(), bh.version, bh.length);
        std::printf("status: last_msg %u total_msgs %u header_offset %u max_crcs %u spare_limit %u spare_word %u "
                    "reserved %u\n",
                    st.last_msg, st.total_msgs, st.header_offset, st.max_crcs, st.spare_limit, st.spare_word,
                    st.reserved);
    }

    int result = EXIT_SOUND;
    // Counts the messages reported on, also those whose header could not be read. It tells
    // print_texts which message is first and, after the loop, whether -n matched anything.
    std::uint32_t shown = 0;
    for (std::uint32_t pos = 0; pos < st.total_msgs; ++pos) {
        vel_message m;
        m.idx_pos = pos;
        // idx_pos must be set before this call, which looks the record up by it. The status record
        // may count more messages than the index holds; the walk ends at the first gap.
        if (vel_find_index(m) != 0) {
            if (lines)
                std::printf("index record %u of %u is missing\n", pos, st.total_msgs);
            else
                std::fprintf(stderr, "veldump: %s: index record %u of %u is missing\n", name.c_str(), pos,
                             st.total_msgs);
            // True for -t and --mbox alone: a gap in the index makes their export incomplete and
            // the status 1. The other two forms report it and keep their status.
            if (opt.shown != mode::json && !lines) result = EXIT_ERROR;
            break;
        }
        // The number is taken from the index record, so skipped messages need no header read, and
        // a wanted one whose header is damaged is still matched and reported.
        if (!wanted(m.idx.number)) continue;
        const int r = vel_read_msghdr(m);
        if (r != 0) {
            if (lines)
                std::printf("#%u header record at %u does not read back: %s\n", m.idx.number, m.idx.offset,
                            vel_read_msghdr_cause(static_cast<std::int16_t>(r)));
            else if (opt.shown == mode::json)
                std::printf("{\"number\":%u,\"position\":%u,\"offset\":%u,\"error\":%s}\n", m.idx.number, pos,
                            m.idx.offset, json_string(vel_read_msghdr_cause(static_cast<std::int16_t>(r))).c_str());
            else {
                std::fprintf(stderr, "veldump: #%u header record at %u does not read back: %s\n", m.idx.number,
                             m.idx.offset, vel_read_msghdr_cause(static_cast<std::int16_t>(r)));
                result = EXIT_ERROR;
            }
            // Without this, -n for a message with a damaged header would also end in "no message
            // numbered".
            ++shown;
            continue;
        }
        // Has to stand after the header read, since the message's own fields may name its set, and
        // before the switch, whose printers use the converter.
        choose_charset(m);
        switch (opt.shown) {
            case mode::lines:
                std::printf("#%u %s from %s to %s subj %s attr %s\n", m.hdr.number, when_text(m.hdr.written).c_str(),
                            slot_text(m, HF_SENDER).c_str(), slot_text(m, HF_RECIPIENT).c_str(),
                            slot_text(m, HF_SUBJECT).c_str(), attr_text(m.hdr.attr).c_str());
                if (opt.verbose) print_verbose(m);
                break;
            case mode::text:
                if (!print_texts(m, shown == 0)) result = EXIT_ERROR;
                break;
            case mode::json: std::printf("%s\n", json_message(m).c_str()); break;
            case mode::mbox: {
                std::vector<std::vector<std::uint8_t>> texts;
                for (std::uint16_t k = 0; k < m.dfield.size(); ++k) {
                    if (m.dfield[k].type != DF_TEXT && m.dfield[k].type != DF_TAIL) continue;
                    std::vector<std::uint8_t> text;
                    const int rc = vel_read_dfield(m, k, text);
                    // A text that cannot be read is left out, but the entry is still written with
                    // the others; the exit status tells that something is missing.
                    if (rc == 0 || rc == 4) {
                        texts.push_back(std::move(text));
                    } else {
                        std::fprintf(stderr, "veldump: #%u data %u cannot be read: %s\n", m.hdr.number, k,
                                     vel_read_dfield_cause(static_cast<std::int16_t>(rc)));
                        result = EXIT_ERROR;
                    }
                }
                // The texts go in as stored bytes along with the name of their set, so nothing is
                // converted here; the table is for names and subject.
                const std::string entry = mbox_entry(m, texts, charset_of(m), *all_sets);
                // Written by length, because a stored text may hold zero bytes, at which printf
                // with %s would stop.
                std::fwrite(entry.data(), 1, entry.size(), stdout);
                break;
            }
        }
        ++shown;
        vel_free_msgmem(m);
    }
    vel_close();
    // Asked just when -n was given: a base without messages is no error by itself.
    if (shown == 0 && !opt.numbers.empty()) {
        std::fprintf(stderr, "veldump: %s: no message numbered %s\n", name.c_str(), numbers_text().c_str());
        return EXIT_ERROR;
    }
    // Output is buffered, so a full disk may not show before the buffer is written out. Without
    // this test a cut-off export could end with status 0.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "veldump: error writing standard output\n");
        return EXIT_ERROR;
    }
    return result;
}

// Takes the name itself and does not rely on dump having opened the base. Unused blocks and
// surplus index records are printed on lines of their own, apart from the problems; r.sound()
// decides the exit status.
int check(const std::string& name) {
    vel_check_report r;
    const int rc = vel_check_base(name, r);
    if (rc != 0) {
        const char* ext = rc == 1 ? ".VDT" : rc == 3 ? ".VID" : ".VHD";
        std::fprintf(stderr, "veldump: %s%s: %s\n", name.c_str(), ext, open_failure(name + ext));
        return EXIT_ERROR;
    }
    for (const std::string& p : r.problems) std::printf("problem: %s\n", p.c_str());
    std::printf("unused: %llu header blocks, %llu data blocks allocated but used by no message\n",
                static_cast<unsigned long long>(r.unused_hdr_blocks),
                static_cast<unsigned long long>(r.unused_data_blocks));
    if (r.extra_index_records)
        std::printf("unused: %llu index records after the last counted one\n",
                    static_cast<unsigned long long>(r.extra_index_records));
    if (r.sound()) {
        std::printf("%s: sound, %u messages\n", name.c_str(), r.messages);
        return EXIT_SOUND;
    }
    std::printf("%s: %zu problems, %u messages\n", name.c_str(), r.problems.size(), r.messages);
    return EXIT_DAMAGED;
}

// A message number: decimal digits only, at most 32 bits.
bool parse_number(std::string_view s, std::uint32_t& out) {
    // The largest 32-bit number, 4294967295, has ten digits. The limit also keeps the sum below
    // within 64 bits: ten nines are 9999999999, which the test after the loop then refuses.
    // Leading zeros count towards the ten.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// "7" gives {7, 7} and "5-9" gives {5, 9}. "-5" and "5-" fail on the empty half, "9-5" on its
// order, and "5-9-12" because "9-12" is not all digits.
bool parse_range(std::string_view s) {
    number_range r;
    const std::size_t dash = s.find('-');
    if (!parse_number(s.substr(0, dash), r.first)) return false;
    r.last = r.first;
    if (dash != std::string_view::npos && (!parse_number(s.substr(dash + 1), r.last) || r.last < r.first))
        return false;
    // Reached just with a complete range. Each -n adds one, so the option may be given several
    // times.
    opt.numbers.push_back(r);
    return true;
}

// Short letter, long name, and whether a value follows. A new entry needs its own branch in
// take_args as well, or it would be accepted and have no effect.
const cli_option OPTIONS[] = {
    {'v', nullptr, false}, {'c', nullptr, false}, {'u', nullptr, false}, {'t', nullptr, false},
    {'n', nullptr, true},  {0, "json", false},    {0, "mbox", false},    {0, "charset", true},
};

// The command line read by cli_parse into `opt`; an empty text, or what makes
// it no line that can be run.
std::string take_args(const std::vector<cli_arg>& args) {
    // Kept apart from opt.name, so an empty operand is told from a missing one and a second
    // operand is noticed even after an empty first.
    bool have_name = false;
    int modes = 0;
    for (const cli_arg& a : args) {
        const char letter = a.option ? a.option->letter : 0;
        // An option without a long name gets "", and one without a letter gets 0 above, so the
        // comparisons below work for both kinds.
        const std::string_view name = a.option && a.option->name ? a.option->name : "";
        if (!a.option) {
            if (have_name) return "extra operand '" + a.value + "'";
            opt.name = a.value;
            have_name = true;
        } else if (letter == 'v') {
            opt.verbose = true;
        } else if (letter == 'c') {
            opt.checking = true;
        } else if (letter == 'u') {
            opt.utf8 = true;
        } else if (letter == 't') {
            opt.shown = mode::text;
            ++modes;
        } else if (letter == 'n') {
            if (!parse_range(a.value)) return "invalid message numbers '" + a.value + "' (-n N or -n N-M)";
        } else if (name == "json" || name == "mbox") {
            opt.shown = name == "json" ? mode::json : mode::mbox;
            ++modes;
        } else if (name == "charset") {
            // Refused here because an empty opt.charset means that the option was not given.
            if (a.value.empty()) return "option '--charset' needs a value";
            opt.charset = a.value;
        }
    }
    // Combinations are tested after the loop, so the order of the options on the command line does
    // not matter.
    if (!have_name) return "missing base name";
    if (opt.name.empty()) return "the base name is empty";
    if (modes > 1) return "-t, --json and --mbox do not go together";
    // -t, --json and --mbox show messages their own way; a check is of the whole base.
    if (modes == 1 && (opt.verbose || opt.checking)) return "-v and -c do not go with -t, --json or --mbox";
    if (opt.checking && !opt.numbers.empty()) return "-c checks the whole base: it takes no -n";
    return {};
}

}  // namespace

static int veldump_run(int argc, char** argv) {
    static const cli_program program = {
        "veldump", USAGE,
        "Shows a VEL message base, checks it, or exports its messages. It only reads:\n"
        "no file is changed or locked, so it can look at a base a bulletin-board\n"
        "system is using.\n"
        "  vel_name       the base: a path without extension (area: AREA.VHD, ...)\n"
        "  -v             every field of every message, and the texts\n"
        "  -c             check every rule of the file format, one line per problem\n"
        "  -u             texts as UTF-8, from each message's character set (its\n"
        "                 Content-Type charset or CHRS control line, else CP437), and\n"
        "                 RFC 2047 words in names and subjects decoded; without -u\n"
        "                 bytes are shown as stored\n"
        "  -t             only the texts of the messages, a line per text line\n"
        "  -n N, -n N-M   only the messages numbered N, or N to M\n"
        "  --json         one JSON object per message\n"
        "  --mbox         the messages as an mbox file, for mail readers\n"
        "  --charset CS   read every text in the character set CS (implies -u)\n"
        "  --             end of the options (a base named -1: veldump -- -1)\n"
        "  -h, --help, --version  this help, or the version of vel\n"
        "Exit status: 0 shown, or checked and sound; 2 checked and not sound, or a\n"
        "command line that cannot be run; 1 a base that cannot be opened or is not\n"
        "there yet, no message of -n, or a message that cannot be read with -t or\n"
        "--mbox. See veldump(1).\n",
    };
    std::vector<cli_arg> args;
    // Any result but CLI_GO ends the run here and is itself the exit status.
    if (const int rc = cli_parse(argc, argv, program, OPTIONS, args); rc != CLI_GO) return rc;
    if (const std::string wrong = take_args(args); !wrong.empty()) return cli_usage_error(program, wrong);
    std::string name = opt.name;
    // The importers store base names upper-cased.
    ascii_upper_in_place(name);
    // A header file of 0 bytes is what an importer creates a new base in,
    // unless another file of the base holds bytes: then it is damaged.
    if (plat_path_kind(name + ".VHD") == PLAT_OK && plat_path_length(name + ".VHD") == 0 &&
        vel_may_create(name, "empty", nullptr) == 0) {
        // Nothing is damaged, but there is nothing to show either, so the status is 1 and no file
        // of the base gets opened by dump or check.
        std::printf("%s: no base yet\n", name.c_str());
        return EXIT_ERROR;
    }
    // Lives until this function returns, which covers dump and check; the global pointers set
    // below refer to it.
    charset_table table;
    all_sets = &table;
    // --charset alone is enough to convert. --mbox is kept out because its entries carry the texts
    // in their stored set, named in the header.
    if ((opt.utf8 || !opt.charset.empty()) && opt.shown != mode::mbox) charsets = &table;
    // A set named by the user is tried once before any output, and failure ends the run. A set
    // that a message names itself just leads to a warning in choose_charset.
    if (!opt.charset.empty() && !table.get(opt.charset)) {
        std::fprintf(stderr, "veldump: the C library cannot convert from %s\n", opt.charset.c_str());
        return EXIT_ERROR;
    }
    if (!opt.checking) return dump(name);
    // With -v and -c together the listing comes first. The result of dump is dropped, so the exit
    // status is that of the check.
    if (opt.verbose) {
        dump(name);
        std::printf("\n");
    }
    return check(name);
}

// Memory that runs out where no step looks for it ends the run with a line
// and status 1, never with an abort.
int main(int argc, char** argv) {
    try {
        return veldump_run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Pushes out what was already shown, so it comes before the error line when both streams
        // go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "veldump: %s\n", std::strerror(ENOMEM));
        return EXIT_ERROR;
    }
}
