// FidoNet body conversion: visible text, tail, control lines and addresses in
// one pass over the body.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/bytescan.h"
#include "common/convhelp.h"
#include "fido/fido.h"

namespace {

constexpr std::uint8_t CTRL_MARK = 0x01;
constexpr std::uint8_t LF = 10;
constexpr std::uint8_t CR = 13;
constexpr std::uint8_t ESC = 27;
constexpr std::uint8_t SPACE = 0x20;
constexpr std::uint8_t SOFT_CR = 0x8D;

constexpr int WRAP_COLUMN = 40;  // only a space past this column may end a line
constexpr int LINE_WIDTH = 80;

// Runs of ordinary text end at a control byte (below 0x20) or a soft return
// (0x8D), and past the wrapping column at a space as well; a word ends at a
// blank or a control byte (0x20 or below).
std::size_t text_end(const std::uint8_t* b, std::size_t p, std::size_t lim) {
    return scan_stop(b, p, lim, SPACE, SOFT_CR, SOFT_CR);
}
std::size_t word_run_end(const std::uint8_t* b, std::size_t p, std::size_t lim) {
    return scan_stop(b, p, lim, SPACE + 1, SOFT_CR, SOFT_CR);
}
std::size_t word_end(const std::uint8_t* b, std::size_t p, std::size_t n) { return scan_stop(b, p, n, SPACE + 1, 0, 0); }

struct control_keyword {
    std::string_view word;
    std::size_t value_off;  // from the 0x01 to the value
    std::uint16_t type;
};

// Tried in this order; INTL, TOPT and FMPT change addresses instead of adding fields.
constexpr control_keyword value_keywords[] = {
    {"MSGID:", 7, HF_FIDO_MSGID}, {"REPLY:", 7, HF_FIDO_REPLY}, {"FLAGS:", 7, HF_FIDO_FLAGS},
    {"PATH:", 6, HF_FIDO_PATH},   {"PID:", 5, HF_FIDO_PID},
};

struct body_view {
    const std::uint8_t* b;
    std::size_t n;

    // Whether `word` lies at `pos`, every byte of it inside the body.
    bool at(std::size_t pos, std::string_view word) const {
        return pos <= n && n - pos >= word.size() && std::memcmp(b + pos, word.data(), word.size()) == 0;
    }
    // The first CR at or after `pos`, or n.
    std::size_t line_end(std::size_t pos) const {
        if (pos >= n) return n;
        const void* cr = std::memchr(b + pos, CR, n - pos);
        return cr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(cr) - b) : n;
    }
    std::string_view text(std::size_t from, std::size_t to) const {
        return std::string_view(reinterpret_cast<const char*>(b) + from, to - from);
    }
};

// Where the header fields of the body go: added to a message, or noted as
// places in the body for a message built later (the room then counted here).
struct message_sink {
    vel_message& msg;
    std::uint32_t reserve;  // room kept for the fields added after the body
    bool cut = false;
    std::uint32_t room() const { return vel_hdr_room(msg); }
    int add(std::uint16_t type, const std::uint8_t* b, std::size_t off, std::size_t len) {
        return vel_add_hfield(msg, type, static_cast<std::uint16_t>(len), b + off);
    }
};
struct ref_sink {
    std::vector<fido_field_ref>& fields;
    std::uint32_t left;  // the header record's room
    std::uint32_t reserve;
    bool cut = false;
    std::uint32_t room() const { return left; }
    int add(std::uint16_t type, const std::uint8_t*, std::size_t off, std::size_t len) {
        fields.push_back({type, static_cast<std::uint16_t>(len), static_cast<std::uint32_t>(off)});
        left -= static_cast<std::uint32_t>(VEL_HFIELD_SIZE + len);
        return 0;
    }
};

// The value of a control or SEEN-BY line from `s`: blanks skipped at both ends,
// never past the line's own CR, so a line without a value adds nothing and
// leaves the next line alone.
template <class Sink>
int add_line_value(const body_view& body, std::size_t s, std::uint16_t type, Sink& sink) {
    const std::uint8_t* b = body.b;
    while (s < body.n && b[s] <= SPACE && b[s] != CR) ++s;
    std::size_t e = body.line_end(s);
    while (e > s && b[e - 1] <= SPACE) --e;
    if (e == s) return 0;
    // A field length is 16 bits; an absurdly long line keeps its first 65535 bytes.
    const std::size_t len = e - s < 0xFFFFu ? e - s : 0xFFFFu;
    // A message with more control lines than its header record can hold keeps
    // the ones that fit and is stored all the same.
    if (VEL_HFIELD_SIZE + len + sink.reserve > sink.room()) {
        sink.cut = true;
        return 0;
    }
    return sink.add(type, b, s, len);
}

