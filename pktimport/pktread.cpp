// The packet reader: the header's three layouts, the check of every packed
// message before any is used, the AREA line, the areas file.

#include <algorithm>
#include <cstring>
#include <new>

#include "common/convhelp.h"
#include "fido/fido.h"
#include "pktimport/pkt.h"
#include "platform/platform.h"

namespace {

// Offsets in the packet header.
enum : std::size_t {
    H_ORIG_NODE = 0,
    H_DEST_NODE = 2,
    // The two point words are read only when offset 16 has shown the 2.2 layout; read_header's
    // other two branches leave these bytes alone.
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

constexpr std::uint16_t PACKET_TYPE = 2;
constexpr std::uint16_t MESSAGE_TYPE = 2;
constexpr std::uint16_t POINT_NET = 0xFFFF;  // a point's origNet in a 2+ packet

std::string number(std::size_t n) { return std::to_string(n); }

// Needs PKT_HEADER_LEN bytes at `h` and does not look at the type word, which pkt_read_header has
// checked by then. The layouts are tried in a fixed order: 2+ by its capability words, then 2.2 by
// its subversion, and whatever is left is plain type 2.
void read_header(const std::uint8_t* h, pkt_header& out) {
    out = {};
    out.orig.node = vel_get16(h + H_ORIG_NODE);
    out.dest.node = vel_get16(h + H_DEST_NODE);
    out.orig.net = vel_get16(h + H_ORIG_NET);
    out.dest.net = vel_get16(h + H_DEST_NET);
    const std::uint16_t cap = vel_get16(h + H_CAPABILITY);
    const std::uint16_t copy = vel_get16(h + H_CAPABILITY_COPY);
    const auto swapped = static_cast<std::uint16_t>((copy >> 8) | (copy << 8));
    // The two capability words must mirror each other and have bit 0 set: 0x0001 at 44 with 0x0100
    // at 40 swaps to 0x0001 and passes. The bit test matters for a zero-filled header, where 0
    // equals 0 and would otherwise pass as 2+.
    if (cap == swapped && (cap & 1)) {
        out.type = PKT_TYPE_2PLUS;
        const std::uint16_t oz = vel_get16(h + H_2P_ORIG_ZONE), dz = vel_get16(h + H_2P_DEST_ZONE);
        // A zone of 0 means "not given", so the older zone word at 34 stands in for it; that one
        // may be 0 too, and then the zone stays unknown.
        out.orig.zone = oz ? oz : vel_get16(h + H_ORIG_ZONE);
        out.dest.zone = dz ? dz : vel_get16(h + H_DEST_ZONE);
        out.orig.point = vel_get16(h + H_2P_ORIG_POINT);
        out.dest.point = vel_get16(h + H_2P_DEST_POINT);
        // The marker is replaced by the real net here because pkt_stored_header compares this net
        // with each message's own; left at 0xFFFF, it would not match the point's messages and
        // they would lose their point.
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

std::string_view view(const std::uint8_t* b, std::size_t n) { return {reinterpret_cast<const char*>(b), n}; }

// CR is not among the blanks: pkt_area needs it as the line's end, and pkt_parse_areas tests for
// it separately.
bool blank(char c) { return c == ' ' || c == '\t'; }

// The NUL-ended text at `pos`, at most `limit` bytes with its NUL (0: no
// limit); PKT_DAMAGED with `why` when it has no NUL within its limit or the
// packet.
pkt_step read_text(pkt_bytes& b, std::uint64_t& pos, std::size_t limit, std::size_t msg_no, const char* what,
                   std::string& why) {
    // `limit` counts the NUL. With 36, a name of 35 bytes has its NUL at index 35 and is found;
    // one of 36 bytes is not, and is reported as longer than 35. When the packet itself ends
    // within the limit, the fault is a cut packet, not a long name.
    const std::uint64_t left = b.size() - pos;
    const std::uint64_t look = limit ? std::min<std::uint64_t>(limit, left) : left;
    std::uint64_t nul = 0;
    if (!b.find_nul(pos, look, &nul)) {
        // find_nul answers false both for a missing NUL and for a failed read, so the read has to
        // be ruled out before the packet is called damaged.
        if (b.failed()) return PKT_UNREADABLE;
        if (look == left)
            why = "cut short in message " + number(msg_no) + ", in its " + what;
        else
            why = "message " + number(msg_no) + ": its " + what + " is longer than " + number(limit - 1) + " bytes";
        return PKT_DAMAGED;
    }
    // `pos` moves only on success, to the byte after the NUL, where the next text begins.
    pos = nul + 1;
    return PKT_MESSAGE;
}

// Whether every byte from `pos` on is a NUL (none left: true).
bool only_nuls_from(pkt_bytes& b, std::uint64_t pos, bool* failed) {
    *failed = false;
    // In front of a whole message this stops at the first byte, the 2 of its type word, so calling
    // it before each message costs little. A long tail of NULs is walked window by window; peek
    // gives at least one byte, so the loop moves on.
    while (pos < b.size()) {
        std::size_t n = 0;
        const std::uint8_t* p = b.peek(pos, &n);
        if (!p) {
            *failed = true;
            return false;
        }
        if (!std::all_of(p, p + n, [](std::uint8_t c) { return c == 0; })) return false;
        pos += n;
    }
    return true;
}

}  // namespace

// The window keeps what it held, which does no harm: get, peek and in_window look at in_memory_
// first, and from_file empties it before it is used again.
void pkt_bytes::from_memory(std::span<const std::uint8_t> bytes) {
    memory_ = bytes;
    in_memory_ = true;
    fd_ = -1;
    size_ = bytes.size();
    failed_ = false;
    err_ = 0;
}

void pkt_bytes::from_file(int fd, std::uint64_t size) {
    memory_ = {};
    in_memory_ = false;
    fd_ = fd;
    size_ = size;
    // The old bytes must go: get and peek judge only by position, and would hand out the previous
    // file's bytes as this one's. The capacity stays for reuse.
    window_.clear();
    window_at_ = 0;
    failed_ = false;
    err_ = 0;
}

void pkt_bytes::release() {
    window_.clear();
    // Clearing keeps the capacity, so a window widened by one huge message is swapped with an
    // empty one to free its memory; one of normal size is kept.
    if (window_.capacity() > PKT_WINDOW) uninit_bytes().swap(window_);
}

const std::uint8_t* pkt_bytes::get(std::uint64_t at, std::size_t n) {
    if (in_memory_) return memory_.data() + at;
    // A hit leaves the window where it is, so pointers given out earlier still hold. A miss moves
    // it and makes them stale.
    if (at >= window_at_ && at + n <= window_at_ + window_.size()) return window_.data() + (at - window_at_);
    // The window moves to `at`, as long as it is (or the message).
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, PKT_WINDOW), size_ - at));
    window_.clear();
    // The length wanted is at least a window but stops at the file's end: in a file of 600 KB, 34
    // bytes asked for at 500 KB load the last 100 KB, while a message of 2 MB in a larger file
    // loads 2 MB.
    if (want > window_.capacity() && !uninit_resize(window_, want)) throw std::bad_alloc();
    window_.resize(want);
    std::size_t have = 0;
    while (have < want) {
        // One call may return fewer bytes than asked for, so reading goes on until the window is
        // full.
        const long got = plat_pread(fd_, window_.data() + have, want - have, static_cast<std::int64_t>(at + have));
        if (got <= 0) {
            // A failed read, or a file shorter now than when it was opened.
            failed_ = true;
            err_ = got < 0 ? plat_last_failure().err : 0;
            // The window is partly overwritten while window_at_ still names its old place;
            // emptied, it cannot match a later request.
            window_.clear();
            return nullptr;
        }
        have += static_cast<std::size_t>(got);
    }
    window_at_ = at;
    return window_.data();
}

