// The Date value of an Internet message, read by tokens so that one-digit
// days, four-digit years, missing seconds and comments all land in their
// fields: [weekday] day month year hh:mm[:ss] [zone].

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/convhelp.h"
#include "rfc822/rfc822.h"
#include "platform/platform.h"

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value with every comment, nested ones included, turned into one blank,
// so that "12:34(x)EST" still separates. An unclosed comment runs to the end.
std::string without_comments(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    int depth = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (depth > 0) {
            if (c == '\\') ++i;  // a quoted character never opens or closes
            else if (c == '(') ++depth;
            else if (c == ')') --depth;
        } else if (c == '(') {
            depth = 1;
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The tokens of a text, taken one after the other; past the last one every
// token is empty.
class tokens {
public:
    explicit tokens(std::string_view s) : s_(s) {}
    std::string_view next() {
        while (pos_ < s_.size() && is_separator(s_[pos_])) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !is_separator(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    std::string_view peek() const {
        tokens copy = *this;
        return copy.next();
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool all_letters(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (!is_letter(c)) return false;
    return true;
}

// Day, hour, minute and second are 8-bit values.
std::uint8_t low8(std::string_view t) { return static_cast<std::uint8_t>(decimal_read(t)); }

// Two digits by the two-digit rule; three are years since 1900, as mailers
// that print the year minus 1900 write "101" for 2001; four or more as
// written. A token without digits keeps the plain 1900 base, so a date
// without a year gives a time before 1970 rather than a plausible one.
int year_of(std::string_view t) {
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    std::size_t digits = 0;
    while (i + digits < t.size() && is_digit(t[i + digits])) ++digits;
    if (digits == 0) return 1900;
    const std::int32_t v = decimal_read(t);
    int year;
    if (digits <= 2)
        year = century_year(v);
    else if (digits == 3)
        year = 1900 + v;
    else
        year = v;
    return static_cast<std::uint16_t>(year);  // a 16-bit value
}

struct zone_info {
    std::uint16_t code = 0;
    bool instant = false;  // the zone fixes the true instant
    int east_minutes = 0;  // when it does
};

struct named_zone {
    const char* name;
    std::uint16_t code;
};
constexpr named_zone NAMED[] = {
    {"GMT", ZONE_UTC}, {"UT", ZONE_UTC},  {"EST", ZONE_EST}, {"EDT", ZONE_EDT}, {"MST", ZONE_MST},
    {"MDT", ZONE_MDT}, {"CST", ZONE_CST}, {"CDT", ZONE_CDT}, {"PST", ZONE_PST}, {"PDT", ZONE_PDT},
};

zone_info zone_of(std::string_view z) {
    zone_info info;
    for (const named_zone& n : NAMED) {
        if (!ascii_iequal(z, n.name)) continue;
        info.code = n.code;
        info.instant = true;
        if (n.code != ZONE_UTC) {
            // The low bits hold the standard offset west; daylight time is one
            // hour less west.
            int west = n.code & 0x3FFF;
            if (n.code & 0x8000) west -= 60;
            info.east_minutes = -west;
        }
        return info;
    }
    if (z.size() == 1 && is_letter(z[0])) {
        // Military letters: A to I are -60 to -540, K to M -600 to -720, N to
        // Y +60 to +720, J and Z 0. Mailers disagree on their sign, so they
        // fix no instant and the time stays local.
        const char c = ascii_upper(z[0]);
        int minutes = 0;
        if (c >= 'A' && c <= 'I') minutes = -60 * (c - 'A' + 1);
        else if (c >= 'K' && c <= 'M') minutes = -60 * (c - 'K' + 10);
        else if (c >= 'N' && c <= 'Y') minutes = 60 * (c - 'N' + 1);
        info.code = static_cast<std::uint16_t>(minutes);
        return info;
    }
    if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && is_digit(z[1]) && is_digit(z[2]) &&
        is_digit(z[3]) && is_digit(z[4])) {
        int minutes = ((z[1] - '0') * 10 + (z[2] - '0')) * 60 + (z[3] - '0') * 10 + (z[4] - '0');
        if (z[0] == '-') minutes = -minutes;
        info.code = static_cast<std::uint16_t>(minutes);
        info.instant = true;
        info.east_minutes = minutes;
    }
    return info;
}

// Before 1970 is 0, past the 32-bit range 0xFFFFFFFF, as for local times.
std::uint32_t stored_time(std::int64_t t) {
    if (t < 0) return 0;
    if (t > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(t);
}

}  // namespace

vel_when parse_rfc822_date(std::string_view value) {
    const std::string text = without_comments(value);
    tokens t(text);
    if (all_letters(t.peek())) (void)t.next();  // the weekday says nothing the date does not

    const std::uint8_t day = low8(t.next());
    const int month = month_from_name(t.next());
    const int year = year_of(t.next());

    // "00:01+0000": a numeric zone written against the time.
    std::string_view clock = t.next();
    std::string_view zone;
    const std::size_t sign = clock.find_first_of("+-", 1);
    if (sign != std::string_view::npos) {
        zone = clock.substr(sign);
        clock = clock.substr(0, sign);
    } else {
        zone = t.next();
    }
    std::uint8_t hms[3] = {0, 0, 0};
    for (std::size_t part = 0; part < 3 && !clock.empty(); ++part) {
        const std::size_t colon = clock.find(':');
        hms[part] = low8(clock.substr(0, colon));
        clock = colon == std::string_view::npos ? std::string_view() : clock.substr(colon + 1);
    }

    const zone_info z = zone_of(zone);
    vel_when when;
    when.zone = z.code;
    if (z.instant) {
        const std::int64_t as_utc = plat_local_to_utc(plat_zone{0, false}, year, month, day, hms[0], hms[1], hms[2]);
        when.time = stored_time(as_utc - static_cast<std::int64_t>(z.east_minutes) * 60);
    } else {
        when.time = plat_local_time(year, month, day, hms[0], hms[1], hms[2]);
    }
    return when;
}
