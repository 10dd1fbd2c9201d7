// The local-time rule of the importers. The classic TZ form (EST5EDT) keeps
// the DOS programs' rule: a fixed daylight period from April to October and a
// calendar where every fourth year is a leap year, computed here rather than
// taken from the C library, so that every machine stores the same seconds for
// the same source text whatever its zone database says. The POSIX form is
// computed here too; only a zoneinfo name goes to the C library.
//
// The calendar goes with the rule: a zone that follows the April-October rule
// (the classic form, and a POSIX zone with a daylight name but no rule) or has
// no daylight time counts every fourth year as a leap year, as the DOS
// programs do; a zone with an explicit POSIX rule, as Unix reads it, and a
// zoneinfo zone use the Gregorian calendar. The two differ only from
// 1 March 2100 on.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace {

constexpr std::int64_t SECS_PER_DAY = 86400;
constexpr std::int64_t SECS_PER_HOUR = 3600;
// Days in four years: the leap cycle of the DOS calendar.
constexpr std::int64_t DAYS_PER_CYCLE = 4 * 365 + 1;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// ---- the DOS calendar: every year divisible by 4 is a leap year ---------------

bool is_leap(std::int64_t year) { return floor_mod(year, 4) == 0; }

// Days from 1970-01-01 to January 1 of `year`.
std::int64_t days_before_year(std::int64_t year) {
    // 492 = leap years up to 1969 counted from year 0 the same way.
    return 365 * (year - 1970) + floor_div(year - 1, 4) - 492;
}

