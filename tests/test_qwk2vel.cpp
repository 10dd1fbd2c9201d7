// qwk2vel: the fields of a QWK header record, the text conversion, and the
// program run on packets: console output, exit codes and the bases it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "qwkimport/qwk.h"
#include "tests/testutil.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// ---- packets written by the tests ---------------------------------------------

// One message of a MESSAGES.DAT: its header record and text records.
struct qwk_msg {
    // A blank gives attribute 0, so a message built without a status is neither private nor read.
    char status = ' ';
    std::string date = "03-14-94";
    std::string time = "21:05";
    std::string to = "OLEK VARGA";  // each name field as its 25 bytes begin; blanks after it
    std::string from = "MARTA LINDQVIST";
    std::string subject = "Node list";
    std::uint16_t conference = 1;
    std::string text = "Hello";  // the text records' bytes, padded with `pad` to whole records
    char pad = ' ';
    std::optional<std::string> blocks;  // the 6-byte block count as written; default: the records it covers
};

// Copies at most `width` bytes: a longer value is cut and a shorter one leaves the fill already in
// the record, with no zero byte put after it. The caller must have filled the record and made it
// long enough, since `off` is not checked.
void put_field(bytes_t& rec, std::size_t off, std::size_t width, const std::string& s) {
    for (std::size_t i = 0; i < width && i < s.size(); ++i) rec[off + i] = static_cast<std::uint8_t>(s[i]);
}

// Builds one header record followed by the text records. The division rounds up, and an empty text
// still gets one record of `pad`, so the result is at least two records: "Hello" is 5 bytes, (5 +
// 127) / 128 = 1 text record, 256 bytes in all.
bytes_t qwk_message(const qwk_msg& m, unsigned number) {
    const std::size_t records = std::max<std::size_t>(1, (m.text.size() + QWK_RECORD - 1) / QWK_RECORD);
    // Filled byte by byte: GCC 12 misreads the bounds of fill and resize here
    // in optimised builds.
    bytes_t out(QWK_RECORD * (1 + records));
    // The fill must come before the fields and the text, which overwrite just the bytes they have.
    // `pad` touches the text records alone; the header record is blank-filled whatever it is.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i < QWK_RECORD ? ' ' : m.pad);
    out[0] = static_cast<std::uint8_t>(m.status);
    put_field(out, 1, 7, std::to_string(number));
    put_field(out, 8, 8, m.date);
    put_field(out, 16, 5, m.time);
    put_field(out, 21, 25, m.to);
    put_field(out, 46, 25, m.from);
    put_field(out, 71, 25, m.subject);
    // The count includes the header record itself, so "Hello" is written as 2. An engaged `blocks`
    // replaces it even when it is an empty string, which then becomes six blanks.
    std::string blocks = m.blocks ? *m.blocks : std::to_string(1 + records);
    blocks.resize(6, ' ');
    put_field(out, 116, 6, blocks);
    out[122] = 0xE1;  // the active flag
    // These two bytes straddle an even boundary, at offsets 123 and 124, with the low byte first.
    // The tests that cut a header record short depend on that order.
    vel_put16(&out[123], m.conference);
    vel_put16(&out[125], static_cast<std::uint16_t>(number));
    // Text longer than a record simply runs on into the next, since the text records lie back to
    // back.
    for (std::size_t i = 0; i < m.text.size(); ++i) out[QWK_RECORD + i] = static_cast<std::uint8_t>(m.text[i]);
    return out;
}

// Record 0, then each message; `cut` bytes taken off the end.
bytes_t qwk_packet(const std::vector<qwk_msg>& msgs, std::size_t cut = 0) {
    // Record 0 is no message. It takes up one whole record, so the first header record is at
    // offset 128.
    bytes_t p(QWK_RECORD, ' ');
    put_field(p, 0, QWK_RECORD, "Sample packet of the vel tests");
    // Numbers run through the packet from 1 without regard to the conference.
    unsigned number = 1;
    for (const qwk_msg& m : msgs) {
        const bytes_t one = qwk_message(m, number++);
        const std::size_t at = p.size();
        p.resize(at + one.size());
        std::copy(one.begin(), one.end(), p.begin() + static_cast<long>(at));
    }
    // `cut` must not exceed the packet's size, since the subtraction is unsigned. With one "Hello"
    // message the packet is 384 bytes, and a cut of 128 removes its text and leaves the header
    // record whole.
    p.resize(p.size() - cut);
    return p;
}

// A packet unpacked into root/pkt.
void put_packet(const std::string& root, const bytes_t& packet, const std::string& name = "MESSAGES.DAT") {
    // Creates `root` as well, so callers may name a folder that does not exist yet, such as the
    // sweep's "/clean".
    fs::create_directories(root + "/pkt");
    write_file(root + "/pkt/" + name, packet);
}

// The program runs with `cwd` as its working folder, and its bases appear there beside pkt/, not
// inside it. TZ is pinned by default so that the written times do not depend on the machine.
run_result qwk2vel(const std::string& cwd, const std::vector<std::string>& args = {"pkt"},
                   const std::vector<std::string>& env = {"TZ=GMT0"}) {
    return run("qwk2vel", cwd, args, env);
}

// What the program prints.
std::string conference(const std::string& name) { return "\nConference #" + name + "\n"; }
// The line ends in a bare carriage return, so on a terminal the next count overwrites it. That is
// why the conference and duplicate lines begin with a newline of their own.
std::string progress(unsigned in_conference, unsigned total) {
    return std::to_string(in_conference) + " (total=" + std::to_string(total) + ")\r";
}
const std::string DUPLICATE = "\nDuplicate message\n";

// A header record built from `m`, for the record functions.
struct record_of {
    // Cutting to one record drops the text, leaving what a reader of header records gets.
    explicit record_of(const qwk_msg& m) : bytes(qwk_message(m, 1)) { bytes.resize(QWK_RECORD); }
    // Made anew from `bytes` at each call, so a test may change a byte first and then ask for the
    // record. In calls like record_of(m).rec() the temporary lives to the end of the full
    // expression, so its bytes outlast the function that reads them.
    qwk_record rec() const { return qwk_record(bytes.data(), QWK_RECORD); }
    bytes_t bytes;
};

}  // namespace

// ---- the header record ------------------------------------------------------------

TEST(QwkRecord, StatusCharacterGivesPrivateAndRead) {
    // The backquote counts as read just as the minus does, while '~', '%' and a zero byte set
    // nothing. Private and read are separate bits, and '*' sets both.
    const std::pair<char, std::uint16_t> cases[] = {
        {'*', MSG_PRIVATE | MSG_READ}, {'+', MSG_PRIVATE}, {'-', MSG_READ}, {'`', MSG_READ},
        {' ', 0},                      {'~', 0},           {'%', 0},        {'\0', 0},
    };
    for (const auto& [status, attr] : cases) {
        SCOPED_TRACE(std::string(1, status));
        EXPECT_EQ(qwk_attr(static_cast<std::uint8_t>(status)), attr);
    }
    // 0xAA with its top bit cleared would be 0x2A, the '*' that means private and read, so a
    // lookup that masked the byte would fail here.
    EXPECT_EQ(qwk_attr(0xAA), 0) << "the status byte is not folded to ASCII";
}

