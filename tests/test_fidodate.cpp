#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fidoimport/fido.h"
#include "platform/platform.h"
#include "tests/testutil.h"

namespace {

constexpr std::uint32_t H = 3600;

class FidoDate : public testing::Test {
protected:
    // The text in a heap block of exactly its size plus the NUL, so that a
    // read past the NUL is caught by the address sanitizer.
    static std::uint32_t convert(std::string_view text) {
        auto buf = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(buf.get(), text.data(), text.size());
        buf[text.size()] = '\0';
        return fido_date_to_time(buf.get());
    }
    // A full 20-byte field without a NUL, followed by nothing readable.
    static std::uint32_t convert_unterminated(std::string_view field) {
        EXPECT_EQ(field.size(), 20u);
        auto buf = std::make_unique<char[]>(20);
        std::memcpy(buf.get(), field.data(), 20);
        return fido_date_to_time(buf.get());
    }

private:
    scoped_env tz_{"TZ"};
};

struct date_case {
    const char* text;
    std::uint32_t time;
};

void expect_all(const date_case* begin, const date_case* end,
                std::uint32_t (*convert)(std::string_view)) {
    for (const date_case* c = begin; c != end; ++c)
        EXPECT_EQ(convert(c->text), c->time) << "\"" << c->text << "\"";
}

TEST_F(FidoDate, BothFormsInGmt) {
    plat_setenv("TZ", "GMT0");
    const date_case cases[] = {
        {"01 Jan 86  02:34:56", 504930896},
        {" 1 Jan 86  02:34:56", 504930896},  // column 1 is a digit: still form A
        {"Mon  1 Jan 86 02:34", 504930840},  // form B has no seconds
        {"Sun 31 Dec 89 23:59", 631151940},
        {"1st  1 Jan 86 02:34", 504930840},  // any non-digit at column 1 means form B
        {"31 Dec 99  23:59:59", 946684799},
        {"01 Jan 70  00:00:00", 0},
        // Two-digit years below 70 are this century.
        {"01 Jan 05  00:00:00", 1104537600},
        {"29 Feb 00  00:00:00", 951782400},
        {"31 Dec 69  23:59:59", 3155759999u},
        // Nothing is validated: day 0 and a negative hour carry.
        {"00 Mar 86  00:00:00", 509932800},
        {"01 Jan 86  -1:34:56", 505841696},   // hour 255: 1986-01-11 15:34:56
        {"-1 Jan 86  00:00:00", 526867200},   // day 255: 1986-09-12
        {"257Jan 86  02:34:56", 504930896},   // only the low 8 bits of the day
        // A text that ends early reads its missing columns as 0.
        {"01 Jan 86", 504921600},
        {"Mon  1 Jan 86", 504921600},
    };
    expect_all(std::begin(cases), std::end(cases), convert);
}

TEST_F(FidoDate, MonthNames) {
    plat_setenv("TZ", "GMT0");
    const std::uint32_t dec1 = 533779200;  // 1986-12-01
    const date_case cases[] = {
        {"01 Dec 86  00:00:00", dec1},
        {"01 DEC 86  00:00:00", dec1},
        {"01 Xyz 86  00:00:00", dec1},
        {"01     86  00:00:00", dec1},
        {"01 Ja\xE9 86  00:00:00", dec1},
        {"01 jAN 86  00:00:00", 504921600},
        {"Wed  1 FEB 86 00:00", 504921600 + 31 * 86400u},
        {"01 Nov 86  00:00:00", dec1 - 30 * 86400u},
        {"01 Jul 86  00:00:00", 520560000},
    };
    expect_all(std::begin(cases), std::end(cases), convert);
}

TEST_F(FidoDate, EmptyOrBlankFieldGivesZero) {
    // Form B, every number 0, December 1900: before 1970.
    plat_setenv("TZ", "GMT0");
    EXPECT_EQ(convert(""), 0u);
    EXPECT_EQ(convert("                   "), 0u);
    EXPECT_EQ(convert("0"), 0u);
    plat_setenv("TZ", nullptr);
    EXPECT_EQ(convert(""), 0u);
}

TEST_F(FidoDate, LocalZoneFromTz) {
    plat_setenv("TZ", nullptr);
    const date_case cases[] = {
        {"01 Jan 86  02:34:56", 504948896},
        {"01 Jul 86  12:00:00", 520617600},  // daylight time, 4 hours west
        {"01 Jul 05  12:00:00", 1120219200 + 4 * H},
        {"Sun  5 Apr 87 02:30", 544588200 + 4 * H},  // the skipped hour is daylight
        {"Sun 25 Oct 87 01:30", 562123800 + 4 * H},  // the repeated hour is daylight
    };
    expect_all(std::begin(cases), std::end(cases), convert);

    plat_setenv("TZ", "CST6CDT");
    EXPECT_EQ(convert("01 Jan 86  02:34:56"), 504930896u + 6 * H);
    plat_setenv("TZ", "XYZ-3");
    EXPECT_EQ(convert("01 Jul 86  12:00:00"), 520603200u - 3 * H);
}

TEST_F(FidoDate, ReadsAtMostTwentyBytes) {
    plat_setenv("TZ", "GMT0");
    // The seconds start at column 17 and the field ends at column 19; a digit
    // after it must not join the number.
    EXPECT_EQ(convert_unterminated("01 Jan 86  02:34:  5"), 504930845u);
    EXPECT_EQ(convert("01 Jan 86  02:34:  59"), 504930845u);
    // Form B: the minute at column 17.
    EXPECT_EQ(convert_unterminated("Mon  1 Jan 86 02: 34"), 504930840u);
    EXPECT_EQ(convert("Mon  1 Jan 86 02: 345"), 504930840u);
}

}  // namespace