const std::uint8_t* pkt_bytes::in_window(std::uint64_t at, std::size_t n) const {
    // Unlike get, this checks the end itself and answers nullptr, so a caller may ask for a range
    // without knowing that it is there.
    if (in_memory_) return at + n <= memory_.size() ? memory_.data() + at : nullptr;
    if (at >= window_at_ && at + n <= window_at_ + window_.size()) return window_.data() + (at - window_at_);
    return nullptr;
}

const std::uint8_t* pkt_bytes::peek(std::uint64_t at, std::size_t* n) {
    if (in_memory_) {
        *n = static_cast<std::size_t>(size_ - at);
        return memory_.data() + at;
    }
    // Only a position outside the window causes a read. Inside it the caller gets what remains,
    // perhaps a single byte, and has to loop for more.
    if (at < window_at_ || at >= window_at_ + window_.size()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PKT_WINDOW, size_ - at));
        if (!get(at, want)) return nullptr;
    }
    *n = static_cast<std::size_t>(window_at_ + window_.size() - at);
    return window_.data() + (at - window_at_);
}

bool pkt_bytes::find_nul(std::uint64_t at, std::uint64_t limit, std::uint64_t* nul) {
    const std::uint64_t end = limit ? std::min(size_, at + limit) : size_;
    for (std::uint64_t from = at; from < end;) {
        std::size_t n = 0;
        const std::uint8_t* p = peek(from, &n);
        if (!p) return false;
        // The piece in memory may reach past `end`; without this cut, a NUL beyond the limit would
        // be taken for the text's own.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - from));
        if (const void* q = std::memchr(p, 0, n)) {
            *nul = from + static_cast<std::size_t>(static_cast<const std::uint8_t*>(q) - p);
            return true;
        }
        // The next peek may move the window, so a long text is searched in pieces and pointers
        // taken before the search no longer hold.
        from += n;
    }
    return false;
}

