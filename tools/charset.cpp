// Character sets of stored texts and their conversion for display.
#include "tools/charset.h"

#include <cstdio>
#include <string_view>

#include "common/convhelp.h"

// Turns stored message bytes into text fit for one line of output. message_charset picks a
// character set name, charset_table::get turns such a name into a converter that it keeps until
// the table is destroyed, and shown_text escapes a text either directly or piece by piece through
// that converter. Both ways end in append_shown, whose utf8 flag says whether bytes from 0x80 up
// may pass.
const char* message_charset(const vel_message& m) {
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
        const std::string_view name = line.substr(0, line.find(' '));
        for (const known& k : table)
            if (ascii_iequal(name, k.chrs)) return k.charset;
        // The first CHRS line decides even when its name is not in the table; later ones are not
        // looked at.
        break;
    }
    return "CP437";
}

namespace {

void escape_byte(std::string& out, std::uint8_t c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
}

// Printable ASCII as it is; with `utf8`, the bytes 0x80 and above are UTF-8
// and kept, apart from the C1 controls.
void append_shown(std::string& out, const std::uint8_t* p, std::size_t n, bool quote, bool utf8) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = p[i];
        if (c == '\\' || (quote && c == '"')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (utf8 && c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", p[i + 1]);
            out += buf;
            ++i;
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            escape_byte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string shown_text(const std::uint8_t* p, std::size_t n, bool quote, plat_charconv* conv) {
    std::string out;
    out.reserve(n + 2);
    if (quote) out += '"';
    if (!conv) {
        append_shown(out, p, n, quote, false);
    } else {
        std::string piece;
        for (std::size_t i = 0; i < n;) {
            piece.clear();
            const std::size_t used = plat_charconv_run(conv, p + i, n - i, piece);
            append_shown(out, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), quote, true);
            // A stop before the end means that p[i] did not convert. Stepping over it below keeps
            // the loop moving even when used is 0.
            i += used;
            // A byte that does not convert stands as it is stored.
            if (i < n) escape_byte(out, p[i++]);
        }
    }
    if (quote) out += '"';
    return out;
}

charset_table::~charset_table() {
    for (auto& [name, conv] : open_) plat_charconv_close(conv);
}

plat_charconv* charset_table::get(const char* charset) {
    auto it = open_.find(charset);
    // A nullptr result is stored too, so a set that cannot be converted is tried once only.
    if (it == open_.end()) it = open_.emplace(charset, plat_charconv_open(charset)).first;
    return it->second;
}
