// The fields of a QWK header record and the conversion of its text records.

#include <bit>
#include <cstring>
#include <string_view>

#include "common/bytescan.h"
#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "qwkimport/qwk.h"

namespace {

constexpr std::size_t QWK_NAME_WIDTH = 25;
constexpr std::size_t QWK_BLOCKS_WIDTH = 6;
constexpr std::uint8_t QWK_LINE_END = 0xE3;

// Two digits, each the low four bits of its byte, whatever the byte is.
int two_digits(qwk_record rec, std::size_t off) {
    return (rec[off] & 0x0F) * 10 + (rec[off + 1] & 0x0F);
}

}  // namespace

std::uint16_t qwk_block_count(qwk_record rec) {
    // The field is read within its own six bytes; the byte after it is the
    // packet's active flag, never part of the number.
    const std::string_view field(reinterpret_cast<const char*>(rec.data() + QWK_OFF_BLOCKS), QWK_BLOCKS_WIDTH);
    return static_cast<std::uint16_t>(decimal_read(field));
}

std::uint16_t qwk_conference(qwk_record rec) { return vel_get16(rec.data() + QWK_OFF_CONFERENCE); }

std::string qwk_base_name(std::uint16_t conference) {
    return std::to_string(static_cast<std::int16_t>(conference));
}

std::uint16_t qwk_attr(std::uint8_t status) {
    switch (status) {
        case '*': return MSG_PRIVATE | MSG_READ;
        case '+': return MSG_PRIVATE;
        case '-':
        case '`': return MSG_READ;
        default: return 0;
    }
}

std::uint32_t qwk_written(qwk_record rec) {
    const int month = two_digits(rec, 8);
    const int day = two_digits(rec, 11);
    const int year = century_year(two_digits(rec, 14));
    const int hour = two_digits(rec, 16);
    const int minute = two_digits(rec, 19);
    return plat_local_time(year, month, day, hour, minute, 0);
}

namespace {

// The field at `off` into `s`, trimmed; its length.
std::size_t name_field(qwk_record rec, std::size_t off, char (&s)[QWK_NAME_WIDTH + 1]) {
    std::memset(s, 0, sizeof s);
    const std::uint8_t* field = rec.data() + off;
    const void* nul = std::memchr(field, 0, QWK_NAME_WIDTH);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field) : QWK_NAME_WIDTH;
    std::memcpy(s, field, n);
    return static_cast<std::size_t>(trim_field(s));
}

}  // namespace

std::string qwk_name(qwk_record rec, std::size_t off) {
    char s[QWK_NAME_WIDTH + 1];
    return std::string(s, name_field(rec, off, s));
}

bool qwk_begin_message(vel_message& msg, qwk_record rec) {
    vel_init_message(msg);
    msg.idx.attr = qwk_attr(rec[QWK_OFF_STATUS]);
    msg.hdr.attr = msg.idx.attr;
    msg.hdr.written = {qwk_written(rec), ZONE_PST};
    const struct {
        std::uint16_t type;
        std::size_t off;
        std::uint16_t* key;
    } names[] = {{HF_RECIPIENT, QWK_OFF_TO, &msg.idx.to_key},
                 {HF_SENDER, QWK_OFF_FROM, &msg.idx.from_key},
                 {HF_SUBJECT, QWK_OFF_SUBJECT, &msg.idx.subj_crc}};
    for (const auto& f : names) {
        char s[QWK_NAME_WIDTH + 1];
        const std::size_t n = name_field(rec, f.off, s);
        if (vel_add_hfield(msg, f.type, static_cast<std::uint16_t>(n), s) != 0) return false;
        for (std::size_t i = 0; i < n; ++i) s[i] = ascii_lower(s[i]);
        *f.key = crc16_text(std::string_view(s, n));
    }
    return true;
}

std::size_t qwk_convert_text(std::span<const std::uint8_t> in, std::uint8_t* out) {
    const std::uint8_t* b = in.data();
    const std::size_t n = in.size();
    std::uint8_t* o = out;
    std::size_t p = 0;
#if defined(__SSE2__)
    // 64 bytes a step: input byte i goes to out[i + shift]. The step stores
    // its bytes there as they are, then at each byte that changes (a line
    // end, about one a line, or a zero byte, which is dropped) stores CR LF,
    // moves the shift by +1 or -1 and stores the step's bytes after it again
    // at their new place. Nothing is written past 2 x n: out[i + shift] is
    // at most out[2 x i], and a step keeps 80 bytes of input ahead.
    const __m128i zero = _mm_setzero_si128();
    const __m128i line_end = _mm_set1_epi8(static_cast<char>(QWK_LINE_END));
    std::ptrdiff_t shift = 0;
    auto put16 = [&](std::size_t from) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + shift + static_cast<std::ptrdiff_t>(from)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + from)));
    };
    auto hits16 = [&](__m128i v) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, line_end)))));
    };
    for (; p + 80 <= n; p += 64) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 48));
        std::uint8_t* to = out + shift + static_cast<std::ptrdiff_t>(p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), v1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), v2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), v3);
        std::uint64_t hits = hits16(v0) | hits16(v1) << 16 | hits16(v2) << 32 | hits16(v3) << 48;
        for (; hits != 0; hits &= hits - 1) {
            const std::size_t at = p + static_cast<unsigned>(std::countr_zero(hits));
            std::uint8_t* c = out + shift + static_cast<std::ptrdiff_t>(at);
            c[0] = '\r';
            c[1] = '\n';
            shift += b[at] == QWK_LINE_END ? 1 : -1;
            // The rest of the 64 bytes after it, at their new place.
            for (std::size_t from = at + 1; from < p + 64; from += 16) put16(from);
        }
    }
    o = out + shift + static_cast<std::ptrdiff_t>(p);
#endif
    // Runs between the bytes that change are copied whole.
    while (p < n) {
        const std::size_t q = scan_stop(b, p, n, 1, QWK_LINE_END, QWK_LINE_END);
        std::memcpy(o, b + p, q - p);
        o += q - p;
        if (q < n && b[q] == QWK_LINE_END) {
            *o++ = '\r';
            *o++ = '\n';
        }
        p = q + 1;
    }
    return static_cast<std::size_t>(o - out);
}

std::size_t qwk_trimmed_length(const std::uint8_t* text, std::size_t n) {
    while (n > 0 && text[n - 1] <= 0x20) --n;
    return n;
}