pkt_step pkt_read_header(pkt_bytes& b, pkt_header& header, std::string& why) {
    if (b.size() == 0) {
        why = "an empty file";
        return PKT_DAMAGED;
    }
    // This comes before the read because get requires the range to lie within the size.
    if (b.size() < PKT_HEADER_LEN) {
        why = "cut short in its header (" + number(static_cast<std::size_t>(b.size())) + " of " +
              number(PKT_HEADER_LEN) + " bytes)";
        return PKT_DAMAGED;
    }
    const std::uint8_t* h = b.get(0, PKT_HEADER_LEN);
    if (!h) return PKT_UNREADABLE;
    // The type word is at the same offset in all three layouts, so it can be checked before they
    // are told apart.
    const std::uint16_t type = vel_get16(h + H_TYPE);
    if (type != PACKET_TYPE) {
        why = "not a packet of type 2 (its type word is " + number(type) + ")";
        return PKT_DAMAGED;
    }
    read_header(h, header);
    return PKT_MESSAGE;
}

pkt_step pkt_next(pkt_bytes& b, std::uint64_t pos, std::size_t msg_no, pkt_place& out, std::string& why) {
    const std::uint64_t left = b.size() - pos;
    // The end word, padding NULs after it, or (a writer that leaves the end
    // word out) nothing at all.
    bool failed = false;
    if (only_nuls_from(b, pos, &failed)) return PKT_END;
    if (failed) return PKT_UNREADABLE;
    // One byte is left and it is not a NUL, too little even for a type word.
    if (left < 2) {
        why = "cut short in message " + number(msg_no) + ", in its fixed part";
        return PKT_DAMAGED;
    }
    // Takes what there is, up to the fixed part, so that a wrong type is reported before a short
    // one: with 10 bytes left, type 5 is named as such, and type 2 as cut short.
    const std::uint8_t* f = b.get(pos, static_cast<std::size_t>(std::min<std::uint64_t>(left, PKT_FIXED_LEN)));
    if (!f) return PKT_UNREADABLE;
    const std::uint16_t mtype = vel_get16(f + M_TYPE);
    // A tail of NULs alone has already returned PKT_END, so something other than NUL follows this
    // end word.
    if (mtype == 0) {
        why = "bytes after its end mark (at byte " + number(static_cast<std::size_t>(pos + 2)) + ")";
        return PKT_DAMAGED;
    }
    if (mtype != MESSAGE_TYPE) {
        why = "message " + number(msg_no) + " of type " + number(mtype) + ", not 2 (at byte " +
              number(static_cast<std::size_t>(pos)) + ")";
        return PKT_DAMAGED;
    }
    if (left < PKT_FIXED_LEN) {
        why = "cut short in message " + number(msg_no) + ", in its fixed part";
        return PKT_DAMAGED;
    }
    out.offset = pos;
    pos += PKT_FIXED_LEN;
    pkt_step rc = PKT_MESSAGE;
    // The order is that of the packet, recipient before sender, and each call starts where the
    // last one left `pos`. These searches can move the window, so `f` must not be used from here
    // on.
    if ((rc = read_text(b, pos, 36, msg_no, "recipient name", why)) != PKT_MESSAGE ||
        (rc = read_text(b, pos, 36, msg_no, "sender name", why)) != PKT_MESSAGE ||
        (rc = read_text(b, pos, 72, msg_no, "subject", why)) != PKT_MESSAGE)
        return rc;
    out.text = pos;
    // The text has no limit of its own; it may run to the packet's end, but must have its NUL
    // there.
    if ((rc = read_text(b, pos, 0, msg_no, "text", why)) != PKT_MESSAGE) return rc;
    out.end = pos;
    return PKT_MESSAGE;
}

