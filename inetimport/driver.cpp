// INET2VEL: every file that matches a wildcard pattern, read as one
// Internet message, into a VEL base.

#include <cstdio>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "inetimport/inet.h"
#include "platform/platform.h"

namespace {

// The directory part of a wildcard pattern as it was typed, separator
// included ("mail\" of "mail\*.txt"); empty for a bare name.
std::string directory_part(const std::string& pattern) {
    const std::size_t sep = pattern.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : pattern.substr(0, sep + 1);
}

int inet2vel_run(int argc, char** argv) {
    static const cli_program program = {
        "INET2VEL", "Usage: INET2VEL <file_spec> <vel_name>",
        "Imports every file that matches file_spec, each read as one Internet (RFC 822)\n"
        "message, into a VEL message base. There is no duplicate check.\n"
        "  file_spec  the files; the last part may hold * and ? (quote it: 'mail/*.txt')\n"
        "  vel_name   the base: a path without extension, upper-cased (inet: INET.VHD)\n"
        "A missing base is created. Dates without a zone are local time by TZ (unset:\n"
        "EST5EDT). Exit status: 0 after a complete run, 1 after an error.\n"
        "See INET2VEL(1).\n",
    };
    if (const int rc = cli_answer(argc, argv, program); rc >= 0) return rc;
    if (argc < 3) {
        store_printf("%s\r\n", program.usage);
        return 1;
    }
    const std::string pattern = argv[1];
    vel_base.path = argv[2];
    ascii_upper_in_place(vel_base.path);
    // The search gives bare names; each is opened where the search looked, so
    // that "mail\*.txt" works from any folder.
    const std::string dir = directory_part(pattern);
    // The folder the pattern names, as typed, for the lines about it.
    const std::string folder = dir.empty() ? "." : dir.size() == 1 ? dir : dir.substr(0, dir.size() - 1);
    // A folder that is not there (a typo, an unmounted spool) matches
    // nothing for a reason: it is told before a base is made for it.
    if (!dir.empty() && !plat_is_folder(dir)) {
        store_printf("Error opening %s\r\n", folder.c_str());
        return 1;
    }

    vel_status status;
    if (!store_open_base(VEL_CREATE_MAX_CRCS, status, false)) return 1;  // no duplicate check

    int listed = PLAT_OK;
    const std::vector<plat_dirent> found = plat_find(pattern, false, &listed);  // names only: each file is measured as it is read
    if (listed != PLAT_OK) {
        if (listed == PLAT_MISSING)
            store_printf("Error opening %s\r\n", folder.c_str());
        else
            store_printf("error reading %s\n", folder.c_str());
        return 1;
    }
    for (const plat_dirent& e : found) {
        const std::string path = dir + e.name;
        int fd = -1;
        // A buffer the size of most messages: one read takes all of the file.
        plat_stream* file = plat_open_read(path, &fd) == PLAT_OK ? plat_sopen(fd, false, 1 << 16) : nullptr;
        if (!file) {
            if (fd >= 0) plat_close(fd);
            store_printf("Error opening %s\r\n", path.c_str());
            return 1;
        }
        if (inet_message_import(file, path, status) == INET_FATAL) return 1;
    }
    return 0;
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int inet2vel_main(int argc, char** argv) { return store_finish(inet2vel_run(argc, argv)); }