constexpr int CUM_DAYS[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

struct civil {
    std::int64_t year;
    int month, day;  // 1-based
};

civil dos_civil_from_days(std::int64_t day_num) {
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

// ---- the Gregorian calendar ---------------------------------------------------

bool gregorian_leap(std::int64_t year) {
    return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

// Day number (0 = 1970-01-01) of a valid Gregorian date; eras of 400 years.
std::int64_t gregorian_days(std::int64_t year, int month, int day) {
    if (month <= 2) --year;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

civil gregorian_civil_from_days(std::int64_t day_num) {
    const std::int64_t z = day_num + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// ---- either calendar ------------------------------------------------------------

bool gregorian_zone(const plat_zone& z) { return z.posix_rule || !z.system.empty(); }

// Day number (0 = 1970-01-01) of a date; the month carries into the year and
// the day may lie outside its month.
std::int64_t day_number(bool gregorian, std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t m0 = month - 1;
    year += floor_div(m0, 12);
    const int m = static_cast<int>(floor_mod(m0, 12));
    if (gregorian) return gregorian_days(year, m + 1, 1) + (day - 1);
    std::int64_t days = days_before_year(year) + CUM_DAYS[m] + (day - 1);
    if (m >= 2 && is_leap(year)) ++days;
    return days;
}

civil civil_from_days(bool gregorian, std::int64_t day_num) {
    return gregorian ? gregorian_civil_from_days(day_num) : dos_civil_from_days(day_num);
}

std::int64_t year_of_local(bool gregorian, std::int64_t local) {
    return civil_from_days(gregorian, floor_div(local, SECS_PER_DAY)).year;
}

std::int64_t local_seconds(bool gregorian, int year, int month, int day, int hour, int minute,
                           int second) {
    return day_number(gregorian, year, month, day) * SECS_PER_DAY +
           static_cast<std::int64_t>(hour) * SECS_PER_HOUR + static_cast<std::int64_t>(minute) * 60 +
           second;
}

// 0 = Sunday; 1970-01-01 was a Thursday.
int weekday(std::int64_t day_num) { return static_cast<int>(floor_mod(day_num + 4, 7)); }

// ---- when daylight time begins and ends -------------------------------------------

// The local seconds (counted as if UTC) at which daylight time begins
// (standard time) and ends (daylight time) in `year`.
struct dst_period {
    std::int64_t start, end;
};

// 2:00 on the first Sunday of April (the last one before 1987) and 2:00 on the
// last Sunday of October, in the DOS calendar.
dst_period dos_period(std::int64_t year) {
    std::int64_t begin_day;
    if (year >= 1987) {
        const std::int64_t apr1 = day_number(false, year, 4, 1);
        begin_day = apr1 + (7 - weekday(apr1)) % 7;
    } else {
        const std::int64_t apr30 = day_number(false, year, 4, 30);
        begin_day = apr30 - weekday(apr30);
    }
    const std::int64_t oct31 = day_number(false, year, 10, 31);
    const std::int64_t end_day = oct31 - weekday(oct31);
    return dst_period{begin_day * SECS_PER_DAY + 2 * SECS_PER_HOUR,
                      end_day * SECS_PER_DAY + 2 * SECS_PER_HOUR};
}

// One end of a POSIX rule in `year`, in the Gregorian calendar.
std::int64_t change_in(const plat_zone_change& c, std::int64_t year) {
    const std::int64_t jan1 = gregorian_days(year, 1, 1);
    std::int64_t day;
    if (c.form == 'J') {
        // J60 is 1 March in every year.
        day = jan1 + c.day - 1 + ((c.day >= 60 && gregorian_leap(year)) ? 1 : 0);
    } else if (c.form == 'D') {
        day = jan1 + c.day;
    } else {
        const std::int64_t first = gregorian_days(year, c.month, 1);
        day = first + (c.day - weekday(first) + 7) % 7 + 7 * (c.week - 1);
        const std::int64_t next_month = c.month == 12 ? gregorian_days(year + 1, 1, 1)
                                                      : gregorian_days(year, c.month + 1, 1);
        while (day >= next_month) day -= 7;  // week 5: the last such day
    }
    return day * SECS_PER_DAY + c.time;
}

dst_period period_in(const plat_zone& z, std::int64_t year) {
    if (!z.posix_rule) return dos_period(year);
    return dst_period{change_in(z.start, year), change_in(z.end, year)};
}

// Whether the local reading `t` lies in daylight time, where `end` is the
// period's end on the same clock as `t`. The start and end are compared as
// instants to tell a period that spans the new year (southern zones).
bool in_period(const plat_zone& z, const dst_period& p, std::int64_t end, std::int64_t t) {
    const bool spans_new_year = z.posix_rule && p.start + z.west > p.end + z.dst_west;
    if (spans_new_year) return t >= p.start || t < end;
    return t >= p.start && t < end;
}

// ---- zoneinfo zones, through the C library ------------------------------------------

// Whether `name` (a TZ value without its ':') is a zone file the C library
// will read: one beginning with the zone-file magic, under TZDIR (as the C
// library looks) or the system's folder, or at an absolute path.
bool zoneinfo_zone(const char* name) {
    if (*name == '\0') return false;
    std::string path;
    if (name[0] != '/') {
        const char* dir = plat_getenv("TZDIR");
        path = (dir != nullptr && *dir != '\0') ? dir : "/usr/share/zoneinfo";
        path += '/';
    }
    path += name;
    struct stat st;
    // Only regular files: a FIFO would hang the open.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char magic[4];
    const bool ok = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "TZif", 4) == 0;
    std::fclose(f);
    return ok;
}

// Holds TZ at a zoneinfo zone's value while the C library converts. In the
// programs it already is; only a caller holding some other zone makes it
// change (and it is put back afterwards).
class c_library_zone {
public:
    explicit c_library_zone(const std::string& tz) {
        const char* now = plat_getenv("TZ");
        if (now == nullptr || tz != now) {
            was_set_ = now != nullptr;
            if (was_set_) old_ = now;
            plat_setenv("TZ", tz.c_str());
            changed_ = true;
        }
        // localtime_r does not look at TZ again by itself; tzset does, and
        // returns at once when the value is the one it has read.
        tzset();
    }
    ~c_library_zone() {
        if (changed_) plat_setenv("TZ", was_set_ ? old_.c_str() : nullptr);
    }
    c_library_zone(const c_library_zone&) = delete;
    c_library_zone& operator=(const c_library_zone&) = delete;

private:
    bool changed_ = false, was_set_ = false;
    std::string old_;
};

// Seconds east of UTC at the instant `utc` (local minus UTC); 0 where the C
// library cannot tell.
std::int64_t c_library_offset(std::int64_t utc) {
    if (utc < std::numeric_limits<std::time_t>::min() || utc > std::numeric_limits<std::time_t>::max())
        return 0;
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    const std::int64_t local = gregorian_days(tm.tm_year + std::int64_t{1900}, tm.tm_mon + 1, tm.tm_mday) *
                                   SECS_PER_DAY +
                               tm.tm_hour * SECS_PER_HOUR + tm.tm_min * 60 + tm.tm_sec;
    return local - utc;
}

// mktime is not used: for a time shown twice glibc's answer depends on the
// calls made before it. The offsets a day either side of the reading are
// tried instead; the zones change far less often than that.
std::int64_t c_library_local_to_utc(const plat_zone& z, std::int64_t local) {
    const c_library_zone in_zone(z.system);
    const std::int64_t before = c_library_offset(local - SECS_PER_DAY);
    const std::int64_t after = c_library_offset(local + SECS_PER_DAY);
    const std::int64_t early = local - before, late = local - after;
    if (before == after) return early;
    const bool early_ok = c_library_offset(early) == before;
    const bool late_ok = c_library_offset(late) == after;
    if (early_ok && late_ok) return early < late ? early : late;  // shown twice: the first
    if (early_ok) return early;
    return late;  // skipped (or the only fit): the offset after the change
}

// ---- reading TZ -------------------------------------------------------------------

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool three_letters(const char* p) { return is_letter(p[0]) && is_letter(p[1]) && is_letter(p[2]); }

// The classic form, exactly as the DOS programs read it.
bool parse_classic(const char* tz, plat_zone* z) {
    // Each test stops at the NUL, so a short text is never read past its end.
    if (!three_letters(tz)) return false;
    const char* p = tz + 3;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (!is_digit(*p)) return false;
    int hours = *p++ - '0';
    if (is_digit(*p)) hours = hours * 10 + (*p++ - '0');
    bool dst = false;
    if (*p != '\0') {
        if (!three_letters(p) || p[3] != '\0') return false;
        dst = true;
    }
    *z = plat_zone{negative ? -hours : hours, dst};
    return true;
}

// A zone name: three or more letters, or <...> holding three or more
// letters, digits, '+' and '-'.
bool read_name(const char*& p) {
    if (*p == '<') {
        const char* q = p + 1;
        while (is_letter(*q) || is_digit(*q) || *q == '+' || *q == '-') ++q;
        if (*q != '>' || q - (p + 1) < 3) return false;
        p = q + 1;
        return true;
    }
    const char* q = p;
    while (is_letter(*q)) ++q;
    if (q - p < 3) return false;
    p = q;
    return true;
}

// 1 to `digits` decimal digits, no more, of at most `max`.
bool read_number(const char*& p, int digits, int max, int* out) {
    if (!is_digit(*p)) return false;
    int n = 0;
    for (int i = 0; i < digits && is_digit(*p); ++i) n = n * 10 + (*p++ - '0');
    if (is_digit(*p) || n > max) return false;
    *out = n;
    return true;
}

// [+-]hh[:mm[:ss]] with hours of up to `hour_digits` digits and at most
// `max_hours`, as seconds (negative after '-').
bool read_hms(const char*& p, int hour_digits, int max_hours, std::int32_t* out) {
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int h = 0, m = 0, s = 0;
    if (!read_number(p, hour_digits, max_hours, &h)) return false;
    if (*p == ':') {
        ++p;
        if (!read_number(p, 2, 59, &m)) return false;
        if (*p == ':') {
            ++p;
            if (!read_number(p, 2, 59, &s)) return false;
        }
    }
    const std::int32_t v = h * 3600 + m * 60 + s;
    *out = negative ? -v : v;
    return true;
}

// Jn, n or Mm.w.d, then an optional /time (hours up to 167, a sign allowed).
bool read_change(const char*& p, plat_zone_change* c) {
    if (*p == 'J') {
        ++p;
        c->form = 'J';
        if (!read_number(p, 3, 365, &c->day) || c->day < 1) return false;
    } else if (*p == 'M') {
        ++p;
        c->form = 'M';
        if (!read_number(p, 2, 12, &c->month) || c->month < 1 || *p++ != '.') return false;
        if (!read_number(p, 1, 5, &c->week) || c->week < 1 || *p++ != '.') return false;
        if (!read_number(p, 1, 6, &c->day)) return false;
    } else {
        c->form = 'D';
        if (!read_number(p, 3, 365, &c->day)) return false;
    }
    c->time = 2 * 3600;
    if (*p == '/') {
        ++p;
        if (!read_hms(p, 3, 167, &c->time)) return false;
    }
    return true;
}

// std offset [dst [offset] [,start[/time],end[/time]]]
bool parse_posix(const char* tz, plat_zone* out) {
    const char* p = tz;
    plat_zone z;
    if (!read_name(p) || !read_hms(p, 2, 24, &z.west)) return false;
    z.dst = false;
    z.dst_west = z.west;
    if (*p != '\0') {
        if (!read_name(p)) return false;
        z.dst = true;
        z.dst_west = z.west - 3600;
        if (*p != '\0' && *p != ',' && !read_hms(p, 2, 24, &z.dst_west)) return false;
        if (*p == ',') {
            ++p;
            if (!read_change(p, &z.start) || *p++ != ',' || !read_change(p, &z.end)) return false;
            z.posix_rule = true;
        }
        if (*p != '\0') return false;
    }
    *out = z;
    return true;
}

}  // namespace

plat_zone plat_zone_parse(const char* tz, bool* understood) {
    if (understood) *understood = true;
    plat_zone z;
    if (tz == nullptr) return z;
    // Set and empty is UTC, as the C library reads it.
    if (tz[0] == '\0') return plat_zone{0, false};
    if (tz[0] == ':') {
        if (zoneinfo_zone(tz + 1)) {
            z.system = tz;
            return z;
        }
    } else if (parse_classic(tz, &z) || parse_posix(tz, &z)) {
        return z;
    } else if (zoneinfo_zone(tz)) {
        // UTC, Japan, EST and Europe/Berlin alike: a name the two forms
        // do not read is looked up as the C library would.
        z.system = tz;
        return z;
    }
    if (understood) *understood = false;
    return plat_zone{};
}

namespace {

// The importers convert a time per message: the value is compared, not
// parsed again (a zoneinfo name would mean a file read each time).
// Worker threads convert times too; TZ itself never changes while they run.
std::mutex filling;
struct {
    bool filled = false, set = false, refused = false, warned = false;
    std::string value;
    plat_zone zone;
} cache;  // GUARDED_BY(filling)
// The zone the C library takes when TZ is unset.
std::string system_zone_file = "/etc/localtime";  // GUARDED_BY(filling)

// Whether the zone file at `path` keeps other hours than EST5EDT does, so
// that times read with TZ unset are not the machine's local times. The
// zone's present rule is the TZ text that ends a zone file of version 2 or
// later; only 5 hours west with daylight time 4 hours west counts as
// EST5EDT, whatever the days of the change (America/New_York, EST5EDT).
// No file, or one that is no zone file, names no zone: false.
bool system_zone_differs(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char head[5];
    const bool zone_file = std::fread(head, 1, 5, f) == 5 && std::memcmp(head, "TZif", 4) == 0;
    // The TZ text is a line of its own at the very end, "\nTEXT\n"; 256
    // bytes hold any real one.
    std::string tail;
    if (zone_file && head[4] >= '2') {
        const long from = st.st_size > 256 ? static_cast<long>(st.st_size - 256) : 0;
        char buf[256];
        if (std::fseek(f, from, SEEK_SET) == 0) tail.assign(buf, std::fread(buf, 1, sizeof buf, f));
    }
    std::fclose(f);
    if (!zone_file) return false;
    if (tail.size() < 2 || tail.back() != '\n') return true;
    const std::size_t nl = tail.rfind('\n', tail.size() - 2);
    if (nl == std::string::npos) return true;
    const std::string text = tail.substr(nl + 1, tail.size() - nl - 2);
    plat_zone z;
    if (!parse_classic(text.c_str(), &z) && !parse_posix(text.c_str(), &z)) return true;
    return !(z.west == 5 * 3600 && z.dst && z.dst_west == 4 * 3600);
}

}  // namespace

void plat_set_system_zone_file(const char* path) {
    const std::lock_guard<std::mutex> lock(filling);
    system_zone_file = path != nullptr ? path : "/etc/localtime";
    cache.warned = false;
}

const plat_zone& plat_current_zone(bool quiet) {
    const std::lock_guard<std::mutex> lock(filling);
    const char* tz = plat_getenv("TZ");
    if (!cache.filled || cache.set != (tz != nullptr) || (tz != nullptr && cache.value != tz)) {
        bool understood = true;
        cache.zone = plat_zone_parse(tz, &understood);
        cache.filled = true;
        cache.set = tz != nullptr;
        cache.value = tz != nullptr ? tz : "";
        cache.refused = !understood;
        cache.warned = false;
    }
    if (cache.refused && !cache.warned && !quiet) {
        cache.warned = true;
        std::string line = "TZ '";
        for (const char c : cache.value) {
            const auto b = static_cast<unsigned char>(c);
            line += (b < 0x20 || b == 0x7F) ? '?' : c;
        }
        line += "' not understood: using EST5EDT\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (!cache.set && !cache.warned && !quiet) {
        cache.warned = true;
        if (system_zone_differs(system_zone_file)) {
            static const char note[] =
                "TZ not set: dates read as EST5EDT (set TZ, for example TZ=:/etc/localtime)\n";
            std::fwrite(note, 1, sizeof note - 1, stderr);
        }
    }
    return cache.zone;
}

std::int64_t plat_local_to_utc(const plat_zone& z, int year, int month, int day, int hour,
                               int minute, int second) {
    const bool gregorian = gregorian_zone(z);
    const std::int64_t local = local_seconds(gregorian, year, month, day, hour, minute, second);
    if (!z.system.empty()) return c_library_local_to_utc(z, local);
    if (z.dst) {
        // Read on one clock, start and end make the skipped hour and the
        // repeated one both daylight time.
        const dst_period p = period_in(z, year_of_local(gregorian, local));
        if (in_period(z, p, p.end, local)) return local + z.dst_west;
    }
    return local + z.west;
}

std::uint32_t plat_local_time(int year, int month, int day, int hour, int minute, int second) {
    const std::int64_t t =
        plat_local_to_utc(plat_current_zone(), year, month, day, hour, minute, second);
    if (t < 0) return 0;
    if (t > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(t);
}

std::int64_t plat_utc_to_local(const plat_zone& z, std::int64_t utc) {
    if (!z.system.empty()) {
        const c_library_zone in_zone(z.system);
        return utc + c_library_offset(utc);
    }
    const std::int64_t standard = utc - z.west;
    if (!z.dst) return standard;
    const dst_period p = period_in(z, year_of_local(gregorian_zone(z), standard));
    // The period ends at its end on the daylight clock, earlier or later on
    // the standard one by the daylight shift.
    const std::int64_t end = p.end - (z.west - z.dst_west);
    if (in_period(z, p, end, standard)) return utc - z.dst_west;
    return standard;
}

std::uint32_t plat_dos_to_time(std::uint16_t dos_date, std::uint16_t dos_time) {
    return plat_local_time(1980 + (dos_date >> 9), (dos_date >> 5) & 0x0F, dos_date & 0x1F,
                           dos_time >> 11, (dos_time >> 5) & 0x3F, 0);
}

void plat_time_to_dos(const plat_zone& z, std::int64_t utc, std::uint16_t* dos_date,
                      std::uint16_t* dos_time) {
    const bool gregorian = gregorian_zone(z);
    const std::int64_t first = day_number(gregorian, 1980, 1, 1) * SECS_PER_DAY;
    const std::int64_t last = day_number(gregorian, 2107, 12, 31) * SECS_PER_DAY + 86398;
    std::int64_t local = plat_utc_to_local(z, utc);
    if (local < first) local = first;
    if (local > last) local = last;
    const std::int64_t days = floor_div(local, SECS_PER_DAY);
    const int secs = static_cast<int>(local - days * SECS_PER_DAY);
    const civil c = civil_from_days(gregorian, days);
    *dos_date = static_cast<std::uint16_t>(c.day | (c.month << 5) | ((c.year - 1980) << 9));
    *dos_time = static_cast<std::uint16_t>(((secs % 60) / 2) | (((secs / 60) % 60) << 5) |
                                           ((secs / 3600) << 11));
}
