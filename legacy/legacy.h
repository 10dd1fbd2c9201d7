// The bulletin-board system's legacy store as subs2vel and mail2vel read it:
// index files of three-line entries and message files of four header lines
// followed by the text. Both programs store through these steps; mail2vel
// links this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "msgbase/msgbase.h"
#include "platform/platform.h"

// ---- source files ------------------------------------------------------------

struct legacy_closer {
    void operator()(plat_stream* s) const { (void)plat_sclose(s); }  // read-only: nothing to lose
};
// A source file of the store, closed when it goes out of scope.
using legacy_file = std::unique_ptr<plat_stream, legacy_closer>;

// Opens a file of the store for reading; empty when it cannot be opened (a
// missing file included). *info (when given) gets the file's length and time.
// A message file (`entry`), named by the index, is never opened through a
// symbolic link: a link there is a file that cannot be opened.
legacy_file legacy_open(const std::string& path, plat_file_info* info = nullptr, bool entry = false);

// The value of VELBBS, upper-cased, in *install; false (with the two lines
// that say so printed) when it is not set.
bool legacy_install_dir(std::string* install);

// ---- index lines ---------------------------------------------------------------

// Every index line is read into a buffer of this size with a limit of 80
// bytes, line end included; the bytes behind the line are zero, so a column
// past the end of a short line reads as a terminator.
constexpr std::size_t LEGACY_LINE_BUF = 128;
constexpr int LEGACY_LINE_LIMIT = 80;

enum legacy_line_result { LEGACY_LINE_READ, LEGACY_LINE_NONE, LEGACY_LINE_FAILED };
// LEGACY_LINE_NONE at end of file; LEGACY_LINE_FAILED when the file could not
// be read (the caller reports it).
legacy_line_result legacy_read_line(plat_stream* file, char (&line)[LEGACY_LINE_BUF]);

// One program's pass over an index file.
enum legacy_entry { LEGACY_ENTRY_NEXT, LEGACY_ENTRY_END, LEGACY_ENTRY_FATAL };

struct legacy_ahead;
struct legacy_run {
    std::string install;
    std::string index_path;
    plat_stream* index = nullptr;
    vel_status status;
    std::string folder;              // of the message files, ending in '\\'
    legacy_ahead* ahead = nullptr;   // the message files read ahead, if they are
};

// The next line of the run's index: LEGACY_ENTRY_NEXT when it was read,
// LEGACY_ENTRY_END at end of file, LEGACY_ENTRY_FATAL ("error reading %s\n"
// printed) when the index could not be read.
legacy_entry legacy_index_line(legacy_run& run, char (&line)[LEGACY_LINE_BUF]);

// Columns of line 1 of an entry, from 0.
constexpr std::size_t LEGACY_COL_ATTR = 8;
constexpr std::size_t LEGACY_COL_WRITTEN = 9;
constexpr std::size_t LEGACY_COL_MARK = 17;
constexpr std::size_t LEGACY_COL_SENDER = 18;
// Line 2 of a sub-board entry.
constexpr std::size_t LEGACY_COL_RECIPIENT = 9;

// The legacy attribute bits of line 1: the byte in column 8 minus 32.
inline unsigned legacy_attr_bits(const char (&line)[LEGACY_LINE_BUF]) {
    return static_cast<unsigned>(static_cast<unsigned char>(line[LEGACY_COL_ATTR]) - 32u);
}

// Trims the sender text (cut at its first TAB, trailing blanks and control
// bytes removed) and splits it at its last '@': `text` keeps the name before
// it, trimmed again, and the address after it (untrimmed) is returned; nullptr
// when there is no '@'.
const char* legacy_split_sender(char* text);

// Whether a message file name from the index could lead outside the store:
// one holding '/', '\', ':' or "..". Such a name is handled like a file that
// cannot be opened, without looking it up.
bool legacy_unsafe_name(const char* name);
// The same, or a name the directory search never shows (a dot file): a
// name legacy_open_message refuses without opening anything.
bool legacy_refused_name(const char* name);

