// JSON strings of stored texts.
#include "veldump/json.h"

#include <cstdio>

// Bytes other than those escaped here go through unchanged, so the result is valid JSON only when
// `s` is valid UTF-8.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[8];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                    // C1 controls, which a terminal may act on.
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[++i]));
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string json_text(const std::uint8_t* p, std::size_t n, const text_reading& how) {
    std::string text;
    // A flag rather than a search for U+FFFD in the text: a stored text may hold that character
    // itself and still have read completely.
    bool whole = true;
    for (const text_piece& piece : read_text(p, n, how)) {
        if (piece.read) {
            text += piece.bytes;
        } else {
            whole = false;
            // One U+FFFD for each byte, not for each piece.
            for (std::size_t k = 0; k < piece.bytes.size(); ++k) text += "\xEF\xBF\xBD";
        }
    }
    if (whole) return json_string(text);
    // The base64 is of the whole input, not only of the bytes that failed, and encoded words stay
    // undecoded in it. The bytes 41 FF read as UTF-8 give the text "A" and U+FFFD, with base64
    // "Qf8=".
    return "{\"text\":" + json_string(text) + ",\"base64\":\"" +
           base64_of(std::string_view(reinterpret_cast<const char*>(p), n)) + "\"}";
}
