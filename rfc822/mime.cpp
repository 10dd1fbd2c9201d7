// Internet mail decoded for a board's reader: encoded words, MIME bodies and
// character sets. The body is read line by line as it is fed, so that an
// attachment is counted as it passes and never held.

#include "rfc822/mime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/convhelp.h"
#include "platform/platform.h"
#include "rfc822/html.h"

namespace {

// ---- character sets ------------------------------------------------------------

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Length of the UTF-8 character at p (n bytes left), 0 when none begins there.
std::size_t utf8_char(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

bool all_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t k = utf8_char(p + i, s.size() - i);
        if (k == 0) return false;
        i += k;
    }
    return true;
}

void latin1_char(unsigned char c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-8 as it stands, each byte that begins no character read as ISO-8859-1;
// whether there was such a byte.
bool utf8_or_latin1(std::string_view s, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    bool fell_back = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t k = utf8_char(p + i, s.size() - i);
        if (k == 0) {
            latin1_char(p[i++], out);
            fell_back = true;
        } else {
            out.append(s.data() + i, k);
            i += k;
        }
    }
    return fell_back;
}

// Converters opened once per thread and set: messages are decoded on the
// mailbox reader's threads too.
struct converters {
    struct entry {
        std::string name;
        plat_charconv* conv;
    };
    std::vector<entry> to_utf8;
    std::string base_name;
    plat_charconv* base = nullptr;
    bool base_opened = false;

    converters() = default;
    converters(const converters&) = delete;
    converters& operator=(const converters&) = delete;
    ~converters() {
        for (entry& e : to_utf8) plat_charconv_close(e.conv);
        plat_charconv_close(base);
    }
    // nullptr when the C library does not know the set.
    plat_charconv* from(const std::string& name) {
        for (entry& e : to_utf8)
            if (e.name == name) return e.conv;
        if (to_utf8.size() >= 16) {
            plat_charconv_close(to_utf8.front().conv);
            to_utf8.erase(to_utf8.begin());
        }
        to_utf8.push_back({name, plat_charconv_open(name.c_str())});
        return to_utf8.back().conv;
    }
    plat_charconv* to_base(const std::string& name) {
        if (!base_opened || base_name != name) {
            plat_charconv_close(base);
            base = plat_charconv_open_from_utf8(name.c_str());
            base_name = name;
            base_opened = true;
        }
        return base;
    }
};
thread_local converters conv_cache;

bool is_utf8_name(std::string_view cs) { return ascii_iequal(cs, "utf-8") || ascii_iequal(cs, "utf8"); }
bool is_ascii_name(std::string_view cs) {
    return cs.empty() || ascii_iequal(cs, "us-ascii") || ascii_iequal(cs, "ascii") || ascii_iequal(cs, "us_ascii") ||
           ascii_iequal(cs, "ansi_x3.4-1968");
}
bool is_latin1_name(std::string_view cs) {
    return ascii_iequal(cs, "iso-8859-1") || ascii_iequal(cs, "iso8859-1") || ascii_iequal(cs, "latin1") ||
           ascii_iequal(cs, "latin-1") || ascii_iequal(cs, "iso_8859-1");
}

// ---- encoded words ---------------------------------------------------------------

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 decoded as far as it goes: other characters skipped, a group cut
// short gives the whole bytes it holds.
struct base64_reader {
    std::uint32_t acc = 0;
    int bits = 0;
    template <class Sink>
    void feed(std::string_view s, Sink&& sink) {
        char buf[512];
        std::size_t n = 0;
        for (const char ch : s) {
            const int v = base64_value(static_cast<unsigned char>(ch));
            if (v < 0) {
                if (ch == '=') bits = 0;  // the padding ends a group
                continue;
            }
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                buf[n++] = static_cast<char>((acc >> bits) & 0xFF);
                if (n == sizeof buf) {
                    sink(std::string_view(buf, n));
                    n = 0;
                }
            }
        }
        if (n) sink(std::string_view(buf, n));
    }
};