// The message file name of an entry whose first line is `line`: its columns
// before the attribute byte, up to a NUL.
std::string legacy_entry_name(const char (&line)[LEGACY_LINE_BUF]);
// The path of the message file `name` in the folder `folder` (ending in '\').
std::string legacy_message_path(const std::string& folder, const std::string& name);

// ---- reading message files ahead --------------------------------------------------

// The message files of a run, read ahead on a thread of the platform layer
// while the entries before them are stored. That thread reads the index a
// second time, through a handle of its own, for their names: from byte
// `skip` on, at most `entries` entries of three lines, each naming the file
// legacy_message_path(folder, name); a refused name is not opened. Each file
// is checked against its entry when legacy_open_message takes it; the first
// that does not match ends the reading ahead, and every file from there on is
// opened by the caller as without it. With VEL_THREADS=1 (or a test's armed
// fault or recording) nothing is read ahead and no handle opened.
struct legacy_ahead;
legacy_ahead* legacy_ahead_start(const std::string& index_path, std::size_t skip, std::size_t entries,
                                 const std::string& folder);
// Ends the reading ahead and closes its handle; nullptr is ignored.
void legacy_ahead_stop(legacy_ahead* a);
using legacy_reader = plat_stop_guard<legacy_ahead, legacy_ahead_stop>;

// ---- storing one message -----------------------------------------------------------

// Appends a header field; false (with "alloc error\n" printed) when the
// message could not take it.
bool legacy_add_field(vel_message& msg, std::uint16_t type, const void* data, std::size_t length);

enum legacy_result { LEGACY_OK, LEGACY_SKIPPED, LEGACY_FATAL };

// What a message file that cannot be opened means to the program: subs2vel
// stops ("Error opening %s for read\n"), mail2vel goes on with the next entry
// ("\nError opening %s for read\n").
enum legacy_missing { LEGACY_MISSING_FATAL, LEGACY_MISSING_SKIPS };
// Prints the line for a message file that cannot be opened; LEGACY_FATAL or
// LEGACY_SKIPPED as `missing` says.
legacy_result legacy_cannot_open(const std::string& path, legacy_missing missing);

// An opened message file, read past its header lines: a stream, or the
// whole file as it was read ahead.
struct legacy_message_file {
    legacy_file file;
    std::span<const std::uint8_t> bytes;  // read ahead: the file, good until the next file is taken
    std::size_t text_at = 0;              // read ahead: where its text begins
    bool read_ahead = false;
    // The data field's length as the directory entry gives it: the file's
    // length less its header lines, plus the lead word. The blocks are
    // allocated for it; never less than 2.
    std::uint32_t length = 2;
    std::int64_t mtime = 0;  // the file's modification time, seconds since 1970 UTC
};

// Opens the message file `path` and reads its four header lines (a file with
// fewer has an empty text). `name` is the file name from the index. With
// `ahead`, every call takes the run's next file read ahead (none without
// it), and uses its bytes when it is this entry's file, read whole.
//  LEGACY_OK opened; LEGACY_SKIPPED or LEGACY_FATAL (line printed): an unsafe
//  name or a file that cannot be opened (legacy_cannot_open), a length of 0
//  ("invalid length (%ld) for %s\n", fatal), a read failure ("error reading
//  %s\n", fatal).
legacy_result legacy_open_message(const char* name, const std::string& path, legacy_missing missing,
                                  legacy_message_file& mf, legacy_ahead* ahead = nullptr);

// Allocates the data blocks, streams the text into them through a 256-byte
// buffer (or takes the same bytes from a file read ahead) (the first piece 254 bytes, so that it fills the first block with the
// lead word) computing its CRC-32, closes the message file, checks the CRC
// history and stores the message with one DF_TEXT field as long as what was
// written. The message's fields are released in every case.
// REQUIRES: the base open and `status` read.
//  LEGACY_OK stored; LEGACY_SKIPPED a duplicate ("\nDuplicate message\n"; its
//  blocks stay allocated); LEGACY_FATAL (line printed; a CRC recorded for it
//  is taken back).
legacy_result legacy_store_text(vel_message& msg, legacy_message_file& mf, const std::string& path,
                                vel_status& status);
