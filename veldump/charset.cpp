// Character sets of stored texts and their reading for display.
#include "veldump/charset.h"

#include <cstdio>

#include "common/convhelp.h"

namespace {

// Blanks and tabs go from both ends, CR and LF from the back only. The result is a view into the
// caller's text and must not outlive it; a text of nothing but blanks gives an empty view.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The charset of a Content-Type value: "text/plain; charset=utf-8", with
// the value quoted or not.
std::string charset_param(std::string_view value) {
    // Each turn looks at what follows one semicolon. In "text/plain; format=flowed; charset=utf-8"
    // the first turn finds the name "format" and goes on, the second finds "charset".
    for (std::size_t semi = value.find(';'); semi != std::string_view::npos; semi = value.find(';', semi + 1)) {
        std::string_view param = trim_blanks(value.substr(semi + 1));
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !ascii_iequal(trim_blanks(param.substr(0, eq)), "charset")) continue;
        std::string_view v = trim_blanks(param.substr(eq + 1));
        if (!v.empty() && v.front() == '"') {
            v.remove_prefix(1);
            // With no closing quote find gives npos, and substr then takes all that is left.
            v = v.substr(0, v.find('"'));
        } else {
            std::size_t end = 0;
            while (end < v.size() && charset_name_char(v[end])) ++end;
            v = v.substr(0, end);
        }
        // The first charset parameter decides: when its name is not a plain one the answer is "",
        // and no later parameter is tried.
        return plain_charset_name(v) ? std::string(v) : std::string();
    }
    return {};
}

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when there is none.
std::size_t utf8_sequence(const std::uint8_t* p, std::size_t n) {
    // p[0] is read without a look at n, so n must be at least 1; the loop in read_plain sees to
    // that.
    const std::uint8_t c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at 0xC2.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // A lower second byte would spell a character that fits in fewer bytes: E0 80 80 would be
        // a second form of U+0000.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // Below 0x90 the character would be under U+10000 and have a shorter form.
        if (c == 0xF0) lo = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point; a second byte of 0x90 would go past it.
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    // The length test comes first: it keeps p[1] from being read beyond the end when a text stops
    // in the middle of a character.
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

// Appends to the last piece while the kind stays the same and starts a new one when it changes. So
// pieces built here are never empty and alternate between read and not read, however small the
// parts they arrive in.
void add_piece(text_pieces& out, bool read, const char* p, std::size_t n) {
    if (n == 0) return;
    if (out.empty() || out.back().read != read) out.push_back({read, {}});
    out.back().bytes.append(p, n);
}

// Takes turns: the longest run that reads, then the one byte it stopped at as not read, then the
// next run. The bytes 41 FF 42 read as UTF-8 give "A" read, FF not read, "B" read. When conv is
// set, utf8 has no effect.
void read_plain(const std::uint8_t* p, std::size_t n, plat_charconv* conv, bool utf8, text_pieces& out) {
    const char* c = reinterpret_cast<const char*>(p);
    std::string piece;
    for (std::size_t i = 0; i < n;) {
        std::size_t used;
        if (conv) {
            piece.clear();
            used = plat_charconv_run(conv, p + i, n - i, piece);
            add_piece(out, true, piece.data(), piece.size());
        } else {
            // A run of what reads as it is.
            used = 0;
            while (i + used < n) {
                const std::size_t k = utf8 ? utf8_sequence(p + i + used, n - i - used) : p[i + used] < 0x80 ? 1 : 0;
                if (k == 0) break;
                used += k;
            }
            add_piece(out, true, c + i, used);
        }
        i += used;
        // Stepping over the stopping byte is what moves the loop on when a run is empty.
        if (i < n) add_piece(out, false, c + i++, 1);
    }
}

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64_value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes the Q form: "_" is a space, "=C3" the byte 12 * 16 + 3 = 195, the rest stands for
// itself. On false, `out` may already hold the part decoded before the bad escape.
bool decode_q(std::string_view s, std::string& out) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::uint8_t c = static_cast<std::uint8_t>(s[i]);
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            // Both digits must lie inside the text: in "a=4" the escape starts at 1, and 1 + 2 is
            // not below the size 3.
            if (i + 2 >= s.size()) return false;
            const int h = hex_value(static_cast<std::uint8_t>(s[i + 1])),
                      l = hex_value(static_cast<std::uint8_t>(s[i + 2]));
            if (h < 0 || l < 0) return false;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return true;
}