// The Q encoding of a word: '_' a blank, =XX a byte.
std::string decode_q_word(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int h, l;
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < s.size() + 0 && (h = hex_value(static_cast<unsigned char>(s[i + 1]))) >= 0 &&
                   (l = hex_value(static_cast<unsigned char>(s[i + 2]))) >= 0) {
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct encoded_word {
    std::size_t length = 0;  // 0: none here
    std::string charset;     // lower case
    std::string bytes;
};

encoded_word word_at(std::string_view s) {
    encoded_word w;
    if (s.size() < 8 || s[0] != '=' || s[1] != '?') return w;
    const std::size_t q1 = s.find('?', 2);
    if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return w;
    const std::size_t end = s.find("?=", q1 + 3);
    if (end == std::string_view::npos) return w;
    std::string_view charset = s.substr(2, q1 - 2);
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language
    const std::string_view text = s.substr(q1 + 3, end - q1 - 3);
    for (const char c : text)
        if (c <= ' ' || c > '~') return w;
    if (!plain_charset_name(charset)) return w;
    const char enc = s[q1 + 1];
    if (enc == 'Q' || enc == 'q') {
        w.bytes = decode_q_word(text);
    } else if (enc == 'B' || enc == 'b') {
        for (const char c : text)
            if (base64_value(static_cast<unsigned char>(c)) < 0 && c != '=') return w;
        base64_reader b;
        b.feed(text, [&](std::string_view d) { w.bytes.append(d); });
    } else {
        return w;
    }
    w.charset = ascii_lower_copy(charset);
    w.length = end + 2;
    return w;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ---- parameters --------------------------------------------------------------------

// "%E2%82%AC" read as bytes.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int h, l;
        if (s[i] == '%' && i + 2 < s.size() + 0 && (h = hex_value(static_cast<unsigned char>(s[i + 1]))) >= 0 &&
            (l = hex_value(static_cast<unsigned char>(s[i + 2]))) >= 0) {
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- the text being built -------------------------------------------------------

// The reader's text: blocks (a part's text, a line naming a part) one after
// another, an empty line between two unless both are such lines; inside a
// quoted message every line begins with one '>' a level.
struct text_builder {
    enum kind { NONE, TEXT, LINE };
    std::string out;
    int depth = 0;
    kind first = NONE, last = NONE;
    int first_depth = 0, last_depth = 0;
    bool open_end = false;  // the last block is a text whose last line had no line end

    void add_line(std::string_view l, int level) {
        if (level > 0) {
            out.append(static_cast<std::size_t>(level), '>');
            if (!l.empty()) out += ' ';
        }
        out.append(l);
        out += '\n';
    }
    void add_line(std::string_view l) { add_line(l, depth); }
    // The empty line between two blocks is quoted as the less quoted of them.
    void separate(kind k, int level) {
        open_end = false;
        if (last != NONE && !(last == LINE && k == LINE)) add_line("", std::min(last_depth, level));
        if (first == NONE) {
            first = k;
            first_depth = level;
        }
        last = k;
        last_depth = level;
    }
    void separate(kind k) { separate(k, depth); }
    // `t` with LF line ends.
    // A text the caller is done with: taken whole, uncopied, when it is the
    // first block (the one text of most messages).
    void text(std::string&& t) {
        if (depth == 0 && last == NONE && out.empty() && !t.empty()) {
            separate(TEXT);  // no block before it: nothing between
            open_end = t.back() != '\n';
            out = std::move(t);
            if (open_end) out += '\n';
            return;
        }
        text(std::string_view(t));
    }
    void text(std::string_view t) {
        if (t.empty()) return;
        separate(TEXT);
        if (depth == 0) {
            out.append(t);
            if (t.back() != '\n') out += '\n';
            open_end = t.back() != '\n';
            return;
        }
        std::size_t pos = 0;
        while (pos < t.size()) {
            std::size_t nl = t.find('\n', pos);
            if (nl == std::string_view::npos) nl = t.size();
            add_line(t.substr(pos, nl - pos));
            pos = nl + 1;
        }
        open_end = t.back() != '\n';
    }
    void line(std::string_view l) {
        separate(LINE);
        add_line(l);
    }
    void merge(text_builder& b) {
        if (b.first == NONE) return;
        separate(b.first, b.first_depth);
        if (out.empty())
            out = std::move(b.out);
        else
            out += b.out;
        last = b.last;
        last_depth = b.last_depth;
        open_end = b.open_end;
    }
    // The text, its last line without a line end when its part had none.
    std::string take() {
        if (open_end && !out.empty()) out.pop_back();
        return std::move(out);
    }
};

// CR LF and a CR of its own as LF, in place: a large text is never held twice.
std::string lf_lines(std::string s) {
    std::size_t w = s.find('\r');
    if (w == std::string::npos) return s;
    for (std::size_t i = w; i < s.size(); ++i) {
        if (s[i] == '\r') {
            s[w++] = '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            s[w++] = s[i];
        }
    }
    s.resize(w);
    return s;
}

// Control characters, which would break a line or a header, as blanks.
std::string one_line(std::string_view s) {
    std::string out(trim(s));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

// At most `max` bytes of UTF-8, cut between characters.
void cut_utf8(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
}

std::string size_text(std::uint64_t n) {
    char buf[48];
    const auto scaled = [&](double v, const char* unit) {
        if (v < 10)
            std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
        else
            std::snprintf(buf, sizeof buf, "%.0f %s", v, unit);
    };
    if (n == 1)
        std::snprintf(buf, sizeof buf, "1 byte");
    else if (n < 1024)
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
    else if (n < 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%llu KB", static_cast<unsigned long long>((n + 512) / 1024));
    else if (n < (1ull << 30))
        scaled(static_cast<double>(n) / (1 << 20), "MB");
    else
        scaled(static_cast<double>(n) / (1ull << 30), "GB");
    return buf;
}

// A header block's lines unfolded, each "Name: value" without its line end.
std::vector<std::string> unfolded_lines(std::string_view block) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t nl = block.find('\n', pos);
        if (nl == std::string_view::npos) nl = block.size();
        std::string_view l = block.substr(pos, nl - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!lines.empty() && !l.empty() && (l[0] == ' ' || l[0] == '\t'))
            lines.back().append(l);
        else
            lines.emplace_back(l);
        pos = nl + 1;
    }
    return lines;
}

// The value of the header field `name` among unfolded lines, `found` telling.
std::string field_value(const std::vector<std::string>& lines, std::string_view name, bool* found = nullptr) {
    for (const std::string& l : lines) {
        const std::size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string_view n = std::string_view(l).substr(0, colon);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
        if (ascii_iequal(n, name)) {
            if (found) *found = true;
            return std::string(trim(std::string_view(l).substr(colon + 1)));
        }
    }
    if (found) *found = false;
    return {};
}

// A line that begins a header field: a name of printable characters, a colon.
bool header_field_line(std::string_view l) {
    std::size_t i = 0;
    while (i < l.size() && static_cast<unsigned char>(l[i]) > ' ' && l[i] != ':' && l[i] != 0x7F) ++i;
    if (i == 0) return false;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return i < l.size() && l[i] == ':';
}

enum class transfer { IDENTITY, QUOTED_PRINTABLE, BASE64 };

transfer transfer_of(std::string_view value) {
    const std::string_view v = trim(value.substr(0, value.find_first_of("(; ")));
    if (ascii_iequal(v, "quoted-printable")) return transfer::QUOTED_PRINTABLE;
    if (ascii_iequal(v, "base64")) return transfer::BASE64;
    return transfer::IDENTITY;  // 7bit, 8bit, binary, and what is not known
}

// One line of a body, as it was split: its bytes, its line end ("\r\n",
// "\n", or "" for the end of the body or a piece of a line too long to hold).
struct line_piece {
    std::string_view content, eol;
    bool starts_line = true;  // false: the rest of a line given in pieces
    bool ends_line = true;    // false: more of this line follows
};

// Bytes fed in pieces as lines; a line longer than MIME_LINE_MAX comes as
// several pieces.
struct line_splitter {
    std::string carry;
    bool mid_line = false;  // a piece of the current line went out already

    template <class Emit>
    void feed(std::string_view data, Emit&& emit) {
        std::size_t pos = 0;
        while (pos < data.size()) {
            const void* hit = std::memchr(data.data() + pos, '\n', data.size() - pos);
            if (!hit) {
                carry.append(data.substr(pos));
                while (carry.size() > MIME_LINE_MAX) {
                    // A CR at the cut may be the first half of a line end.
                    std::size_t n = MIME_LINE_MAX;
                    if (carry[n - 1] == '\r') --n;
                    emit(line_piece{std::string_view(carry).substr(0, n), {}, !mid_line, false});
                    mid_line = true;
                    carry.erase(0, n);
                }
                return;
            }
            const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
            std::string_view line = data.substr(pos, nl - pos);
            if (!carry.empty()) {
                carry.append(line);
                line = carry;
            }
            const bool cr = !line.empty() && line.back() == '\r';
            if (cr) line.remove_suffix(1);
            emit(line_piece{line, cr ? "\r\n" : "\n", !mid_line, true});
            mid_line = false;
            carry.clear();
            pos = nl + 1;
        }
    }
    template <class Emit>
    void finish(Emit&& emit) {
        if (!carry.empty() || mid_line) emit(line_piece{carry, {}, !mid_line, true});
        carry.clear();
        mid_line = false;
    }
};

}  // namespace

// ---- notes, types, sets ----------------------------------------------------------

void mime_notes::add(const std::string& note) {
    if (std::find(list.begin(), list.end(), note) == list.end()) list.push_back(note);
}

std::string mime_type::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return {};
}

namespace {

// mime_to_utf8 into `out` (empty); false, with `out` left so, when the bytes
// are their own UTF-8.
bool convert_to_utf8(std::string_view bytes, std::string_view charset, mime_notes& notes, std::string& out) {
    charset = trim(charset);
    // ASCII reads as itself in every set but the 7-bit ones that shift
    // (ISO-2022-JP, UTF-7) and the wide ones.
    const bool ascii_superset = is_ascii_name(charset) || is_utf8_name(charset) || is_latin1_name(charset) ||
                                ascii_istarts_with(charset, "iso-8859-") || ascii_istarts_with(charset, "windows-") ||
                                ascii_istarts_with(charset, "cp") || ascii_istarts_with(charset, "koi8-") ||
                                ascii_istarts_with(charset, "ibm");
    if (ascii_superset && all_ascii(bytes)) return false;
    if (is_ascii_name(charset)) {
        if (valid_utf8(bytes)) {
            notes.add("8-bit text without a charset read as UTF-8");
            return false;
        }
        notes.add("8-bit text without a charset read as ISO-8859-1");
        for (const char c : bytes) latin1_char(static_cast<unsigned char>(c), out);
        return true;
    }
    if (is_utf8_name(charset)) {
        if (valid_utf8(bytes)) return false;
        if (utf8_or_latin1(bytes, out)) notes.add("bytes not in UTF-8 read as ISO-8859-1");
        return true;
    }
    if (is_latin1_name(charset)) {
        for (const char c : bytes) latin1_char(static_cast<unsigned char>(c), out);
        return true;
    }
    std::string name(charset);
    plat_charconv* conv = plain_charset_name(name) ? conv_cache.from(ascii_lower_copy(name)) : nullptr;
    if (!conv) {
        notes.add("unknown charset " + one_line(name.substr(0, 40)) + " read as ISO-8859-1");
        for (const char c : bytes) latin1_char(static_cast<unsigned char>(c), out);
        return true;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        i += plat_charconv_run(conv, p + i, bytes.size() - i, out);
        if (i < bytes.size()) {
            notes.add("bytes not in " + ascii_lower_copy(name) + " read as ISO-8859-1");
            latin1_char(p[i++], out);
        }
    }
    return true;
}

// mime_to_utf8 of bytes the caller is done with: passed on as they are,
// uncopied, when they are their own UTF-8.
std::string utf8_text(std::string&& bytes, std::string_view charset, mime_notes& notes) {
    std::string in = std::move(bytes);
    std::string out;
    if (!convert_to_utf8(in, charset, notes, out)) return in;
    return out;
}

}  // namespace

std::string mime_to_utf8(std::string_view bytes, std::string_view charset, mime_notes& notes) {
    std::string out;
    if (!convert_to_utf8(bytes, charset, notes, out)) return std::string(bytes);
    return out;
}

std::string mime_words_utf8(std::string_view value, std::string_view raw_charset, mime_notes& notes) {
    std::string out;
    std::size_t plain = 0;  // start of the text not yet read
    // The words since the last text, while they share a set: their bytes
    // are read together, as a character may be split between two.
    std::string word_bytes, word_charset;
    const auto flush_words = [&] {
        if (!word_charset.empty()) out += mime_to_utf8(word_bytes, word_charset, notes);
        word_bytes.clear();
        word_charset.clear();
    };
    for (std::size_t i = 0; i < value.size();) {
        if (value[i] != '=' || i + 1 >= value.size() || value[i + 1] != '?') {
            ++i;
            continue;
        }
        encoded_word w = word_at(value.substr(i));
        if (w.length == 0) {
            ++i;
            continue;
        }
        const std::string_view between = value.substr(plain, i - plain);
        const bool only_blanks = std::all_of(between.begin(), between.end(), blank);
        if (!(only_blanks && !word_charset.empty())) {
            flush_words();
            out += mime_to_utf8(between, raw_charset, notes);
        }
        if (!word_charset.empty() && word_charset != w.charset) flush_words();
        word_charset = w.charset;
        word_bytes += w.bytes;
        i += w.length;
        plain = i;
    }
    flush_words();
    out += mime_to_utf8(value.substr(plain), raw_charset, notes);
    return out;
}

mime_type mime_parse_type(std::string_view value, mime_notes& notes) {
    mime_type t;
    // Pieces split at ';' outside quotes.
    std::vector<std::string> pieces;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted && c == '\\' && i + 1 < value.size()) {
            cur += c;
            cur += value[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            pieces.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    pieces.push_back(cur);

    std::string_view head = trim(pieces[0]);
    head = head.substr(0, head.find('('));  // a comment
    head = trim(head);
    const std::size_t slash = head.find('/');
    t.type = ascii_lower_copy(trim(head.substr(0, slash)));
    if (slash != std::string_view::npos) t.subtype = ascii_lower_copy(trim(head.substr(slash + 1)));

    // RFC 2231: name*0*=utf-8''..., name*1*=..., joined in their order.
    struct piece {
        std::string name;
        int index;
        bool encoded;
        std::string value;
    };
    std::vector<piece> parts;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const std::string_view p = trim(pieces[k]);
        const std::size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = ascii_lower_copy(trim(p.substr(0, eq)));
        std::string_view v = trim(p.substr(eq + 1));
        std::string val;
        if (!v.empty() && v.front() == '"') {
            for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                val += v[i];
            }
        } else {
            val = std::string(v);
        }
        bool encoded = false;
        int index = -1;
        if (!name.empty() && name.back() == '*') {
            encoded = true;
            name.pop_back();
        }
        const std::size_t star = name.find('*');
        if (star != std::string::npos) {
            std::size_t used = 0;
            const std::int32_t n = decimal_read(std::string_view(name).substr(star + 1), &used);
            if (used == 0 || n < 0 || n > 999) continue;
            index = n;
            name.resize(star);
        }
        parts.push_back({name, index, encoded, val});
    }
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string& name = parts[k].name;
        if (std::any_of(t.params.begin(), t.params.end(), [&](const auto& q) { return q.first == name; })) continue;
        std::vector<const piece*> mine;
        for (const piece& p : parts)
            if (p.name == name) mine.push_back(&p);
        std::stable_sort(mine.begin(), mine.end(), [](const piece* a, const piece* b) { return a->index < b->index; });
        // The extended form wins over a plain one of the same name.
        const bool extended = std::any_of(mine.begin(), mine.end(), [](const piece* p) { return p->encoded || p->index >= 0; });
        std::string charset, bytes;
        bool first = true;
        for (const piece* p : mine) {
            if (extended && !p->encoded && p->index < 0) continue;
            std::string_view v = p->value;
            if (p->encoded && first) {
                // charset'language'value
                const std::size_t q1 = v.find('\'');
                const std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
                if (q2 != std::string_view::npos) {
                    charset = std::string(v.substr(0, q1));
                    v = v.substr(q2 + 1);
                }
            }
            first = false;
            bytes += p->encoded ? percent_decoded(v) : std::string(v);
        }
        std::string utf8 = extended ? mime_to_utf8(bytes, charset, notes) : mime_words_utf8(bytes, "", notes);
        t.params.emplace_back(name, std::move(utf8));
    }
    return t;
}