TEST(QwkRecord, NameFieldsAreCutAndTrimmed) {
    // A tab or a zero byte ends the name and whatever follows is dropped, so a leading tab leaves
    // nothing. Blanks and control bytes at the end go, blanks at the start stay. The `s` suffix is
    // needed on the entry with a zero byte, as a plain literal would stop there.
    const std::pair<std::string, std::string> cases[] = {
        {"Marta Lindqvist", "Marta Lindqvist"},
        {"Twenty-five characters ok", "Twenty-five characters ok"},  // no zero byte, no blank after it
        {"Marta\tLindqvist", "Marta"},
        {"\tMarta", ""},
        {"Marta  \x01\x1F", "Marta"},
        {"Marta\0Lindqvist"s, "Marta"},
        {"", ""},
        {"Ren\xE9", "Ren\xE9"},  // bytes of 0x80 and above are no blanks
        {"  Olek", "  Olek"},
    };
    for (const auto& [raw, name] : cases) {
        SCOPED_TRACE(raw);
        qwk_msg m;
        m.to = raw;
        m.from = raw;
        m.subject = raw;
        const record_of r(m);
        EXPECT_EQ(qwk_name(r.rec(), QWK_OFF_TO), name);
        EXPECT_EQ(qwk_name(r.rec(), QWK_OFF_FROM), name);
        EXPECT_EQ(qwk_name(r.rec(), QWK_OFF_SUBJECT), name);
    }
    // Fields that run into each other: each is its own 25 bytes.
    qwk_msg m;
    // The three fields are adjacent, at offsets 21, 46 and 71, with no separator when full. A
    // reader that ran on to a blank or zero byte would return T's followed by F's and S's.
    m.to = std::string(25, 'T');
    m.from = std::string(25, 'F');
    m.subject = std::string(25, 'S');
    const record_of r(m);
    EXPECT_EQ(qwk_name(r.rec(), QWK_OFF_TO), std::string(25, 'T'));
    EXPECT_EQ(qwk_name(r.rec(), QWK_OFF_FROM), std::string(25, 'F'));
    EXPECT_EQ(qwk_name(r.rec(), QWK_OFF_SUBJECT), std::string(25, 'S'));
}

TEST(QwkRecord, BlockCountIsTheDecimalReadingOfItsSixBytes) {
    // Reading skips leading blanks and tabs, takes a sign, and stops at the first byte that is no
    // digit; no digits at all give 0. The value is kept modulo 65536: 65536 becomes 0, 123456 -
    // 65536 = 57920, and -1 becomes 65535.
    const std::pair<std::string, std::uint16_t> cases[] = {
        {"2", 2},          {"   12", 12},    {"0", 0},           {"1", 1},
        {"", 0},           {"abc", 0},       {"12x4", 12},       {"300", 300},
        {"65535", 65535},  {"65536", 0},     {"123456", 57920},  {"+7", 7},
        {"-1", 65535},     {"\t3", 3},       {"0003", 3},
    };
    for (const auto& [text, count] : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        qwk_msg m;
        m.blocks = text;
        EXPECT_EQ(qwk_block_count(record_of(m).rec()), count);
    }
    // A digit in the byte after the field is not part of the number.
    qwk_msg m;
    // The six characters fill offsets 116 to 121 exactly, so nothing inside the field ends the
    // number. Reading on into offset 122 would give 127 instead of 12.
    m.blocks = "    12";
    record_of r(m);
    r.bytes[122] = '7';
    EXPECT_EQ(qwk_block_count(r.rec()), 12);
}

TEST(QwkRecord, ConferenceNumberAsSignedBaseName) {
    // The name is the 16-bit number taken as signed: 40000 - 65536 = -25536, and 32768 is the
    // first to turn negative. 4660 is 0x1234, which would come out as 13330 if the two bytes were
    // swapped.
    const std::pair<std::uint16_t, std::string> cases[] = {
        {0, "0"}, {1, "1"}, {4660, "4660"}, {32767, "32767"}, {32768, "-32768"}, {40000, "-25536"}, {65535, "-1"},
    };
    for (const auto& [number, name] : cases) {
        qwk_msg m;
        m.conference = number;
        // The number itself stays unsigned; the sign appears only in the base name.
        EXPECT_EQ(qwk_conference(record_of(m).rec()), number);
        EXPECT_EQ(qwk_base_name(number), name);
    }
}

TEST(QwkRecord, DateDigitsAreTheirLowFourBits) {
    scoped_env tz("TZ");
    // The record functions run in this process, so the zone is set here rather than passed to a
    // child run. The expected seconds below hold for GMT.
    plat_setenv("TZ", "GMT0");
    struct date_case {
        const char* date;
        const char* time;
        // Seconds since 1970, unsigned: the dates in 2057 and 2069 lie beyond what 31 bits hold.
        std::uint32_t written;
    };
    // Each digit is the character's low four bits, so 'A' (0x41) reads as 1 and 'F' (0x46) as 6.
    // Years from 70 are in the 1900s and lower ones in the 2000s, which puts 69 in 2069. Month and
    // day out of range carry over: day 34 of December 2056 is 3 January 2057.
    const date_case cases[] = {
        {"12-31-95", "23:59", 820454340u},
        {"01-01-70", "00:00", 0u},
        {"00-01-70", "00:00", 0u},             // month 0 is December 1969: before the first second
        {"02-29-96", "12:30", 825597000u},
        {"AB-CD-EF", "05:06", 2745723960u},    // 12-34-56: 3 January 2057
        {"12/31/95", "23.59", 820454340u},     // separators are never looked at
        {"06-15-69", "10:00", 3138516000u},    // 2069
    };
    for (const date_case& c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.time);
        qwk_msg m;
        m.date = c.date;
        m.time = c.time;
        EXPECT_EQ(qwk_written(record_of(m).rec()), c.written);
    }
}

// ---- text records -------------------------------------------------------------------

TEST(QwkText, ZeroBytesDroppedLineEndsMadeCrLfTrailingBlanksTrimmed) {
    struct text_case {
        const char* what;
        std::string in;
        std::string converted;
        std::size_t kept;  // length after trimming
    };
    // Conversion and trimming are separate steps: `converted` still has its trailing blanks, and
    // `kept` counts what is left once bytes up to 0x20 are taken off the end, CR and LF included.
    // "One\r\nTwo\r\n" is 10 bytes and keeps 8. A control byte such as 0x1A passes through the
    // conversion and is lost only by trimming.
    const text_case cases[] = {
        {"lines", "One\xE3Two\xE3", "One\r\nTwo\r\n", 8},
        {"zero bytes vanish", "A\0B\0\0C"s, "ABC", 3},
        {"a record of zero bytes adds nothing", std::string(128, '\0'), "", 0},
        {"blanks and controls at the end", "Text  \x01\t\x1A\xE3 \0"s, "Text  \x01\t\x1A\r\n ", 4},
        {"high bytes are text", "Caf\xE9\xA0", "Caf\xE9\xA0", 5},
        {"only line ends", "\xE3\xE3\xE3", "\r\n\r\n\r\n", 0},
        {"blanks inside stay", "a \xE3\xE3  b  ", "a \r\n\r\n  b  ", 9},
        {"nothing", "", "", 0},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A line end is the one byte that grows, from one to two, so twice the input is always
        // room enough. The extra byte at the end keeps its 0x55 unless the conversion writes too
        // far; for an empty input it is the whole buffer.
        std::vector<std::uint8_t> out(2 * c.in.size() + 1, 0x55);
        const std::size_t n = qwk_convert_text(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()), out.data());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), c.converted);
        EXPECT_EQ(out[2 * c.in.size()], 0x55) << "written past twice the input";
        EXPECT_EQ(qwk_trimmed_length(out.data(), n), c.kept);
    }
    // Every byte a line end: exactly twice the input.
    const std::string all(256, '\xE3');
    // No guard byte here: the output fills the buffer to its last byte, the largest result 256
    // bytes can give.
    std::vector<std::uint8_t> out(512);
    EXPECT_EQ(qwk_convert_text(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(all.data()), 256),
                               out.data()),
              512u);
}

