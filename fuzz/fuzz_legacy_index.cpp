// A legacy index file over arbitrary bytes, read line by line through the
// store's own line reader and taken apart column by column the way subs2vel
// and mail2vel take its three-line entries apart.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/convhelp.h"
#include "fuzz/scratch.h"
#include "mailimport/mail.h"
#include "legacy/legacy.h"
#include "subsimport/subs.h"

namespace {

// Every C text the entry gives must end inside the line buffer.
void must_end(const char (&line)[LEGACY_LINE_BUF], const char* p) {
    if (p < line || p >= line + LEGACY_LINE_BUF || !std::memchr(p, 0, static_cast<std::size_t>(line + LEGACY_LINE_BUF - p)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz_scratch_dir() + "/INDEX.IXT";
    fuzz_write_file(path, data, size);
    const legacy_file index = legacy_open(path);
    if (!index) __builtin_trap();

    // The sub-board index's header: an entry count in its first 17 bytes.
    char head[17];
    const std::size_t got = plat_sread(index.get(), head, sizeof head);
    (void)decimal_read(std::string_view(head, got));
    plat_sseek(index.get(), 0, PLAT_SEEK_SET);

    char line[LEGACY_LINE_BUF];
    for (;;) {
        // Line 1: file name, attributes, written time, read mark, sender.
        if (legacy_read_line(index.get(), line) != LEGACY_LINE_READ) break;
        (void)legacy_attr_bits(line);
        (void)mail_user_number(line);
        (void)mail_user_number(line + 3);
        const bool read_mark = line[LEGACY_COL_MARK] == ' ';
        (void)read_mark;
        line[LEGACY_COL_ATTR] = '\0';
        const std::string name = line;
        (void)subs_net_type(line[0]);
        (void)legacy_unsafe_name(name.c_str());
        line[LEGACY_COL_MARK] = '\0';
        (void)hex_to_ulong(line + LEGACY_COL_WRITTEN);
        char* sender = line + LEGACY_COL_SENDER;
        if (const char* addr = legacy_split_sender(sender)) {
            must_end(line, addr);
            (void)parse_fido_addr(addr);
        }
        must_end(line, sender);

        // Line 2: import time and recipient (sub-board) or recipient (mail).
        if (legacy_read_line(index.get(), line) != LEGACY_LINE_READ) break;
        char copy[LEGACY_LINE_BUF];
        std::memcpy(copy, line, sizeof copy);
        (void)trim_field(copy);
        line[LEGACY_COL_ATTR] = '\0';
        (void)hex_to_ulong(line);
        (void)trim_field(line + LEGACY_COL_RECIPIENT);
        must_end(line, line + LEGACY_COL_RECIPIENT);

        // Line 3: the subject.
        if (legacy_read_line(index.get(), line) != LEGACY_LINE_READ) break;
        const int n = trim_field(line);
        if (n < 0 || static_cast<std::size_t>(n) > static_cast<std::size_t>(LEGACY_LINE_LIMIT)) __builtin_trap();
    }
    return 0;
}
