#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "tests/testutil.h"

namespace {

constexpr std::int64_t H = 3600;
constexpr std::int64_t DAY = 86400;

// Keeps the test's TZ changes from leaking into other tests.
class LocalTime : public testing::Test {
private:
    scoped_env tz_{"TZ"};
};

constexpr plat_zone GMT{0, false};
constexpr plat_zone EST5EDT{5, true};

std::int64_t gmt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return plat_local_to_utc(GMT, y, mo, d, h, mi, s);
}

// ---- the TZ form -------------------------------------------------------------

struct zone_case {
    const char* tz;
    int west;
    bool dst;
};

TEST(ZoneParse, AcceptsOnlyTheExactForm) {
    const zone_case cases[] = {
        {"EST5EDT", 5, true},
        {"GMT0", 0, false},
        {"CST6CDT", 6, true},
        {"PST8PDT", 8, true},
        {"XYZ-3", -3, false},
        {"GMT+0", 0, false},
        {"abc+11xyz", 11, true},
        {"GMT00", 0, false},
        {"PST08PDT", 8, true},
        {"EST05EDT", 5, true},
        {"JST-9", -9, false},
        {"AAA99", 99, false},
        // Everything else falls back to EST5EDT; the lenient readings of these
        // would all give something else.
        {nullptr, 5, true},
        {"", 5, true},
        {"AB", 5, true},
        {"GMT", 5, true},
        {"GMT+", 5, true},
        {"GMT0X", 5, true},
        {"GMT0EDT1", 5, true},
        {"EST5EDT1", 5, true},
        {"GMT0ED", 5, true},
        {"GMT0EDTX", 5, true},
        {"GMT123", 5, true},
        {"GMT 0", 5, true},
        {"GMT0 ", 5, true},
        {"GMT+-1", 5, true},
        {"E5T5", 5, true},
        {"1MT0", 5, true},
        {"GMT0E1T", 5, true},
        {"\xC7MT0", 5, true},
    };
    for (const auto& c : cases) {
        const plat_zone z = plat_zone_parse(c.tz);
        const std::string name = c.tz ? std::string("\"") + c.tz + "\"" : "nullptr";
        EXPECT_EQ(z.west_hours, c.west) << name;
        EXPECT_EQ(z.dst, c.dst) << name;
    }
}

TEST_F(LocalTime, CurrentZoneFollowsTz) {
    plat_setenv("TZ", "PST8PDT");
    EXPECT_EQ(plat_current_zone().west_hours, 8);
    EXPECT_TRUE(plat_current_zone().dst);
    plat_setenv("TZ", "XYZ-3");
    EXPECT_EQ(plat_current_zone().west_hours, -3);
    EXPECT_FALSE(plat_current_zone().dst);
    plat_setenv("TZ", nullptr);
    EXPECT_EQ(plat_current_zone().west_hours, 5);
    EXPECT_TRUE(plat_current_zone().dst);
}

// ---- local calendar time to UTC ----------------------------------------------

struct instant_case {
    plat_zone zone;
    int y, mo, d, h, mi, s;
    std::int64_t utc;
};

