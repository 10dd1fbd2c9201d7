// Archives read in memory, member by member, through the system's archive
// library (libarchive), loaded by name on the first archive a run reads:
// QWK packet files (zip) for qwk2vel, FidoNet bundles for pkt2vel. Nothing is
// unpacked onto the disk, and nothing larger than the caller's limits is ever
// allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The archive formats a reader takes. Only formats whose reading needs
// nothing but the archive's own bytes: never one that opens other files
// (mtree) or starts a program.
enum : unsigned {
    ARC_ZIP = 1,
    ARC_LHA = 2,
    ARC_RAR = 4,
    ARC_7ZIP = 8,
    // Not a format: the archive is a file a folder's listing found, opened as
    // plat_open_read_nolink opens it (never through a symbolic link).
    ARC_NO_LINK = 0x100,
};

enum arc_result {
    ARC_OK,           // read to its end, or to where `take` stopped
    ARC_UNOPENED,     // the file cannot be opened (plat_last_failure says why)
    ARC_NOT_ARCHIVE,  // not an archive in a format taken (why: the library's words)
    ARC_DAMAGED,      // an archive, but damaged (or encrypted) where it was read (why)
    ARC_TOO_LARGE,    // a member wanted (*member) is larger than the limits
    ARC_NO_MEMORY,
    ARC_NO_LIBRARY,   // the archive library cannot be loaded (why)
    ARC_UNSUPPORTED,  // the program was built without it
};

// A member as the archive's directory entry gives it.
struct arc_member {
    std::string_view name;  // as stored, separators included
    bool regular = false;   // a plain file (not a folder, link or device)
    bool size_known = false;
    std::int64_t size = 0;
};

// The last part of a member's name (after its last '/' or '\').
std::string_view arc_last_part(std::string_view name);

// Reads the archive `path` (opened as plat_open_read opens a file named on
// a command line, or with ARC_NO_LINK as a listed one) from its start as a stream, without its directory at the
// end: `want(member)` is asked for each member in turn; a wanted one is read
// whole and given to `take(member, bytes)`, which may keep the bytes
// (moved out) and returns false to stop the reading. A member wanted is
// refused (ARC_TOO_LARGE, its name in *too_large) when it holds more than
// `limit` bytes or brings what was read past `total_limit`, whatever its
// entry declares. Members taken before a failure stay taken.
// `formats`: ARC_ZIP | ...; `why` gets the reason of ARC_NOT_ARCHIVE,
// ARC_DAMAGED, ARC_NO_LIBRARY and ARC_UNSUPPORTED.
arc_result arc_read(const std::string& path, unsigned formats, const std::function<bool(const arc_member&)>& want,
                    const std::function<bool(const arc_member&, std::vector<std::uint8_t>&)>& take,
                    std::size_t limit, std::size_t total_limit, std::string& why, std::string* too_large = nullptr);

// Whether this build reads archives at all.
bool arc_supported();