// ---- the settings ------------------------------------------------------------------

namespace {
inet_decoding run_decoding;
}  // namespace

void inet_set_decoding(const inet_decoding& d) { run_decoding = d; }
const inet_decoding& inet_current_decoding() { return run_decoding; }

bool inet_charset_usable(const std::string& charset) {
    if (!plain_charset_name(charset)) return false;
    if (is_utf8_name(charset)) return true;
    plat_charconv* c = plat_charconv_open_from_utf8(charset.c_str());
    if (!c) return false;
    static const char ascii[] = "Az09 ~:\r\n\t";
    std::string out;
    plat_charconv_from_utf8(c, reinterpret_cast<const std::uint8_t*>(ascii), sizeof ascii - 1, out);
    plat_charconv_close(c);
    return out == ascii;
}

std::string mime_charset_label(const std::string& charset) {
    std::string up = charset;
    ascii_upper_in_place(up);
    static const char* const ibm[] = {"437", "850", "852", "855", "857", "860", "861", "862",
                                      "863", "864", "865", "866", "869"};
    for (const char* n : ibm)
        if (up == std::string("CP") + n || up == std::string("IBM") + n) return std::string("IBM") + n;
    if (up == "UTF8") return "UTF-8";
    if (is_latin1_name(up)) return "ISO-8859-1";
    return up;
}

