// INET2VEL: every file that matches a wildcard pattern, read as one
// Internet message, into a VEL base.

#include <cerrno>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "inetimport/inet.h"
#include "rfc822/mime.h"
#include "platform/platform.h"

namespace {

// The directory part of a wildcard pattern as it was typed, separator
// included ("mail\" of "mail\*.txt"); empty for a bare name.
std::string directory_part(const std::string& pattern) {
    const std::size_t sep = pattern.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : pattern.substr(0, sep + 1);
}

// Bytes read ahead of a file too large to hold, to find where its body
// begins: more than any header block a record can take.
constexpr std::size_t HEADER_PEEK = 1 << 20;

// Files shorter than this (most messages) are read ahead, at most about
// READ_AHEAD bytes of them; longer ones by read_message_file.
constexpr std::size_t READ_GUESS = 1 << 16;
constexpr std::size_t READ_AHEAD = 2u << 20;

// The whole of the message file `path` in `out`, in one read when it can be;
// false with its line printed ("Error opening %s\r\n", "error reading %s\n",
// "message file %s too large\n"). A file the pattern named is opened as
// given, through a link too; one a wildcard matched never through a link.
bool read_message_file(const std::string& path, uninit_bytes& out, bool named) {
    plat_fd_guard file;  // read-only: closing it loses nothing
    plat_file_info info;  // the length from the open's own look at the file
    if ((named ? plat_open_read(path, &file.fd, &info) : plat_open_read_nolink(path, &file.fd, &info)) != PLAT_OK) {
        store_printf("Error opening %s\r\n", path.c_str());
        store_why_failed(path, "not a regular file");
        return false;
    }
    const int fd = file.fd;
    const std::int64_t length = info.size;
    // One read: a short one is the file's end.
    auto read_at_most = [&](std::size_t n) {
        if (!uninit_resize(out, n)) {
            store_alloc_error();
            return false;
        }
        const long got = plat_pread_once(fd, out.data(), n, 0);
        if (got < 0) {
            store_printf("error reading %s\n", path.c_str());
            store_why_failed(path, "");
            return false;
        }
        out.resize(static_cast<std::size_t>(got));
        return true;
    };
    // A body past what a data field holds is told without reading it: only
    // the header block is read to see where the body begins.
    if (static_cast<std::uint64_t>(length) > INET_MAX_BODY) {
        if (!read_at_most(HEADER_PEEK)) return false;
        vel_message scratch;
        bool cut = false;
        const std::size_t body_start = inet_header_block(out, scratch, &cut);
        if (body_start == INET_NO_MEMORY) {
            store_alloc_error();
            return false;
        }
        if (static_cast<std::uint64_t>(length) - body_start > INET_MAX_BODY) {
            store_printf("message file %s too large\n", path.c_str());
            store_why(path, EFBIG, "");
            return false;
        }
    }
    // One byte more than the file holds: a file that grew since is read to
    // its end, and one read shows the end.
    if (!read_at_most(static_cast<std::size_t>(length) + 1)) return false;
    for (;;) {
        const std::size_t have = out.size();
        if (have <= static_cast<std::size_t>(length)) break;
        // The file grew: read on until its end.
        std::uint8_t more[65536];
        const long got = plat_pread(fd, more, sizeof more, static_cast<std::int64_t>(have));
        if (got < 0) {
            store_printf("error reading %s\n", path.c_str());
            store_why_failed(path, "");
            return false;
        }
        if (got == 0) break;
        out.insert(out.end(), more, more + got);
    }
    return true;
}

// A long file, decoded: its start read to find the header block, the rest
// read a piece at a time as it is decoded, so that an attachment that is
// not stored is never held whole. Its import's result; lines as
// read_message_file prints them.
inet_import_result import_decoded_file(const std::string& path, bool named, vel_status& status) {
    plat_fd_guard file;  // read-only: closing it loses nothing
    if ((named ? plat_open_read(path, &file.fd) : plat_open_read_nolink(path, &file.fd)) != PLAT_OK) {
        store_printf("Error opening %s\r\n", path.c_str());
        store_why_failed(path, "not a regular file");
        return INET_FATAL;
    }
    uninit_bytes head;
    if (!uninit_resize(head, HEADER_PEEK)) {
        store_alloc_error();
        return INET_FATAL;
    }
    const long got = plat_pread_once(file.fd, head.data(), head.size(), 0);
    if (got < 0) {
        store_printf("error reading %s\n", path.c_str());
        store_why_failed(path, "");
        return INET_FATAL;
    }
    head.resize(static_cast<std::size_t>(got));
    std::int64_t at = got;
    const int fd = file.fd;
    const inet_more more = [fd, &at](std::uint8_t* buf, std::size_t n) {
        const long r = plat_pread(fd, buf, n, at);
        if (r > 0) at += r;
        return r;
    };
    inet_prepared p;
    inet_message_prepare_read(head, more, INET_NO_HISTORY, p);
    uninit_bytes().swap(head);
    return inet_message_store(p, path, status);
}

int inet2vel_run(int argc, char** argv) {
    static const cli_program program = {
        "INET2VEL", "Usage: INET2VEL <file_spec> <vel_name>",
        "Imports every file that matches file_spec, each read as one Internet (RFC 822)\n"
        "message, into a VEL message base. There is no duplicate check.\n"
        "  file_spec  the files; the last part may hold * and ? (quote it: 'mail/*.txt')\n"
        "  vel_name   the base: a path without extension, upper-cased (inet: INET.VHD)\n"
        "  --decode      store each message decoded, as mbox2vel does: names, subject\n"
        "                and text from MIME, attachments named, in the board's charset\n"
        "  --raw         store each message as it came (the default)\n"
        "  --charset CS  the charset decoded messages are stored in (default CP437)\n"
        "A missing base is created. Dates without a zone are local time by TZ (unset:\n"
        "EST5EDT). Exit status: 0 after a complete run, 1 after an error.\n"
        "See INET2VEL(1).\n",
    };
    if (const int rc = cli_answer(argc, argv, program); rc >= 0) return rc;
    // --decode, --raw and --charset CS are ours, taken out before the
    // design's two arguments are read as it reads them.
    std::vector<char*> args;
    inet_decoding decoding;
    bool charset_given = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i == 0 || a.size() < 3 || a[0] != '-' || a[1] != '-') {
            args.push_back(argv[i]);
        } else if (a == "--decode") {
            decoding.decode = true;
        } else if (a == "--raw") {
            decoding.decode = false;
        } else if (a == "--charset" && i + 1 < argc) {
            decoding.charset = argv[++i];
            charset_given = true;
        } else if (a.starts_with("--charset=")) {
            decoding.charset = std::string(a.substr(10));
            charset_given = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    // The design's line opens no converter.
    if ((decoding.decode || charset_given) && !inet_charset_usable(decoding.charset)) {
        std::fprintf(stderr, "INET2VEL: charset '%s' cannot be written (an iconv name such as CP437, CP850, UTF-8)\n",
                     decoding.charset.c_str());
        return 1;
    }
    inet_set_decoding(decoding);
    argc = static_cast<int>(args.size());
    argv = args.data();
    if (argc < 3) {
        store_printf("%s\r\n", program.usage);
        return 1;
    }
    cli_warn_ignored(argc, argv, 3, program);
    const std::string pattern = argv[1];
    // The search gives bare names; each is opened where the search looked, so
    // that "mail\*.txt" works from any folder.
    const std::string dir = directory_part(pattern);
    // The folder the pattern names, as typed, for the lines about it.
    const std::string folder = dir.empty() ? "." : dir.size() == 1 ? dir : dir.substr(0, dir.size() - 1);
    // A folder that is not there (a typo, an unmounted spool) matches
    // nothing for a reason: it is told before a base is made for it.
    if (!dir.empty() && !plat_is_folder(dir)) {
        store_printf("Error opening %s\r\n", folder.c_str());
        store_why_failed(folder, "");
        return 1;
    }

    vel_status status;
    if (!store_open_base(argv[2], VEL_CREATE_MAX_CRCS, status, false)) return 1;  // no duplicate check

    int listed = PLAT_OK;
    const std::vector<plat_dirent> found = plat_find(pattern, false, &listed);  // names only: each file is measured as it is read
    if (listed != PLAT_OK) {
        if (listed == PLAT_MISSING)
            store_printf("Error opening %s\r\n", folder.c_str());
        else
            store_printf("error reading %s\n", folder.c_str());
        store_why_failed(folder, "");
        return 1;
    }
    // A pattern without a wildcard names its one file, as a path on the
    // command line does: that is read here, following a link as given.
    const bool named = pattern.find_first_of("*?", dir.size()) == std::string::npos;
    // The files are read ahead, in the search's order, while the ones
    // before are converted and stored; a long one is read here.
    plat_threads_tune_memory();
    const plat_read_ahead_guard reader(plat_read_ahead_start(
        named ? 0 : found.size(), [&](std::size_t i) { return dir + found[i].name; }, READ_GUESS, READ_AHEAD));
    uninit_bytes file;  // its room is kept from message to message
    for (const plat_dirent& e : found) {
        const std::string path = dir + e.name;
        bool opened = false;
        std::span<const std::uint8_t> bytes;
        const int got = named ? PLAT_LONGER : plat_read_ahead_next(reader.get(), &bytes, &opened);
        if (got == PLAT_LONGER && decoding.decode) {
            if (import_decoded_file(path, named, status) == INET_FATAL) return 1;
            continue;
        }
        if (got == PLAT_LONGER) {
            if (!read_message_file(path, file, named)) return 1;
            bytes = file;
        } else if (got != PLAT_OK) {
            if (opened)
                store_printf("error reading %s\n", path.c_str());
            else
                store_printf("Error opening %s\r\n", path.c_str());
            store_why_failed(path, "not a regular file");
            return 1;
        }
        if (inet_message_import(bytes, path, status) == INET_FATAL) return 1;
    }
    return 0;
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int inet2vel_main(int argc, char** argv) { return store_main("INET2VEL", inet2vel_run, argc, argv); }
