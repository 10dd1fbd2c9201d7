// veldump's view of texts: as stored (control and non-ASCII bytes escaped) or
// as UTF-8, converted from the message's own character set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/msgbase.h"
#include "platform/platform.h"

// The C library's name for the character set of a message's texts: the
// charset of a Content-Type line among its stored Internet header lines; else
// the one its first FidoNet "CHRS: <name> <level>" control line names (IBMPC
// and CP437 give CP437; CP850, CP866, LATIN-1, UTF-8); otherwise, and for any
// other CHRS name, CP437, the usual set of FidoNet and QWK.
std::string message_charset(const vel_message& m);

// The charset parameter of the Content-Type line in a block of header lines
// (folded lines unfolded), when it is a plain name of at most 40 letters,
// digits and "-_.:+"; "" when there is none.
std::string content_type_charset(std::string_view header_block);

// Every HF_RFC822_HEADER field of the message, back to back in stored order.
std::string stored_header_block(const vel_message& m);

// The name a mail reader knows for a set named as the C library names it
// (CP437: IBM437, ...); other names as they are.
std::string mime_charset_name(const std::string& charset);

// Converters opened once per character set, closed with the table.
class charset_table {
public:
    charset_table() = default;
    charset_table(const charset_table&) = delete;
    charset_table& operator=(const charset_table&) = delete;
    ~charset_table();
    // nullptr when the C library cannot convert from `charset`.
    plat_charconv* get(const std::string& charset);

private:
    std::map<std::string, plat_charconv*> open_;
};

// A stored text read as characters: runs of UTF-8 text, and the stored bytes
// that could not be read.
struct text_piece {
    bool read = true;   // false: `bytes` are stored bytes that did not convert
    std::string bytes;  // UTF-8 when `read`
};
using text_pieces = std::vector<text_piece>;

// How bytes are read. With `conv`, converted to UTF-8; without it, ASCII is
// read and every other byte is not (the dump's bytes as stored), or, with
// `utf8`, valid UTF-8 is read as it is (JSON's bytes as stored). With `words`,
// RFC 2047 encoded words (=?charset?Q?...?= and B) are decoded in their own
// character set: for names and subjects, for display only.
struct text_reading {
    plat_charconv* conv = nullptr;
    bool utf8 = false;
    charset_table* words = nullptr;
};

text_pieces read_text(const std::uint8_t* p, std::size_t n, const text_reading& how);

// A text for a line of output: printable characters as they are; the
// backslash, the quote (when `quote`, which also puts the text in quotes) and
// every byte not read escaped as \xNN; control characters as \xNN (C0 and
// DEL, and TAB unless `keep_tab`) or \uNNNN (U+0080 to U+009F).
std::string shown_pieces(const text_pieces& t, bool quote, bool keep_tab = false);
std::string shown_text(const std::uint8_t* p, std::size_t n, bool quote, plat_charconv* conv = nullptr);

// Whether every byte is ASCII.
bool all_ascii(std::string_view s);

// RFC 4648 base64 of the bytes.
std::string base64_of(std::string_view s);
