// mail2vel: every message of the legacy mail store into the base MAIL.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "mailimport/mail.h"
#include "platform/platform.h"
#include "legacy/legacy.h"

std::uint32_t mail_user_number(const char* code) {
    char s[4] = {};
    std::snprintf(s, sizeof s, "%.3s", code);
    const auto first = static_cast<unsigned char>(ascii_upper(s[0]));
    if (first > 'F') {
        s[0] = 'f';
        return hex_to_ulong(s) + (first - 'F') * 256u;
    }
    return hex_to_ulong(s);
}

std::uint32_t mail_stamp_time(std::int64_t mtime) {
    std::uint16_t date = 0, time = 0;
    // Quietly, as the directory search does: a TZ not understood is told elsewhere.
    plat_time_to_dos(plat_current_zone(true), mtime, &date, &time);
    return plat_dos_to_time(date, time);
}

std::uint32_t mail_file_time(const std::string& path) {
    const std::vector<plat_dirent> found = plat_find(path);
    return found.empty() ? 0 : mail_stamp_time(found.front().mtime);
}

namespace {

// Columns of the user-number codes in the file name.
constexpr std::size_t COL_RECIPIENT_CODE = 0;
constexpr std::size_t COL_SENDER_CODE = 3;

// The legacy attribute bits mail2vel keeps.
constexpr unsigned LEGACY_ATTR_0020 = 0x02;
constexpr unsigned LEGACY_XATTR_0002 = 0x10;

// A user number as decimal text in its header field.
bool add_number(vel_message& msg, std::uint16_t type, unsigned long value) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%lu", value);
    return legacy_add_field(msg, type, text, static_cast<std::size_t>(n));
}

legacy_entry import_entry(legacy_run& run, unsigned number) {
    vel_message msg;
    vel_init_message(msg);
    char line[LEGACY_LINE_BUF];

    legacy_entry r = legacy_index_line(run, line);
    if (r != LEGACY_ENTRY_NEXT) return r;
    store_printf("%4u\r", number);
    const unsigned bits = legacy_attr_bits(line);
    if (bits & LEGACY_ATTR_0020) msg.idx.attr |= MSG_ATTR_0020;
    if (bits & LEGACY_XATTR_0002) msg.hdr.xattr = MSG_XATTR_0002;
    if (line[LEGACY_COL_MARK] == ' ') msg.idx.attr |= MSG_READ;
    msg.hdr.attr = msg.idx.attr;
    const std::string name = legacy_entry_name(line);
    line[LEGACY_COL_ATTR] = '\0';
    line[LEGACY_COL_MARK] = '\0';
    msg.hdr.written.time = hex_to_ulong(line + LEGACY_COL_WRITTEN);

    // Any '@' makes a FidoNet sender, whatever the file name says.
    char* sender = line + LEGACY_COL_SENDER;
    if (const char* addr = legacy_split_sender(sender)) {
        std::uint8_t type[2], raw[VEL_NETADDR_SIZE];
        vel_put16(type, NET_FIDO);
        vel_encode_netaddr(parse_fido_addr(addr), raw);
        if (!legacy_add_field(msg, HF_SENDER_NETTYPE, type, sizeof type) ||
            !legacy_add_field(msg, HF_SENDER_NETADDR, raw, sizeof raw))
            return LEGACY_ENTRY_FATAL;
    }
    if (!legacy_add_field(msg, HF_SENDER, sender, std::strlen(sender))) return LEGACY_ENTRY_FATAL;
    const auto from_user = static_cast<std::uint16_t>(mail_user_number(line + COL_SENDER_CODE));
    if (from_user != 0) {
        if (!add_number(msg, HF_SENDER_USER, from_user)) return LEGACY_ENTRY_FATAL;
        msg.idx.from_key = from_user;
    }
    const std::uint32_t to_user = mail_user_number(line + COL_RECIPIENT_CODE);

    r = legacy_index_line(run, line);
    if (r != LEGACY_ENTRY_NEXT) return r;
    trim_field(line);
    if (!legacy_add_field(msg, HF_RECIPIENT, line, std::strlen(line)) ||
        !add_number(msg, HF_RECIPIENT_USER, to_user))
        return LEGACY_ENTRY_FATAL;
    msg.idx.to_key = static_cast<std::uint16_t>(to_user);

    r = legacy_index_line(run, line);
    if (r != LEGACY_ENTRY_NEXT) return r;
    trim_field(line);
    if (!legacy_add_field(msg, HF_SUBJECT, line, std::strlen(line))) return LEGACY_ENTRY_FATAL;
    msg.idx.subj_crc = crc16_text(ascii_lower_copy(line));

    const std::string path = legacy_message_path(run.folder, name);
    legacy_message_file mf;
    switch (legacy_open_message(name.c_str(), path, LEGACY_MISSING_SKIPS, mf, run.ahead)) {
        case LEGACY_OK:
            break;
        case LEGACY_SKIPPED:
            vel_free_msgmem(msg);
            return LEGACY_ENTRY_NEXT;
        case LEGACY_FATAL:
            return LEGACY_ENTRY_FATAL;
    }
    msg.hdr.imported.time = mail_stamp_time(mf.mtime);
    if (legacy_store_text(msg, mf, path, run.status) == LEGACY_FATAL) return LEGACY_ENTRY_FATAL;
    return LEGACY_ENTRY_NEXT;
}

int mail2vel_run(int argc, char** argv) {
    static const cli_program program = {
        "mail2vel", "usage: mail2vel",
        "Imports the legacy mail store under VELBBS (the index INDX\\MAIL.IXT and the\n"
        "files in DATA\\MAIL) into the VEL base MAIL in the current folder. Arguments\n"
        "are ignored, each with a warning on standard error.\n"
        "Environment: VELBBS, the install folder of the legacy store (required);\n"
        "TZ for the file times (unset: EST5EDT).\n"
        "Exit status: 0 after a complete run, 1 after an error. See mail2vel(1).\n",
    };
    if (const int rc = cli_answer(argc, argv, program); rc >= 0) return rc;
    cli_warn_ignored(argc, argv, 1, program);
    legacy_run run;
    if (!legacy_install_dir(&run.install)) return 1;
    // The base is opened, then the index, and only then is a new base made
    // (with no CRC history: every text is stored): a missing index leaves
    // its files empty.
    if (!store_open_files("MAIL")) return 1;
    run.index_path = run.install + "\\INDX\\MAIL.IXT";
    const legacy_file index = legacy_open(run.index_path);
    if (!index) {
        store_printf("error opening %s\r\n", run.index_path.c_str());
        store_why_failed(run.index_path, "not a regular file");
        return 1;
    }
    run.index = index.get();
    if (!store_start(0, run.status)) return 1;

    run.folder = run.install + "\\DATA\\MAIL\\";
    plat_threads_tune_memory();  // the message files are read ahead on a thread
    const legacy_reader ahead(legacy_ahead_start(run.index_path, 0, SIZE_MAX, run.folder));
    run.ahead = ahead.get();
    // Entries until the index ends; a skipped one is counted too.
    for (unsigned n = 1;; ++n) {
        const legacy_entry r = import_entry(run, n);
        if (r == LEGACY_ENTRY_FATAL) return 1;
        if (r == LEGACY_ENTRY_END) return 0;
    }
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int mail2vel_main(int argc, char** argv) { return store_main("mail2vel", mail2vel_run, argc, argv); }
