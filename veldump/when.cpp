// Zone codes decoded, times in RFC 3339, RFC 5322 and asctime forms.
#include "veldump/when.h"

#include <cstdio>

namespace {

// Turns a stored time, in seconds since 1970 UTC, and its zone code into text. zone_of decodes the
// code to minutes east of UTC, shown_east falls back to UTC for an unknown zone, and civil_of
// splits the shifted seconds into calendar fields for the formatters. Time 0 means no date in the
// functions that take a vel_when; asctime_utc treats it as an ordinary time.
struct civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

// Proleptic Gregorian calendar from seconds since 1970, negative ones too.
civil civil_of(std::int64_t t) {
    // Division rounds towards zero, so a negative time needs the correction below: -1 gives day 0
    // and second -1, then day -1 and second 86399. A small time shifted west can be negative.
    std::int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    civil c{};
    c.hour = static_cast<unsigned>(secs / 3600);
    c.minute = static_cast<unsigned>(secs / 60 % 60);
    c.second = static_cast<unsigned>(secs % 60);
    // Adding 11 keeps the sum positive for negative days: day 0 gives 11 % 7 = 4, Thursday, and
    // day -1 gives 3.
    c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Counts days from 1 March of year 0, so a leap day is the last day of its year. Day 0 gives z
    // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: 1 January 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Years here begin in March, so January and February belong to the next calendar year: 369 +
    // 1600 + 1 = 1970.
    c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
    return c;
}

// Fixed English names, as these date formats demand them whatever the locale.
const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zone a time is shown in: its own when known, else UTC.
int shown_east(const zone_view& z) { return z.known ? z.east : 0; }

}  // namespace

zone_view zone_of(std::uint16_t code) {
    struct named {
        std::uint16_t code;
        const char* name;
    };
    static const named US[] = {{ZONE_EST, "EST"}, {ZONE_CST, "CST"}, {ZONE_MST, "MST"}, {ZONE_PST, "PST"},
                               {ZONE_EDT, "EDT"}, {ZONE_CDT, "CDT"}, {ZONE_MDT, "MDT"}, {ZONE_PDT, "PDT"}};
    zone_view z;
    // A number is less than a day from UTC; the flagged United States codes
    // lie far outside that range as signed values (0x4000 and up, 0xC000 and up).
    const int s = static_cast<std::int16_t>(code);
    // 0x003C is +01:00 and 0xFFC4, as -60, is -01:00. This test must come first, since negative
    // offsets have the 0x4000 bit set too. The name stays empty, which callers take as a plain
    // offset.
    if (s > -24 * 60 && s < 24 * 60) {
        z.known = true;
        z.east = s;
        return z;
    }
    if (code & 0x4000) {
        // The low 14 bits are minutes west, and the top bit adds an hour: 0x412C gives -300,
        // 0xC12C gives -240.
        const int west = code & 0x3FFF;
        z.east = (code & 0x8000) ? 60 - west : -west;
        z.known = z.east > -24 * 60 && z.east < 24 * 60;
        z.name = (code & 0x8000) ? "US-daylight" : "US-standard";
        for (const named& n : US)
            if (n.code == code) z.name = n.name;
    }
    // Here z.east may hold an offset that is out of range, which is why the formatters go through
    // shown_east.
    if (!z.known) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "zone-%04X", code);
        z.name = buf;
    }
    return z;
}

std::string rfc3339_time(const vel_when& w) {
    if (w.time == 0) return {};
    const zone_view z = zone_of(w.zone);
    const int east = shown_east(z);
    // Widened before the offset is added; in 32 unsigned bits a western offset could wrap round.
    const civil c = civil_of(static_cast<std::int64_t>(w.time) + east * 60);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month,
                          c.day, c.hour, c.minute, c.second);
    // An unknown zone is shown in UTC, so "Z" is right for it; when_text adds the zone-XXXX name.
    if (!z.known || w.zone == ZONE_UTC) {
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "Z");
    } else {
        // The sign is printed by itself, so -90 becomes "-01:30".
        const int a = east < 0 ? -east : east;
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%c%02d:%02d", east < 0 ? '-' : '+', a / 60,
                      a % 60);
    }
    return buf;
}

std::string when_text(const vel_when& w) {
    if (w.time == 0) return "no date";
    const zone_view z = zone_of(w.zone);
    return z.name.empty() ? rfc3339_time(w) : rfc3339_time(w) + " " + z.name;
}

std::string rfc5322_date(const vel_when& w) {
    if (w.time == 0) return {};
    const zone_view z = zone_of(w.zone);
    const int east = shown_east(z);
    const civil c = civil_of(static_cast<std::int64_t>(w.time) + east * 60);
    const int a = east < 0 ? -east : east;
    char buf[64];
    // "-0000": the time is UTC and its zone unknown.
    std::snprintf(buf, sizeof buf, "%s, %u %s %04lld %02u:%02u:%02u %c%02d%02d", WEEKDAYS[c.weekday], c.day,
                  MONTHS[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second,
                  east < 0 || !z.known ? '-' : '+', a / 60, a % 60);
    // Generic names such as US-standard contain a hyphen and are not added; abbreviations from the
    // US table are.
    std::string out = buf;
    // A zone's name as a comment, as mailers write it.
    if (z.known && !z.name.empty() && z.name.find('-') == std::string::npos) out += " (" + z.name + ")";
    return out;
}

std::string asctime_utc(std::uint32_t t) {
    const civil c = civil_of(t);
    char buf[40];
    // The day is padded with a blank, and unlike C's asctime no line end follows: 0 gives "Thu Jan
    // 1 00:00:00 1970".
    std::snprintf(buf, sizeof buf, "%s %s %2u %02u:%02u:%02u %lld", WEEKDAYS[c.weekday], MONTHS[c.month - 1], c.day,
                  c.hour, c.minute, c.second, static_cast<long long>(c.year));
    return buf;
}
