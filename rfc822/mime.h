// Internet mail decoded for a board's reader: RFC 2047 words in names and
// subjects, MIME bodies (quoted-printable, base64, multipart, message/rfc822,
// text/html as text) and every character set converted to the base's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rfc822/rfc822.h"

// What a decoding had to guess (an unknown character set, bytes a set does
// not hold, HTML kept as it is), each said once; stored as a header line.
struct mime_notes {
    std::vector<std::string> list;
    void add(const std::string& note);
};

// The value of a Content-Type or Content-Disposition line read apart:
// "text/plain; charset=utf-8". Type and subtype lower-cased ("text",
// "plain"; a disposition has its word in `type` and no subtype); parameter
// names lower-cased, RFC 2231 pieces joined and their values in UTF-8.
struct mime_type {
    std::string type, subtype;
    std::vector<std::pair<std::string, std::string>> params;
    // The parameter's value, "" when there is none.
    std::string param(std::string_view name) const;
};
mime_type mime_parse_type(std::string_view value, mime_notes& notes);

// Bytes in the character set `charset` (a MIME name, any case) as UTF-8. No
// charset or us-ascii with 8-bit bytes: UTF-8 when they read as UTF-8, else
// ISO-8859-1. A set the C library does not know, and every byte that does
// not read in the set named, are read as ISO-8859-1; `notes` says so.
std::string mime_to_utf8(std::string_view bytes, std::string_view charset, mime_notes& notes);

// A header value with its RFC 2047 encoded words decoded, as UTF-8: blanks
// between two words dropped, the bytes of neighbouring words in one set read
// together; the text between words read as mime_to_utf8 reads bytes in
// `raw_charset`.
std::string mime_words_utf8(std::string_view value, std::string_view raw_charset, mime_notes& notes);

// A MIME body (everything after the header block) decoded into the text a
// reader reads, UTF-8 with LF line ends, fed in pieces of any size:
// - text/plain parts as text; text/html as its text (html.h);
// - of a multipart/alternative the first text/plain part, else the first
//   other that gives text;
// - every other part (an attachment, an image) a line that names it:
//   "[attachment: report.pdf, application/pdf, 120 KB, not stored]",
//   counted as it comes and never held;
// - message/rfc822 parts quoted ("> "), after their From, Date and Subject.
// Parts nested deeper than MIME_MAX_DEPTH are named as attachments. Memory
// is the text and one line of at most MIME_LINE_MAX bytes, whatever else
// the body holds.
constexpr int MIME_MAX_DEPTH = 32;
constexpr std::size_t MIME_LINE_MAX = 8192;

// What the message's own header says of its body: the values of its
// Content-Type and Content-Transfer-Encoding lines (empty: none).
struct mime_top {
    std::string content_type, transfer_encoding, disposition;
};

class mime_body {
public:
    mime_body(const mime_top& top, mime_notes& notes);
    ~mime_body();
    mime_body(const mime_body&) = delete;
    mime_body& operator=(const mime_body&) = delete;
    void feed(std::span<const std::uint8_t> bytes);
    // The text; the body is done with.
    std::string finish();

    struct entity;

private:
    struct impl;
    impl* p_;
};

// ---- the settings of a run ---------------------------------------------------

// How Internet messages are stored: as they came (the DOS design's way), or
// decoded, with the text and the names converted to `charset`, an iconv name.
struct inet_decoding {
    bool decode = false;
    std::string charset = "CP437";
};
// REQUIRES: no message is prepared meanwhile (set once, before any thread
// starts).
void inet_set_decoding(const inet_decoding& d);
const inet_decoding& inet_current_decoding();

// Whether the C library converts UTF-8 to `charset` and keeps every ASCII
// character as its own byte (so line ends and header names stay what they
// are: no UTF-16, no EBCDIC).
bool inet_charset_usable(const std::string& charset);

// The name a mail reader knows for the set `charset` (CP437 is IBM437).
std::string mime_charset_label(const std::string& charset);

// UTF-8 in the run's charset, with '?' or a likeness for what it lacks.
std::string mime_to_base_charset(std::string_view utf8);

// The header block and body of a message decoded into `msg` and `text`:
// header lines as inet_header_block maps them, except that a line that is no
// header field ends the header and begins the text, that sender names,
// recipients and subjects are read whole (folded lines joined) with their
// encoded words decoded, and that the MIME-Version, Content-Type and
// Content-Transfer-Encoding lines are replaced by the ones of the text stored
// ("Content-Type: text/plain; charset=IBM437"), with a line
// "X-Vel-Decoded: ..." when the decoding had to guess. *cut as there: header
// lines the record had no room for begin the text as they were.
// `file` holds the message, or with `more` its start (the whole header
// block), the rest given by `more` as it is decoded: each call fills up to n
// bytes of buf and gives the count, 0 at the end, -1 when a read failed.
// Throws std::bad_alloc.
using mime_more = std::function<long(std::uint8_t* buf, std::size_t n)>;
enum mime_result { MIME_DECODED, MIME_NO_MEMORY, MIME_READ_FAILED };
mime_result mime_decode_message(std::span<const std::uint8_t> file, const mime_more* more, vel_message& msg, bool* cut,
                                std::string& text);
