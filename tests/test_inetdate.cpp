// Date values of Internet messages: fields by tokens, zone codes, and which
// dates are true instants and which are local time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "rfc822/rfc822.h"
#include "platform/platform.h"
#include "tests/testutil.h"

namespace {

// Seconds since 1970 of a UTC calendar time (proleptic Gregorian, which agrees
// with the importers' calendar from 1901 to 2099).
constexpr std::int64_t utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}
constexpr std::int64_t H = 3600;
// A date whose seconds do not depend on TZ.
constexpr std::int64_t SAME = -1;

std::uint16_t minutes(int m) { return static_cast<std::uint16_t>(m); }

struct date_case {
    const char* text;
    std::int64_t gmt0;     // seconds under TZ=GMT0
    std::int64_t est5edt;  // under TZ unset, or SAME
    std::uint16_t zone;
};

class InetDate : public testing::Test {
protected:
    // The value in a heap block of exactly its size, so that the address
    // sanitizer sees any read past its end.
    static vel_when parse(std::string_view text) {
        auto buf = std::make_unique<char[]>(text.size());
        std::memcpy(buf.get(), text.data(), text.size());
        return parse_rfc822_date(std::string_view(buf.get(), text.size()));
    }
    static void expect_all(const date_case* begin, const date_case* end) {
        for (const char* tz : {"GMT0", static_cast<const char*>(nullptr)}) {
            plat_setenv("TZ", tz);
            for (const date_case* c = begin; c != end; ++c) {
                SCOPED_TRACE(std::string("\"") + c->text + "\" under TZ " + (tz ? tz : "unset"));
                const std::int64_t want = tz || c->est5edt == SAME ? c->gmt0 : c->est5edt;
                const vel_when w = parse(c->text);
                EXPECT_EQ(w.time, static_cast<std::uint32_t>(want));
                EXPECT_EQ(w.zone, c->zone);
            }
        }
    }

private:
    scoped_env tz_{"TZ"};
};

TEST_F(InetDate, ExamplesOfTheDateLine) {
    const date_case cases[] = {
        {"Mon, 01 Jan 94 12:34:56 GMT", utc(1994, 1, 1, 12, 34, 56), SAME, ZONE_UTC},
        {"Tue, 15 Nov 1994 08:12:31 -0500", utc(1994, 11, 15, 13, 12, 31), SAME, minutes(-300)},
        {"01 Jan 94 12:34 EST", utc(1994, 1, 1, 17, 34), SAME, ZONE_EST},
        {"01 Jan 94 12:34:56 PDT", utc(1994, 1, 1, 19, 34, 56), SAME, ZONE_PDT},
        // A time without seconds, with a weekday and a two-digit year.
        {"Mon, 01 Jan 94 12:34 EST", utc(1994, 1, 1, 17, 34), SAME, ZONE_EST},
        {"Mon, 1 Jan 94 12:34 EST", utc(1994, 1, 1, 17, 34), SAME, ZONE_EST},
        {"1 Jan 94 12:34 EST", utc(1994, 1, 1, 17, 34), SAME, ZONE_EST},
        // Trailing blanks of the line and a comment after the zone.
        {"Sat, 01 Jan 94 12:34:56 EST ", utc(1994, 1, 1, 17, 34, 56), SAME, ZONE_EST},
        {"Sat, 01 Jan 94 12:34:56 EST (Eastern)", utc(1994, 1, 1, 17, 34, 56), SAME, ZONE_EST},
        {"Tue, 15 Nov 1994 08:12:31 +0530", utc(1994, 11, 15, 2, 42, 31), SAME, minutes(330)},
        {"Sat, 1 Jan 94 12:34:56 N", utc(1994, 1, 1, 12, 34, 56), utc(1994, 1, 1, 17, 34, 56), minutes(60)},
        {"Sat, 1 Jan 94 12:34:56 Z", utc(1994, 1, 1, 12, 34, 56), utc(1994, 1, 1, 17, 34, 56), 0},
        {"Sat, 1 Jan 94 12:34:56 J", utc(1994, 1, 1, 12, 34, 56), utc(1994, 1, 1, 17, 34, 56), 0},
    };
    expect_all(std::begin(cases), std::end(cases));
}