bool pkt_message_of(std::span<const std::uint8_t> bytes, pkt_message& m) {
    // The smallest message is the fixed part and four lone NULs, 38 bytes. The tests of pkt_next
    // are repeated here because a file's message is read again before it is stored and may have
    // changed.
    if (bytes.size() < PKT_FIXED_LEN + 4 || vel_get16(bytes.data() + M_TYPE) != MESSAGE_TYPE || bytes.back() != 0)
        return false;
    const std::uint8_t* f = bytes.data();
    m = {};
    m.orig_node = vel_get16(f + M_ORIG_NODE);
    m.dest_node = vel_get16(f + M_DEST_NODE);
    m.orig_net = vel_get16(f + M_ORIG_NET);
    m.dest_net = vel_get16(f + M_DEST_NET);
    m.attr = vel_get16(f + M_ATTR);
    m.cost = vel_get16(f + M_COST);
    m.date = f + M_DATE;
    std::size_t pos = PKT_FIXED_LEN;
    std::string_view* const names[] = {&m.to, &m.from, &m.subject};
    const std::size_t limits[] = {36, 36, 72};
    for (std::size_t k = 0; k < 3; ++k) {
        // The last byte is left out of the search, as it is the text's NUL. A name's NUL therefore
        // lies before it, `pos` stays at or before the last byte, and the subtraction cannot wrap.
        const std::size_t look = std::min(limits[k], bytes.size() - 1 - pos);
        const void* nul = std::memchr(f + pos, 0, look);
        if (!nul) return false;
        const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (f + pos));
        *names[k] = view(f + pos, n);
        pos += n + 1;
    }
    // The text ends at its first NUL, the last byte.
    if (std::memchr(f + pos, 0, bytes.size() - 1 - pos)) return false;
    m.text = bytes.subspan(pos);
    return true;
}

bool pkt_check(std::span<const std::uint8_t> p, pkt_header& header, std::vector<pkt_message>& messages,
               std::string& why) {
    // On failure the messages found before the damage stay in the list, so callers must go by the
    // result.
    messages.clear();
    pkt_bytes b;
    b.from_memory(p);
    if (pkt_read_header(b, header, why) != PKT_MESSAGE) return false;
    std::uint64_t pos = PKT_HEADER_LEN;
    for (;;) {
        pkt_place at;
        const pkt_step step = pkt_next(b, pos, messages.size() + 1, at, why);
        if (step == PKT_END) return true;
        if (step != PKT_MESSAGE) return false;
        pkt_message m;
        // The result of the next call is dropped because pkt_next has just checked these same
        // bytes in memory.
        const std::size_t off = static_cast<std::size_t>(at.offset);
        (void)pkt_message_of(p.subspan(off, static_cast<std::size_t>(at.end - at.offset)), m);
        // Set after pkt_message_of, which resets the whole struct.
        m.offset = off;
        messages.push_back(m);
        pos = at.end;
    }
}

