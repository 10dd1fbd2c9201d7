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

std::uint32_t fido_date_to_time(const char* date_time) {
    std::size_t len = 0;
    while (len < DATE_FIELD_LEN && date_time[len] != '\0') ++len;
    const std::string_view text(date_time, len);

    const bool form_a = text.size() > 1 && text[1] >= '0' && text[1] <= '9';
    const date_columns& cols = form_a ? FORM_A : FORM_B;

    const std::uint8_t day = read_low8(text, cols.day);
    const int month = month_from_name(column(text, cols.month));

    // Two-digit years run 1970-2069; a year column without digits keeps the
    // plain 1900 base, so an empty field still gives a time before 1970.
    std::size_t used = 0;
    const std::int32_t yy = decimal_read(column(text, cols.year), &used);
    const std::uint16_t year = static_cast<std::uint16_t>(used ? century_year(yy) : 1900);

    const std::uint8_t hour = read_low8(text, cols.hour);
    const std::uint8_t minute = read_low8(text, cols.minute);
    const std::uint8_t second = cols.has_second ? read_low8(text, cols.second) : 0;

    return plat_local_time(year, month, day, hour, minute, second);
}