TEST(QwkText, ConversionMatchesByteByByteAtEveryLengthAndDensity) {
    // Random texts of every length to 200 and some longer, from all line
    // ends and zero bytes to none, against the rule taken a byte at a time,
    // each from every start within a run of sixteen bytes.
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed start, so each run tests the same texts and a
    // failure can be repeated. The upper 16 bits are returned because the low bits of such a
    // generator repeat after short periods.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (unsigned density : {0u, 1u, 8u, 64u, 255u}) {
        // Steps by 1 up to length 200, then by 97: 297, 394 and so on to 1170.
        for (std::size_t len = 0; len < 1200; len += len < 200 ? 1 : 97) {
            // The 16 spare bytes let a text of `len` bytes begin at any start used below, up to
            // 15, and still end inside the buffer.
            std::vector<std::uint8_t> in(len + 16);
            for (auto& c : in) {
                const unsigned r = next();
                // The low byte of `r` is compared with `density`: 0 never makes a special byte,
                // 255 does for 255 values of 256, split between 0xE3 and zero by bit 8. Otherwise
                // bits 9 to 15 give a byte from 0 to 127, which cannot be a line end by chance.
                c = (r & 0xFF) < density ? ((r >> 8) & 1 ? 0xE3 : 0x00) : static_cast<std::uint8_t>(r >> 9);
            }
            // Starts 0, 5, 10 and 15 shift the text against 16-byte boundaries while its length
            // stays the same.
            for (std::size_t start = 0; start < 16; start += 5) {
                const std::span<const std::uint8_t> text(in.data() + start, len);
                std::string expected;
                for (std::uint8_t c : text)
                    if (c == 0xE3)
                        expected += "\r\n";
                    else if (c != 0)
                        expected += static_cast<char>(c);
                std::vector<std::uint8_t> out(2 * len + 1, 0x55);
                const std::size_t n = qwk_convert_text(text, out.data());
                ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), expected)
                    << "density " << density << " length " << len << " start " << start;
                ASSERT_EQ(out[2 * len], 0x55) << "written past twice the input";
            }
        }
    }
}

// ---- the program ----------------------------------------------------------------------