namespace {

// Whether UTF-8 text is written in the run's charset as it is.
bool base_charset_as_is(std::string_view utf8) { return is_utf8_name(run_decoding.charset) || all_ascii(utf8); }

// mime_to_base_charset of a text the caller is done with, uncopied when it
// stays as it is.
std::string base_charset_text(std::string&& utf8) {
    std::string in = std::move(utf8);
    if (base_charset_as_is(in)) return in;
    return mime_to_base_charset(in);
}

}  // namespace

std::string mime_to_base_charset(std::string_view utf8) {
    const std::string& cs = run_decoding.charset;
    if (base_charset_as_is(utf8)) return std::string(utf8);
    std::string out;
    plat_charconv* c = conv_cache.to_base(cs);
    if (!c) {  // refused before a run begins: only a test comes here
        out.assign(utf8);
        return out;
    }
    plat_charconv_from_utf8(c, reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size(), out);
    return out;
}

// ---- the body --------------------------------------------------------------------

struct mime_body::entity {
    enum state_t { HEADER, BODY } state = HEADER;
    enum kind_t { TEXT, HTML, ATTACHMENT, MULTIPART, MESSAGE, SKIP } kind = TEXT;
    mime_notes* notes;
    text_builder* out;
    entity* parent;
    int depth;
    bool digest_child;  // a part of a multipart/digest: message/rfc822 unless it says otherwise

