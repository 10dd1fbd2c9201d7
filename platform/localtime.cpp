// The local-time rule of the importers: a TZ zone with a fixed US daylight
// rule and a calendar where every fourth year is a leap year. It is computed
// here rather than taken from the C library, so that every machine stores the
// same seconds for the same source text whatever its zone database says.

#include <cstdint>

#include "platform/platform.h"

namespace {

constexpr std::int64_t SECS_PER_DAY = 86400;
constexpr std::int64_t SECS_PER_HOUR = 3600;
// Days in four years: the leap cycle of this calendar.
constexpr std::int64_t DAYS_PER_CYCLE = 4 * 365 + 1;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

bool is_leap(std::int64_t year) { return floor_mod(year, 4) == 0; }

// Days from 1970-01-01 to January 1 of `year`.
std::int64_t days_before_year(std::int64_t year) {
    // 492 = leap years up to 1969 counted from year 0 the same way.
    return 365 * (year - 1970) + floor_div(year - 1, 4) - 492;
}

constexpr int CUM_DAYS[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Day number (0 = 1970-01-01) of a date; the month carries into the year and
// the day may lie outside its month.
std::int64_t day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t m0 = month - 1;
    year += floor_div(m0, 12);
    const int m = static_cast<int>(floor_mod(m0, 12));
    std::int64_t days = days_before_year(year) + CUM_DAYS[m] + (day - 1);
    if (m >= 2 && is_leap(year)) ++days;
    return days;
}

// 0 = Sunday; 1970-01-01 was a Thursday.
int weekday(std::int64_t day_num) { return static_cast<int>(floor_mod(day_num + 4, 7)); }

struct civil {
    std::int64_t year;
    int month, day;  // 1-based
};

civil civil_from_days(std::int64_t day_num) {
    // Count from 1968-01-01, the start of a leap cycle.
    const std::int64_t d = day_num + 731;
    const std::int64_t cycle = floor_div(d, DAYS_PER_CYCLE);
    std::int64_t r = floor_mod(d, DAYS_PER_CYCLE);
    std::int64_t year = 1968 + 4 * cycle;
    bool leap = true;
    if (r >= 366) {
        r -= 366;
        year += 1 + r / 365;
        r %= 365;
        leap = false;
    }
    int month = 11;
    while (true) {
        const int start = CUM_DAYS[month] + ((leap && month >= 2) ? 1 : 0);
        if (r >= start) {
            return civil{year, month + 1, static_cast<int>(r - start) + 1};
        }
        --month;
    }
}

// The local seconds (counted as if UTC) at which daylight time begins and
// ends in `year`: 2:00 on the first Sunday of April (the last one before
// 1987) and 2:00 on the last Sunday of October.
void dst_bounds(std::int64_t year, std::int64_t* start, std::int64_t* end) {
    std::int64_t begin_day;
    if (year >= 1987) {
        const std::int64_t apr1 = day_number(year, 4, 1);
        begin_day = apr1 + (7 - weekday(apr1)) % 7;
    } else {
        const std::int64_t apr30 = day_number(year, 4, 30);
        begin_day = apr30 - weekday(apr30);
    }
    const std::int64_t oct31 = day_number(year, 10, 31);
    const std::int64_t end_day = oct31 - weekday(oct31);
    *start = begin_day * SECS_PER_DAY + 2 * SECS_PER_HOUR;
    *end = end_day * SECS_PER_DAY + 2 * SECS_PER_HOUR;
}

std::int64_t year_of_local(std::int64_t local) {
    return civil_from_days(floor_div(local, SECS_PER_DAY)).year;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool three_letters(const char* p) { return is_letter(p[0]) && is_letter(p[1]) && is_letter(p[2]); }

}  // namespace

plat_zone plat_zone_parse(const char* tz) {
    const plat_zone fallback{5, true};
    if (tz == nullptr) return fallback;
    // Each test stops at the NUL, so a short text is never read past its end.
    if (!three_letters(tz)) return fallback;
    const char* p = tz + 3;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (!is_digit(*p)) return fallback;
    int hours = *p++ - '0';
    if (is_digit(*p)) hours = hours * 10 + (*p++ - '0');
    bool dst = false;
    if (*p != '\0') {
        if (!three_letters(p) || p[3] != '\0') return fallback;
        dst = true;
    }
    return plat_zone{negative ? -hours : hours, dst};
}

plat_zone plat_current_zone() { return plat_zone_parse(plat_getenv("TZ")); }

std::int64_t plat_local_to_utc(const plat_zone& z, int year, int month, int day, int hour,
                               int minute, int second) {
    const std::int64_t local = day_number(year, month, day) * SECS_PER_DAY +
                               static_cast<std::int64_t>(hour) * SECS_PER_HOUR +
                               static_cast<std::int64_t>(minute) * 60 + second;
    std::int64_t utc = local + static_cast<std::int64_t>(z.west_hours) * SECS_PER_HOUR;
    if (z.dst) {
        std::int64_t start, end;
        dst_bounds(year_of_local(local), &start, &end);
        if (local >= start && local < end) utc -= SECS_PER_HOUR;
    }
    return utc;
}

std::uint32_t plat_local_time(int year, int month, int day, int hour, int minute, int second) {
    const std::int64_t t =
        plat_local_to_utc(plat_current_zone(), year, month, day, hour, minute, second);
    if (t < 0) return 0;
    if (t > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(t);
}

std::int64_t plat_utc_to_local(const plat_zone& z, std::int64_t utc) {
    const std::int64_t standard = utc - static_cast<std::int64_t>(z.west_hours) * SECS_PER_HOUR;
    if (!z.dst) return standard;
    std::int64_t start, end;
    dst_bounds(year_of_local(standard), &start, &end);
    // The daylight period ends at 2:00 daylight time, 1:00 standard time.
    if (standard >= start && standard < end - SECS_PER_HOUR) return standard + SECS_PER_HOUR;
    return standard;
}

std::uint32_t plat_dos_to_time(std::uint16_t dos_date, std::uint16_t dos_time) {
    return plat_local_time(1980 + (dos_date >> 9), (dos_date >> 5) & 0x0F, dos_date & 0x1F,
                           dos_time >> 11, (dos_time >> 5) & 0x3F, 0);
}

void plat_time_to_dos(const plat_zone& z, std::int64_t utc, std::uint16_t* dos_date,
                      std::uint16_t* dos_time) {
    static const std::int64_t first = day_number(1980, 1, 1) * SECS_PER_DAY;
    static const std::int64_t last = day_number(2107, 12, 31) * SECS_PER_DAY + 86398;
    std::int64_t local = plat_utc_to_local(z, utc);
    if (local < first) local = first;
    if (local > last) local = last;
    const std::int64_t days = floor_div(local, SECS_PER_DAY);
    const int secs = static_cast<int>(local - days * SECS_PER_DAY);
    const civil c = civil_from_days(days);
    *dos_date = static_cast<std::uint16_t>(c.day | (c.month << 5) | ((c.year - 1980) << 9));
    *dos_time = static_cast<std::uint16_t>(((secs % 60) / 2) | (((secs / 60) % 60) << 5) |
                                           ((secs / 3600) << 11));
}