TEST(Qwk2vel, UsageWithoutArgument) {
    const std::string dir = fresh_dir();
    const run_result r = qwk2vel(dir, {});
    EXPECT_EQ(r.rc, 1);
    // The usage line ends in CR LF, unlike the error lines in the tests below, which end in a bare
    // LF.
    EXPECT_EQ(r.out, "usage: qwk2vel <qwk_dir>\r\n");
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST(Qwk2vel, PacketThatCannotBeOpened) {
    struct open_case {
        const char* what;
        std::string arg;
        bool folder_named_like_the_file;
        std::string out;
    };
    // The message repeats the argument as typed and joins the file name with a backslash on every
    // platform. All three cases print the same kind of line, so a folder in the file's place is
    // not told apart from a file that is not there.
    const open_case cases[] = {
        {"no such folder", "nowhere", false, "error opening nowhere\\MESSAGES.DAT\n"},
        {"folder without the file", "pkt", false, "error opening pkt\\MESSAGES.DAT\n"},
        {"a folder where the file should be", "pkt", true, "error opening pkt\\MESSAGES.DAT\n"},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        fs::create_directories(root + "/pkt");
        if (c.folder_named_like_the_file) fs::create_directories(root + "/pkt/MESSAGES.DAT");
        const run_result r = qwk2vel(root, {c.arg});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(list_dir(root), (std::vector<std::string>{"pkt"})) << "no base is opened";
    }
}

// Whoever unpacked a packet can make its MESSAGES.DAT a link to a file only
// the user may read: it is never opened through one, read ahead or not. The
// folder named on the command line may be a link.
TEST(Qwk2vel, MessagesDatIsNeverReadThroughALink) {
    qwk_msg stolen;
    stolen.text = "SECRET outside";
    // The link's target is itself a valid packet. If it were followed, the run would succeed and
    // leave base 1 behind, which the folder listing below would show.
    const bytes_t secret = qwk_packet({stolen});
    struct link_case {
        const char* what;
        std::string name;    // the link in pkt/
        std::string target;  // below the test folder
    };
    const link_case cases[] = {
        {"to a packet", "MESSAGES.DAT", "secret.dat"},
        {"to a packet, in lower case", "messages.dat", "secret.dat"},
        {"to a folder", "MESSAGES.DAT", "folder"},
        {"to nothing", "MESSAGES.DAT", "nothing"},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The callback sets up each run's folder from nothing, so the run with the reader thread
        // and the one without start from equal files.
        const two_runs t = run_with_and_without_threads("qwk2vel", {"pkt"}, {"TZ=GMT0"}, [&](const std::string& dir) {
            write_file(dir + "/secret.dat", secret);
            fs::create_directories(dir + "/folder");
            fs::create_directories(dir + "/pkt");
            // The link holds an absolute path. For "nothing" no such file is made, so the link
            // dangles; the lower-case name checks that a link found by ignoring case is refused
            // too.
            fs::create_symlink(dir + "/" + c.target, dir + "/pkt/" + c.name);
        });
        for (int threads = 0; threads < 2; ++threads) {
            EXPECT_EQ(t.r[threads].rc, 1);
            EXPECT_EQ(t.r[threads].out, "error opening pkt\\MESSAGES.DAT\n");
            EXPECT_EQ(list_dir(t.dir[threads]), (std::vector<std::string>{"folder", "pkt", "secret.dat"}))
                << "no base is opened";
        }
    }
    const std::string root = fresh_dir();
    put_packet(root + "/real", qwk_packet({qwk_msg{}}));
    // Here the folder is the link and MESSAGES.DAT in it is a regular file, so the import goes
    // ahead. The base still lands in the working folder, not beside the link's target.
    fs::create_directory_symlink(root + "/real/pkt", root + "/pkt");
    const run_result r = qwk2vel(root, {"pkt"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(texts(check_base(root + "/1")), (std::vector<std::string>{"Hello"}));
}

TEST(Qwk2vel, PacketFoundWhateverTheCaseOfItsNames) {
    // The folder on disk is always "pkt", so the second and third cases differ from it in the
    // argument, and the first two in the file name.
    const std::pair<std::string, std::string> cases[] = {
        {"messages.dat", "pkt"}, {"Messages.Dat", "PKT"}, {"MESSAGES.DAT", "Pkt"},
    };
    for (const auto& [file, arg] : cases) {
        SCOPED_TRACE(file + " " + arg);
        const std::string root = fresh_dir();
        put_packet(root, qwk_packet({qwk_msg{}}), file);
        const run_result r = qwk2vel(root, {arg});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, conference("1") + progress(1, 1));
        EXPECT_EQ(texts(check_base(root + "/1")), (std::vector<std::string>{"Hello"}));
    }
}

TEST(Qwk2vel, ConferencesOneTwoOneOpenThreeTimes) {
    const std::string root = fresh_dir();
    // The default conference is 1, so the order is 1, 1, 2, 1, 1: the base of conference 1 is left
    // once and gone back to.
    std::vector<qwk_msg> msgs(5);
    msgs[0].text = "First in one\xE3Second line\xE3";
    msgs[1].text = "Second in one";
    msgs[2].conference = 2;
    msgs[2].text = "Only in two";
    msgs[3].text = "Third in one";
    msgs[4].text = "Fourth in one";
    put_packet(root, qwk_packet(msgs));

    const run_result r = qwk2vel(root);
    EXPECT_EQ(r.rc, 0);
    // The first count starts again at 1 whenever the conference changes, even on coming back to
    // one seen before; the total runs on. The fourth message is therefore 1 in its conference and
    // 4 in total, although base 1 already holds two messages.
    EXPECT_EQ(r.out, conference("1") + progress(1, 1) + progress(2, 2) + conference("2") + progress(1, 3) +
                         conference("1") + progress(1, 4) + progress(2, 5));
    const stored_base one = check_base(root + "/1");
    EXPECT_EQ(texts(one), (std::vector<std::string>{"First in one\r\nSecond line", "Second in one", "Third in one",
                                                    "Fourth in one"}));
    EXPECT_EQ(one.status.last_msg, 4u);
    EXPECT_EQ(one.status.max_crcs, 2000u);
    EXPECT_EQ(one.status.spare_limit, 2000u);
    const stored_base two = check_base(root + "/2");
    EXPECT_EQ(texts(two), (std::vector<std::string>{"Only in two"}));
    // The history holds four bytes for each stored text, and base 1 has four messages: 4 * 4 = 16.
    EXPECT_EQ(read_file(root + "/1.VCH").size(), 16u);
    std::vector<std::string> names = list_dir(root);
    // The packet's folder is taken out first, so the comparison lists exactly the six files of
    // each base.
    names.erase(std::remove(names.begin(), names.end(), "pkt"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.VCH", "1.VDA", "1.VDT", "1.VHA", "1.VHD", "1.VID", "2.VCH", "2.VDA",
                                               "2.VDT", "2.VHA", "2.VHD", "2.VID"}));
}

TEST(Qwk2vel, MessageReadsBackFieldByField) {
    const std::string root = fresh_dir();
    qwk_msg priv;
    priv.status = '*';
    priv.to = "Olek Varga";
    priv.from = "Marta Lindqvist";
    // The part after the tab must not reach the base: the stored subject, its length and its CRC
    // are all those of "Re: Node list".
    priv.subject = "Re: Node list\tupdate";
    priv.date = "12-31-95";
    priv.time = "23:59";
    priv.text = "Hello Olek,\xE3\xE3the list is ready.\xE3\xE3Marta\xE3";
    qwk_msg open;
    open.status = '-';
    open.to = std::string(25, 'A');
    open.from = "Olek Varga  ";
    open.subject = "";
    open.text = "Thanks";
    put_packet(root, qwk_packet({priv, open}));

    // The import time is the clock's own second, so it can only be checked to lie between two
    // readings taken around the run.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    const run_result r = qwk2vel(root);
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(r.rc, 0);
    const stored_base b = check_base(root + "/1");
    ASSERT_EQ(b.msgs.size(), 2u);

    const stored_msg& m = b.msgs[0];
    EXPECT_EQ(fields(m), (std::vector<field>{{HF_RECIPIENT, "Olek Varga"},
                                             {HF_SENDER, "Marta Lindqvist"},
                                             {HF_SUBJECT, "Re: Node list"}}));
    EXPECT_EQ(m.data, (std::vector<std::string>{"Hello Olek,\r\n\r\nthe list is ready.\r\n\r\nMarta"}));
    ASSERT_EQ(m.dfields.size(), 1u);
    EXPECT_EQ(m.dfields[0].type, DF_TEXT);
    // The stored length is two more than the text, which is why an empty text has a length of 2 in
    // a later test.
    EXPECT_EQ(m.dfields[0].length, m.data[0].size() + 2);
    EXPECT_EQ(m.hdr.attr, MSG_PRIVATE | MSG_READ);
    EXPECT_EQ(m.hdr.written.time, 820454340u);
    // Both times are stamped Pacific although the run had TZ=GMT0; the zone decides the seconds
    // and never the stamp.
    EXPECT_EQ(m.hdr.written.zone, ZONE_PST);
    EXPECT_EQ(m.hdr.imported.zone, ZONE_PST);
    EXPECT_GE(m.hdr.imported.time, before);
    EXPECT_LE(m.hdr.imported.time, after);
    EXPECT_EQ(m.hdr.xattr, 0u);
    // The index CRCs are of the lower-case forms, while the header fields above keep the case they
    // came with.
    EXPECT_EQ(m.idx.to_key, crc16_string("olek varga"));
    EXPECT_EQ(m.idx.from_key, crc16_string("marta lindqvist"));
    EXPECT_EQ(m.idx.subj_crc, crc16_string("re: node list"));
    // The last three terms are the lengths of the recipient, sender and subject, and 3 * 4 adds
    // four bytes for each of those fields. The whole comes to 130.
    EXPECT_EQ(m.hdr.length, 70 + 10 + 3 * 4 + 10 + 15 + 13);

    const stored_msg& n = b.msgs[1];
    // An empty subject is still stored as a field of length 0 instead of being left out, and the
    // 25-byte recipient arrives uncut.
    EXPECT_EQ(fields(n), (std::vector<field>{{HF_RECIPIENT, std::string(25, 'A')},
                                             {HF_SENDER, "Olek Varga"},
                                             {HF_SUBJECT, ""}}));
    EXPECT_EQ(n.hdr.attr, MSG_READ);
    EXPECT_EQ(n.idx.subj_crc, crc16_string(""));
    EXPECT_EQ(n.data, (std::vector<std::string>{"Thanks"}));
    // The first message has 44 bytes of data, 42 of text and 2 before it, yet the second begins at
    // 256: data offsets move on in larger steps than the data needs.
    EXPECT_EQ(n.hdr.data_offset, 256u);
}

TEST(Qwk2vel, StatusCharactersReachTheBase) {
    const std::pair<char, std::uint16_t> cases[] = {
        {'*', MSG_PRIVATE | MSG_READ}, {'+', MSG_PRIVATE}, {'-', MSG_READ}, {'`', MSG_READ}, {' ', 0}, {'~', 0},
    };
    const std::string root = fresh_dir();
    std::vector<qwk_msg> msgs;
    for (const auto& [status, attr] : cases) {
        qwk_msg m;
        m.status = status;
        // Each text has to differ, as all six go to one conference and equal texts would be
        // dropped as duplicates.
        m.text = "status " + std::string(1, status);
        msgs.push_back(m);
    }
    put_packet(root, qwk_packet(msgs));
    ASSERT_EQ(qwk2vel(root).rc, 0);
    const stored_base b = check_base(root + "/1");
    ASSERT_EQ(b.msgs.size(), std::size(cases));
    for (std::size_t i = 0; i < b.msgs.size(); ++i) {
        EXPECT_EQ(b.msgs[i].hdr.attr, cases[i].second) << cases[i].first;
        // The attribute is kept twice, in the message header and in the index, and the two must
        // agree.
        EXPECT_EQ(b.msgs[i].idx.attr, cases[i].second) << cases[i].first;
    }
}

TEST(Qwk2vel, WrittenTimeInTheZoneOfTZStampedPacific) {
    struct date_case {
        const char* tz;  // "TZ" alone unsets it
        const char* date;
        const char* time;
        std::uint32_t written;
    };
    // With TZ unset the date is read as US Eastern time. 23:59 is then 18000 seconds later than in
    // GMT (820472340 - 820454340), five hours; on 4 July daylight time makes it four, so 12:00 is
    // 16:00 GMT.
    const date_case cases[] = {
        {"TZ=GMT0", "12-31-95", "23:59", 820454340u},
        {"TZ", "12-31-95", "23:59", 820472340u},  // EST5EDT
        {"TZ=GMT0", "01-15-05", "00:00", 1105747200u},
        {"TZ", "01-15-05", "00:00", 1105765200u},
        {"TZ", "07-04-96", "12:00", 836496000u},  // daylight time
    };
    for (const date_case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.date + " " + c.time);
        const std::string root = fresh_dir();
        qwk_msg m;
        m.date = c.date;
        m.time = c.time;
        put_packet(root, qwk_packet({m}));
        ASSERT_EQ(qwk2vel(root, {"pkt"}, {c.tz}).rc, 0);
        const stored_base b = check_base(root + "/1");
        ASSERT_EQ(b.msgs.size(), 1u);
        EXPECT_EQ(b.msgs[0].hdr.written.time, c.written);
        EXPECT_EQ(b.msgs[0].hdr.written.zone, ZONE_PST);
        EXPECT_EQ(b.msgs[0].hdr.imported.zone, ZONE_PST);
    }
}