    std::string header;  // the part's header lines, LF-ended
    bool header_full = false;
    mime_type type;
    std::string charset, name;
    transfer enc = transfer::IDENTITY;
    std::vector<std::string> header_lines;  // unfolded, for a message's From, Date and Subject

    // A leaf: the transfer decoding and what it gives.
    std::string pending_eol;  // the last line end, which may be the delimiter's
    std::string qp_carry;     // a line's start given in pieces
    base64_reader b64;
    std::string content;      // TEXT, HTML, and a multipart's preamble
    std::uint64_t size = 0;   // ATTACHMENT

    // MULTIPART
    std::string boundary;
    bool alternative = false, digest = false;
    bool delimited = false, closed = false;
    std::unique_ptr<entity> child;
    std::unique_ptr<text_builder> child_out;  // an alternative's own text
    text_builder best;
    int best_rank = -1;
    int rank = 0;  // as an alternative: text/plain 3, other text 2, anything else 1

    // MESSAGE
    std::unique_ptr<entity> inner;
    line_splitter inner_lines;  // for a message whose part was encoded (not allowed, but seen)

    entity(mime_notes* n, text_builder* o, entity* p, int d, bool digest_part)
        : notes(n), out(o), parent(p), depth(d), digest_child(digest_part) {}

    // ---- lines in --------------------------------------------------------------

    void line(const line_piece& l) {
        if (state == HEADER) {
            if (l.starts_line && l.ends_line && l.content.empty()) {
                end_header();
                return;
            }
            const bool continues = !l.starts_line || (!header.empty() && !l.content.empty() &&
                                                      (l.content[0] == ' ' || l.content[0] == '\t'));
            if (continues || header_field_line(l.content)) {
                if (header.size() + l.content.size() > (1u << 16)) header_full = true;
                if (!header_full) {
                    if (!continues && !header.empty()) header += '\n';
                    header.append(l.content);
                }
                return;
            }
            // No empty line after the header: this line begins the body.
            end_header();
        }
        body_line(l);
    }

    void body_line(const line_piece& l) {
        switch (kind) {
            case MULTIPART:
                multipart_line(l);
                return;
            case MESSAGE:
                if (enc == transfer::IDENTITY)
                    inner->line(l);
                else
                    leaf_line(l);
                return;
            case SKIP:
                return;
            default:
                leaf_line(l);
        }
    }

    // ---- a part's header --------------------------------------------------------

    void end_header() {
        state = BODY;
        header_lines = unfolded_lines(header);
        header.clear();
        header.shrink_to_fit();
        bool typed = false;
        const std::string ct = field_value(header_lines, "Content-Type", &typed);
        configure(typed ? ct : std::string(), field_value(header_lines, "Content-Transfer-Encoding"),
                  field_value(header_lines, "Content-Disposition"));
        if (parent && parent->kind == MESSAGE) parent->inner_header(*this);
    }

    void configure(const std::string& content_type, const std::string& transfer_encoding,
                   const std::string& disposition_value) {
        if (!content_type.empty()) type = mime_parse_type(content_type, *notes);
        if (type.type.empty() || (type.subtype.empty() && type.type != "multipart")) {
            type.type = digest_child ? "message" : "text";
            type.subtype = digest_child ? "rfc822" : "plain";
        }
        enc = transfer_of(transfer_encoding);
        charset = type.param("charset");
        const mime_type disposition = mime_parse_type(disposition_value, *notes);
        name = disposition.param("filename");
        if (name.empty()) name = type.param("name");
        const bool attached = disposition.type == "attachment";
        const bool deep = depth >= MIME_MAX_DEPTH;

        if (type.type == "multipart" && !deep) {
            boundary = type.param("boundary");
            if (boundary.empty()) {
                kind = TEXT;  // nothing to split at: its lines are its text
            } else {
                kind = MULTIPART;
                alternative = type.subtype == "alternative";
                digest = type.subtype == "digest";
            }
        } else if (type.type == "message" && (type.subtype == "rfc822" || type.subtype == "global") && !deep) {
            // Forwarded: quoted, whether it is marked an attachment or not.
            kind = MESSAGE;
        } else if (attached) {
            kind = ATTACHMENT;
        } else if (type.type == "text" && type.subtype == "plain") {
            kind = TEXT;
        } else if (type.type == "text" && type.subtype == "html") {
            kind = HTML;
        } else {
            kind = ATTACHMENT;
        }
        rank = kind == TEXT && type.type == "text" ? 3 : (kind == HTML || kind == MULTIPART || kind == TEXT) ? 2 : 1;
        if (parent && parent->alternative && parent->best_rank >= 3) kind = SKIP;
        if (kind == MESSAGE) {
            ++out->depth;
            inner = std::make_unique<entity>(notes, out, this, depth + 1, false);
        }
    }

