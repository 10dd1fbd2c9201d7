#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/testutil.h"

namespace {

constexpr std::int64_t H = 3600;
constexpr std::int64_t DAY = 86400;

// Keeps the test's TZ changes from leaking into other tests, and the
// machine's own zone out of them: with TZ unset no file names a zone.
class LocalTime : public testing::Test {
protected:
    void SetUp() override { plat_set_system_zone_file("/nonexistent/localtime"); }
    void TearDown() override { plat_set_system_zone_file(nullptr); }

private:
    scoped_env tz_{"TZ"}, tzdir_{"TZDIR"};
};

const plat_zone GMT{0, false};
const plat_zone EST5EDT{5, true};

std::int64_t gmt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return plat_local_to_utc(GMT, y, mo, d, h, mi, s);
}

// Whether the system's zoneinfo holds `name` (a TZ value, ':' or not).
bool have_zoneinfo(const char* name) {
    if (*name == ':') ++name;
    const char* dir = plat_getenv("TZDIR");
    const std::string base = (dir != nullptr && *dir != '\0') ? dir : "/usr/share/zoneinfo";
    return std::filesystem::is_regular_file(*name == '/' ? std::string(name) : base + "/" + name);
}

// A zoneinfo folder built by zic in `dir`, or "" when zic fails: zones that
// no form of TZ reads but a zone file, one for each kind of note an unset TZ
// can give, and a file named EST5EDT that the classic form must hide. Its
// contents never change (the C library keeps the zone it read last under
// its name, whichever folder it came from).
std::string test_zoneinfo(const std::string& dir) {
    write_file(dir + "/zones", std::string_view(
        "Rule EU 1981 max - Mar lastSun 1:00u 1:00 S\n"
        "Rule EU 1996 max - Oct lastSun 1:00u 0 -\n"
        "Rule US 2007 max - Mar Sun>=8 2:00 1:00 D\n"
        "Rule US 2007 max - Nov Sun>=1 2:00 0 S\n"
        "Zone Europe/Testing 1:00 EU CE%sT\n"
        "Zone America/Testing -5:00 US E%sT\n"
        "Zone UTC 0 - UTC\n"
        "Zone GMT 0 - GMT\n"
        "Zone Japan 9:00 - JST\n"
        "Zone EST -5:00 - EST\n"
        "Zone EST5EDT 3:00 - XYZ\n"));
    // zic comes with the C library's tools; /usr/sbin is not always on PATH.
    const std::string cmd = "PATH=\"$PATH:/usr/sbin:/sbin\" zic -d " + shell_quote(dir + "/zoneinfo") + " " +
                            shell_quote(dir + "/zones");
    return std::system(cmd.c_str()) == 0 ? dir + "/zoneinfo" : std::string();
}

// ---- the TZ form -------------------------------------------------------------

struct zone_case {
    const char* tz;
    int west;
    bool dst;
};

TEST(ZoneParse, ReadsTheClassicFormExactly) {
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
        // TZ unset.
        {nullptr, 5, true},
    };
    for (const auto& c : cases) {
        bool understood = false;
        const plat_zone z = plat_zone_parse(c.tz, &understood);
        const std::string name = c.tz ? std::string("\"") + c.tz + "\"" : "nullptr";
        EXPECT_TRUE(understood) << name;
        EXPECT_EQ(z.west, c.west * 3600) << name;
        EXPECT_EQ(z.dst, c.dst) << name;
        EXPECT_EQ(z.dst_west, (c.west - 1) * 3600) << name;
        EXPECT_FALSE(z.posix_rule) << name;
        EXPECT_TRUE(z.system.empty()) << name;
    }
}