TEST(Qwk2vel, ConferencesAboveTheSignedRangeGetNegativeBaseNames) {
    const std::string root = fresh_dir();
    std::vector<qwk_msg> msgs(3);
    msgs[0].conference = 40000;
    msgs[0].text = "forty thousand";
    msgs[1].conference = 65535;
    msgs[1].text = "last conference";
    msgs[2].conference = 32767;
    msgs[2].text = "highest positive";
    put_packet(root, qwk_packet(msgs));
    const run_result r = qwk2vel(root);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, conference("-25536") + progress(1, 1) + conference("-1") + progress(1, 2) + conference("32767") +
                         progress(1, 3));
    EXPECT_EQ(texts(check_base(root + "/-25536")), (std::vector<std::string>{"forty thousand"}));
    // The base name begins with a minus sign, so the files are named -1.VHD and so on.
    EXPECT_EQ(texts(check_base(root + "/-1")), (std::vector<std::string>{"last conference"}));
    EXPECT_EQ(texts(check_base(root + "/32767")), (std::vector<std::string>{"highest positive"}));
}

TEST(Qwk2vel, RecordThatIsNoMessageIsSkippedAlone) {
    // The odd record names conference 9; the record after it is read as a
    // header record of its own.
    const char* counts[] = {"0", "1", "", "      ", "none", "-"};
    for (const char* count : counts) {
        SCOPED_TRACE("\""s + count + "\"");
        const std::string root = fresh_dir();
        qwk_msg before, odd, after;
        before.text = "before";
        odd.conference = 9;
        odd.blocks = count;
        // The blank record has six blanks for its block count, which reads as 0, so it is skipped
        // in its turn and `after` is found at the right place.
        odd.text = "";  // one record of blanks follows it, read as a record of its own
        after.text = "after";
        bytes_t packet = qwk_packet({before, odd, after});
        put_packet(root, packet);
        const run_result r = qwk2vel(root);
        EXPECT_EQ(r.rc, 0);
        // Skipped records leave no trace: no line for conference 9, no step in either count, and
        // no new conference line before the message that follows.
        EXPECT_EQ(r.out, conference("1") + progress(1, 1) + progress(2, 2));
        EXPECT_EQ(texts(check_base(root + "/1")), (std::vector<std::string>{"before", "after"}));
        EXPECT_FALSE(file_exists(root + "/9.VHD"));
    }
}

TEST(Qwk2vel, EmptyTextsHaveCrcZeroAndTheSecondIsADuplicate) {
    const std::string root = fresh_dir();
    // The first three texts differ in the packet but come out the same: blanks are trimmed, zero
    // bytes vanish, and line ends become CR LF pairs that are trimmed as well.
    qwk_msg blanks, zeros, line_ends, after;
    blanks.text = "";
    zeros.pad = '\0';
    zeros.text = "";
    line_ends.text = "\xE3\xE3 \xE3";
    after.text = "after";
    put_packet(root, qwk_packet({blanks, zeros, line_ends, after}));
    const run_result r = qwk2vel(root);
    EXPECT_EQ(r.rc, 0);
    // A duplicate leaves both counters as they were.
    EXPECT_EQ(r.out, conference("1") + progress(1, 1) + progress(2, 2) + DUPLICATE + progress(2, 2) + DUPLICATE +
                         progress(2, 2));
    const stored_base b = check_base(root + "/1");
    EXPECT_EQ(texts(b), (std::vector<std::string>{"", "after"}));
    EXPECT_EQ(b.msgs[0].dfields.at(0).length, 2u);
    // Duplicates use up no message number: the fourth message of the packet is number 2 of the
    // base.
    EXPECT_EQ(b.msgs[1].hdr.number, 2u);
    // One four-byte CRC for each stored text: 0 for the empty one, then that of "after". The two
    // rejected texts added nothing.
    bytes_t history(8);
    vel_put32(&history[0], 0);
    vel_put32(&history[4], crc32_text("after", 5));
    EXPECT_EQ(read_file(root + "/1.VCH"), history);
}

TEST(Qwk2vel, LongMessagesAndDamagedEnds) {
    std::string long_text;
    for (int i = 0; long_text.size() < 299 * 128; ++i) long_text += "Line " + std::to_string(i) + " of a long one\xE3";
    // Cut to exactly 299 whole records, so that with the header record the block count is 300,
    // more than one byte can hold.
    long_text.resize(299 * 128);
    std::string long_converted;
    for (char c : long_text) long_converted += c == '\xE3' ? "\r\n"s : std::string(1, c);
    // The cut may fall just after a blank or a line end, so the expected text is trimmed the way
    // the importer does it.
    while (!long_converted.empty() && static_cast<unsigned char>(long_converted.back()) <= 0x20)
        long_converted.pop_back();

    struct damage_case {
        const char* what;
        qwk_msg last;
        std::size_t cut;  // bytes missing at the end of the file
        std::string stored;
    };
    qwk_msg three_hundred;
    three_hundred.text = long_text;
    qwk_msg truncated;
    // 231 bytes: the first text record is all 'a', the second holds 100 'b', "end" and 25 blanks
    // of padding. What is left of the second record tells how many bytes were read.
    truncated.text = std::string(128, 'a') + std::string(100, 'b') + "end";  // two text records
    qwk_msg oversized = truncated;
    oversized.blocks = "65535";
    qwk_msg past_end = truncated;
    past_end.blocks = "999";
    // The cut comes off the second text record: 128 - 50 leaves 50 bytes of 'b', 127 leaves one. A
    // block count beyond the end of the file takes what is there and is no error, so the exit code
    // stays 0.
    const damage_case cases[] = {
        {"300 blocks, imported whole", three_hundred, 0, long_converted},
        {"last record cut short", truncated, 128 - 50, std::string(128, 'a') + std::string(50, 'b')},
        {"last record one byte long", truncated, 127, std::string(128, 'a') + "b"},
        {"block count 65535 on a short file", oversized, 0, std::string(128, 'a') + std::string(100, 'b') + "end"},
        {"block count past the end, file cut", past_end, 128 - 10, std::string(128, 'a') + std::string(10, 'b')},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        qwk_msg first;
        first.text = "first";
        put_packet(root, qwk_packet({first, c.last}, c.cut));
        const run_result r = qwk2vel(root);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, conference("1") + progress(1, 1) + progress(2, 2));
        const stored_base b = check_base(root + "/1");
        EXPECT_EQ(texts(b), (std::vector<std::string>{"first", c.stored}));
    }

    // A long message in the middle: the record right after it is the next header.
    const std::string root = fresh_dir();
    qwk_msg next;
    next.text = "next";
    // If the 300 blocks were miscounted, the importer would take text for a header record or pass
    // over "next".
    put_packet(root, qwk_packet({three_hundred, next}));
    ASSERT_EQ(qwk2vel(root).rc, 0);
    EXPECT_EQ(texts(check_base(root + "/1")), (std::vector<std::string>{long_converted, "next"}));
}