void pkt_stored_header(const pkt_header& header, const pkt_message& m, std::uint8_t* out) {
    // The texts are copied without their NULs, so these zeros end them. The copies check no
    // length; they rely on the limits in pkt_message_of, 35 bytes for a name and 71 for the
    // subject.
    std::memset(out, 0, FIDO_HDR_LEN);
    std::memcpy(out + FIDO_OFF_FROM, m.from.data(), m.from.size());
    std::memcpy(out + FIDO_OFF_TO, m.to.data(), m.to.size());
    std::memcpy(out + FIDO_OFF_SUBJECT, m.subject.data(), m.subject.size());
    std::memcpy(out + FIDO_OFF_DATE, m.date, 20);
    vel_put16(out + FIDO_OFF_DEST_NODE, m.dest_node);
    vel_put16(out + FIDO_OFF_ORIG_NODE, m.orig_node);
    vel_put16(out + FIDO_OFF_COST, m.cost);
    vel_put16(out + FIDO_OFF_ORIG_NET, m.orig_net);
    vel_put16(out + FIDO_OFF_DEST_NET, m.dest_net);
    vel_put16(out + FIDO_OFF_DEST_ZONE, header.dest.zone);
    vel_put16(out + FIDO_OFF_ORIG_ZONE, header.orig.zone);
    // The packet header's point is its own side's: a message from (or to)
    // another node is no point's.
    const bool from_here = m.orig_net == header.orig.net && m.orig_node == header.orig.node;
    // With a packet from net 5020, node 100, point 7, a message from 5020/100 gets point 7, while
    // one from 5020/200 carried in it gets 0. Both net and node must match.
    const bool to_here = m.dest_net == header.dest.net && m.dest_node == header.dest.node;
    vel_put16(out + FIDO_OFF_DEST_POINT, to_here ? header.dest.point : 0);
    vel_put16(out + FIDO_OFF_ORIG_POINT, from_here ? header.orig.point : 0);
    vel_put16(out + FIDO_OFF_ATTR, m.attr);
}

bool pkt_area(std::span<const std::uint8_t> text, std::string_view& tag, std::span<const std::uint8_t>& body) {
    const std::string_view t = view(text.data(), text.size());
    // Case matters here. On false neither `tag` nor `body` is written, which is why pkt_make_ready
    // sets the body to the whole text first.
    if (t.substr(0, 5) != "AREA:") return false;
    // The line ends at its CR, or at the text's own NUL.
    std::size_t end = t.find('\r', 5);
    const std::size_t nul = t.find('\0', 5);
    // A CR after a NUL does not count. For "AREA: TEST", a CR and "Hi", the tag is "TEST" and the
    // body "Hi"; without a CR the body is what begins at the NUL.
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
    // Refusing a leading '.' also rules out "." and "..", and a name with '-' in front reads as an
    // option to many command-line tools.
    if (tag.empty() || tag.size() > 100 || tag[0] == '.' || tag[0] == '-') return false;
    if (ascii_iequal(tag, "NETMAIL") || ascii_iequal(tag, "BAD")) return false;
    static constexpr std::string_view punctuation = "!#$%&'()+,-.;=@[]^_`{}~";
    // Slash, backslash, colon and blank are not in the set, so a tag cannot contain a path; bytes
    // above 127 fail as well.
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
        // The '#' counts inside a word too: "A#B base" leaves the one word "A" and is refused.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (blank(line[i]) || line[i] == '\r')) ++i;
            const std::size_t s = i;
            while (i < line.size() && !blank(line[i]) && line[i] != '\r') ++i;
            // CR separates words like a blank, so files with CR LF line ends give the same words.
            if (i > s) words.push_back(line.substr(s, i - s));
        }
        if (words.empty()) continue;
        if (words.size() != 2) {
            why = "line " + number(line_no) + ": not of the form TAG BASE";
            return false;
        }
        std::string tag(words[0]);
        // Upper-cased before the comparison, so "Test" and "TEST" count as the same tag. A lookup
        // in the list must upper-case its tag as well.
        ascii_upper_in_place(tag);
        for (const pkt_area_entry& e : out)
            if (e.tag == tag) {
                why = "line " + number(line_no) + ": the tag " + tag + " is listed twice";
                return false;
            }
        // The words are views into `text`; the entry gets its own copies and can outlive it.
        // Entries from before a bad line stay in `out` when false is returned.
        out.push_back({std::move(tag), std::string(words[1])});
    }
    return true;
}