TEST(ZoneParse, RefusesWhatNeitherFormReads) {
    // No zone file to find: bare names such as GMT are zoneinfo names too.
    scoped_env tzdir("TZDIR");
    const std::string empty = fresh_dir();
    plat_setenv("TZDIR", empty.c_str());
    const char* const cases[] = {
        "AB", "GMT", "GMT+", "GMT0X", "GMT0ED", "GMT123", "GMT 0", "GMT0 ", "GMT+-1", "E5T5",
        "1MT0", "GMT0E1T", "\xC7MT0",
        // Beyond the classic form, still not POSIX: hours past 24, a minute
        // field of three digits or past 59, names of two, a rule with one end,
        // a rule without a daylight name, ends out of range, a time past 167 hours.
        "CEST-25", "CET-1:60", "CET-1:030", "<AB>0", "<ABC0", "CET-1CEST,M3.5.0", "CET-1,M3.5.0,M10.5.0",
        "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
        "CET-1CEST,M3.0.0,M10.5.0", "CET-1CEST,J0,J300", "CET-1CEST,J366,J300", "CET-1CEST,366,300",
        "CET-1CEST,M3.5.0/168,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/", "CET-1CEST,M3.5.0,M10.5.0,",
        "CET-1CEST-2X",
        // Zoneinfo names that are not zones here.
        ":", ":Europe/Nowhere", "Nowhere/Atlantis", ":Europe", "Europe/", ":/",
    };
    for (const char* tz : cases) {
        bool understood = true;
        const plat_zone z = plat_zone_parse(tz, &understood);
        EXPECT_FALSE(understood) << '"' << tz << '"';
        EXPECT_EQ(z.west, 5 * 3600) << '"' << tz << '"';
        EXPECT_TRUE(z.dst) << '"' << tz << '"';
        EXPECT_EQ(z.dst_west, 4 * 3600) << '"' << tz << '"';
        EXPECT_FALSE(z.posix_rule) << '"' << tz << '"';
        EXPECT_TRUE(z.system.empty()) << '"' << tz << '"';
    }
}