    // The quoted message's From, Date and Subject, before its text.
    void inner_header(const entity& m) {
        std::string head;
        for (const char* n : {"From", "Date", "Subject"}) {
            bool found = false;
            const std::string v = field_value(m.header_lines, n, &found);
            if (!found) continue;
            std::string shown = one_line(mime_words_utf8(v, "", *notes));
            cut_utf8(shown, 998);
            head += std::string(n) + ": " + shown + "\n";
        }
        out->text(head);
    }

    // ---- a multipart -------------------------------------------------------------

    // "--boundary" or "--boundary--", blanks after it allowed.
    int delimiter(std::string_view l) const {
        if (l.size() < boundary.size() + 2 || l[0] != '-' || l[1] != '-' ||
            l.compare(2, boundary.size(), boundary) != 0)
            return 0;
        std::string_view rest = l.substr(2 + boundary.size());
        const bool last = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
        if (last) rest.remove_prefix(2);
        for (const char c : rest)
            if (c != ' ' && c != '\t') return 0;
        return last ? 2 : 1;
    }

    void multipart_line(const line_piece& l) {
        if (l.starts_line && l.ends_line) {
            if (const int d = delimiter(l.content)) {
                end_child(false);
                delimited = true;
                if (d == 2) {
                    closed = true;
                } else if (!closed) {
                    start_child();
                }
                return;
            }
            if (closed) return;  // the epilogue
        }
        if (closed) return;
        if (child) {
            child->line(l);
        } else if (!delimited) {
            // The preamble: the text, should no delimiter ever come.
            if (!l.starts_line || content.size() < (64u << 20)) {
                content.append(l.content);
                content.append(l.eol);
            }
        }
    }

    void start_child() {
        text_builder* o = out;
        if (alternative) {
            child_out = std::make_unique<text_builder>();
            child_out->depth = out->depth;
            o = child_out.get();
        }
        child = std::make_unique<entity>(notes, o, this, depth + 1, digest);
    }

    void end_child(bool keep_last_eol) {
        if (!child) return;
        child->finish(keep_last_eol);
        if (alternative && child_out) {
            if (child->kind != SKIP && child->rank > best_rank) {
                best = std::move(*child_out);
                best_rank = child->rank;
            }
            child_out.reset();
        }
        child.reset();
    }

    // ---- a leaf ------------------------------------------------------------------

    void sink(std::string_view bytes) {
        switch (kind) {
            case ATTACHMENT:
                size += bytes.size();
                break;
            case MESSAGE:
                inner_lines.feed(bytes, [&](const line_piece& l) { inner->line(l); });
                break;
            default:
                content.append(bytes);
        }
    }

    void leaf_line(const line_piece& l) {
        switch (enc) {
            case transfer::IDENTITY:
                if (!pending_eol.empty()) sink(pending_eol);
                sink(l.content);
                pending_eol = l.eol;
                break;
            case transfer::BASE64:
                b64.feed(l.content, [&](std::string_view d) { sink(d); });
                break;
            case transfer::QUOTED_PRINTABLE:
                qp_line(l);
                break;
        }
    }