// Gathers six bits per digit and puts out a byte whenever eight are there. "QUI=" has the values
// 16, 20 and 8, which give 0x41, 0x42 and two spare bits that are dropped. The number of "=" is
// not checked, so "QUI" decodes the same.
bool decode_b(std::string_view s, std::string& out) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != '='; ++i) {
        const int v = base64_value(static_cast<std::uint8_t>(s[i]));
        if (v < 0) return false;
        // Bytes already put out stay in the upper bits and are shifted off the top in time; the
        // mask below keeps them out of the result.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Once padding has begun, nothing but padding may follow.
    for (; i < s.size(); ++i)
        if (s[i] != '=') return false;
    return true;
}

// An encoded word at the start of s: its length, with its text decoded in
// its character set into `out`; 0 when s does not begin with one this
// program can read.
std::size_t encoded_word(std::string_view s, charset_table& words, text_pieces& out) {
    if (s.size() < 8 || s[0] != '=' || s[1] != '?') return 0;
    const std::size_t q1 = s.find('?', 2);
    if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return 0;
    // The search starts after the third "?", so a Q text that begins with an escape, as in
    // "?Q?=41?=", is not taken for the end mark.
    const std::size_t end = s.find("?=", q1 + 3);
    if (end == std::string_view::npos) return 0;
    std::string_view charset = s.substr(2, q1 - 2);
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language
    const std::string_view text = s.substr(q1 + 3, end - q1 - 3);
    // A blank, control character or non-ASCII byte inside means that the "?=" found belongs to
    // something further on, not to a word that starts here.
    for (char c : text)
        if (c <= ' ' || c > '~') return 0;
    if (!plain_charset_name(charset)) return 0;
    std::string bytes;
    const char enc = s[q1 + 1];
    const bool ok = (enc == 'Q' || enc == 'q') ? decode_q(text, bytes) : (enc == 'B' || enc == 'b') && decode_b(text, bytes);
    if (!ok) return 0;
    // Upper case makes "utf-8" and "UTF-8" share one converter in the table.
    std::string name(charset);
    ascii_upper_in_place(name);
    plat_charconv* conv = words.get(name);
    if (!conv) return 0;
    // Bytes that do not convert become pieces not read; the word still counts as read and its
    // length is returned. Since `out` is touched only here, a result of 0 leaves it as it was.
    read_plain(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), conv, false, out);
    return end + 2;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void append_escape(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

// hfield and hfield_dat run in parallel, and the field's length says how many of its data bytes
// count. Nothing is put between the fields, so line ends must come from the stored bytes.
std::string stored_header_block(const vel_message& m) {
    std::string block;
    for (std::size_t i = 0; i < m.hfield.size(); ++i)
        if (m.hfield[i].type == HF_RFC822_HEADER)
            block.append(reinterpret_cast<const char*>(m.hfield_dat[i].data()), m.hfield[i].length);
    return block;
}

std::string content_type_charset(std::string_view block) {
    // Lines unfolded: a line that begins with a blank goes on the one before.
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < block.size();) {
        std::size_t nl = block.find('\n', pos);
        if (nl == std::string_view::npos) nl = block.size();
        std::string_view line = block.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The folded line keeps its leading blank, which stays as the separator in the joined
        // line.
        if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            lines.back().append(line);
        else
            lines.emplace_back(line);
        // For a last line without a line end nl is the block's size, so pos goes one past it and
        // the loop ends.
        pos = nl + 1;
    }
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos &&
            ascii_iequal(trim_blanks(std::string_view(line).substr(0, colon)), "Content-Type"))
            return charset_param(std::string_view(line).substr(colon + 1));
    }
    return {};
}

std::string message_charset(const vel_message& m) {
    std::string declared = content_type_charset(stored_header_block(m));
    if (!declared.empty()) {
        // charset_table keys are compared exactly, so the declared name is brought to the upper
        // case that the names in the table below have too.
        ascii_upper_in_place(declared);
        return declared;
    }
    struct known {
        const char* chrs;
        const char* charset;
    };
    static const known table[] = {
        {"IBMPC", "CP437"}, {"CP437", "CP437"},      {"CP850", "CP850"},
        {"CP866", "CP866"}, {"LATIN-1", "ISO-8859-1"}, {"UTF-8", "UTF-8"},
    };
    for (std::size_t i = 0; i < m.hfield.size(); ++i) {
        if (m.hfield[i].type != HF_FIDO_KLUDGE) continue;
        std::string_view line(reinterpret_cast<const char*>(m.hfield_dat[i].data()), m.hfield[i].length);
        if (!ascii_istarts_with(line, "CHRS:")) continue;
        line.remove_prefix(5);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // The level after the name is left off: "CHRS: IBMPC 2" gives "IBMPC".
        const std::string_view name = line.substr(0, line.find(' '));
        for (const known& k : table)
            if (ascii_iequal(name, k.chrs)) return k.charset;
        // Only the first CHRS line counts. When its name is not in the table, later ones are not
        // tried and the default below holds.
        break;
    }
    return "CP437";
}