TEST(ZoneParse, ReadsThePosixForm) {
    struct posix_case {
        const char* tz;
        std::int32_t west, dst_west;
        bool dst, rule;
    };
    const posix_case cases[] = {
        {"CET-1CEST", -1 * 3600, -2 * 3600, true, false},
        {"<+0530>-5:30", -(5 * 3600 + 30 * 60), -(5 * 3600 + 30 * 60), false, false},
        {"<-03>3<-02>", 3 * 3600, 2 * 3600, true, false},
        {"XYZ+1:02:03", 3723, 3723, false, false},
        {"ABCD24", 24 * 3600, 24 * 3600, false, false},
        {"GMT0EDTX", 0, -3600, true, false},
        // A daylight offset of its own.
        {"GMT0EDT1", 0, 3600, true, false},
        {"EST5EDT1", 5 * 3600, 3600, true, false},
        {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", -12 * 3600, -13 * 3600, true, true},
        {"CET-1CEST,M3.5.0,M10.5.0/3", -3600, -7200, true, true},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 2 * 3600, 3600, true, true},
        {"EST5EDT,J60/167,300/-167:59:59", 5 * 3600, 4 * 3600, true, true},
    };
    for (const auto& c : cases) {
        bool understood = false;
        const plat_zone z = plat_zone_parse(c.tz, &understood);
        EXPECT_TRUE(understood) << c.tz;
        EXPECT_EQ(z.west, c.west) << c.tz;
        EXPECT_EQ(z.dst, c.dst) << c.tz;
        if (c.dst) {
            EXPECT_EQ(z.dst_west, c.dst_west) << c.tz;
        }
        EXPECT_EQ(z.posix_rule, c.rule) << c.tz;
    }
    const plat_zone z = plat_zone_parse("EST5EDT,J60/167,300/-167:59:59");
    EXPECT_EQ(z.start.form, 'J');
    EXPECT_EQ(z.start.day, 60);
    EXPECT_EQ(z.start.time, 167 * 3600);
    EXPECT_EQ(z.end.form, 'D');
    EXPECT_EQ(z.end.day, 300);
    EXPECT_EQ(z.end.time, -(167 * 3600 + 59 * 60 + 59));
    const plat_zone m = plat_zone_parse("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(m.start.form, 'M');
    EXPECT_EQ(m.start.month, 3);
    EXPECT_EQ(m.start.week, 5);
    EXPECT_EQ(m.start.day, 0);
    EXPECT_EQ(m.start.time, 2 * 3600);
    EXPECT_EQ(m.end.month, 10);
    EXPECT_EQ(m.end.time, 3 * 3600);
}

TEST_F(LocalTime, CurrentZoneFollowsTz) {
    plat_setenv("TZ", "PST8PDT");
    EXPECT_EQ(plat_current_zone().west, 8 * 3600);
    EXPECT_TRUE(plat_current_zone().dst);
    plat_setenv("TZ", "XYZ-3");
    EXPECT_EQ(plat_current_zone().west, -3 * 3600);
    EXPECT_FALSE(plat_current_zone().dst);
    plat_setenv("TZ", nullptr);
    EXPECT_EQ(plat_current_zone().west, 5 * 3600);
    EXPECT_TRUE(plat_current_zone().dst);
    plat_setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(plat_current_zone().west, -3600);
    EXPECT_TRUE(plat_current_zone().posix_rule);
}

// ---- every form of TZ with its instant -------------------------------------------

struct reading {
    int y, mo, d, h, mi, s;
};

TEST_F(LocalTime, EveryFormWithItsInstant) {
    struct form_case {
        const char* tz;  // nullptr: TZ unset
        reading local;
        reading utc;
        // Whether the instant reads back as the same local time (not so for
        // a time the clocks skip).
        bool reads_back;
        const char* warning;  // the value as the line on standard error shows it, the first time
    };

    const form_case cases[] = {
        {"GMT0", {2024, 1, 15, 12, 0, 0}, {2024, 1, 15, 12, 0, 0}, true, nullptr},
        // The classic rule: from 2:00 on the first Sunday of April to 2:00 on
        // the last Sunday of October, whatever the year.
        {"EST5EDT", {2024, 4, 7, 1, 59, 59}, {2024, 4, 7, 6, 59, 59}, true, nullptr},
        {"EST5EDT", {2024, 4, 7, 2, 30, 0}, {2024, 4, 7, 6, 30, 0}, false, nullptr},  // skipped
        {"EST5EDT", {2024, 4, 7, 3, 0, 0}, {2024, 4, 7, 7, 0, 0}, true, nullptr},
        {"EST5EDT", {2024, 10, 27, 0, 59, 59}, {2024, 10, 27, 4, 59, 59}, true, nullptr},
        {"EST5EDT", {2024, 10, 27, 1, 30, 0}, {2024, 10, 27, 5, 30, 0}, true, nullptr},  // twice: the first
        {"EST5EDT", {2024, 10, 27, 2, 0, 0}, {2024, 10, 27, 7, 0, 0}, true, nullptr},
        {nullptr, {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 16, 0, 0}, true, nullptr},
        {"MSK-3", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 9, 0, 0}, true, nullptr},
        // A daylight name of four letters, no rule: the classic rule, so the
        // last days of March are still standard time.
        {"CET-1CEST", {2024, 3, 31, 12, 0, 0}, {2024, 3, 31, 11, 0, 0}, true, nullptr},
        {"CET-1CEST", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 10, 0, 0}, true, nullptr},
        {"CET-1CEST", {2024, 10, 27, 1, 59, 59}, {2024, 10, 26, 23, 59, 59}, true, nullptr},
        {"<+03>-3<+05>-5", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 7, 0, 0}, true, nullptr},
        // The European rule, spelt out.
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 3, 31, 1, 59, 59}, {2024, 3, 31, 0, 59, 59}, true, nullptr},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 3, 31, 2, 30, 0}, {2024, 3, 31, 0, 30, 0}, false, nullptr},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 3, 31, 3, 0, 0}, {2024, 3, 31, 1, 0, 0}, true, nullptr},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 10, 27, 2, 30, 0}, {2024, 10, 27, 0, 30, 0}, true, nullptr},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 10, 27, 3, 0, 0}, {2024, 10, 27, 2, 0, 0}, true, nullptr},
        // Southern: daylight time over the new year.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 1, 15, 12, 0, 0}, {2024, 1, 15, 1, 0, 0}, true, nullptr},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 4, 7, 2, 30, 0}, {2024, 4, 6, 15, 30, 0}, true, nullptr},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 4, 7, 3, 0, 0}, {2024, 4, 6, 17, 0, 0}, true, nullptr},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 2, 0, 0}, true, nullptr},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 10, 6, 1, 59, 59}, {2024, 10, 5, 15, 59, 59}, true, nullptr},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 10, 6, 2, 30, 0}, {2024, 10, 5, 15, 30, 0}, false, nullptr},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 10, 6, 3, 0, 0}, {2024, 10, 5, 16, 0, 0}, true, nullptr},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", {2024, 12, 31, 23, 30, 0}, {2024, 12, 31, 12, 30, 0}, true, nullptr},
        {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", {2024, 1, 15, 12, 0, 0}, {2024, 1, 14, 23, 0, 0}, true, nullptr},
        {"<+0530>-5:30", {2024, 1, 15, 12, 0, 0}, {2024, 1, 15, 6, 30, 0}, true, nullptr},
        // Changes at times before midnight: a sign on the time.
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {2024, 3, 30, 22, 59, 59}, {2024, 3, 31, 0, 59, 59}, true, nullptr},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {2024, 3, 31, 0, 30, 0}, {2024, 3, 31, 1, 30, 0}, true, nullptr},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {2024, 10, 26, 22, 59, 59}, {2024, 10, 26, 23, 59, 59}, true, nullptr},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {2024, 10, 27, 0, 30, 0}, {2024, 10, 27, 2, 30, 0}, true, nullptr},
        // Jn never counts 29 February (J60 is 1 March); n does (59 is 29 February in 2024).
        {"<-03>3<-02>,J60,J300", {2024, 2, 29, 12, 0, 0}, {2024, 2, 29, 15, 0, 0}, true, nullptr},
        {"<-03>3<-02>,59,300", {2024, 2, 29, 12, 0, 0}, {2024, 2, 29, 14, 0, 0}, true, nullptr},
        // Set and empty: UTC.
        {"", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 12, 0, 0}, true, nullptr},
        // Set but not understood: EST5EDT, said once on standard error.
        {"CET-1CEST,M3.5.0", {2024, 1, 15, 12, 0, 0}, {2024, 1, 15, 17, 0, 0}, true, "CET-1CEST,M3.5.0"},
        {"Nowhere/Atlantis", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 16, 0, 0}, true, "Nowhere/Atlantis"},
        {"CET\n-1", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 16, 0, 0}, true, "CET?-1"},
    };
    const form_case zoneinfo_cases[] = {
        // A zoneinfo zone, with its own rules: no daylight time in West
        // Germany in 1975, the United States' rule of 2007 in 2024.
        {"Europe/Berlin", {2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 10, 0, 0}, true, nullptr},
        {":Europe/Berlin", {2024, 1, 15, 12, 0, 0}, {2024, 1, 15, 11, 0, 0}, true, nullptr},
        {"Europe/Berlin", {1975, 7, 1, 12, 0, 0}, {1975, 7, 1, 11, 0, 0}, true, nullptr},
        {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, {2024, 3, 31, 0, 30, 0}, false, nullptr},
        {"Europe/Berlin", {2024, 10, 27, 2, 30, 0}, {2024, 10, 27, 0, 30, 0}, true, nullptr},
        {"Europe/Berlin", {2024, 10, 27, 3, 0, 0}, {2024, 10, 27, 2, 0, 0}, true, nullptr},
        {":America/New_York", {2024, 3, 10, 12, 0, 0}, {2024, 3, 10, 16, 0, 0}, true, nullptr},
    };
    const auto check = [](const form_case& c) {
        const std::string name = c.tz ? std::string("\"") + c.tz + "\"" : "unset";
        plat_setenv("TZ", c.tz);
        const reading& l = c.local;
        const reading& u = c.utc;
        testing::internal::CaptureStderr();
        const std::uint32_t t = plat_local_time(l.y, l.mo, l.d, l.h, l.mi, l.s);
        // Once only: the next time needs no second word.
        const std::uint32_t again = plat_local_time(l.y, l.mo, l.d, l.h, l.mi, l.s);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t, static_cast<std::uint32_t>(gmt(u.y, u.mo, u.d, u.h, u.mi, u.s)))
            << name << " " << l.y << "-" << l.mo << "-" << l.d << " " << l.h << ":" << l.mi << ":" << l.s;
        EXPECT_EQ(again, t) << name;
        EXPECT_EQ(err, c.warning ? "TZ '" + std::string(c.warning) + "' not understood: using EST5EDT\n" : "")
            << name;
        if (c.reads_back) {
            EXPECT_EQ(plat_utc_to_local(plat_current_zone(), t), gmt(l.y, l.mo, l.d, l.h, l.mi, l.s))
                << name << " " << l.y << "-" << l.mo << "-" << l.d << " " << l.h << ":" << l.mi;
        }
    };
    for (const auto& c : cases) check(c);
    for (const auto& c : zoneinfo_cases) {
        if (!have_zoneinfo(c.tz)) GTEST_SKIP() << "no zoneinfo for " << c.tz;
        check(c);
    }
}

