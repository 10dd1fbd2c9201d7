// fido2vel: the numbered *.MSG files of one directory into a VEL base.

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <string>

#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "fidoimport/fido.h"
#include "platform/platform.h"

namespace {

// Most message files are shorter: they take one read (and are read ahead).
constexpr std::size_t READ_GUESS = 1 << 16;
// What is read ahead of the message being stored, at most (about), by how
// many threads.
constexpr std::size_t READ_AHEAD = 2u << 20;
constexpr unsigned READERS = 2;

// The number of a message file named like "123.MSG" (no case, no leading zero,
// 1 to FIDO_MAX_NUMBER), or 0.
std::uint32_t message_number(const std::string& name) {
    const std::size_t dot = name.size() >= 5 ? name.size() - 4 : 0;
    if (dot == 0 || !ascii_iequal(std::string_view(name).substr(dot), ".MSG")) return 0;
    if (name[0] == '0') return 0;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + static_cast<std::uint32_t>(name[i] - '0');
        if (n > FIDO_MAX_NUMBER) return 0;
    }
    return n;
}

// What a run works on: the folder, its message files and the order they
// are walked in.
struct run_state {
    std::string fido_dir;    // as given
    std::string shown_dir;   // as the lines show it, upper-cased
    std::string base_name;
    std::vector<plat_dirent> found;
    // (number, entry) pairs, kept small: a folder may hold tens of thousands.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> walk;
    vel_status status;
};

// The command line, and the folder it names, checked before a base is made
// for it: CLI_GO, or the exit code.
int read_command_line(int argc, char** argv, run_state& run) {
    static const cli_program program = {
        "fido2vel", "usage: fido2vel <fido_dir> <vel_name>",
        "Imports the numbered FidoNet message files (1.MSG to 65535.MSG) of one folder\n"
        "into a VEL message base; a text the base already holds is skipped.\n"
        "  fido_dir  the folder of the message files\n"
        "  vel_name  the base: a path without extension, upper-cased (area: AREA.VHD)\n"
        "A missing base is created. Dates are local time by TZ (unset: EST5EDT).\n"
        "Exit status: 0 after a complete run, 1 after an error. See fido2vel(1).\n",
    };
    if (const int rc = cli_answer(argc, argv, program); rc >= 0) return rc;
    if (argc < 3) {
        store_printf("%s\r\n", program.usage);
        return 1;
    }
    cli_warn_ignored(argc, argv, 3, program);
    run.fido_dir = argv[1];
    run.base_name = argv[2];
    run.shown_dir = run.fido_dir;
    ascii_upper_in_place(run.shown_dir);
    // A folder that is not there (a typo, an unmounted spool) is no empty
    // area: it is told before a base is made for it.
    if (!plat_is_folder(run.fido_dir)) {
        store_printf("error opening %s\n", run.shown_dir.c_str());
        store_why_failed(run.fido_dir, "");
        return 1;
    }
    return CLI_GO;
}