    // Quoted-printable: =XX a byte, '=' at a line's end a break that is no
    // line end, blanks at a line's end added on the way; any other '=' kept.
    void qp_line(const line_piece& l) {
        if (!pending_eol.empty()) {
            sink(pending_eol);
            pending_eol.clear();
        }
        std::string_view s = l.content;
        std::string joined;
        if (!qp_carry.empty()) {
            joined = qp_carry + std::string(s);
            qp_carry.clear();
            s = joined;
        }
        if (!l.ends_line) {
            // A piece of a long line: an escape at its end may go on in the next.
            const std::size_t eq = s.rfind('=');
            if (eq != std::string_view::npos && s.size() - eq < 3) {
                qp_carry = std::string(s.substr(eq));
                s = s.substr(0, eq);
            }
        }
        bool soft = false;
        if (l.ends_line) {
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
            if (!s.empty() && s.back() == '=') {
                soft = true;
                s.remove_suffix(1);
            }
        }
        std::string decoded;
        decoded.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            int h, lo;
            if (s[i] == '=' && i + 2 < s.size() + 0 && (h = hex_value(static_cast<unsigned char>(s[i + 1]))) >= 0 &&
                (lo = hex_value(static_cast<unsigned char>(s[i + 2]))) >= 0) {
                decoded += static_cast<char>(h * 16 + lo);
                i += 2;
            } else {
                decoded += s[i];
            }
        }
        sink(decoded);
        if (!soft) pending_eol = l.eol;
    }

    // ---- the end -----------------------------------------------------------------

    // `keep_last_eol`: the part ends with the body, not at a delimiter, whose
    // line end its last one is.
    void finish(bool keep_last_eol) {
        if (state == HEADER) end_header();
        switch (kind) {
            case MULTIPART:
                end_child(keep_last_eol);
                if (!delimited) {
                    // A boundary that never came: what was read is text.
                    out->text(lf_lines(utf8_text(std::move(content), charset, *notes)));
                } else if (alternative) {
                    out->merge(best);
                }
                return;
            case MESSAGE:
                if (enc != transfer::IDENTITY) {
                    if (!qp_carry.empty()) sink(qp_carry);
                    inner_lines.finish([&](const line_piece& l) { inner->line(l); });
                }
                inner->finish(keep_last_eol);
                --out->depth;
                return;
            case SKIP:
                return;
            default:
                break;
        }
        if (!qp_carry.empty()) {
            sink(qp_carry);
            qp_carry.clear();
        }
        if (keep_last_eol && !pending_eol.empty()) sink(pending_eol);
        pending_eol.clear();
        if (kind == ATTACHMENT) {
            std::string line = "[attachment: ";
            std::string shown = one_line(name);
            cut_utf8(shown, 200);
            if (!shown.empty()) line += shown + ", ";
            line += type.type + "/" + type.subtype + ", " + size_text(size) + ", not stored]";
            out->line(one_line(line));
            return;
        }
        if (kind == HTML) {
            std::string text, why;
            const bool declared = !trim(charset).empty();
            bool done;
            if (declared) {
                const std::string utf8 = mime_to_utf8(content, charset, *notes);
                done = html_to_text(utf8, true, text, &why);
            } else {
                done = html_to_text(content, false, text, &why);
            }
            if (!done) {
                notes->add("text/html stored as it is: " + why);
                text = lf_lines(mime_to_utf8(content, charset, *notes));
            }
            out->text(std::move(text));
            return;
        }
        out->text(lf_lines(utf8_text(std::move(content), charset, *notes)));
    }
};

struct mime_body::impl {
    mime_notes* notes;
    text_builder out;
    line_splitter lines;
    std::unique_ptr<entity> root;
};

mime_body::mime_body(const mime_top& top, mime_notes& notes) {
    auto p = std::make_unique<impl>();
    p->notes = &notes;
    p->root = std::make_unique<entity>(&notes, &p->out, nullptr, 0, false);
    p->root->state = entity::BODY;
    p->root->configure(top.content_type, top.transfer_encoding, top.disposition);
    p_ = p.release();
}

mime_body::~mime_body() { delete p_; }

void mime_body::feed(std::span<const std::uint8_t> bytes) {
    p_->lines.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   [&](const line_piece& l) { p_->root->line(l); });
}

std::string mime_body::finish() {
    p_->lines.finish([&](const line_piece& l) { p_->root->line(l); });
    p_->root->finish(true);
    p_->root.reset();
    return p_->out.take();
}

// ---- a whole message ---------------------------------------------------------------

namespace {

// Room kept for the lines that replace the MIME lines, the note and the
// empty line that ends the header.
constexpr std::uint32_t DECODED_LINES_ROOM = 5 * VEL_HFIELD_SIZE + 40 + 60 + 40 + 300 + 2;

// What is read at a time of a message read as it is decoded.
constexpr std::size_t MORE_STEP = 1u << 20;

// The longest name or subject kept: a header line's length.
constexpr std::size_t MAX_VALUE = 998;

struct header_decoding {
    mime_notes* notes;
    std::string raw_charset;  // for 8-bit bytes outside encoded words
};

std::string decoded_value(std::string_view value, void* ctx) {
    const auto* d = static_cast<const header_decoding*>(ctx);
    std::string utf8 = one_line(mime_words_utf8(value, d->raw_charset, *d->notes));
    cut_utf8(utf8, MAX_VALUE);
    std::string kept = mime_to_base_charset(utf8);
    if (kept.size() > MAX_VALUE) kept.resize(MAX_VALUE);
    return kept;
}

struct header_line {
    std::size_t start, end;  // of its physical lines, line ends included
};

bool mime_line_name(std::string_view name) {
    return ascii_iequal(name, "MIME-Version") || ascii_iequal(name, "Content-Type") ||
           ascii_iequal(name, "Content-Transfer-Encoding");
}

// The name of a header line: the text before its colon, trailing blanks off.
std::string_view name_of(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return name;
}

// The piece-by-piece reading of inet_header_block, for one line kept as it is.
inet_piece_result pieces_of(std::string_view line, inet_header& header, vel_message& msg, std::size_t* taken) {
    std::size_t at = 0;
    *taken = 0;
    while (at < line.size()) {
        const std::size_t room = std::min(line.size() - at, INET_PIECE_MAX);
        const void* lf = std::memchr(line.data() + at, '\n', room);
        const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (line.data() + at)) + 1 : room;
        const inet_piece_result r = inet_header_piece(line.substr(at, n), header, msg);
        if (r != INET_PIECE_TAKEN) return r;
        at += n;
        *taken = at;
    }
    return INET_PIECE_TAKEN;
}

}  // namespace