TEST_F(LocalTime, WarnsAtTheFirstUseNotAtAQuietLook) {
    plat_setenv("TZ", "Mars/Olympus");
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_current_zone(true).west, 5 * 3600);  // as a directory search does
    const std::string quiet = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    plat_current_zone();
    plat_current_zone();
    const std::string loud = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(loud, "TZ 'Mars/Olympus' not understood: using EST5EDT\n");
}

TEST_F(LocalTime, NamesNeitherFormReadsAreZoneinfoZones) {
    const std::string dir = fresh_dir();
    const std::string zoneinfo = test_zoneinfo(dir);
    ASSERT_NE(zoneinfo, "") << "zic could not build the test zones";
    std::filesystem::create_directory(dir + "/empty");
    struct name_case {
        const char* tz;
        reading utc;  // of 2024-07-01 12:00 local time
        bool zone_file;
    };
    const name_case cases[] = {
        {"UTC", {2024, 7, 1, 12, 0, 0}, true},
        {"GMT", {2024, 7, 1, 12, 0, 0}, true},
        {"Japan", {2024, 7, 1, 3, 0, 0}, true},
        {":Japan", {2024, 7, 1, 3, 0, 0}, true},
        {"EST", {2024, 7, 1, 17, 0, 0}, true},  // standard time all year
        {"Europe/Testing", {2024, 7, 1, 10, 0, 0}, true},
        // The classic form comes first, though a zone file has its name.
        {"EST5EDT", {2024, 7, 1, 16, 0, 0}, false},
        // Set and empty is UTC, with zone files or without.
        {"", {2024, 7, 1, 12, 0, 0}, false},
    };
    // The folder changes in the outer loop: the zone is read again only
    // when TZ changes.
    for (const bool with_files : {true, false}) {
        plat_setenv("TZDIR", (with_files ? zoneinfo : dir + "/empty").c_str());
        for (const name_case& c : cases) {
            const std::string name = std::string("\"") + c.tz + "\"" + (with_files ? "" : " without zone files");
            plat_setenv("TZ", c.tz);
            bool understood = false;
            const plat_zone z = plat_zone_parse(c.tz, &understood);
            testing::internal::CaptureStderr();
            const std::uint32_t t = plat_local_time(2024, 7, 1, 12, 0, 0);
            const std::string err = testing::internal::GetCapturedStderr();
            if (with_files || !c.zone_file) {
                EXPECT_TRUE(understood) << name;
                EXPECT_EQ(z.system, c.zone_file ? c.tz : "") << name;
                EXPECT_EQ(t, gmt(c.utc.y, c.utc.mo, c.utc.d, c.utc.h, c.utc.mi, c.utc.s)) << name;
                EXPECT_EQ(err, "") << name;
            } else {
                EXPECT_FALSE(understood) << name;
                EXPECT_EQ(t, gmt(2024, 7, 1, 16)) << name << ": EST5EDT";
                EXPECT_EQ(err, "TZ '" + std::string(c.tz) + "' not understood: using EST5EDT\n") << name;
            }
        }
    }
}

