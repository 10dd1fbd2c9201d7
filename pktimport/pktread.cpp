// The packet reader: the header's three layouts, the check of every packed
// message before any is used, the AREA line, the areas file.

#include <algorithm>
#include <cstring>

#include "common/convhelp.h"
#include "fido/fido.h"
#include "pktimport/pkt.h"

namespace {

// Offsets in the packet header.
enum : std::size_t {
    H_ORIG_NODE = 0,
    H_DEST_NODE = 2,
    H_22_ORIG_POINT = 4,
    H_22_DEST_POINT = 6,
    H_22_SUBVERSION = 16,
    H_TYPE = 18,
    H_ORIG_NET = 20,
    H_DEST_NET = 22,
    H_ORIG_ZONE = 34,  // type 2's fill, 2+'s copy, 2.2's own
    H_DEST_ZONE = 36,
    H_AUX_NET = 38,
    H_CAPABILITY_COPY = 40,  // byte-swapped
    H_CAPABILITY = 44,
    H_2P_ORIG_ZONE = 46,
    H_2P_DEST_ZONE = 48,
    H_2P_ORIG_POINT = 50,
    H_2P_DEST_POINT = 52,
};

// Offsets in a packed message's fixed part.
enum : std::size_t {
    M_TYPE = 0,
    M_ORIG_NODE = 2,
    M_DEST_NODE = 4,
    M_ORIG_NET = 6,
    M_DEST_NET = 8,
    M_ATTR = 10,
    M_COST = 12,
    M_DATE = 14,
};

// Offsets in the stored-message header a tosser writes.
enum : std::size_t {
    S_FROM = 0,
    S_TO = 36,
    S_SUBJECT = 72,
    S_DATE = 144,
    S_DEST_NODE = 166,
    S_ORIG_NODE = 168,
    S_COST = 170,
    S_ORIG_NET = 172,
    S_DEST_NET = 174,
    S_DEST_ZONE = 176,
    S_ORIG_ZONE = 178,
    S_DEST_POINT = 180,
    S_ORIG_POINT = 182,
    S_ATTR = 186,
};

constexpr std::uint16_t PACKET_TYPE = 2;
constexpr std::uint16_t MESSAGE_TYPE = 2;
constexpr std::uint16_t POINT_NET = 0xFFFF;  // a point's origNet in a 2+ packet

std::string number(std::size_t n) { return std::to_string(n); }

void read_header(const std::uint8_t* h, pkt_header& out) {
    out = {};
    out.orig.node = vel_get16(h + H_ORIG_NODE);
    out.dest.node = vel_get16(h + H_DEST_NODE);
    out.orig.net = vel_get16(h + H_ORIG_NET);
    out.dest.net = vel_get16(h + H_DEST_NET);
    const std::uint16_t cap = vel_get16(h + H_CAPABILITY);
    const std::uint16_t copy = vel_get16(h + H_CAPABILITY_COPY);
    const auto swapped = static_cast<std::uint16_t>((copy >> 8) | (copy << 8));
    if (cap == swapped && (cap & 1)) {
        out.type = PKT_TYPE_2PLUS;
        const std::uint16_t oz = vel_get16(h + H_2P_ORIG_ZONE), dz = vel_get16(h + H_2P_DEST_ZONE);
        out.orig.zone = oz ? oz : vel_get16(h + H_ORIG_ZONE);
        out.dest.zone = dz ? dz : vel_get16(h + H_DEST_ZONE);
        out.orig.point = vel_get16(h + H_2P_ORIG_POINT);
        out.dest.point = vel_get16(h + H_2P_DEST_POINT);
        if (out.orig.net == POINT_NET) out.orig.net = vel_get16(h + H_AUX_NET);
    } else if (vel_get16(h + H_22_SUBVERSION) == 2) {
        out.type = PKT_TYPE_22;
        out.orig.zone = vel_get16(h + H_ORIG_ZONE);
        out.dest.zone = vel_get16(h + H_DEST_ZONE);
        out.orig.point = vel_get16(h + H_22_ORIG_POINT);
        out.dest.point = vel_get16(h + H_22_DEST_POINT);
    } else {
        out.type = PKT_TYPE_2;
        out.orig.zone = vel_get16(h + H_ORIG_ZONE);
        out.dest.zone = vel_get16(h + H_DEST_ZONE);
    }
}

// The NUL-ended text at `pos`, at most `limit` bytes with its NUL (0: no
// limit); false with `why` when it has no NUL within its limit or the packet.
bool read_text(std::span<const std::uint8_t> p, std::size_t& pos, std::size_t limit, std::size_t msg_no,
               const char* what, std::size_t* len, std::string& why) {
    const std::size_t left = p.size() - pos;
    const std::size_t look = limit ? std::min(limit, left) : left;
    const void* nul = std::memchr(p.data() + pos, 0, look);
    if (!nul) {
        if (look == left)
            why = "cut short in message " + number(msg_no) + ", in its " + what;
        else
            why = "message " + number(msg_no) + ": its " + what + " is longer than " + number(limit - 1) + " bytes";
        return false;
    }
    *len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (p.data() + pos));
    pos += *len + 1;
    return true;
}

