// The one store path of every importer: the start-up on a base, then one call
// per prepared message, with the line each failure prints. A call that fails
// has printed its line; the importer then ends with exit code 1 through
// store_finish.
//
// Messages are stored in batches under one hold of the base (msgbase.h): the
// first step of a batch takes the hold, a stored message ends the batch after
// VEL_HOLD_MAX_MESSAGES messages, VEL_HOLD_MAX_MS milliseconds or
// VEL_HOLD_MAX_DATA bytes, and store_finish ends the last. What an importer
// prints while a batch is open goes through store_printf and is printed
// when the batch is written, message by message: a message that cannot be
// written shows its own lines and then the failure line, and the lines of
// the messages after it are dropped, as if the run had stopped there.
//
// Every step waits at most VEL_TIMEOUT seconds for another program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "msgbase/msgbase.h"

// Start-up on the base `path` (upper-cased into vel_base.path): vel_open,
// then vel_start (a new base created under the base-header lock with
// `max_crcs`, 2000, 0; the status read into `status` and checked against the
// files). The two halves are there for a program that opens a source between
// them, as subs2vel and mail2vel open their index: store_open_files, then
// store_start.
// Lines: "damaged base %s: %s\n" (a link or other non-file where a base file
// goes, a lost data or index file, a lost header file beside the others, or
// what vel_start found); "vel_open
// returned %d\n" (a lock not obtained at start-up shows as vel_open's -1);
// "error writing %s.VHD\n"; "error reading %s.VHD\n". On false no base file
// was changed. A program without a duplicate check (`checks_history` false)
// never touches the history file.
bool store_open_base(const std::string& path, std::uint32_t max_crcs, vel_status& status,
                     bool checks_history = true);
bool store_open_files(const std::string& path);
bool store_start(std::uint32_t max_crcs, vel_status& status, bool checks_history = true);

// printf for everything an importer prints after start-up.
void store_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// store_printf of a text as it stands, without a format.
void store_print(std::string_view text);

// The status record as the next store will find it (vel_read_status outside
// a batch).
void store_read_status(vel_status& status);

// A message's data field: its type and its bytes (the lead word is added).
using store_dfield = vel_dfield_bytes;

// What to store besides the message itself.
struct store_request {
    std::span<const store_dfield> dfields;  // written back to back from the blocks allocated
    // The CRC history: not asked (INET2VEL), asked before the data is
    // written (a duplicate costs nothing), or after it (subs2vel and
    // mail2vel, whose duplicates leave their blocks allocated).
    enum { CRC_NONE, CRC_BEFORE_DATA, CRC_AFTER_DATA } history = CRC_NONE;
    std::uint32_t crc = 0;
    // `crc` is of the whole message as stored (crc32_message, mbox2vel), not
    // of its text alone: a message whose CRC has left the history is then a
    // duplicate of a stored one only with the same header fields and written
    // time as well as the same keys and text (dfields[0]).
    bool whole_message = false;
    // `crc` is of the message's FidoNet identity (crc32_fido_identity,
    // pkt2vel): a message whose CRC has left the history is then a duplicate
    // of a stored one only with the same area field and MSGID as well as the
    // same keys and text.
    bool fido_identity = false;
    // Bytes to allocate; 0: the data fields' lengths. subs2vel and mail2vel
    // allocate what the message file's directory entry promised.
    std::uint32_t alloc_length = 0;
    const char* unit = "records";  // in "error -1 allocating %s\r\n"
    // Whether a duplicate prints "\nDuplicate message\n"; mbox2vel counts them instead.
    bool tell_duplicate = true;
    // The caller releases the message's fields itself: a thread that made
    // them frees them faster than another can.
    bool keep_fields = false;
    // When set, the bytes of `dfields` stay as they are while it is held:
    // the batch holds it until it is written and writes them from where
    // they are, copying none (a worker's buffer of the texts it parsed).
    std::shared_ptr<const void> data_owner;
};

enum store_result { STORE_STORED, STORE_DUPLICATE, STORE_FAILED };

// The line of store_message's refusal of a worker thread, after "PROG: ".
constexpr const char* STORE_NOT_OWN_THREAD = "store_message: called on a worker thread\n";

// Stores a prepared message: the CRC check where asked (a duplicate is a CRC
// the history holds, or, when it has left it, a message of the base with the
// same index keys and text: vel_hold_addcrc), the data blocks, the
// data, the data-field records, the header (numbered as vel_addmsghdr does;
// `status` comes back counting it). The message's field memory is released
// in every case, unless request.keep_fields. A CRC recorded for a message that then fails is taken back.
// REQUIRES: store_open_base (or store_start) succeeded.
//  STORE_STORED; STORE_DUPLICATE ("\nDuplicate message\n" printed unless
//  request.tell_duplicate is false);
//  STORE_FAILED, its line printed: "vel_addcrc returned %d\n", "error opening
//  %s.VDA\n", "error %ld allocating %s\r\n", "error writing %s.VDT\n",
//  "alloc error\n", "vel_addmsghdr returned %d\n"; the program then ends with
//  exit code 1 through store_finish.
// On a worker thread (plat_on_worker_thread) it refuses: STORE_FAILED, with
// nothing of the base or the batch looked at, nothing printed or recorded for
// the run's lines, and STORE_NOT_OWN_THREAD written on standard error after
// the program's name ("PROG: ").
store_result store_message(vel_message& msg, const store_request& request, vel_status& status);

// Ends the open batch, writing it, and prints what waits. Gives `rc`, or 1
// when the batch could not be written (its failure line printed). Every
// importer ends with it, and closing the base calls it too.
int store_finish(int rc);

// What every program's main ends with: store_finish, then, when standard
// output is a terminal and what was printed ends with a carriage return (a
// progress line), a line end, so that the last count stays on the screen.
int store_exit(int rc);

// The line of a failed memory request: "alloc error\n".
void store_alloc_error();

// ---- why a run failed --------------------------------------------------------
//
// After the line that ends a run with an error, store_exit writes one more on
// standard error, as Unix tools write it: "PROG: PATH: WHY\n" ("PROG: WHY\n"
// without a path), WHY the C library's text for the error number, or a text
// of the program's own for an error that has none. PATH is the file as the
// user can type it: the base named as on the command line, with the folders
// and files that are there in the spelling they have on disk. Every failure
// line above records its reason itself; an importer records the reason of
// each line of its own that ends the run.

// A program's main: `run`, with `program` the name its lines on standard
// error begin with, memory that runs out where no step catches it ending the
// run with "alloc error" and exit code 1; then store_exit.
int store_main(const char* program, int (*run)(int, char**), int argc, char** argv);

// The reason of the line just printed: error number `err` on `path` (empty:
// no path), or without an error number (0) `text`. A later reason replaces
// an earlier one.
void store_why(std::string_view path, int err, std::string_view text);
// The same for the platform call that just failed (plat_last_failure): its
// error number, on `path` or, when that is empty, on the path the call was
// given; `text` when the failure had no error number.
void store_why_failed(std::string_view path, std::string_view text);
