// Checksums, number and address readers, trimming and file sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/convhelp.h"
#include "tests/testutil.h"

using namespace std::string_literals;

namespace {

std::string addr_str(const vel_netaddr& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
}

}  // namespace

TEST(Crc16, CheckValues) {
    EXPECT_EQ(crc16_string("123456789"), 0x31C3);
    EXPECT_EQ(crc16_string("abc"), 0x9DD6);
    EXPECT_EQ(crc16_string(""), 0);
    EXPECT_NE(crc16_string("ABC"), crc16_string("abc"));
    EXPECT_EQ(crc16_text("123456789"), 0x31C3);
    EXPECT_EQ(crc16_text("sysop"), crc16_string("sysop"));
}

TEST(Crc16, TextIsTheBytewiseRuleWithItsZeroBytes) {
    // crc16_string's definition: a zero byte, the text, two zero bytes, each
    // through crc16_byte.
    std::uint32_t seed = 99;
    for (std::size_t n = 0; n < 70; ++n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(1 + (seed = seed * 1103515245u + 12345u) % 255);
        std::uint16_t reg = 0;
        crc16_byte(0, &reg);
        for (char c : s) crc16_byte(static_cast<std::uint8_t>(c), &reg);
        crc16_byte(0, &reg);
        crc16_byte(0, &reg);
        ASSERT_EQ(crc16_string(s.c_str()), reg) << n << " bytes";
    }
}

TEST(Crc16, ByteFeedsAtTheLowEnd) {
    // One byte into a zero register only shifts it in; no feedback yet.
    std::uint16_t reg = 0;
    crc16_byte(0xA5, &reg);
    EXPECT_EQ(reg, 0x00A5);
}

TEST(Crc32, CheckValues) {
    EXPECT_EQ(crc32_text("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_text("", 0), 0u);
    EXPECT_EQ(crc32_text("\0", 1), 0xD202EF8Du);
}

TEST(Crc32, PiecesEqualWhole) {
    const std::string s = "The quick brown fox jumps over the lazy dog\r\n\x8d\xff";
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
        std::uint32_t reg = 0xFFFFFFFFu;
        reg = crc32_update(reg, s.data(), cut);
        reg = crc32_update(reg, s.data() + cut, s.size() - cut);
        EXPECT_EQ(~reg, crc32_text(s.data(), s.size())) << "cut at " << cut;
    }
}

TEST(Crc32, EveryLengthAndAlignmentAgreesWithTheBitwiseRule) {
    // Eight bytes at a time must give what one bit at a time gives, for
    // every length around the eight-byte steps and every start in a word.
    std::vector<std::uint8_t> buf(5000);
    std::uint32_t seed = 12345;
    for (auto& b : buf) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t n = 0; n + start <= buf.size(); n += (n < 140 ? 1 : n < 400 ? 7 : 611)) {
            std::uint32_t bitwise = 0xFFFFFFFFu;
            for (std::size_t i = 0; i < n; ++i) {
                bitwise ^= buf[start + i];
                for (int k = 0; k < 8; ++k) bitwise = (bitwise & 1u) ? 0xEDB88320u ^ (bitwise >> 1) : bitwise >> 1;
            }
            ASSERT_EQ(crc32_text(buf.data() + start, n), ~bitwise) << "start " << start << ", " << n << " bytes";
        }
    }
}

TEST(Crc32, TableIsTheReflectedPolynomial) {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        ASSERT_EQ(crc32_table[i], c) << "entry " << i;
    }
}

TEST(ParseFidoAddr, Table) {
    struct tc {
        std::string in;
        std::string want;
    };
    const tc cases[] = {
        {"2:5020/52.1", "2:5020/52.1"},
        {"5020/52", "1:5020/52.0"},
        {"52", "1:1/52.0"},
        {"0:5020/52", "1:5020/52.0"},
        {"2:5020", "2:1/2.0"},  // no '/': net 1, node from the start
        {"1:2/3.4)", "1:2/3.4"},
        {"", "1:1/0.0"},
        {" 2: 5020/ 52. 1", "2:5020/52.1"},
        {"70000:1/2", "4464:1/2.0"},  // low 16 bits only
        {"-1:2/3", "65535:2/3.0"},
        {"2:5020/52.1 (x.y)", "2:5020/52.1"},
        {"/7", "1:0/7.0"},
    };
    for (const tc& c : cases) {
        EXPECT_EQ(addr_str(parse_fido_addr(c.in.c_str())), c.want) << c.in;
        EXPECT_EQ(addr_str(parse_fido_addr(std::string_view(c.in))), c.want) << c.in;
    }
}

TEST(ParseFidoAddr, ViewBoundsEverySearchAndNumber) {
    const std::string s = "1:2/345.6 7:8/9.1";
    // The '.' beyond the view is not seen, and the node stops at the view's end.
    EXPECT_EQ(addr_str(parse_fido_addr(std::string_view(s).substr(0, 5))), "1:2/3.0");
    // No ':' inside the view, though one follows it.
    EXPECT_EQ(addr_str(parse_fido_addr(std::string_view("12:3", 2))), "1:1/12.0");
    // A view ending right after a separator reads 0, not the byte behind it.
    EXPECT_EQ(addr_str(parse_fido_addr(std::string_view("1:2/3.45", 6))), "1:2/3.0");
}

TEST(FidoAddrText, WholeAndReadBack) {
    vel_netaddr widest;
    widest.zone = widest.net = widest.node = widest.point = 65535;
    EXPECT_EQ(fido_addr_text(widest), "65535:65535/65535.65535");
    // As a header field stores it, and read back by the parser to the same.
    std::uint8_t stored[VEL_NETADDR_SIZE];
    vel_encode_netaddr(parse_fido_addr("2:5020/52"), stored);
    EXPECT_EQ(fido_addr_text(stored), "2:5020/52.0");
    EXPECT_EQ(addr_str(parse_fido_addr(fido_addr_text(stored))), "2:5020/52.0");
}

