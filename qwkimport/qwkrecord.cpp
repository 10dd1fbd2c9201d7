// The fields of a QWK header record and the conversion of its text records.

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

std::string qwk_name(qwk_record rec, std::size_t off) {
    char s[QWK_NAME_WIDTH + 1] = {};
    const std::uint8_t* field = rec.data() + off;
    const void* nul = std::memchr(field, 0, QWK_NAME_WIDTH);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field) : QWK_NAME_WIDTH;
    std::memcpy(s, field, n);
    const int len = trim_field(s);
    return std::string(s, static_cast<std::size_t>(len));
}

std::size_t qwk_convert_text(std::span<const std::uint8_t> in, std::uint8_t* out) {
    // Runs between the bytes that change (line ends, one a line, and zero
    // bytes, which are dropped) are copied whole.
    const std::uint8_t* b = in.data();
    const std::size_t n = in.size();
    std::uint8_t* o = out;
    for (std::size_t p = 0; p < n;) {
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