TEST(Qwk2vel, HeaderRecordCutShortAtTheEnd) {
    // The bytes a header record cut short has are read; the missing ones
    // count as zeros.
    struct cut_case {
        std::size_t have;
        std::string base;  // empty: the record is no message
    };
    // The block count begins at offset 116 and the conference at 123. With 116 bytes the count is
    // all zeros and reads as 0, so there is no message. Byte 117 brings the "2", but the
    // conference is still 0; byte 124 brings its low byte, 3, and the high byte is 0 either way.
    const cut_case cases[] = {{1, ""}, {100, ""}, {116, ""}, {117, "0"}, {122, "0"}, {124, "3"}, {127, "3"}};
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.have);
        const std::string root = fresh_dir();
        qwk_msg first, last;
        first.text = "first";
        last.text = "";
        last.blocks = "2";
        last.conference = 3;
        // Takes off the whole text record and then the end of the header record, leaving `have`
        // bytes of it.
        put_packet(root, qwk_packet({first, last}, QWK_RECORD + (QWK_RECORD - c.have)));
        const run_result r = qwk2vel(root);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(texts(check_base(root + "/1")), (std::vector<std::string>{"first"}));
        if (c.base.empty()) {
            EXPECT_EQ(r.out, conference("1") + progress(1, 1));
        } else {
            EXPECT_EQ(r.out, conference("1") + progress(1, 1) + conference(c.base) + progress(1, 2));
            // A message whose text records are not there at all is stored with an empty text
            // instead of ending the run.
            EXPECT_EQ(texts(check_base(root + "/" + c.base)), (std::vector<std::string>{""}));
        }
    }
}

TEST(Qwk2vel, EmptyPacketsImportNothing) {
    // A packet that ends before or within record 0 is an empty packet and no error: exit code 0,
    // nothing printed and no base created.
    const std::pair<const char*, bytes_t> cases[] = {
        {"empty file", {}},
        {"record 0 alone", qwk_packet({})},
        {"record 0 cut short", bytes_t(60, ' ')},
    };
    for (const auto& [what, packet] : cases) {
        SCOPED_TRACE(what);
        const std::string root = fresh_dir();
        put_packet(root, packet);
        const run_result r = qwk2vel(root);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_dir(root), (std::vector<std::string>{"pkt"}));
    }
}

TEST(Qwk2vel, SecondRunReportsDuplicatesAndChangesNothing) {
    const std::string root = fresh_dir();
    std::vector<qwk_msg> msgs(3);
    msgs[0].text = "one";
    msgs[1].conference = 2;
    msgs[1].text = "two";
    msgs[2].text = "three";
    put_packet(root, qwk_packet(msgs));
    ASSERT_EQ(qwk2vel(root).rc, 0);
    // Holds the contents of the base's six files, to be compared byte for byte after the second
    // run.
    const auto one = snapshot(root, "1");
    const auto two = snapshot(root, "2");
    ASSERT_EQ(one.size(), 6u);

    const run_result r = qwk2vel(root);
    EXPECT_EQ(r.rc, 0);
    // The conference lines come as before, but both counts stay at 1 throughout, since each
    // duplicate takes its step back.
    EXPECT_EQ(r.out, conference("1") + progress(1, 1) + DUPLICATE + conference("2") + progress(1, 1) + DUPLICATE +
                         conference("1") + progress(1, 1) + DUPLICATE);
    EXPECT_EQ(snapshot(root, "1"), one);
    EXPECT_EQ(snapshot(root, "2"), two);
}

TEST(Qwk2vel, BaseThatCannotBeOpenedEndsTheRun) {
    const std::string root = fresh_dir();
    std::vector<qwk_msg> msgs(2);
    msgs[0].text = "one";
    msgs[1].conference = 2;
    msgs[1].text = "two";
    put_packet(root, qwk_packet(msgs));
    // 32 bytes in place of a base's header file. The `s` suffix keeps the zero byte that ends the
    // first part.
    const std::string wrong = "XEL\x1A\x10\x01\x20\x00"s + std::string(24, '\0');
    write_file(root + "/2.VHD", wrong);
    const run_result r = qwk2vel(root);
    EXPECT_EQ(r.rc, 1);
    // The conference line is printed before the base is opened, so it stands just above the error.
    // Base 1 keeps what was stored before the run ended, and the refused file is left as it was.
    EXPECT_EQ(r.out, conference("1") + progress(1, 1) + conference("2") + "vel_open returned -2\n");
    EXPECT_EQ(texts(check_base(root + "/1")), (std::vector<std::string>{"one"}));
    EXPECT_EQ(to_string(read_file(root + "/2.VHD")), wrong);
}

// ---- every I/O step failing in turn -----------------------------------------------

namespace {

using sweep_result = run_result;

// Runs the program's main function inside the test process, so that the faults set up here through
// the plat_fail functions reach it.
sweep_result qwk2vel_here(const std::string& cwd) { return run_here(qwk2vel_main, cwd, {"pkt"}); }

// Texts of every base the sweep's packet feeds, sorted per base.
std::vector<std::vector<std::string>> sorted_texts(const std::string& dir, bool allow_unreferenced) {
    // Gives one list for base 1 and one for base 2, in that order. A base whose header file reads
    // as empty counts as having no texts and is not checked further, since a run that ended early
    // need not have got to it. With `allow_unreferenced` false the check is the strict one.
    std::vector<std::vector<std::string>> all;
    for (const char* base : {"1", "2"}) {
        if (read_file(dir + "/" + base + ".VHD").empty()) {
            all.emplace_back();
            continue;
        }
        std::vector<std::string> t = texts(check_base(dir + "/" + base, allow_unreferenced));
        std::sort(t.begin(), t.end());
        all.push_back(t);
    }
    return all;
}

}  // namespace