TEST(HexToUlong, Table) {
    struct tc {
        std::string in;
        std::uint32_t want;
    };
    const tc cases[] = {
        {"1F", 0x1F},
        {"1f", 0x1F},
        {"ff ", 0xFF},
        {" 1F", 0},
        {"1F\n", 0x1FA},  // LF is no terminator: it counts as 10
        {"100000000", 0},  // the top digit falls out of 32 bits
        {"DEADBEEF", 0xDEADBEEFu},
        {"", 0},
        {"1\xA0", 0x10},  // 0xA0 with 0x20 set stays negative: not a space
        {"\xC1", 10},     // a high byte counts by the same rule
        {"g", 16},
    };
    for (const tc& c : cases) EXPECT_EQ(hex_to_ulong(c.in.c_str()), c.want) << c.in;
}

TEST(TrimField, Table) {
    struct tc {
        std::string in;
        std::string want;
    };
    const tc cases[] = {
        {"abc  \r\n", "abc"},
        {"John Doe\tthe comment", "John Doe"},
        {"     ", ""},
        {"", ""},
        {"a\tb  ", "a"},
        {"\tabc", ""},
        {"  lead", "  lead"},
        {"x\x7f", "x\x7f"},
        {"x\xa0\xff", "x\xa0\xff"},  // high bytes are not control bytes
        {std::string(300, 'a') + "  \x01", std::string(300, 'a')},
    };
    for (const tc& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(trim_field(buf.data()), static_cast<int>(c.want.size())) << c.in;
        EXPECT_EQ(std::string(buf.data()), c.want);
    }
}

TEST(DecimalRead, Table) {
    struct tc {
        std::string in;
        std::int32_t want;
        std::size_t used;
    };
    const tc cases[] = {
        {"42", 42, 2},
        {" \t\n\v\f\r-17x", -17, 9},
        {"+5 6", 5, 2},
        {"abc", 0, 0},
        {"-", 0, 0},
        {"  ", 0, 0},
        {"", 0, 0},
        {"007", 7, 3},
        {"4294967297", 1, 10},  // wraps modulo 2^32
        {"2147483648", INT32_MIN, 10},
        {"-2147483648", INT32_MIN, 11},
        {"- 5", 0, 0},
    };
    for (const tc& c : cases) {
        std::size_t used = 99;
        EXPECT_EQ(decimal_read(std::string_view(c.in), &used), c.want) << c.in;
        EXPECT_EQ(used, c.used) << c.in;
        EXPECT_EQ(decimal_read(std::string_view(c.in)), c.want) << c.in;
        EXPECT_EQ(decimal_read(c.in.c_str()), c.want) << c.in;
    }
    // Never past the view's end.
    EXPECT_EQ(decimal_read(std::string_view("123", 2)), 12);
    EXPECT_EQ(decimal_read(std::string_view(" 5", 1)), 0);
}

TEST(CenturyYear, Table) {
    const std::pair<int, int> cases[] = {{0, 2000},  {69, 2069}, {70, 1970},
                                         {99, 1999}, {100, 2000}, {-1, 1899}};
    for (auto [in, want] : cases) EXPECT_EQ(century_year(in), want) << in;
}

TEST(Ascii, OnlyPlainLettersFold) {
    EXPECT_EQ(ascii_upper('a'), 'A');
    EXPECT_EQ(ascii_upper('\xe9'), '\xe9');
    EXPECT_EQ(ascii_lower('\xc9'), '\xc9');
    std::string s = "MiXeD \xc9\xe9 [z]";
    ascii_upper_in_place(s);
    EXPECT_EQ(s, "MIXED \xc9\xe9 [Z]");
    ascii_lower_in_place(s);
    EXPECT_EQ(s, "mixed \xc9\xe9 [z]");
    EXPECT_EQ(ascii_lower_copy("ABC@["), "abc@[");
    EXPECT_TRUE(ascii_iequal("Sysop", "SYSOP"));
    EXPECT_FALSE(ascii_iequal("\xc9", "\xe9"));
    EXPECT_FALSE(ascii_iequal("@", "`"));  // 0x40 and 0x60 differ only in the case bit
    EXPECT_FALSE(ascii_iequal("abc", "abcd"));
    EXPECT_TRUE(ascii_istarts_with("Subject: hi", "SUBJECT:"));
    EXPECT_FALSE(ascii_istarts_with("Subj", "SUBJECT:"));
    EXPECT_TRUE(ascii_istarts_with("x", ""));
}

TEST(FileSize, OrdinaryFilesOnly) {
    const std::string dir = fresh_dir();
    write_file(dir + "/EMPTY.DAT", std::string_view(""));
    write_file(dir + "/B.TXT", std::string_view("12345"));
    write_file(dir + "/A.TXT", std::string_view("123"));
    write_file(dir + "/.HIDDEN", std::string_view("1234567"));
    std::filesystem::create_directory(dir + "/SUB");

    EXPECT_EQ(file_size((dir + "/MISSING.DAT").c_str()), -1);
    EXPECT_EQ(file_size((dir + "/SUB").c_str()), -1);
    EXPECT_EQ(file_size((dir + "/.HIDDEN").c_str()), -1);
    EXPECT_EQ(file_size((dir + "/EMPTY.DAT").c_str()), 0);
    EXPECT_EQ(file_size((dir + "/B.TXT").c_str()), 5);
    EXPECT_EQ(file_size((dir + "/*.TXT").c_str()), 3);  // the first match, A.TXT
    EXPECT_EQ(file_size((dir + "/*.NONE").c_str()), -1);
}