// The control line whose 0x01 is at `p` and whose CR (or the body's end) is at `end`.
template <class Sink>
int convert_control_line(const body_view& body, std::size_t p, std::size_t end, Sink& sink,
                         vel_netaddr& sender, vel_netaddr& recipient) {
    if (body.at(p + 1, "TOPT ")) {
        recipient.point = static_cast<std::uint16_t>(decimal_read(body.text(p + 6, end)));
        return 0;
    }
    if (body.at(p + 1, "FMPT ")) {
        sender.point = static_cast<std::uint16_t>(decimal_read(body.text(p + 6, end)));
        return 0;
    }
    if (body.at(p + 1, "INTL ")) {
        const std::size_t first = p + 6;
        const vel_netaddr to = parse_fido_addr(body.text(first, end));
        recipient.zone = to.zone;
        recipient.net = to.net;
        recipient.node = to.node;
        const std::string_view rest = body.text(first, end);
        const std::size_t space = rest.find(' ');
        if (space != std::string_view::npos) {
            const vel_netaddr from = parse_fido_addr(rest.substr(space + 1));
            sender.zone = from.zone;
            sender.net = from.net;
            sender.node = from.node;
        }
        return 0;
    }
    for (const control_keyword& k : value_keywords)
        if (body.at(p + 1, k.word)) return add_line_value(body, p + k.value_off, k.type, sink);
    // Any other keyword: the whole line, its 0x01 passed over as a blank.
    return add_line_value(body, p, HF_FIDO_KLUDGE, sink);
}