TEST_F(LocalTime, UnsetTzNotesASystemZoneOfOtherHours) {
    namespace fs = std::filesystem;
    const std::string dir = fresh_dir();
    const std::string zoneinfo = test_zoneinfo(dir);
    ASSERT_NE(zoneinfo, "") << "zic could not build the test zones";
    fs::create_symlink(zoneinfo + "/Europe/Testing", dir + "/link-europe");
    fs::copy_file(zoneinfo + "/Europe/Testing", dir + "/copy-europe");
    fs::create_symlink(zoneinfo + "/UTC", dir + "/link-utc");
    fs::create_symlink(zoneinfo + "/Japan", dir + "/link-japan");
    fs::create_symlink(zoneinfo + "/EST", dir + "/link-est");
    fs::create_symlink(zoneinfo + "/America/Testing", dir + "/link-america");
    fs::copy_file(zoneinfo + "/America/Testing", dir + "/copy-america");
    // The same zone without its last line, the present rule: what it keeps
    // now cannot be told.
    bytes_t cut = read_file(zoneinfo + "/America/Testing");
    ASSERT_GT(cut.size(), 2u);
    ASSERT_EQ(cut.back(), '\n');
    cut.pop_back();
    while (!cut.empty() && cut.back() != '\n') cut.pop_back();
    cut.pop_back();
    write_file(dir + "/cut-america", cut);
    write_file(dir + "/text", std::string_view("TZ=Europe/Berlin\n"));
    fs::create_directory(dir + "/folder");
    fs::create_symlink(dir + "/nowhere", dir + "/dangling");

    const std::string note = "TZ not set: dates read as EST5EDT (set TZ, for example TZ=:/etc/localtime)\n";
    struct note_case {
        const char* file;
        bool noted;
    };
    const note_case cases[] = {
        {"link-europe", true}, {"copy-europe", true}, {"link-utc", true}, {"link-japan", true},
        // Five hours west, but no daylight time.
        {"link-est", true},
        {"cut-america", true},
        // Five hours west with daylight time, on other days than EST5EDT's.
        {"link-america", false}, {"copy-america", false},
        // No zone named.
        {"text", false}, {"folder", false}, {"dangling", false}, {"missing", false},
    };
    plat_setenv("TZ", nullptr);
    for (const note_case& c : cases) {
        plat_set_system_zone_file((dir + "/" + c.file).c_str());
        testing::internal::CaptureStderr();
        plat_current_zone(true);  // as a directory search looks
        const std::string quiet = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        const std::uint32_t t = plat_local_time(2024, 7, 1, 12, 0, 0);
        const std::uint32_t again = plat_local_time(2024, 7, 1, 12, 0, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(quiet, "") << c.file;
        EXPECT_EQ(err, c.noted ? note : "") << c.file;
        EXPECT_EQ(t, gmt(2024, 7, 1, 16)) << c.file << ": still EST5EDT";
        EXPECT_EQ(again, t) << c.file;
    }
    // A TZ that is set says what it means, whatever the machine's zone.
    plat_set_system_zone_file((dir + "/link-europe").c_str());
    for (const char* tz : {"GMT0", "", "EST5EDT"}) {
        plat_setenv("TZ", tz);
        testing::internal::CaptureStderr();
        plat_local_time(2024, 7, 1, 12, 0, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << '"' << tz << '"';
    }
}

TEST_F(LocalTime, ZoneFileMustBeAZone) {
    // A file that exists but holds no zone, named as zoneinfo names a file.
    const std::string dir = fresh_dir();
    write_file(dir + "/zone", std::string_view("not a zone\n"));
    const std::string tz = ":" + dir + "/zone";
    bool understood = true;
    plat_zone_parse(tz.c_str(), &understood);
    EXPECT_FALSE(understood);
    plat_zone_parse((":" + dir).c_str(), &understood);  // a folder
    EXPECT_FALSE(understood);
    if (have_zoneinfo("Europe/Berlin")) {
        const char* tzdir = plat_getenv("TZDIR");
        const std::string base = (tzdir != nullptr && *tzdir != '\0') ? tzdir : "/usr/share/zoneinfo";
        const plat_zone z = plat_zone_parse((":" + base + "/Europe/Berlin").c_str(), &understood);
        EXPECT_TRUE(understood);
        EXPECT_EQ(z.system, ":" + base + "/Europe/Berlin");
    }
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
    // So in every zone without a rule of its own.
    const plat_zone cet = plat_zone_parse("CET-1CEST");
    EXPECT_EQ(plat_local_to_utc(cet, 2100, 3, 1, 12, 0, 0) - plat_local_to_utc(cet, 2100, 2, 28, 12, 0, 0),
              2 * DAY);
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

TEST_F(LocalTime, RoundTripsExceptTheRepeatedHour) {
    struct trip_case {
        const char* tz;
        std::int64_t step;
        std::int64_t shift;  // how far daylight time is ahead
    };
    const trip_case cases[] = {
        {"EST5EDT", 60, H}, {"CST6CDT", 60, H}, {"XYZ-10ABC", 60, H}, {"GMT0", 60, 0}, {"XYZ-3", 60, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 60, H}, {"AEST-10AEDT,M10.1.0,M4.1.0/3", 60, H},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 60, H}, {"<+03>-3<+05>-5", 60, 2 * H},
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 60, H / 2},
        // A zoneinfo zone (when the system has one) keeps its own history:
        // German daylight time ended in September from 1981 to 1995.
        {"Europe/Berlin", 600, H},
    };
    const std::int64_t from = gmt(1985, 12, 25);
    const std::int64_t to = gmt(1989, 1, 5);
    for (const auto& c : cases) {
        if (std::string(c.tz).find('/') != std::string::npos && !have_zoneinfo(c.tz)) continue;
        bool understood = false;
        const plat_zone z = plat_zone_parse(c.tz, &understood);
        ASSERT_TRUE(understood) << c.tz;
        // The C library's zone is the process's TZ, as in the programs.
        plat_setenv("TZ", c.tz);
        long mismatches = 0;
        for (std::int64_t utc = from; utc < to; utc += c.step) {
            // The local reading counts seconds from 1970 as if UTC: it goes
            // back in as a carried seconds field.
            const std::int64_t local = plat_utc_to_local(z, utc);
            const std::int64_t again =
                plat_local_to_utc(z, 1970, 1, 1, 0, 0, static_cast<int>(local));
            if (again != utc) {
                ++mismatches;
                // Only the repeated hour is ambiguous; it reads as daylight.
                EXPECT_EQ(again, utc - c.shift) << c.tz << " utc " << utc;
            }
        }
        // The repeated hours of 1986, 1987 and 1988.
        EXPECT_EQ(mismatches, 3 * c.shift / c.step) << c.tz;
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

TEST_F(LocalTime, ExplicitRulesAndZoneinfoAreGregorian) {
    std::vector<const char*> zones = {"CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3"};
    if (have_zoneinfo("Etc/UTC")) zones.push_back("Etc/UTC");
    for (const char* tz : zones) {
        plat_setenv("TZ", tz);
        const plat_zone z = plat_zone_parse(tz);
        EXPECT_EQ(plat_local_to_utc(z, 2100, 3, 1, 12, 0, 0) - plat_local_to_utc(z, 2100, 2, 28, 12, 0, 0), DAY)
            << tz;
        EXPECT_EQ(plat_local_to_utc(z, 2000, 3, 1, 12, 0, 0) - plat_local_to_utc(z, 2000, 2, 28, 12, 0, 0),
                  2 * DAY)
            << tz;
        // The DOS stamps of a file time count the same way.
        std::uint16_t date = 0, time = 0;
        plat_time_to_dos(z, plat_local_to_utc(z, 2100, 3, 1, 0, 0, 0), &date, &time);
        EXPECT_EQ(date, dos_date(2100, 3, 1)) << tz;
        EXPECT_EQ(time, 0) << tz;
    }
    // 2100-03-01 00:00 UTC in the Gregorian calendar.
    EXPECT_EQ(plat_local_to_utc(plat_zone_parse("CET-1CEST,M3.5.0,M10.5.0/3"), 2100, 3, 1, 1, 0, 0), 4107542400);
}

}  // namespace