TEST(Qwk2velFaults, EveryFailedStepEndsWithAnErrorLineAndASoundBase) {
    scoped_env tz("TZ");
    plat_setenv("TZ", "GMT0");
    // The sixth and fifth messages go back to conference 1 after two in conference 2, so the sweep
    // also meets a base being opened a second time and a duplicate being refused.
    std::vector<qwk_msg> msgs(6);
    msgs[0].text = "one in one";
    msgs[1].text = std::string(3000, 'x');  // more than a stream buffer
    msgs[2].conference = 2;
    msgs[2].text = "one in two";
    msgs[3].conference = 2;
    msgs[3].text = "one in one";  // the same text in another base is no duplicate
    msgs[4].text = "one in one";  // a duplicate
    msgs[5].text = "last";
    const bytes_t packet = qwk_packet(msgs);
    // Written in sorted order, as sorted_texts returns them. The duplicate is absent, so base 1
    // has three texts.
    const std::vector<std::vector<std::string>> all = {{"last", "one in one", std::string(3000, 'x')},
                                                       {"one in one", "one in two"}};

    const std::string root = fresh_dir();
    put_packet(root + "/clean", packet);
    // Clears any fault still set and must come before the run without faults, whose calls are
    // counted to tell the sweep which steps there are.
    plat_fail_clear();
    const sweep_result clean = qwk2vel_here(root + "/clean");
    ASSERT_EQ(clean.rc, 0) << clean.out;
    // Taken right after the run, before the bases are checked, so that calls made by the check
    // cannot enter the count.
    const call_counts calls = calls_so_far();
    ASSERT_EQ(sorted_texts(root + "/clean", false), all);

    unsigned failed = 0;
    const auto make = [&](const std::string& dir) { put_packet(dir, packet); };
    const auto judge = [&](const std::string& dir, const sweep_result& r) {
        // A fault need not end the run. If the program got past it, the output must equal that of
        // the run without faults, the bases must be complete and the error stream empty.
        if (r.rc == 0) {
            EXPECT_EQ(r.out, clean.out) << "a complete run looks like one";
            EXPECT_EQ(sorted_texts(dir, true), all);
            EXPECT_EQ(r.err, "");
        } else {
            ++failed;
            EXPECT_EQ(r.rc, 1);
            // An ended run must have printed a beginning of the normal output and then one error
            // line; the reason goes to the error stream.
            expect_clean_head_then_error_line(clean.out, r.out);
            expect_why_line("qwk2vel", r.err, sweep_fault_now().err);
        }
        // Whatever happened, the bases are sound, and a run without the
        // fault completes them with every message exactly once.
        (void)sorted_texts(dir, true);
        const sweep_result again = qwk2vel_here(dir);
        EXPECT_EQ(again.rc, 0) << again.out;
        EXPECT_EQ(sorted_texts(dir, true), all) << r.out;
    };
    const unsigned injected = sweep_each_fault(calls, root, make, qwk2vel_here, judge);
    // Keeps the test from passing on a sweep that injected next to nothing.
    EXPECT_GT(injected, 100u);
    // Again with the packet's reader thread.
    const unsigned threaded = sweep_each_fault_threaded(root, sweep_workers::each, make, qwk2vel_here, judge);
    EXPECT_GT(threaded, 100u);
    RecordProperty("injected_faults", static_cast<int>(injected + threaded));
    std::printf("%u runs with an injected fault (%u of them with threads), %u of them ended on an error\n",
                injected + threaded, threaded, failed);
}

TEST(Qwk2velFaults, PacketThatCannotBeReadIsAnErrorNotTheEnd) {
    const std::string root = fresh_dir();
    std::vector<qwk_msg> msgs(3);
    msgs[0].text = "one";
    msgs[1].text = "two";
    msgs[2].text = "three";
    put_packet(root, qwk_packet(msgs));
    // The first read is the first header record's: nothing reaches a base.
    plat_fail_clear();
    // A failed read must not be taken for the end of the file, which would end the run with exit
    // code 0 as in an empty packet.
    plat_fail_nth(PLAT_CALL_READ, 1, EIO);
    const sweep_result r = qwk2vel_here(root);
    plat_fail_clear();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "error reading pkt\\MESSAGES.DAT\n");
    EXPECT_FALSE(file_exists(root + "/1.VHD"));
}

TEST(Qwk2velFaults, TextBufferThatCannotBeHad) {
    qwk_msg m;
    m.text = "text";
    // Both lines come before the error, so the text buffer is requested after the base is open and
    // the progress line printed.
    const std::string line = conference("1") + progress(1, 1) + "memory allocation error\n";
    // The memory requests before the text buffer (streams, header fields) fail
    // with lines of their own; the sweep covers them.
    for (unsigned nth = 1;; ++nth) {
        // Stops the search if no request ever gives the expected line.
        ASSERT_LT(nth, 50u) << "the text buffer was never requested";
        // A new folder for each try, so that no base left by an earlier failure is found by the
        // next run.
        const std::string root = fresh_dir() + "/" + std::to_string(nth);
        put_packet(root, qwk_packet({m}));
        plat_fail_clear();
        plat_fail_nth(PLAT_CALL_ALLOC, nth, ENOMEM);
        const sweep_result r = qwk2vel_here(root);
        plat_fail_clear();
        ASSERT_EQ(r.rc, 1) << r.out;
        // An earlier request failed and ended the run with another line; go on to the next one.
        if (r.out != line) continue;
        const stored_base b = check_base(root + "/1");
        // The base was opened and is sound, but holds no message.
        EXPECT_TRUE(b.msgs.empty());
        EXPECT_FALSE(file_exists(root + "/1.VCH")) << "nothing was asked of the history";
        break;
    }
}

// ---- the packet read ahead on a thread ------------------------------------------

namespace {

// A text of about `size` bytes: lines ended by 0xE3, now and then a zero byte
// and trailing blanks, different for every `seed`.
std::string varied_text(unsigned seed, std::size_t size) {
    // The seed in the first line makes texts of different seeds differ, as long as `size` leaves
    // room for it.
    std::string t = "Message " + std::to_string(seed) + "\xE3";
    for (unsigned i = 0; t.size() < size; ++i) {
        t += std::string(1 + (seed * 7 + i * 13) % 70, static_cast<char>('a' + (seed + i) % 26));
        t += (i % 11 == 5) ? "\0 \xE3"s : "\xE3"s;
    }
    // Cuts to exactly `size`, wherever in a line that falls; the end added below makes it three
    // bytes more and gives the importer something to trim.
    t.resize(size);
    return t + "  \xE3";
}

// Every file but the packet, the bases' without the time imported.
std::map<std::string, bytes_t> files_of(const std::string& dir) {
    std::map<std::string, bytes_t> all;
    for (const std::string& name : list_dir(dir))
        if (name != "pkt") all[name] = read_file(dir + "/" + name);
    // A second pass over the bases, found by their .VID file: "1.VID" gives base "1". Their
    // entries are replaced by copies without the import time. A header file standing alone, like
    // the refused one of conference 2, has no .VID and keeps its raw bytes.
    for (const std::string& name : list_dir(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".VID") == 0)
            for (auto& [n, bytes] : snapshot_timeless(dir, name.substr(0, name.size() - 4))) all[n] = std::move(bytes);
    return all;
}

}  // namespace