std::string mime_charset_name(const std::string& charset) {
    if (charset == "CP437") return "IBM437";
    if (charset == "CP850") return "IBM850";
    if (charset == "CP866") return "IBM866";
    return charset;
}

text_pieces read_text(const std::uint8_t* p, std::size_t n, const text_reading& how) {
    text_pieces out;
    if (!how.words) {
        read_plain(p, n, how.conv, how.utf8, out);
        return out;
    }
    const std::string_view s(reinterpret_cast<const char*>(p), n);
    // All before `plain` is already in `out`. The text between it and the next encoded word is
    // read in one go, so a converter sees it whole.
    std::size_t plain = 0;           // start of the text not yet read
    std::size_t after_word = std::string_view::npos;  // end of the last word
    for (std::size_t i = 0; i < n;) {
        // A fresh list for each try, so that the blanks or text before the word can go out ahead
        // of the word's own pieces.
        text_pieces word;
        const std::size_t len = s[i] == '=' ? encoded_word(s.substr(i), *how.words, word) : 0;
        if (len == 0) {
            ++i;
            continue;
        }
        // Blanks between two encoded words are no part of the text.
        bool only_blanks = after_word == plain;
        for (std::size_t k = plain; only_blanks && k < i; ++k) only_blanks = blank(s[k]);
        // Before the first word after_word is npos, so leading blanks are kept. Between two words
        // blanks are dropped, but "word, blank, x, blank, word" keeps both blanks along with the
        // x.
        if (!only_blanks) read_plain(p + plain, i - plain, how.conv, how.utf8, out);
        for (const text_piece& w : word) add_piece(out, w.read, w.bytes.data(), w.bytes.size());
        i += len;
        plain = after_word = i;
    }
    read_plain(p + plain, n - plain, how.conv, how.utf8, out);
    return out;
}

// The backslash is doubled so that the output stays unambiguous: a stored "\x41" shows as "\\x41",
// while a single backslash before x marks an escape made here.
std::string shown_pieces(const text_pieces& t, bool quote, bool keep_tab) {
    std::string out;
    if (quote) out += '"';
    for (const text_piece& piece : t) {
        const std::string& b = piece.bytes;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const std::uint8_t c = static_cast<std::uint8_t>(b[i]);
            if (!piece.read) {
                append_escape(out, "\\x%02X", c);
            } else if (c == '\\' || (quote && c == '"')) {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == 0xC2 && i + 1 < b.size() && static_cast<std::uint8_t>(b[i + 1]) <= 0x9F &&
                       static_cast<std::uint8_t>(b[i + 1]) >= 0x80) {
                append_escape(out, "\\u%04X", static_cast<std::uint8_t>(b[++i]));
            } else if ((c < 0x20 && !(keep_tab && c == '\t')) || c == 0x7F) {
                append_escape(out, "\\x%02X", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    if (quote) out += '"';
    return out;
}

std::string shown_text(const std::uint8_t* p, std::size_t n, bool quote, plat_charconv* conv) {
    return shown_pieces(read_text(p, n, {conv, false, nullptr}), quote);
}

bool all_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The table owns its converters: pointers handed out by get() are invalid once it is gone. Names
// that failed to open are kept as nullptr and skipped.
charset_table::~charset_table() {
    for (auto& [name, conv] : open_)
        if (conv) plat_charconv_close(conv);
}

plat_charconv* charset_table::get(const std::string& charset) {
    auto it = open_.find(charset);
    // A failure is stored too, so each name is tried once. A name that is not plain never reaches
    // the platform call.
    if (it == open_.end())
        it = open_.emplace(charset, plain_charset_name(charset) ? plat_charconv_open(charset.c_str()) : nullptr).first;
    return it->second;
}

std::string base64_of(std::string_view s) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
        const std::size_t n = s.size() - i < 3 ? s.size() - i : 3;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(s[i + k]) : 0u);
        // n bytes give n + 1 digits and "=" for the rest: the single byte "A" is 0x410000 after
        // filling with zeros, whose first two digits are 16 and 16, so "QQ==".
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}