std::string_view view(const std::uint8_t* b, std::size_t n) { return {reinterpret_cast<const char*>(b), n}; }

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool pkt_check(std::span<const std::uint8_t> p, pkt_header& header, std::vector<pkt_message>& messages,
               std::string& why) {
    messages.clear();
    if (p.empty()) {
        why = "an empty file";
        return false;
    }
    if (p.size() < PKT_HEADER_LEN) {
        why = "cut short in its header (" + number(p.size()) + " of " + number(PKT_HEADER_LEN) + " bytes)";
        return false;
    }
    const std::uint16_t type = vel_get16(p.data() + H_TYPE);
    if (type != PACKET_TYPE) {
        why = "not a packet of type 2 (its type word is " + number(type) + ")";
        return false;
    }
    read_header(p.data(), header);
    std::size_t pos = PKT_HEADER_LEN;
    for (;;) {
        const std::size_t left = p.size() - pos;
        // The end word, padding NULs after it, or (a writer that leaves the
        // end word out) nothing at all.
        if (std::all_of(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end(), [](std::uint8_t b) { return b == 0; }))
            return true;
        const std::size_t msg_no = messages.size() + 1;
        if (left < 2) {
            why = "cut short in message " + number(msg_no) + ", in its fixed part";
            return false;
        }
        const std::uint16_t mtype = vel_get16(p.data() + pos + M_TYPE);
        if (mtype == 0) {
            why = "bytes after its end mark (at byte " + number(pos + 2) + ")";
            return false;
        }
        if (mtype != MESSAGE_TYPE) {
            why = "message " + number(msg_no) + " of type " + number(mtype) + ", not 2 (at byte " + number(pos) + ")";
            return false;
        }
        if (left < PKT_FIXED_LEN) {
            why = "cut short in message " + number(msg_no) + ", in its fixed part";
            return false;
        }
        pkt_message m;
        const std::uint8_t* f = p.data() + pos;
        m.offset = pos;
        m.orig_node = vel_get16(f + M_ORIG_NODE);
        m.dest_node = vel_get16(f + M_DEST_NODE);
        m.orig_net = vel_get16(f + M_ORIG_NET);
        m.dest_net = vel_get16(f + M_DEST_NET);
        m.attr = vel_get16(f + M_ATTR);
        m.cost = vel_get16(f + M_COST);
        m.date = f + M_DATE;
        pos += PKT_FIXED_LEN;
        std::size_t to = 0, from = 0, subject = 0, text = 0;
        const std::size_t to_at = pos;
        if (!read_text(p, pos, 36, msg_no, "recipient name", &to, why)) return false;
        const std::size_t from_at = pos;
        if (!read_text(p, pos, 36, msg_no, "sender name", &from, why)) return false;
        const std::size_t subject_at = pos;
        if (!read_text(p, pos, 72, msg_no, "subject", &subject, why)) return false;
        const std::size_t text_at = pos;
        if (!read_text(p, pos, 0, msg_no, "text", &text, why)) return false;
        m.to = view(p.data() + to_at, to);
        m.from = view(p.data() + from_at, from);
        m.subject = view(p.data() + subject_at, subject);
        m.text = p.subspan(text_at, text + 1);
        messages.push_back(m);
    }
}