mime_result mime_decode_message(std::span<const std::uint8_t> file, const mime_more* more, vel_message& msg, bool* cut,
                                std::string& text) {
    const std::string_view all(reinterpret_cast<const char*>(file.data()), file.size());
    *cut = false;

    // The header's lines, each with the folded lines after it; the empty
    // line (a line that begins with CR or LF) ends it.
    std::vector<header_line> lines;
    std::size_t pos = 0, end_line = std::string_view::npos;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        nl = nl == std::string_view::npos ? all.size() : nl + 1;
        const char c = all[pos];
        if (c == '\r' || c == '\n') {
            end_line = pos;
            pos = nl;
            break;
        }
        if ((c == ' ' || c == '\t') && !lines.empty()) {
            lines.back().end = nl;
        } else if (header_field_line(all.substr(pos, nl - pos)) || (pos == 0 && all.starts_with("From "))) {
            lines.push_back({pos, nl});
        } else {
            // No header field and no empty line before it: the text begins.
            break;
        }
        pos = nl;
    }
    const std::size_t header_end = end_line == std::string_view::npos ? all.size() : end_line;
    const std::string_view terminator =
        end_line == std::string_view::npos ? std::string_view() : all.substr(end_line, pos - end_line);
    const std::size_t body_start = pos;

    mime_notes notes;
    mime_top top;
    const std::vector<std::string> unfolded = unfolded_lines(all.substr(0, header_end));
    bool has_type = false;
    top.content_type = field_value(unfolded, "Content-Type", &has_type);
    top.transfer_encoding = field_value(unfolded, "Content-Transfer-Encoding");
    top.disposition = field_value(unfolded, "Content-Disposition");
    header_decoding hd{&notes, {}};
    // Raw 8-bit names are most likely in the set the text is in.
    if (has_type) hd.raw_charset = mime_parse_type(top.content_type, notes).param("charset");

    inet_header header;
    header.decode = decoded_value;
    header.decode_ctx = &hd;
    header.reserve = DECODED_LINES_ROOM;
    std::size_t cut_at = header_end;
    for (const header_line& l : lines) {
        const std::string_view raw = all.substr(l.start, l.end - l.start);
        const std::string_view name = name_of(raw.substr(0, raw.find('\n')));
        if (mime_line_name(name)) continue;
        const inet_row row = ascii_istarts_with(raw, "Resent") ? INET_VERBATIM : header_row(raw.substr(0, raw.find('\n')));
        inet_piece_result r;
        std::size_t taken = 0;
        if (row == INET_SENDER || row == INET_RECIPIENT || row == INET_SUBJECT) {
            // Read whole: its folded lines joined, its own line end after it.
            std::string joined;
            std::size_t p = 0;
            std::string_view eol;
            while (p < raw.size()) {
                std::size_t nl = raw.find('\n', p);
                std::string_view part = raw.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
                eol = nl == std::string_view::npos ? std::string_view() : std::string_view("\n");
                if (!part.empty() && part.back() == '\r' && !eol.empty()) {
                    part.remove_suffix(1);
                    eol = "\r\n";
                }
                joined.append(part);
                p = nl == std::string_view::npos ? raw.size() : nl + 1;
            }
            joined.append(eol);
            header.partial = false;
            r = inet_header_piece(joined, header, msg);
        } else {
            r = pieces_of(raw, header, msg, &taken);
        }
        if (r == INET_PIECE_NO_MEMORY) return MIME_NO_MEMORY;
        if (r == INET_PIECE_FULL) {
            *cut = true;
            cut_at = l.start + taken;
            break;
        }
    }

    // The text and the lines added end their lines as the header does.
    std::string_view first_eol = terminator;
    if (first_eol.empty() && !lines.empty()) first_eol = all.substr(lines[0].start, lines[0].end - lines[0].start);
    const std::string eol = first_eol.ends_with("\n") && !first_eol.ends_with("\r\n") ? "\n" : "\r\n";

    mime_body body(top, notes);
    body.feed(file.subspan(body_start));
    if (more) {
        std::vector<std::uint8_t> buf(MORE_STEP);
        for (;;) {
            const long got = (*more)(buf.data(), buf.size());
            if (got < 0) return MIME_READ_FAILED;
            if (got == 0) break;
            body.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
        }
    }
    std::string decoded = body.finish();
    if (eol != "\n") {
        std::string crlf;
        // Exactly the room it takes: a large text is not made room for twice.
        crlf.reserve(decoded.size() + static_cast<std::size_t>(std::count(decoded.begin(), decoded.end(), '\n')));
        for (std::size_t k = 0; k < decoded.size();) {
            std::size_t nl = decoded.find('\n', k);
            if (nl == std::string::npos) nl = decoded.size();
            crlf.append(decoded, k, nl - k);
            if (nl < decoded.size()) crlf.append("\r\n");
            k = nl + 1;
        }
        decoded.swap(crlf);
    }
    // Each step hands its text on: a large one is held once, and twice only
    // while a step rewrites it.
    std::string kept = base_charset_text(std::move(decoded));
    if (*cut) {
        text.assign(all.substr(cut_at, body_start - cut_at));
        text += kept;
    } else {
        text = std::move(kept);
    }
    std::vector<std::string> added = {
        "MIME-Version: 1.0" + eol,
        "Content-Type: text/plain; charset=" + mime_charset_label(inet_current_decoding().charset) + eol,
        "Content-Transfer-Encoding: 8bit" + eol,
    };
    if (!notes.list.empty()) {
        std::string note = "X-Vel-Decoded:";
        for (std::size_t k = 0; k < notes.list.size(); ++k) {
            std::string n = mime_to_base_charset(one_line(notes.list[k]));
            if (note.size() + n.size() + 2 > 290) break;
            note += (k ? "; " : " ") + n;
        }
        added.push_back(note + eol);
    }
    if (!*cut && !terminator.empty()) added.emplace_back(terminator);
    for (const std::string& f : added)
        if (vel_add_hfield(msg, HF_RFC822_HEADER, static_cast<std::uint16_t>(f.size()), f.data()) != 0)
            return MIME_NO_MEMORY;
    return MIME_DECODED;
}
