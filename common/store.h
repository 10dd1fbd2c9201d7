// The store steps every importer takes, each in the order its program gives,
// with the line each prints when it fails. A step that returns false has
// printed its line; the importer then ends with exit code 1 through
// store_finish.
//
// The steps store in batches under one hold of the base (msgbase.h): the
// first step of a batch takes the hold, store_header ends the batch after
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

#include "msgbase/msgbase.h"

// Start-up on vel_base.path: vel_open, then vel_start (a new base created
// under the base-header lock with `max_crcs`, 2000, 0; the status read into
// `status` and checked against the files).
// Lines: "vel_open returned %d\n" (a lock not obtained at start-up shows as
// vel_open's -1); "error writing %s.VHD\n"; "damaged base %s: %s\n";
// "error reading %s.VHD\n". On false no base file was changed. A program
// without a duplicate check (`checks_history` false) never touches the
// history file.
bool store_open_base(std::uint32_t max_crcs, vel_status& status, bool checks_history = true);

// printf for everything an importer prints after start-up.
void store_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The status record as the next store will find it (vel_read_status outside
// a batch).
void store_read_status(vel_status& status);

enum store_crc_result { STORE_CRC_NEW, STORE_CRC_DUPLICATE, STORE_CRC_FAILED };
// The CRC check against the history (status.max_crcs). Lines: "\nDuplicate
// message\n"; "vel_addcrc returned %d\n" (the history could not be taken).
// A duplicate ends the message: data already written for it stays.
store_crc_result store_check_crc(const vel_status& status, std::uint32_t crc);

// A CRC that store_check_crc recorded, left out of the history when the
// claim goes out of scope before keep(): a message whose store failed must not
// count as a duplicate in the next run.
class store_crc_claim {
public:
    store_crc_claim(const vel_status& status, std::uint32_t crc) : max_crcs_(status.max_crcs), crc_(crc) {}
    ~store_crc_claim();
    store_crc_claim(const store_crc_claim&) = delete;
    store_crc_claim& operator=(const store_crc_claim&) = delete;
    void keep() { held_ = false; }

private:
    std::uint32_t max_crcs_, crc_;
    bool held_ = true;
};

// Data blocks for `length` bytes with one reference. `unit` names what the
// program allocates in its line ("records" or "blocks"). Lines: "error
// opening %s.VDA\n"; "error %ld allocating %s\r\n" (-1).
bool store_alloc_data(std::uint32_t length, const char* unit, std::uint32_t* offset);

// A message's data at the offset it was given: begin, then fields (lead word
// and bytes) or raw pieces, then end. Line when the data cannot be written:
// "error writing %s.VDT\n" (the message is then not stored).
void store_data_begin(std::uint32_t offset);
void store_data_field(const void* bytes, std::size_t n);
void store_data_put(const void* bytes, std::size_t n);
bool store_data_end();

// vel_add_dfield; line "alloc error\n".
bool store_add_dfield(vel_message& msg, std::uint16_t type, std::uint32_t length);

// Stores the message (numbered as vel_addmsghdr does; `status` comes back
// counting it). Line "vel_addmsghdr returned %d\n" with its result when it
// cannot be stored.
bool store_header(vel_message& msg, vel_status& status);

// Ends the open batch, writing it, and prints what waits. Gives `rc`, or 1
// when the batch could not be written (its failure line printed). Every
// importer ends with it, and closing the base calls it too.
int store_finish(int rc);

// The line of a failed memory request: "alloc error\n".
void store_alloc_error();