void pkt_stored_header(const pkt_header& header, const pkt_message& m, std::uint8_t* out) {
    std::memset(out, 0, FIDO_HDR_LEN);
    std::memcpy(out + S_FROM, m.from.data(), m.from.size());
    std::memcpy(out + S_TO, m.to.data(), m.to.size());
    std::memcpy(out + S_SUBJECT, m.subject.data(), m.subject.size());
    std::memcpy(out + S_DATE, m.date, 20);
    vel_put16(out + S_DEST_NODE, m.dest_node);
    vel_put16(out + S_ORIG_NODE, m.orig_node);
    vel_put16(out + S_COST, m.cost);
    vel_put16(out + S_ORIG_NET, m.orig_net);
    vel_put16(out + S_DEST_NET, m.dest_net);
    vel_put16(out + S_DEST_ZONE, header.dest.zone);
    vel_put16(out + S_ORIG_ZONE, header.orig.zone);
    // The packet header's point is its own side's: a message from (or to)
    // another node is no point's.
    const bool from_here = m.orig_net == header.orig.net && m.orig_node == header.orig.node;
    const bool to_here = m.dest_net == header.dest.net && m.dest_node == header.dest.node;
    vel_put16(out + S_DEST_POINT, to_here ? header.dest.point : 0);
    vel_put16(out + S_ORIG_POINT, from_here ? header.orig.point : 0);
    vel_put16(out + S_ATTR, m.attr);
}

bool pkt_area(std::span<const std::uint8_t> text, std::string_view& tag, std::span<const std::uint8_t>& body) {
    const std::string_view t = view(text.data(), text.size());
    if (t.substr(0, 5) != "AREA:") return false;
    // The line ends at its CR, or at the text's own NUL.
    std::size_t end = t.find('\r', 5);
    const std::size_t nul = t.find('\0', 5);
    if (end == std::string_view::npos || (nul != std::string_view::npos && nul < end)) end = nul;
    if (end == std::string_view::npos) end = t.size();
    std::size_t s = 5, e = end;
    while (s < e && blank(t[s])) ++s;
    while (e > s && blank(t[e - 1])) --e;
    tag = t.substr(s, e - s);
    std::size_t rest = end;
    if (rest < t.size() && t[rest] == '\r') {
        ++rest;
        if (rest < t.size() && t[rest] == '\n') ++rest;
    }
    body = text.subspan(rest);
    return true;
}

bool pkt_safe_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 100 || tag[0] == '.' || tag[0] == '-') return false;
    if (ascii_iequal(tag, "NETMAIL") || ascii_iequal(tag, "BAD")) return false;
    static constexpr std::string_view punctuation = "!#$%&'()+,-.;=@[]^_`{}~";
    return std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

bool pkt_parse_areas(std::string_view text, std::vector<pkt_area_entry>& out, std::string& why) {
    out.clear();
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (blank(line[i]) || line[i] == '\r')) ++i;
            const std::size_t s = i;
            while (i < line.size() && !blank(line[i]) && line[i] != '\r') ++i;
            if (i > s) words.push_back(line.substr(s, i - s));
        }
        if (words.empty()) continue;
        if (words.size() != 2) {
            why = "line " + number(line_no) + ": not of the form TAG BASE";
            return false;
        }
        std::string tag(words[0]);
        ascii_upper_in_place(tag);
        for (const pkt_area_entry& e : out)
            if (e.tag == tag) {
                why = "line " + number(line_no) + ": the tag " + tag + " is listed twice";
                return false;
            }
        out.push_back({std::move(tag), std::string(words[1])});
    }
    return true;
}
