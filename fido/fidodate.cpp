// The date_time text of a stored FidoNet message: two fixed-column layouts,
// told apart by whether the second byte is a digit. Nothing is validated;
// whatever stands in the columns is converted.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/convhelp.h"
#include "fido/fido.h"
#include "platform/platform.h"

namespace {

// The header field is 20 bytes; a writer may leave it without a NUL.
constexpr std::size_t DATE_FIELD_LEN = 20;

struct date_columns {
    std::size_t day, month, year, hour, minute, second;
    bool has_second;
};

// "01 Jan 86  02:34:56"
constexpr date_columns FORM_A{0, 3, 7, 11, 14, 17, true};
// "Mon  1 Jan 86 02:34"
constexpr date_columns FORM_B{4, 7, 11, 14, 17, 0, false};

// Columns beyond the end of the text read as empty.
std::string_view column(std::string_view text, std::size_t col) {
    return col < text.size() ? text.substr(col) : std::string_view();
}

std::uint8_t read_low8(std::string_view text, std::size_t col) {
    return static_cast<std::uint8_t>(decimal_read(column(text, col)));
}

}  // namespace

fido_date fido_date_fields(const char* date_time) {
    std::size_t len = 0;
    while (len < DATE_FIELD_LEN && date_time[len] != '\0') ++len;
    const std::string_view text(date_time, len);

    const bool form_a = text.size() > 1 && text[1] >= '0' && text[1] <= '9';
    const date_columns& cols = form_a ? FORM_A : FORM_B;

    fido_date d;
    d.day = read_low8(text, cols.day);
    d.month = month_from_name(column(text, cols.month));

    // Two-digit years run 1970-2069; a year column without digits keeps the
    // plain 1900 base, so an empty field still gives a time before 1970.
    std::size_t used = 0;
    const std::int32_t yy = decimal_read(column(text, cols.year), &used);
    d.year = static_cast<std::uint16_t>(used ? century_year(yy) : 1900);

    d.hour = read_low8(text, cols.hour);
    d.minute = read_low8(text, cols.minute);
    d.second = cols.has_second ? read_low8(text, cols.second) : 0;
    return d;
}

std::uint32_t fido_date_to_time(const char* date_time) {
    const fido_date d = fido_date_fields(date_time);
    return plat_local_time(d.year, d.month, d.day, d.hour, d.minute, d.second);
}

std::uint32_t fido_date_to_time_at(const char* date_time, int east_minutes) {
    const fido_date d = fido_date_fields(date_time);
    const std::int64_t t = plat_local_to_utc(plat_zone(0, false), d.year, d.month, d.day, d.hour, d.minute, d.second) -
                           std::int64_t{east_minutes} * 60;
    // As a stored time: before 1970 is 0, past the 32-bit range its end.
    return t < 0 ? 0 : t > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(t);
}

bool fido_tzutc(std::string_view v, int* east_minutes) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    int sign = 1;
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
        if (v.front() == '-') sign = -1;
        v.remove_prefix(1);
    }
    if (v.size() != 4) return false;
    for (const char c : v)
        if (c < '0' || c > '9') return false;
    const int hh = (v[0] - '0') * 10 + (v[1] - '0');
    const int mm = (v[2] - '0') * 10 + (v[3] - '0');
    if (hh > 23 || mm > 59) return false;
    *east_minutes = sign * (hh * 60 + mm);
    return true;
}