TEST_F(InetDate, FieldsAreReadByTokens) {
    const date_case cases[] = {
        // Days of one digit, years of two, three and four digits.
        {"Sun, 2 Jan 2000 03:04:05 GMT", utc(2000, 1, 2, 3, 4, 5), SAME, 0},
        {"2 Jan 2000 03:04:05 GMT", utc(2000, 1, 2, 3, 4, 5), SAME, 0},
        {"Mon, 1 Jan 101 00:00:00 GMT", utc(2001, 1, 1), SAME, 0},
        {"Tue, 29 Feb 00 00:00:00 GMT", utc(2000, 2, 29), SAME, 0},
        {"Wed, 31 Dec 69 00:00:00 GMT", utc(2069, 12, 31), SAME, 0},
        {"Thu, 1 Jan 70 00:00:00 GMT", 0, SAME, 0},
        // Comments anywhere, nested, and tabs and commas between the fields.
        {"Tue (a day), 15 Nov 1994 (nested (one)) 08:12:31 -0500 (EST)", utc(1994, 11, 15, 13, 12, 31), SAME,
         minutes(-300)},
        {"Tue,\t15\tNov 1994, 08:12:31\t-0500", utc(1994, 11, 15, 13, 12, 31), SAME, minutes(-300)},
        {"Tue, 15 Nov 1994 08:12:31(comment)-0500", utc(1994, 11, 15, 13, 12, 31), SAME, minutes(-300)},
        // Missing seconds, missing minutes; a numeric zone against the time.
        {"Tue, 15 Nov 1994 08:12 -0500", utc(1994, 11, 15, 13, 12), SAME, minutes(-300)},
        {"Tue, 15 Nov 1994 08 -0500", utc(1994, 11, 15, 13), SAME, minutes(-300)},
        {"01 Jan 2001 00:01+0000", utc(2001, 1, 1, 0, 1), SAME, 0},
        {"01 Jan 2001 00:01:30-0130 (x)", utc(2001, 1, 1, 1, 31, 30), SAME, minutes(-90)},
        // Month names by their first three letters, in any case; others are December.
        {"1 JANUARY 1994 00:00 GMT", utc(1994, 1, 1), SAME, 0},
        {"1 nov 1994 00:00 GMT", utc(1994, 11, 1), SAME, 0},
        {"1 Dec 1994 00:00 GMT", utc(1994, 12, 1), SAME, 0},
        {"1 Dez 1994 00:00 GMT", utc(1994, 12, 1), SAME, 0},
        // Nothing is validated: fields carry.
        {"32 Jan 1994 24:00:00 GMT", utc(1994, 2, 2), SAME, 0},
    };
    expect_all(std::begin(cases), std::end(cases));
}

TEST_F(InetDate, EveryKindOfZone) {
    struct date {
        const char* text;
        std::int64_t calendar;  // the calendar time counted as UTC
        std::int64_t west;      // of TZ unset at that time
    };
    const date dates[] = {{"Sat, 1 Jan 1994 12:00:00 ", utc(1994, 1, 1, 12), 5 * H},
                          {"Fri, 1 Jul 1994 12:00:00 ", utc(1994, 7, 1, 12), 4 * H}};
    struct zone_case {
        const char* zone;
        std::uint16_t code;
        int east_minutes;  // of the true instant; 1 for a local time
    };
    const zone_case zones[] = {
        {"GMT", 0, 0},          {"gmt", 0, 0},           {"UT", 0, 0},
        {"EST", ZONE_EST, -300}, {"EDT", ZONE_EDT, -240}, {"CST", ZONE_CST, -360},
        {"CDT", ZONE_CDT, -300}, {"MST", ZONE_MST, -420}, {"MDT", ZONE_MDT, -360},
        {"pst", ZONE_PST, -480}, {"PDT", ZONE_PDT, -420}, {"+0000", 0, 0},
        {"-0000", 0, 0},         {"+0100", 60, 60},       {"-0830", minutes(-510), -510},
        {"+1400", 840, 840},
        // Military letters keep their codes but say nothing sure about the instant.
        {"A", minutes(-60), 1},  {"a", minutes(-60), 1},  {"I", minutes(-540), 1},
        {"K", minutes(-600), 1}, {"M", minutes(-720), 1}, {"N", 60, 1},
        {"y", 720, 1},           {"J", 0, 1},             {"Z", 0, 1},
        // Anything else is no zone.
        {"", 0, 1},              {"UTC", 0, 1},           {"ESTX", 0, 1},
        {"+530", 0, 1},          {"+05:30", 0, 1},        {"+05300", 0, 1},
        {"0500", 0, 1},          {"AB", 0, 1},
    };
    for (const date& d : dates) {
        for (const zone_case& z : zones) {
            const std::string text = std::string(d.text) + z.zone;
            const bool local = z.east_minutes == 1;
            const date_case c{text.c_str(), local ? d.calendar : d.calendar - z.east_minutes * 60,
                              local ? d.calendar + d.west : SAME, z.code};
            expect_all(&c, &c + 1);
        }
    }
}

TEST_F(InetDate, TextWithoutADateGivesZero) {
    const date_case cases[] = {
        {"", 0, SAME, 0},
        {"   ", 0, SAME, 0},
        {"(only a comment", 0, SAME, 0},
        {"Mon", 0, SAME, 0},
        {"15 Nov", 0, SAME, 0},             // no year: before 1970
        {"15 Nov xx 08:12 GMT", 0, SAME, 0},
        {"garbage text here", 0, SAME, 0},
    };
    expect_all(std::begin(cases), std::end(cases));
}

}  // namespace