TEST(Qwk2velAhead, SameLinesAndBasesWithTheReaderThreadAsWithout) {
    struct ahead_case {
        const char* what;
        std::vector<qwk_msg> msgs;
        std::size_t cut = 0;
        bool bad_base_2 = false;  // a header file of conference 2 that vel_open refuses
    };
    std::vector<ahead_case> cases;
    {
        // More messages than wait at once and more bytes than the ring
        // holds, conferences in runs, texts coming back as duplicates.
        ahead_case c{"1,500 messages of every size, duplicates among them", {}};
        for (unsigned i = 0; i < 1500; ++i) {
            qwk_msg m;
            // Runs of 200 messages go to conferences 1, 2, 3 and round again, so message 600 goes
            // back to base 1.
            m.conference = static_cast<std::uint16_t>(1 + (i / 200) % 3);
            m.status = "*+-` "[i % 5];
            m.to = "TO " + std::to_string(i);
            // When i % 97 is 3 the message repeats the seed and size of the one before it: message
            // 100 has the text of message 99, 3663 bytes before the ending is added.
            m.text = i % 97 == 3 ? varied_text(i - 1, (i - 1) * 37 % 6000) : varied_text(i, i * 37 % 6000);
            c.msgs.push_back(m);
        }
        cases.push_back(c);
    }
    {
        ahead_case c{"a text larger than the room ahead, between small ones", {}};
        qwk_msg small, big;
        small.text = "small";
        big.text = varied_text(1, 1200 * 1024);
        c.msgs = {small, big, small, big, small};
        // Makes the third text a new one. The fourth and fifth still repeat the second and first,
        // so a large and a small duplicate are refused after the large text has gone through.
        c.msgs[2].text = "small again";
        cases.push_back(c);
    }
    {
        ahead_case c{"block count past the end, the last record cut", {}, 128 - 10};
        qwk_msg last;
        // Two text records, 128 bytes and 100. The cut of 118 leaves 10 bytes of the second, so
        // 138 are stored.
        last.text = std::string(228, 'b');
        last.blocks = "999";
        c.msgs = {qwk_msg{}, last};
        cases.push_back(c);
    }
    {
        ahead_case c{"header record cut short, records that are no message", {}, QWK_RECORD + 4};
        qwk_msg none, last;
        none.blocks = "1";
        last.text = "";
        last.blocks = "2";
        last.conference = 3;
        // The cut takes the last text record and 4 bytes of its header record, whose remaining 124
        // bytes still hold the low byte of conference 3. The "Hello" record after `none` is read
        // as a header record, has a blank count and is skipped; the third message is then a
        // duplicate of the first.
        c.msgs = {qwk_msg{}, none, qwk_msg{}, last};
        cases.push_back(c);
    }
    {
        // The reader is far ahead, waiting for room, when the run ends.
        ahead_case c{"a base that cannot be opened after many messages", {}};
        for (unsigned i = 0; i < 1200; ++i) {
            qwk_msg m;
            m.text = varied_text(i, 700);
            m.conference = i < 600 ? 1 : 2;
            c.msgs.push_back(m);
        }
        c.bad_base_2 = true;
        cases.push_back(c);
    }
    cases.push_back({"record 0 alone", {}});

    for (const ahead_case& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes_t packet = qwk_packet(c.msgs, c.cut);
        // The imported time is the clock's second: files_of leaves it out.
        const std::string ahead = fresh_dir() + "/ahead", alone = ahead + "/../alone";
        // `ahead` has to come first: the path of `alone` passes through it with "..", which can
        // only be followed once that folder exists.
        for (const std::string& dir : {ahead, alone}) {
            put_packet(dir, packet);
            if (c.bad_base_2) write_file(dir + "/2.VHD", "XEL\x1A\x10\x01\x20\x00"s + std::string(24, '\0'));
        }
        const run_result a = qwk2vel(ahead, {"pkt"}, {"TZ=GMT0", "VEL_THREADS=2"});
        const run_result b = qwk2vel(alone, {"pkt"}, {"TZ=GMT0", "VEL_THREADS=1"});
        EXPECT_EQ(a.rc, b.rc);
        EXPECT_EQ(a.rc, c.bad_base_2 ? 1 : 0);
        EXPECT_EQ(a.out, b.out);
        // Compared as a plain truth value, so that a difference does not print the contents of
        // whole bases.
        EXPECT_TRUE(files_of(ahead) == files_of(alone)) << "the bases differ";
    }
}

namespace {

// A read of the packet that fails whenever it would take the byte at
// `bad_byte`, as a damaged disk does.
std::int64_t bad_byte = -1;
// Stands in for the packet's read function. The range is half open: a read of 256 bytes at offset
// 0 fails for byte 128 and not for byte 256. The whole read fails, even when the bytes before the
// bad one could be had. With bad_byte at -1 no read is affected.
long pread_failing_at_bad_byte(int fd, void* buf, std::size_t n, std::int64_t off) {
    if (bad_byte >= off && bad_byte < off + static_cast<std::int64_t>(n)) return -1;
    return plat_pread_once(fd, buf, n, off);
}

// Puts the failing read in place for as long as the object lives. Both the function pointer and
// bad_byte are shared by the whole process, so two of these must not overlap. The destructor puts
// the normal read back even when a test leaves its scope early.
struct failing_packet_reads {
    explicit failing_packet_reads(std::int64_t at) {
        bad_byte = at;
        qwk_packet_pread = pread_failing_at_bad_byte;
    }
    ~failing_packet_reads() {
        qwk_packet_pread = plat_pread_once;
        bad_byte = -1;
    }
    // A copy would put the normal read back when it was destroyed, while the first object was
    // still in use.
    failing_packet_reads(const failing_packet_reads&) = delete;
    failing_packet_reads& operator=(const failing_packet_reads&) = delete;
};

}  // namespace

TEST(Qwk2velAhead, ReadErrorIsToldAtTheFirstMessageThatCannotBeRead) {
    scoped_env tz("TZ"), threads("VEL_THREADS");
    plat_setenv("TZ", "GMT0");
    // Unset rather than set to a number, so the default applies; the assertion below makes sure
    // that this allows the reader thread.
    plat_setenv("VEL_THREADS", nullptr);
    plat_fail_clear();
    ASSERT_TRUE(plat_threads_allowed());
    // 30 messages of 40 KB: more than one read of the packet takes.
    std::vector<qwk_msg> msgs(30);
    // Offsets of the header records in the packet file, from which the bad bytes are chosen. Each
    // text is 40003 bytes, or 313 records, so a message takes 314 * 128 = 40192 bytes and the
    // second header is at 128 + 40192 = 40320.
    std::vector<std::int64_t> header_at;
    std::vector<std::string> stored;
    std::int64_t at = static_cast<std::int64_t>(QWK_RECORD);
    for (unsigned i = 0; i < msgs.size(); ++i) {
        msgs[i].text = varied_text(i, 40000);
        header_at.push_back(at);
        at += static_cast<std::int64_t>(qwk_message(msgs[i], i + 1).size());
        // The importer's conversion and trimming done the plain way, for comparison with what the
        // base holds.
        std::string converted;
        for (char ch : msgs[i].text)
            if (ch == '\xE3')
                converted += "\r\n";
            else if (ch != '\0')
                converted += ch;
        while (!converted.empty() && static_cast<unsigned char>(converted.back()) <= 0x20) converted.pop_back();
        stored.push_back(converted);
    }
    const bytes_t packet = qwk_packet(msgs);
    const std::string error = "error reading pkt\\MESSAGES.DAT\n";

    struct damage {
        const char* what;
        std::int64_t byte;
        unsigned message;  // counted from 0: the first one not stored
        bool in_text;      // its progress line is printed first
    };
    // header_at[12] + 127 is the last byte of a header record, and header_at[13] - 1 the last byte
    // of the text before the next one. Whole records are read, so even a padding byte there makes
    // the text unreadable.
    const damage cases[] = {
        {"the first header record", header_at[0], 0, false},
        {"the first text", header_at[0] + 200, 0, true},
        {"a header record inside the first read", header_at[12] + 127, 12, false},
        {"the last byte of a text inside the first read", header_at[13] - 1, 12, true},
        {"a text past the first read", header_at[29] + 40000, 29, true},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fresh_dir();
        put_packet(root, packet);
        run_result r;
        {
            // The inner scope ends the failing reads before the base is checked below.
            const failing_packet_reads fail(c.byte);
            r = qwk2vel_here(root);
        }
        EXPECT_EQ(r.rc, 1);
        // The conference line depends on a header record having been read, so it is absent only
        // when the very first one fails.
        std::string out = c.message > 0 || c.in_text ? conference("1") : "";
        for (unsigned i = 0; i < c.message; ++i) out += progress(i + 1, i + 1);
        // A message whose text fails has already shown its progress line. For message 12, counted
        // from 0, that makes twelve lines for the stored ones and a thirteenth for itself.
        if (c.in_text) out += progress(c.message + 1, c.message + 1);
        EXPECT_EQ(r.out, out + error);
        if (c.message == 0 && !c.in_text) {
            EXPECT_FALSE(file_exists(root + "/1.VHD"));
        } else {
            // The messages before the damage are stored in full, though the reader may have met
            // the error well before they were. When the first text fails, the base exists and
            // holds no message.
            EXPECT_EQ(texts(check_base(root + "/1")),
                      std::vector<std::string>(stored.begin(), stored.begin() + c.message));
        }
    }
}