// One pass over the body: text at `text`, the tail at `tail` or, without it,
// right after the text (nothing goes to the text once the tail has begun).
// Each has room for 2 x the body's bytes; no byte yields more than two.
template <class Sink>
int convert_body(std::span<const std::uint8_t> in, Sink& sink, vel_netaddr& sender, vel_netaddr& recipient,
                 std::uint8_t* text, std::uint8_t* tail, fido_body_made& made) {
    const body_view body{in.data(), in.size()};
    const std::uint8_t* b = body.b;
    const std::size_t n = body.n;
    const bool tail_follows = tail == nullptr;

    std::size_t t = 0;
    std::size_t u = 0;

    bool line_start = true;
    int column = 0;
    bool in_tail = false;
    bool no_wrap = false;
    bool origin_seen = false;
    int result = 0;
    auto enter_tail = [&] {
        if (!in_tail && tail_follows) tail = text + t;
        in_tail = true;
    };

    std::size_t p = 0;
    // Copies b[p, q) to the output the line is in.
    auto copy_run = [&](std::size_t q) {
        std::uint8_t* dst = in_tail ? tail + u : text + t;
        std::memcpy(dst, b + p, q - p);
        (in_tail ? u : t) += q - p;
        column += static_cast<int>(q - p);
        p = q;
    };

    while (p < n) {
        // Inside a line, most bytes are just copied: a run of them goes at
        // once, up to the next byte the rules below look at (a control byte,
        // a soft return, a space where a line breaks, or the first byte of an
        // output line, which may begin an origin line).
        if (!line_start && column > 0) {
            if (in_tail || no_wrap) {
                const std::size_t q = text_end(b, p, n);
                if (q > p) {
                    copy_run(q);
                    continue;
                }
            } else if (column < LINE_WIDTH) {
                // The byte at wrap_at is in column 41 and the one before
                // full_at in column 80. A space in columns 41 to 80 breaks
                // the line when the word after it (up to the next byte of
                // 0x20 or below) reaches column 80 and something follows it:
                // over plain text that is the last such space, if any.
                const std::size_t full_at = p + static_cast<std::size_t>(LINE_WIDTH - column);
                const std::size_t wrap_at = p + static_cast<std::size_t>(std::max(0, WRAP_COLUMN - column));
                const std::size_t q = text_end(b, p, std::min(n, full_at));
                if (q == full_at) {
                    std::size_t after = full_at;
                    while (after > wrap_at && b[after - 1] != SPACE) --after;
                    if (after > wrap_at && word_end(b, after, n) < n) {
                        copy_run(after);
                        text[t++] = CR;
                        text[t++] = LF;
                        column = 0;
                    } else {
                        // No space to break at (a long word), or the word
                        // runs to the end of the body: on byte by byte.
                        copy_run(full_at);
                    }
                    continue;
                }
                // The line ends first (a soft return may lie inside a word
                // and is taken byte by byte).
                if (q > p && (q == n || b[q] != SOFT_CR)) {
                    copy_run(q);
                    continue;
                }
            }
            if (!in_tail && !no_wrap) {
                // Past column 80, or up to a soft return: spaces go too, up
                // to the column after which they may break.
                const std::size_t to_wrap = column < WRAP_COLUMN ? static_cast<std::size_t>(WRAP_COLUMN - column) : 0;
                std::size_t q = to_wrap > 0 ? text_end(b, p, std::min(n, p + to_wrap)) : p;
                if (q == p + to_wrap) q = word_run_end(b, q, n);
                if (q > p) {
                    copy_run(q);
                    continue;
                }
            }
        }
        const std::uint8_t c = b[p];

        if (c == CTRL_MARK && line_start) {
            const std::size_t end = body.line_end(p);
            result = convert_control_line(body, p, end, sink, sender, recipient);
            if (result != 0) break;
            p = end + 1;  // the line and its CR produce nothing
            continue;
        }
        if (c == LF || c == SOFT_CR) {
            ++p;
            continue;
        }

        if (line_start && (body.at(p, "--- ") || body.at(p, "---\r"))) enter_tail();
        if (in_tail && line_start && body.at(p, "SEEN-BY:")) {
            const std::size_t end = body.line_end(p);
            result = add_line_value(body, p + 8, HF_FIDO_SEENBY, sink);
            if (result != 0) break;
            p = end + 1;
            continue;
        }

        if (in_tail)
            tail[u++] = c;
        else
            text[t++] = c;
        ++column;

        if (c == CR) {
            line_start = true;
            column = 0;
            if (in_tail)
                tail[u++] = LF;
            else
                text[t++] = LF;
            ++p;
            continue;
        }
        line_start = false;

        if (column == 1 && body.at(p, " * Origin: ")) {
            // The address sits in the last parentheses of a line properly ended
            // by a CR; a NUL or the body's end first means there is none.
            const std::size_t from = p + 11;
            std::size_t cr = from;
            while (cr < n && b[cr] != CR && b[cr] != 0) ++cr;
            if (cr < n && b[cr] == CR) {
                std::size_t open = cr;
                while (open > from && b[open - 1] != '(') --open;
                if (open > from) sender = parse_fido_addr(body.text(open, cr));
            }
            enter_tail();
            origin_seen = true;
        }

        if (!in_tail) {
            if (c == ESC) no_wrap = true;
            if (c == SPACE && column > WRAP_COLUMN && !no_wrap) {
                const std::size_t e = word_end(b, p + 1, n);
                const std::size_t word = e - p - 1;
                if (e < n && static_cast<std::size_t>(column) + word >= LINE_WIDTH) {
                    text[t++] = CR;
                    text[t++] = LF;
                    column = 0;
                }
            }
        }
        ++p;
    }

    made.text_len = t;
    made.tail_len = u;
    made.origin_seen = origin_seen;
    made.cut = sink.cut;
    return result;
}

}  // namespace

int convert_fido_body(std::span<const std::uint8_t> in, vel_message& msg, vel_netaddr& sender,
                      vel_netaddr& recipient, fido_body_out& out, std::uint32_t reserve) {
    message_sink sink{msg, reserve};
    // Sized once for the most the body can give.
    out.text.resize(2 * in.size());
    out.tail.resize(2 * in.size());
    fido_body_made made;
    const int result = convert_body(in, sink, sender, recipient, out.text.data(), out.tail.data(), made);
    out.text.resize(made.text_len);
    out.tail.resize(made.tail_len);
    out.origin_seen = made.origin_seen;
    out.cut = made.cut;
    return result;
}

void convert_fido_body_refs(std::span<const std::uint8_t> in, std::uint32_t room, std::uint32_t reserve,
                            vel_netaddr& sender, vel_netaddr& recipient, std::uint8_t* out,
                            std::vector<fido_field_ref>& fields, fido_body_made& made) {
    fields.clear();
    ref_sink sink{fields, room, reserve};
    (void)convert_body(in, sink, sender, recipient, out, nullptr, made);
}