TEST(LocalToUtc, ZoneOffsets) {
    const instant_case cases[] = {
        {GMT, 1970, 1, 1, 0, 0, 0, 0},
        {GMT, 1986, 1, 1, 2, 34, 56, 504930896},
        {{5, false}, 1970, 1, 1, 0, 0, 0, 5 * H},
        {{-3, false}, 1970, 1, 1, 0, 0, 0, -3 * H},
        {EST5EDT, 1986, 1, 1, 2, 34, 56, 504930896 + 5 * H},
        {{6, true}, 1986, 7, 1, 12, 0, 0, 520603200 + 5 * H},
        // No daylight name: standard time all year.
        {{5, false}, 1987, 7, 1, 12, 0, 0, 552139200 + 5 * H},
        {GMT, 1969, 12, 31, 23, 59, 59, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat_local_to_utc(c.zone, c.y, c.mo, c.d, c.h, c.mi, c.s), c.utc)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
}

TEST(LocalToUtc, DaylightEdges) {
    // UTC of the same wall-clock reading in GMT, plus 5 hours (standard) or 4 (daylight).
    const instant_case cases[] = {
        // 1987 onwards: first Sunday of April (5 April 1987).
        {EST5EDT, 1987, 4, 5, 1, 59, 59, 544586399 + 5 * H},
        {EST5EDT, 1987, 4, 5, 2, 0, 0, 544586400 + 4 * H},   // the skipped hour...
        {EST5EDT, 1987, 4, 5, 2, 30, 0, 544588200 + 4 * H},  // ...counts as daylight
        {EST5EDT, 1987, 4, 5, 3, 0, 0, 544590000 + 4 * H},
        // Last Sunday of October (25 October 1987); the repeated hour is daylight.
        {EST5EDT, 1987, 10, 25, 0, 59, 59, 562121999 + 4 * H},
        {EST5EDT, 1987, 10, 25, 1, 0, 0, 562122000 + 4 * H},
        {EST5EDT, 1987, 10, 25, 1, 59, 59, 562125599 + 4 * H},
        {EST5EDT, 1987, 10, 25, 2, 0, 0, 562125600 + 5 * H},
        // Before 1987: last Sunday of April (27 April 1986), not the first (6 April).
        {EST5EDT, 1986, 4, 6, 12, 0, 0, 513172800 + 5 * H},
        {EST5EDT, 1986, 4, 27, 1, 59, 59, 514951199 + 5 * H},
        {EST5EDT, 1986, 4, 27, 2, 0, 0, 514951200 + 4 * H},
        {EST5EDT, 1986, 10, 26, 1, 30, 0, 530674200 + 4 * H},
        {EST5EDT, 1986, 10, 26, 2, 0, 0, 530676000 + 5 * H},
        // The rule stays fixed in later years: late March is still standard time.
        {EST5EDT, 2024, 3, 31, 12, 0, 0, 1711886400 + 5 * H},
        {EST5EDT, 2024, 4, 7, 12, 0, 0, 1712491200 + 4 * H},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat_local_to_utc(c.zone, c.y, c.mo, c.d, c.h, c.mi, c.s), c.utc)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
}

TEST(LocalToUtc, OutOfRangeFieldsCarry) {
    struct carry_case {
        int y, mo, d, h, mi, s;   // as given
        int ny, nmo, nd, nh, nmi, ns;  // the same instant written normally
    };
    const carry_case cases[] = {
        {1986, 3, 0, 0, 0, 0, 1986, 2, 28, 0, 0, 0},
        {1984, 3, 0, 0, 0, 0, 1984, 2, 29, 0, 0, 0},
        {1986, 1, 0, 12, 0, 0, 1985, 12, 31, 12, 0, 0},
        {1986, 3, -1, 0, 0, 0, 1986, 2, 27, 0, 0, 0},
        {1986, 1, 1, 25, 0, 0, 1986, 1, 2, 1, 0, 0},
        {1986, 12, 31, 24, 0, 0, 1987, 1, 1, 0, 0, 0},
        {1986, 13, 1, 0, 0, 0, 1987, 1, 1, 0, 0, 0},
        {1986, 25, 1, 0, 0, 0, 1988, 1, 1, 0, 0, 0},
        {1986, 0, 15, 0, 0, 0, 1985, 12, 15, 0, 0, 0},
        {1986, -11, 1, 0, 0, 0, 1985, 1, 1, 0, 0, 0},
        {1986, -12, 1, 0, 0, 0, 1984, 12, 1, 0, 0, 0},
        {1986, 1, 366, 0, 0, 0, 1987, 1, 1, 0, 0, 0},
        {1986, 1, 1, 0, -1, 0, 1985, 12, 31, 23, 59, 0},
        {1986, 1, 1, 0, 0, -1, 1985, 12, 31, 23, 59, 59},
        {1986, 1, 1, 0, 90, 75, 1986, 1, 1, 1, 31, 15},
        {1980, 0, 0, 0, 0, 0, 1979, 11, 30, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gmt(c.y, c.mo, c.d, c.h, c.mi, c.s), gmt(c.ny, c.nmo, c.nd, c.nh, c.nmi, c.ns))
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
}

TEST(LocalToUtc, DaylightIsJudgedAfterCarrying) {
    const std::int64_t apr5_1987_noon_edt = 544622400 + 4 * H;
    EXPECT_EQ(plat_local_to_utc(EST5EDT, 1987, 3, 36, 12, 0, 0), apr5_1987_noon_edt);
    EXPECT_EQ(plat_local_to_utc(EST5EDT, 1987, 4, 4, 36, 0, 0), apr5_1987_noon_edt);
    // Month 16 of 1986 is April 1987: the 1987 rule applies, under which
    // 5 April is already daylight time (under the 1986 rule it would not be).
    EXPECT_EQ(plat_local_to_utc(EST5EDT, 1986, 16, 5, 12, 0, 0), apr5_1987_noon_edt);
    // 4 April 26:00 is 5 April 2:00, the first daylight instant.
    EXPECT_EQ(plat_local_to_utc(EST5EDT, 1987, 4, 4, 26, 0, 0), 544586400 + 4 * H);
    // 24 October 25:30 is the repeated hour of 25 October.
    EXPECT_EQ(plat_local_to_utc(EST5EDT, 1987, 10, 24, 25, 30, 0), 562123800 + 4 * H);
}

TEST(LocalToUtc, EveryFourthYearIsLeap) {
    EXPECT_EQ(gmt(2000, 2, 29), 951782400);
    EXPECT_EQ(gmt(1986, 3, 1) - gmt(1986, 2, 28), DAY);
    EXPECT_EQ(gmt(1984, 3, 1) - gmt(1984, 2, 28), 2 * DAY);
    // Century years too, unlike the Gregorian calendar.
    EXPECT_EQ(gmt(2100, 3, 1) - gmt(2100, 2, 28), 2 * DAY);
    EXPECT_EQ(gmt(1900, 3, 1) - gmt(1900, 2, 28), 2 * DAY);
    EXPECT_EQ(gmt(2100, 3, 1), 4107628800);
    EXPECT_EQ(gmt(2101, 1, 1) - gmt(2100, 1, 1), 366 * DAY);
    EXPECT_EQ(gmt(1968, 1, 1), -731 * DAY);
    EXPECT_EQ(gmt(1901, 1, 1) - gmt(1900, 1, 1), 366 * DAY);
}

// ---- the stored time -----------------------------------------------------------

TEST_F(LocalTime, StoredTimeClampsToThe32BitRange) {
    plat_setenv("TZ", "GMT0");
    EXPECT_EQ(plat_local_time(1970, 1, 1, 0, 0, 0), 0u);
    EXPECT_EQ(plat_local_time(1970, 1, 1, 0, 0, 1), 1u);
    EXPECT_EQ(plat_local_time(1969, 12, 31, 23, 59, 59), 0u);
    EXPECT_EQ(plat_local_time(1900, 1, 1, 0, 0, 0), 0u);
    // 2100 has a 29 February here, so the last second is on 6 February 2106.
    EXPECT_EQ(plat_local_time(2106, 2, 6, 6, 28, 14), 0xFFFFFFFEu);
    EXPECT_EQ(plat_local_time(2106, 2, 6, 6, 28, 15), 0xFFFFFFFFu);
    EXPECT_EQ(plat_local_time(2106, 2, 6, 6, 28, 16), 0xFFFFFFFFu);
    EXPECT_EQ(plat_local_time(9999, 1, 1, 0, 0, 0), 0xFFFFFFFFu);

    // The clamp is on the UTC instant, not on the local reading.
    plat_setenv("TZ", nullptr);
    EXPECT_EQ(plat_local_time(1969, 12, 31, 20, 0, 0), 3600u);
    EXPECT_EQ(plat_local_time(1969, 12, 31, 18, 59, 59), 0u);
    EXPECT_EQ(plat_local_time(2106, 2, 6, 1, 28, 15), 0xFFFFFFFFu);
    EXPECT_EQ(plat_local_time(2106, 2, 6, 1, 28, 14), 0xFFFFFFFEu);
    EXPECT_EQ(plat_local_time(1986, 1, 1, 2, 34, 56), 504948896u);
}

// ---- UTC to local --------------------------------------------------------------

TEST(UtcToLocal, DaylightEdges) {
    struct back_case {
        plat_zone zone;
        std::int64_t utc;
        std::int64_t local;  // as seconds counted as if UTC
    };
    const back_case cases[] = {
        {EST5EDT, 544586399 + 5 * H, 544586399},  // 1987-04-05 01:59:59 EST
        {EST5EDT, 544586400 + 5 * H, 544590000},  // one second later: 03:00 EDT
        {EST5EDT, 562125599 + 4 * H, 562125599},  // 1987-10-25 01:59:59 EDT
        {EST5EDT, 562125600 + 4 * H, 562122000},  // one second later: 01:00 EST
        {EST5EDT, 514951200 + 5 * H, 514954800},  // 1986-04-27 03:00 EDT
        {EST5EDT, 513172800 + 5 * H, 513172800},  // 1986-04-06 noon, still EST
        {{5, false}, 552139200 + 5 * H, 552139200},
        {{-3, false}, 0, 3 * H},
        {GMT, -1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(plat_utc_to_local(c.zone, c.utc), c.local) << c.utc;
}

TEST(UtcToLocal, RoundTripsExceptTheRepeatedHour) {
    const plat_zone zones[] = {EST5EDT, {6, true}, {-10, true}, GMT, {-3, false}};
    const std::int64_t from = gmt(1985, 12, 25);
    const std::int64_t to = gmt(1989, 1, 5);
    constexpr std::int64_t step = 60;
    for (const plat_zone& z : zones) {
        long mismatches = 0;
        for (std::int64_t utc = from; utc < to; utc += step) {
            // The local reading counts seconds from 1970 as if UTC: it goes
            // back in as a carried seconds field.
            const std::int64_t local = plat_utc_to_local(z, utc);
            const std::int64_t again =
                plat_local_to_utc(z, 1970, 1, 1, 0, 0, static_cast<int>(local));
            if (again != utc) {
                ++mismatches;
                // Only the repeated autumn hour is ambiguous; it reads as daylight.
                EXPECT_EQ(again, utc - H) << "zone " << z.west_hours << " utc " << utc;
            }
        }
        // Three autumn hours (1986, 1987, 1988) for each zone with daylight time.
        EXPECT_EQ(mismatches, z.dst ? 3 * H / step : 0) << "zone " << z.west_hours;
    }
}

// ---- DOS stamps ----------------------------------------------------------------

constexpr std::uint16_t dos_date(int y, int mo, int d) {
    return static_cast<std::uint16_t>(d | mo << 5 | (y - 1980) << 9);
}
constexpr std::uint16_t dos_time(int h, int mi, int s) {
    return static_cast<std::uint16_t>(s / 2 | mi << 5 | h << 11);
}

TEST_F(LocalTime, DosStampToTime) {
    plat_setenv("TZ", "GMT0");
    // The two-second field is dropped.
    EXPECT_EQ(plat_dos_to_time(dos_date(1986, 1, 1), dos_time(2, 34, 56)), 504930840u);
    EXPECT_EQ(plat_dos_to_time(dos_date(1980, 1, 1), 0), 315532800u);
    // Day and month 0 carry backwards into 1979.
    EXPECT_EQ(plat_dos_to_time(0, 0), 312768000u);
    // Day 31 of month 15 of 2107 is past the 32-bit range.
    EXPECT_EQ(plat_dos_to_time(0xFFFF, 0xFFFF), 0xFFFFFFFFu);

    plat_setenv("TZ", nullptr);
    EXPECT_EQ(plat_dos_to_time(dos_date(1987, 7, 1), dos_time(12, 0, 0)), 552139200u + 4 * H);
    EXPECT_EQ(plat_dos_to_time(dos_date(1987, 1, 1), dos_time(12, 0, 0)),
              static_cast<std::uint32_t>(gmt(1987, 1, 1, 17)));
}

TEST(TimeToDos, ConvertsAndClamps) {
    struct dos_case {
        plat_zone zone;
        std::int64_t utc;
        std::uint16_t date, time;
    };
    const dos_case cases[] = {
        {GMT, 504930896, dos_date(1986, 1, 1), dos_time(2, 34, 56)},
        {GMT, 504930897, dos_date(1986, 1, 1), dos_time(2, 34, 56)},
        {EST5EDT, 504930896, dos_date(1985, 12, 31), dos_time(21, 34, 56)},
        {EST5EDT, 552139200 + 4 * H, dos_date(1987, 7, 1), dos_time(12, 0, 0)},
        {{-3, false}, 504930896, dos_date(1986, 1, 1), dos_time(5, 34, 56)},
        {GMT, 4107585600, dos_date(2100, 2, 29), dos_time(12, 0, 0)},
        // Before 1980-01-01 00:00 local time.
        {GMT, 0, dos_date(1980, 1, 1), 0},
        {GMT, -100000, dos_date(1980, 1, 1), 0},
        {GMT, 315532799, dos_date(1980, 1, 1), 0},
        {GMT, 315532802, dos_date(1980, 1, 1), dos_time(0, 0, 2)},
        {EST5EDT, 315532800, dos_date(1980, 1, 1), 0},  // 1979-12-31 19:00 local
        {EST5EDT, 315532800 + 5 * H + 2, dos_date(1980, 1, 1), dos_time(0, 0, 2)},
        // After 2107-12-31 23:59:58 local time.
        {GMT, 4354905598, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {GMT, 4354905599, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {GMT, std::int64_t{1} << 40, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {{-10, false}, 4354905598 - 9 * H, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
    };
    for (const auto& c : cases) {
        std::uint16_t date = 1, time = 1;
        plat_time_to_dos(c.zone, c.utc, &date, &time);
        EXPECT_EQ(date, c.date) << c.utc;
        EXPECT_EQ(time, c.time) << c.utc;
    }
}

TEST_F(LocalTime, DosStampsRoundTrip) {
    plat_setenv("TZ", nullptr);
    const std::uint16_t stamps[][2] = {
        {dos_date(1980, 1, 1), 0},
        {dos_date(1986, 4, 27), dos_time(1, 59, 0)},
        {dos_date(1986, 4, 27), dos_time(3, 0, 0)},
        {dos_date(1987, 10, 25), dos_time(0, 59, 0)},
        {dos_date(1987, 10, 25), dos_time(2, 0, 0)},
        {dos_date(1999, 12, 31), dos_time(23, 59, 0)},
        {dos_date(2024, 2, 29), dos_time(12, 34, 0)},
        {dos_date(2100, 2, 29), dos_time(6, 0, 0)},
    };
    for (const auto& s : stamps) {
        std::uint16_t date = 0, time = 0;
        plat_time_to_dos(plat_current_zone(), plat_dos_to_time(s[0], s[1]), &date, &time);
        EXPECT_EQ(date, s[0]);
        EXPECT_EQ(time, s[1]);
    }
}

}  // namespace
