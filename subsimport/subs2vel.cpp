// subs2vel: the messages of one sub-board of the legacy store into a VEL base.

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "legacy/legacy.h"
#include "platform/platform.h"
#include "subsimport/subs.h"

// Imports one legacy sub-board: it reads the board's index entry by entry and stores each entry's
// message in a VEL base. subs2vel_run opens the base, then the index, starts the store, reads the
// entry count and calls import_entry up to that many times. A legacy_run carries the paths, the
// open index, the status and the read-ahead handle between them. Each entry is three index lines
// taken in a fixed order from that one stream, so a line read too many or too few shifts all later
// entries. The network type picked from the first letter decides how the sender's address is
// stored.
std::uint16_t subs_net_type(char first) {
    switch (ascii_upper(first)) {
        case 'F': return NET_FIDO;
        case 'P': return NET_P;
        case 'Q': return NET_Q;
        default: return NET_NONE;
    }
}

namespace {

// The run reads this many bytes before the first entry and gives the read-ahead the same number,
// so both start at the same entry.
constexpr std::size_t INDEX_HEADER = 17;

// A name or subject field, and the index key of its lower-cased text.
bool add_keyed(vel_message& msg, std::uint16_t type, const char* text, std::uint16_t* key) {
    const std::size_t n = std::strlen(text);
    // The field keeps the text as written, while the key comes from a lower-cased copy, so "Bob"
    // and "BOB" share one key.
    if (!legacy_add_field(msg, type, text, n)) return false;
    *key = crc16_text(ascii_lower_copy(std::string_view(text, n)));
    return true;
}

// Lines one to three give name, attributes, date and sender; then date and recipient; then the
// subject. Whatever legacy_index_line returns other than LEGACY_ENTRY_NEXT goes straight back, so
// an entry cut short is not stored.
legacy_entry import_entry(legacy_run& run) {
    vel_message msg;
    vel_init_message(msg);
    char line[LEGACY_LINE_BUF];

    legacy_entry r = legacy_index_line(run, line);
    if (r != LEGACY_ENTRY_NEXT) return r;
    // The attributes and the name are taken while the line is whole; the cuts below write NULs
    // into it.
    const unsigned bits = legacy_attr_bits(line);
    // Only the three lowest bits are carried over: 0x05 sets MSG_ATTR_0004 and MSG_PRIVATE.
    if (bits & 0x01) msg.idx.attr |= MSG_ATTR_0004;
    if (bits & 0x02) msg.idx.attr |= MSG_ATTR_0020;
    if (bits & 0x04) msg.idx.attr |= MSG_PRIVATE;
    msg.hdr.attr = msg.idx.attr;
    const std::string name = legacy_entry_name(line);
    line[LEGACY_COL_ATTR] = '\0';
    const std::uint16_t net = subs_net_type(line[0]);
    line[LEGACY_COL_MARK] = '\0';
    msg.hdr.written.time = hex_to_ulong(line + LEGACY_COL_WRITTEN);

    char* sender = line + LEGACY_COL_SENDER;
    if (const char* addr = legacy_split_sender(sender)) {
        // A FidoNet address is stored in its encoded form, the other network types keep the text
        // without its NUL, and with NET_NONE the address is dropped.
        if (net == NET_FIDO) {
            std::uint8_t raw[VEL_NETADDR_SIZE];
            vel_encode_netaddr(parse_fido_addr(addr), raw);
            if (!legacy_add_field(msg, HF_SENDER_NETADDR, raw, sizeof raw)) return LEGACY_ENTRY_FATAL;
        } else if (net != NET_NONE) {
            if (!legacy_add_field(msg, HF_SENDER_NETADDR, addr, std::strlen(addr))) return LEGACY_ENTRY_FATAL;
        }
    }
    // Written even when the sender had no address, since the type comes from the file name.
    if (net != NET_NONE) {
        std::uint8_t raw[2];
        vel_put16(raw, net);
        if (!legacy_add_field(msg, HF_SENDER_NETTYPE, raw, sizeof raw)) return LEGACY_ENTRY_FATAL;
    }
    if (!add_keyed(msg, HF_SENDER, sender, &msg.idx.from_key)) return LEGACY_ENTRY_FATAL;

    // The same buffer is refilled, so sender must not be used from here on.
    r = legacy_index_line(run, line);
    if (r != LEGACY_ENTRY_NEXT) return r;
    line[LEGACY_COL_ATTR] = '\0';
    msg.hdr.imported.time = hex_to_ulong(line);
    char* recipient = line + LEGACY_COL_RECIPIENT;
    trim_field(recipient);
    if (!add_keyed(msg, HF_RECIPIENT, recipient, &msg.idx.to_key)) return LEGACY_ENTRY_FATAL;

    r = legacy_index_line(run, line);
    if (r != LEGACY_ENTRY_NEXT) return r;
    trim_field(line);
    if (!add_keyed(msg, HF_SUBJECT, line, &msg.idx.subj_crc)) return LEGACY_ENTRY_FATAL;

    const std::string path = legacy_message_path(run.folder, name);
    legacy_message_file mf;
    if (legacy_open_message(name.c_str(), path, LEGACY_MISSING_FATAL, mf, run.ahead) != LEGACY_OK)
        return LEGACY_ENTRY_FATAL;
    // Any result but LEGACY_FATAL lets the run go on to the next entry.
    if (legacy_store_text(msg, mf, path, run.status) == LEGACY_FATAL) return LEGACY_ENTRY_FATAL;
    return LEGACY_ENTRY_NEXT;
}

int subs2vel_run(int argc, char** argv) {
    static const cli_program program = {
        "subs2vel", "usage: subs2vel <sub_code>",
        "Imports one sub-board of the legacy store under VELBBS into the VEL base named\n"
        "after it, in the current folder; a text the base already holds is skipped.\n"
        "  sub_code  the sub-board: general reads VELBBS\\INDX\\SUBS\\GENERAL.IXT and the\n"
        "            files in VELBBS\\DATA\\SUBS\\GENERAL into GENERAL.VHD, ...\n"
        "Environment: VELBBS, the install folder of the legacy store (required).\n"
        "Exit status: 0 after a complete run, 1 after an error. See subs2vel(1).\n",
    };
    // A negative answer means the run goes on; zero or more is already the exit status.
    if (const int rc = cli_answer(argc, argv, program); rc >= 0) return rc;
    if (argc < 2) {
        store_printf("%s\r\n", program.usage);
        return 1;
    }
    cli_warn_ignored(argc, argv, 2, program);
    legacy_run run;
    if (!legacy_install_dir(&run.install)) return 1;
    // The base is opened, then the index, and only then is a new base made:
    // a missing index leaves its files empty.
    if (!store_open_files(argv[1])) return 1;
    run.index_path = run.install;
    // The name comes from vel_base.path, not argv[1], so index, message folder and base share one
    // spelling.
    run.index_path.append("\\INDX\\SUBS\\").append(vel_base.path).append(".IXT");
    const legacy_file index = legacy_open(run.index_path);
    if (!index) {
        store_printf("error opening %s\r\n", run.index_path.c_str());
        store_why_failed(run.index_path, "not a regular file");
        return 1;
    }
    run.index = index.get();
    if (!store_start(VEL_CREATE_MAX_CRCS, run.status)) return 1;

    // The header's text begins with the entry count; only its low 16 bits count.
    char head[INDEX_HEADER];
    // A header shorter than 17 bytes is accepted and parsed as far as it goes; only a stream error
    // stops the run.
    const std::size_t got = plat_sread(run.index, head, sizeof head);
    if (plat_serror(run.index)) {
        store_printf("error reading %s\n", run.index_path.c_str());
        store_why_failed(run.index_path, "unexpected end of file");
        return 1;
    }
    // A count of 65537 becomes 1, and 65536 becomes 0, which imports nothing.
    const auto count = static_cast<std::uint16_t>(decimal_read(std::string_view(head, got)));

    run.folder = run.install;
    run.folder.append("\\DATA\\SUBS\\").append(vel_base.path).append("\\");
    plat_threads_tune_memory();  // the message files are read ahead on a thread
    // Declared after index and run, so it is destroyed before them on each return below.
    const legacy_reader ahead(count > 0 ? legacy_ahead_start(run.index_path, INDEX_HEADER, count, run.folder) : nullptr);
    run.ahead = ahead.get();
    // n is wider than the 16-bit count, so the loop still ends when count is 65535.
    for (unsigned n = 1; n <= count; ++n) {
        store_printf("%4u of %-4u\r", n, static_cast<unsigned>(count));
        const legacy_entry r = import_entry(run);
        if (r == LEGACY_ENTRY_FATAL) return 1;
        // An index that ends before its count is reached still gives exit status 0.
        if (r == LEGACY_ENTRY_END) break;
    }
    return 0;
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int subs2vel_main(int argc, char** argv) { return store_main("subs2vel", subs2vel_run, argc, argv); }