// The listing, "Counting messages..." and its count, and the walk made of
// it. False when the folder cannot be listed (its line printed).
bool list_messages(run_state& run) {
    store_printf("\nCounting messages...");
    // Names only: the files are measured when they are read.
    int listed = PLAT_OK;
    run.found = plat_find(run.fido_dir + "\\*.MSG", false, &listed);
    if (listed != PLAT_OK) {
        // On a line of its own, after "Counting messages...".
        store_printf(listed == PLAT_MISSING ? "\nerror opening %s\n" : "\nerror reading %s\n", run.shown_dir.c_str());
        store_why_failed(run.fido_dir, "");
        return false;
    }
    const std::vector<plat_dirent>& found = run.found;
    store_printf("\n%u messages.\n", static_cast<unsigned>(found.size()));

    // Which numbered files the walk can open, and under which name: an exact
    // "N.MSG" wins, else the first name that differs only in case (names equal
    // but for case come in name order in the search result). Numbers without a
    // file are skipped silently, so walking these alone is the same walk
    // without thousands of failing opens.
    auto& walk = run.walk;
    walk.reserve(found.size());
    for (std::uint32_t i = 0; i < found.size(); ++i)
        if (const std::uint32_t n = message_number(found[i].name)) walk.emplace_back(n, i);
    std::stable_sort(walk.begin(), walk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // One entry per number, compacted in place.
    std::size_t kept = 0;
    for (std::size_t j = 0; j < walk.size(); ++j) {
        const auto [n, i] = walk[j];
        if (kept > 0 && walk[kept - 1].first == n) {
            if (found[i].name == std::to_string(n) + ".MSG") walk[kept - 1].second = i;
            continue;
        }
        walk[kept++] = walk[j];
    }
    walk.resize(kept);
    return true;
}

// The walk: each file read, its line printed, and imported. The files found
// (and printed), or -1 when the run ends with an error (its line printed).
long import_walk(run_state& run) {
    const std::string& fido_dir = run.fido_dir;
    const std::vector<plat_dirent>& found = run.found;
    const auto& walk = run.walk;
    const auto msg_count = static_cast<unsigned>(found.size());
    // The files are read and converted ahead, in the walk's order, while the
    // ones before are stored: reading and converting take longer than
    // storing, so two readers share them, one the even places of the walk
    // and one the odd ones (`found` and `walk` stay as they are; each reader
    // has its own `fields`). What touches the base stays here, in order.
    plat_threads_tune_memory();
    const plat_read_ahead_guard reader(plat_read_ahead_start(
        walk.size(), [&](std::size_t i) { return fido_dir + "\\" + found[walk[i].second].name; }, READ_GUESS,
        READ_AHEAD,
        [](std::span<const std::uint8_t> raw, std::uint8_t* out, std::size_t room) {
            thread_local std::vector<fido_field_ref> fields;
            return fido_convert_ahead(raw, out, room, fields);
        },
        fido_made_room(READ_GUESS), READERS));

    unsigned files_found = 0;
    std::vector<std::uint8_t> longer;
    for (std::size_t w = 0; w < walk.size(); ++w) {
        const auto [number, entry] = walk[w];
        const std::string& name = found[entry].name;
        if (files_found >= msg_count) break;
        std::string shown = fido_dir + "\\" + std::to_string(number) + ".MSG";
        ascii_upper_in_place(shown);
        // The whole file in one read. A file gone since the search is as if
        // it had never been there, and so is a link or folder put in its
        // place (the search takes ordinary files only; a link is never
        // followed); one that is there but cannot be read would be a
        // message silently lost.
        bool opened = false;
        std::span<const std::uint8_t> raw, made;
        int got = plat_read_ahead_next(reader.get(), &raw, &opened, &made);
        if (got == PLAT_LONGER) {
            // A long file is read here, whole.
            got = plat_read_file(fido_dir + "\\" + name, longer, READ_GUESS, &opened);
            raw = longer;
        }
        if (got == PLAT_MISSING || got == PLAT_NOT_REGULAR) continue;
        if (!opened) {
            store_printf("error opening %s\n", shown.c_str());
            store_why_failed(fido_dir + "/" + name, "not a regular file");
            return -1;
        }
        ++files_found;
        store_printf("%s\n", shown.c_str());
        if (got != PLAT_OK) {
            // A file too large for the memory left is no file that cannot be read.
            if (plat_last_failure().err == ENOMEM) {
                store_alloc_error();
                return -1;
            }
            store_printf("error reading %s\n", shown.c_str());
            store_why_failed(fido_dir + "/" + name, "not a regular file");
            return -1;
        }
        const fido_import_result result = made.empty() ? fido_message_import_bytes(raw, shown, run.status)
                                                       : fido_message_import_made(raw, made, shown, run.status);
        if (result == FIDO_FATAL) return -1;
    }
    return files_found;
}

int fido2vel_run(int argc, char** argv) {
    run_state run;
    if (const int rc = read_command_line(argc, argv, run); rc != CLI_GO) return rc;
    if (!store_open_base(run.base_name, VEL_CREATE_MAX_CRCS, run.status)) return 1;
    if (!list_messages(run)) return 1;
    const long files_found = import_walk(run);
    if (files_found < 0) return 1;
    store_printf("\n%u messages converted.\n", static_cast<unsigned>(files_found));
    return 0;
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int fido2vel_main(int argc, char** argv) { return store_main("fido2vel", fido2vel_run, argc, argv); }
