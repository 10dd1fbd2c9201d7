// mbox2vel: the messages of an mbox file, a Maildir or an MH folder, each
// stored as INET2VEL stores a message file of its own, into a VEL base.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "mboximport/mbox.h"
#include "rfc822/mime.h"
#include "platform/platform.h"

namespace {

// Progress lines come at most this often.
constexpr std::int64_t PROGRESS_MS = 100;

struct run_state {
    vel_status status;
    unsigned long long stored = 0, duplicates = 0;
    unsigned long long skipped = 0;  // folder entries that are no regular file
    bool terminal = false;        // progress lines are shown
    bool progress_shown = false;  // one is on the screen
    std::int64_t last_progress_ms = 0;
};

// A line of our own after a progress line begins on a line of its own.
void end_progress(run_state& run) {
    if (run.progress_shown) store_printf("\n");
    run.progress_shown = false;
}

void progress(run_state& run) {
    if (!run.terminal) return;
    const std::int64_t now = plat_clock_ms();
    if (now - run.last_progress_ms < PROGRESS_MS) return;
    run.last_progress_ms = now;
    store_printf("%llu messages stored, %llu duplicates, %llu skipped\r", run.stored, run.duplicates, run.skipped);
    run.progress_shown = true;
    std::fflush(stdout);
}

// Counts a message's import; false when the run ends (its line printed).
bool counted(run_state& run, inet_import_result imported) {
    switch (imported) {
        case INET_STORED:
            ++run.stored;
            break;
        case INET_DUPLICATE:
            ++run.duplicates;
            break;
        case INET_FATAL:
            return false;
    }
    progress(run);
    return true;
}

// A long read with the base held would keep other writers waiting: the open
// batch is written first. False when that fails (its line printed).
bool release_base() { return store_finish(0) == 0; }

// ---- an mbox file -------------------------------------------------------------------

// The first line is a header field ("Name:"), as in a message file.
bool looks_like_one_message(std::span<const std::uint8_t> start) {
    std::size_t i = 0;
    while (i < start.size() && start[i] > ' ' && start[i] < 0x7F && start[i] != ':') ++i;
    if (i == 0) return false;
    while (i < start.size() && (start[i] == ' ' || start[i] == '\t')) ++i;
    return i < start.size() && start[i] == ':';
}

// What ends a reading that is not the mailbox's end: its line. `err`: the
// failed read's error number (0: the file grew shorter under a message).
int read_failed(run_state& run, mbox_result got, std::uint64_t number, const std::string& path, int err) {
    end_progress(run);
    if (got == MBOX_READ_ERROR) {
        store_printf("error reading %s\n", path.c_str());
        store_why(path, err, "unexpected end of file");
    } else if (got == MBOX_NO_MEMORY) {
        store_alloc_error();
    } else {
        store_printf("message %llu of %s too large\n", static_cast<unsigned long long>(number), path.c_str());
        store_why(path, EFBIG, "");
    }
    return 1;
}

std::string& message_name(std::string& name, std::uint64_t number, const std::string& path) {
    return name.assign("message ").append(std::to_string(number)).append(" of ").append(path);
}

// A message larger than the window, read from where it is in the file and
// stored; its memory goes before the next is read. False when the run ends
// (its line printed): a read that failed is one of the mailbox.
bool store_large(run_state& run, const mbox_in_file& m, std::uint64_t number, const std::string& name,
                 const std::string& path) {
    uninit_bytes whole;
    inet_prepared p;
    int err = 0;
    mbox_prepare_large(m, INET_CHECK_HISTORY, whole, p, &err);
    if (p.state == inet_prepared::READ_FAILED || p.state == inet_prepared::NO_MEMORY) {
        (void)read_failed(run, p.state == inet_prepared::NO_MEMORY ? MBOX_NO_MEMORY : MBOX_READ_ERROR, number, path,
                          err);
        return false;
    }
    return counted(run, inet_message_store(p, name, run.status, INET_CHECK_HISTORY));
}

int import_mbox(run_state& run, mbox_reader& r, const std::string& path) {
    std::string name;
    std::span<const std::uint8_t> message;
    for (;;) {
        const mbox_result got = mbox_next(r, &message);
        if (got == MBOX_END) return 0;
        if (got == MBOX_LARGE) {
            if (!release_base()) return 1;
            continue;
        }
        if (got != MBOX_MESSAGE) return read_failed(run, got, r.number, path, plat_last_failure().err);
        message_name(name, r.number, path);
        if (r.large.n > 0) {
            if (!store_large(run, r.large, r.number, name, path)) return 1;
            continue;
        }
        if (!counted(run, inet_message_import(message, name, run.status, INET_CHECK_HISTORY))) return 1;
    }
}

// The same with the messages read and parsed ahead on other threads: the
// same steps on the base in the same order, the same lines.
int import_mbox_ahead(run_state& run, mbox_ahead* ahead, const std::string& path) {
    std::string name;
    for (;;) {
        mbox_item& item = mbox_ahead_next(ahead);
        if (item.kind == MBOX_END) return 0;
        if (item.kind == MBOX_LARGE) {
            if (!release_base()) return 1;
            continue;
        }
        if (item.kind != MBOX_MESSAGE) return read_failed(run, item.kind, item.number, path, item.err);
        message_name(name, item.number, path);
        if (item.large.n > 0) {
            if (!store_large(run, item.large, item.number, name, path)) return 1;
            continue;
        }
        if (!counted(run, inet_message_store(item.message, name, run.status, INET_CHECK_HISTORY))) return 1;
    }
}

int import_mbox_file(run_state& run, mbox_reader& r, const std::string& path) {
    plat_threads_tune_memory();
    const plat_stop_guard<mbox_ahead, mbox_ahead_stop> ahead(mbox_ahead_start(r));
    return ahead ? import_mbox_ahead(run, ahead.get(), path) : import_mbox(run, r, path);
}

// ---- folders of message files ---------------------------------------------------------

enum file_result { FILE_READ, FILE_GONE, FILE_SKIPPED, FILE_FAILED, FILE_TOO_LARGE, FILE_NO_MEMORY, FILE_STOPPED };

// A folder entry that is neither a regular file nor a folder (a link,
// whatever it points to, a device): it is never opened, and standard error
// names it. Folders are passed over without a word, as before.
void skip_entry(run_state& run, const std::string& path) {
    ++run.skipped;
    std::fflush(stdout);
    std::fprintf(stderr, "mbox2vel: %s: not a regular file, skipped\n", path.c_str());
}

// The whole of one message file in `out`, as INET2VEL reads a file: one byte
// more than it holds asked for, so that a file that grew is read to its end.
// A file larger than the mbox window is a long read: the base is released
// first, as for a large message of an mbox file. Whoever can write to the
// folder could have put a link to any file the user may read in its place:
// it is opened without following a link.
file_result read_message_file(const std::string& path, uninit_bytes& out) {
    plat_fd_guard file;  // read-only: closing it loses nothing
    const int opened = plat_open_read_nolink(path, &file.fd);
    // Moved or deleted since the listing (a mail reader moving it from new/
    // to cur/): the next run finds it under its new name.
    if (opened == PLAT_MISSING) return FILE_GONE;
    // Made a link (or anything else) since the listing.
    if (opened == PLAT_NOT_REGULAR) return FILE_SKIPPED;
    if (opened != PLAT_OK) return FILE_FAILED;
    const int fd = file.fd;
    const std::int64_t length = plat_length(fd);
    if (length < 0) return FILE_FAILED;
    if (static_cast<std::uint64_t>(length) > MBOX_WINDOW && !release_base()) return FILE_STOPPED;
    if (static_cast<std::uint64_t>(length) > INET_MAX_BODY) {
        switch (mbox_body_fits(fd, 0, static_cast<std::uint64_t>(length))) {
            case MBOX_MESSAGE:
                break;
            case MBOX_TOO_LARGE:
                return FILE_TOO_LARGE;
            case MBOX_NO_MEMORY:
                return FILE_NO_MEMORY;
            default:
                return FILE_FAILED;
        }
    }
    if (!uninit_resize(out, static_cast<std::size_t>(length) + 1)) return FILE_NO_MEMORY;
    std::size_t have = 0;
    for (;;) {
        const long got = plat_pread(fd, out.data() + have, out.size() - have, static_cast<std::int64_t>(have));
        if (got < 0) return FILE_FAILED;
        have += static_cast<std::size_t>(got);
        if (have < out.size()) break;
        if (!uninit_resize(out, out.size() + (1 << 16))) return FILE_NO_MEMORY;
    }
    out.resize(have);
    return FILE_READ;
}

int import_files(run_state& run, const std::vector<std::string>& paths) {
    uninit_bytes file;  // its room is kept from message to message
    for (const std::string& path : paths) {
        switch (read_message_file(path, file)) {
            case FILE_READ:
                break;
            case FILE_GONE:
                continue;
            case FILE_SKIPPED:
                end_progress(run);
                skip_entry(run, path);
                continue;
            case FILE_FAILED:
                end_progress(run);
                store_printf("error reading %s\n", path.c_str());
                store_why_failed(path, "not a regular file");
                return 1;
            case FILE_TOO_LARGE:
                end_progress(run);
                store_printf("message file %s too large\n", path.c_str());
                store_why(path, EFBIG, "");
                return 1;
            case FILE_NO_MEMORY:
                end_progress(run);
                store_alloc_error();
                return 1;
            case FILE_STOPPED:
                return 1;
        }
        if (!counted(run, inet_message_import(file, path, run.status, INET_CHECK_HISTORY))) return 1;
    }
    return 0;
}

// The regular files of `folder` whose names do not begin with a dot, and the
// names of those of its other entries that are no folders either in *others;
// false with its line printed when it cannot be listed.
bool list_folder(const std::string& folder, std::vector<plat_dirent>& out, std::vector<std::string>* others) {
    int listed = PLAT_OK;
    out = plat_find(folder + "/*", false, &listed, others);  // names only
    if (listed == PLAT_OK) return true;
    store_printf(listed == PLAT_MISSING ? "error opening %s\n" : "error reading %s\n", folder.c_str());
    store_why_failed(folder, "");
    return false;
}

// A name of digits only: an MH message.
bool mh_number(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length in numeric order: fewer digits (leading zeros
// aside) first, then by the digits; equal numbers by their names.
bool mh_before(const std::string& a, const std::string& b) {
    const std::string_view da = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view db = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (da.size() != db.size()) return da.size() < db.size();
    if (da != db) return da < db;
    return a < b;
}

// ---- the run --------------------------------------------------------------------------

// The command line: CLI_GO with the two operands, or the exit code.
int read_command_line(int argc, char** argv, std::string& mailbox, std::string& base_name) {
    static const cli_program program = {
        "mbox2vel", "usage: mbox2vel [--raw] [--charset CS] <mailbox> <vel_name>",
        "Imports every message of a mailbox into a VEL message base, each stored as\n"
        "INET2VEL --decode stores a message file; a message the base's history holds\n"
        "is skipped.\n"
        "  mailbox   an mbox file, a Maildir (the files of cur/ and new/; tmp/ is not\n"
        "            read) or an MH folder (the files named by numbers)\n"
        "  vel_name  the base: a path without extension, upper-cased (inbox: INBOX.VHD)\n"
        "  --raw         store each message as it came, undecoded\n"
        "  --charset CS  the charset texts and names are stored in (default CP437)\n"
        "  --        end of the options (a mailbox named -x: mbox2vel -- -x base)\n"
        "  -h, --help, --version  this help, or the version of vel\n"
        "A missing base is created. The mailbox is only read: nothing is changed,\n"
        "moved or locked. Dates without a zone are local time by TZ (unset: EST5EDT).\n"
        "Exit status: 0 after a complete run, 1 after an error, 2 for a command line\n"
        "that cannot be run. See mbox2vel(1).\n",
    };
    static const cli_option options[] = {{0, "decode", false}, {0, "raw", false}, {0, "charset", true}};
    std::vector<cli_arg> parsed;
    if (const int rc = cli_parse(argc, argv, program, options, parsed); rc != CLI_GO) return rc;
    std::vector<cli_arg> args;
    inet_decoding decoding;
    decoding.decode = true;
    for (cli_arg& a : parsed) {
        if (!a.option)
            args.push_back(std::move(a));
        else if (a.option == &options[0])
            decoding.decode = true;
        else if (a.option == &options[1])
            decoding.decode = false;
        else
            decoding.charset = a.value;
    }
    if (!inet_charset_usable(decoding.charset))
        return cli_usage_error(program, "charset '" + decoding.charset +
                                            "' cannot be written (an iconv name such as CP437, CP850, UTF-8)");
    if (args.size() < 2)
        return cli_usage_error(program, args.empty() ? "missing mailbox and base name"
                                                     : "missing base name after '" + args[0].value + "'");
    if (args.size() > 2) return cli_usage_error(program, "extra operand '" + args[2].value + "'");
    // Before any reading thread starts.
    inet_set_decoding(decoding);
    mailbox = args[0].value;
    base_name = args[1].value;
    return CLI_GO;
}

// What the mailbox is, and what a run reads of it.
struct mailbox_source {
    enum { MBOX, FILES } kind = MBOX;
    std::vector<std::string> paths;    // FILES: the message files, in order
    std::vector<std::string> skipped;  // entries that are no regular file, in the order of the names
    mbox_reader reader;                // MBOX
    plat_fd_guard mbox_file;           // read-only: closing it loses nothing
};

// The message files of the Maildir or MH folder `root` (the mailbox as
// typed, without a trailing separator), in order. False when it cannot be
// listed or is neither (its line printed).
bool list_messages(const std::string& mailbox, const std::string& root, mailbox_source& src) {
    src.kind = mailbox_source::FILES;
    std::vector<std::string>& paths = src.paths;
    std::vector<std::string>& skipped = src.skipped;
    std::vector<plat_dirent> found;
    if (plat_is_folder(root + "/cur") && plat_is_folder(root + "/new")) {
        // Maildir: both folders as one, in the order of the names.
        struct entry {
            std::string name;
            const char* sub;
        };
        const auto before = [](const entry& a, const entry& b) {
            if (a.name != b.name) return a.name < b.name;
            return std::string_view(a.sub) < std::string_view(b.sub);
        };
        std::vector<entry> all, others;
        std::vector<std::string> not_regular;
        for (const char* sub : {"cur", "new"}) {
            if (!list_folder(root + "/" + sub, found, &not_regular)) return false;
            for (plat_dirent& e : found) all.push_back({std::move(e.name), sub});
            for (std::string& n : not_regular) others.push_back({std::move(n), sub});
        }
        std::sort(all.begin(), all.end(), before);
        std::sort(others.begin(), others.end(), before);
        paths.reserve(all.size());
        for (const entry& e : all) paths.push_back(root + "/" + e.sub + "/" + e.name);
        for (const entry& e : others) skipped.push_back(root + "/" + e.sub + "/" + e.name);
        return true;
    }
    // MH: the files named by numbers; a folder without one is an MH
    // folder only when it keeps MH's sequences file.
    // Entries named by numbers that are no files (links among them)
    // are named and skipped, and make it an MH folder too.
    std::vector<std::string> not_regular;
    if (!list_folder(root, found, &not_regular)) return false;
    std::vector<std::string> names;
    for (plat_dirent& e : found)
        if (mh_number(e.name)) names.push_back(std::move(e.name));
    std::erase_if(not_regular, [](const std::string& n) { return !mh_number(n); });
    if (names.empty() && not_regular.empty() && plat_path_kind(root + "/.mh_sequences") != PLAT_OK) {
        store_printf("not a mailbox: %s\n", mailbox.c_str());
        store_why(mailbox, 0, "neither a Maildir nor an MH folder");
        return false;
    }
    std::sort(names.begin(), names.end(), mh_before);
    std::sort(not_regular.begin(), not_regular.end(), mh_before);
    paths.reserve(names.size());
    for (const std::string& n : names) paths.push_back(root + "/" + n);
    for (const std::string& n : not_regular) skipped.push_back(root + "/" + n);
    return true;
}

// The mbox file `mailbox` opened and its first window read: it must begin
// with a "From " line or be empty. False otherwise (its line printed).
bool open_mbox(const std::string& mailbox, mailbox_source& src) {
    mbox_reader& reader = src.reader;
    src.kind = mailbox_source::MBOX;
    const int opened = plat_open_read_keep_atime(mailbox, &src.mbox_file.fd);
    if (opened == PLAT_NOT_REGULAR) {
        store_printf("not a mailbox: %s\n", mailbox.c_str());
        store_why(mailbox, 0, "not a regular file or folder");
        return false;
    }
    if (opened != PLAT_OK) {
        store_printf("error opening %s\n", mailbox.c_str());
        store_why_failed(mailbox, "");
        return false;
    }
    const std::int64_t length = plat_length(src.mbox_file.fd);
    const mbox_result started = length < 0 ? MBOX_READ_ERROR : mbox_start(reader, src.mbox_file.fd, length);
    if (started != MBOX_MESSAGE) {
        if (started == MBOX_NO_MEMORY) {
            store_alloc_error();
        } else {
            store_printf("error reading %s\n", mailbox.c_str());
            store_why_failed(mailbox, "unexpected end of file");
        }
        return false;
    }
    const std::span<const std::uint8_t> start(reader.buf.data(), reader.have);
    const bool from_line = start.size() >= 5 && std::string_view(reinterpret_cast<const char*>(start.data()), 5) == "From ";
    if (!start.empty() && !from_line) {
        if (looks_like_one_message(start))
            store_printf("not a mailbox: %s (a single message: import it with INET2VEL)\n", mailbox.c_str());
        else
            store_printf("not a mailbox: %s\n", mailbox.c_str());
        store_why(mailbox, 0, "does not begin with a \"From \" line");
        return false;
    }
    if (start.empty()) reader.next_from = -1;  // an empty mailbox
    // A message larger than the window is read when it is stored: one at a
    // time is in memory, on one thread or many.
    reader.leave_large = true;
    return true;
}

// The base opened and every message stored, the entries skipped named
// first; the summary line last. The exit code.
int import_mailbox(run_state& run, mailbox_source& src, const std::string& mailbox, const std::string& base_name) {
    if (!store_open_base(base_name, VEL_CREATE_MAX_CRCS, run.status)) return 1;
    for (const std::string& path : src.skipped) skip_entry(run, path);
    if (const int rc = src.kind == mailbox_source::MBOX ? import_mbox_file(run, src.reader, mailbox)
                                                        : import_files(run, src.paths);
        rc != 0)
        return rc;
    // Over the last progress line, which it is never shorter than.
    store_printf("%llu messages stored, %llu duplicates, %llu skipped\n", run.stored, run.duplicates, run.skipped);
    return 0;
}

int mbox2vel_run(int argc, char** argv) {
    std::string mailbox, base_name;
    if (const int rc = read_command_line(argc, argv, mailbox, base_name); rc != CLI_GO) return rc;
    // Paths in lines are the mailbox as typed, without a trailing separator.
    std::string root = mailbox;
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();

    run_state run;
    run.terminal = plat_stdout_is_terminal();
    run.last_progress_ms = plat_clock_ms();

    // What the mailbox is, and its messages listed, before a base is made.
    mailbox_source src;
    if (!(plat_is_folder(mailbox) ? list_messages(mailbox, root, src) : open_mbox(mailbox, src))) return 1;
    return import_mailbox(run, src, mailbox, base_name);
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int mbox2vel_main(int argc, char** argv) { return store_main("mbox2vel", mbox2vel_run, argc, argv); }
