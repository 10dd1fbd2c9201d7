// The store steps every importer takes, each in the order its program gives,
// with the line each prints when it fails. A step that returns false has
// printed its line; the importer then ends with exit code 1, after taking back
// a CRC it had recorded (store_crc_claim does that on its own).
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
// "error reading %s.VHD\n". On false no base file was changed.
bool store_open_base(std::uint32_t max_crcs, vel_status& status);

enum store_crc_result { STORE_CRC_NEW, STORE_CRC_DUPLICATE, STORE_CRC_FAILED };
// vel_addcrc with status.max_crcs. Lines: "\nDuplicate message\n";
// "vel_addcrc returned %d\n".
store_crc_result store_check_crc(const vel_status& status, std::uint32_t crc);

// A CRC that store_check_crc recorded, taken back from the history when the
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

// vel_open_dataalloc, vel_fastalloc_data of `length` with one reference,
// dalloc_fp closed at once. `unit` names what the program allocates in its
// line ("records" or "blocks"). Lines: "error opening %s.VDA\n";
// "error %ld allocating %s\r\n" (the failure value as a signed number, -1).
bool store_alloc_data(std::uint32_t length, const char* unit, std::uint32_t* offset);

// Writing a message's data through vel_base.data_fp at the offset it was
// given: begin, then fields (lead word and bytes) or raw pieces, then end,
// which flushes. Line at end: "error writing %s.VDT\n" when any part of it did
// not reach the file (the message must then not be stored).
void store_data_begin(std::uint32_t offset);
void store_data_field(const void* bytes, std::size_t n);
void store_data_put(const void* bytes, std::size_t n);
bool store_data_end();

// vel_add_dfield; line "alloc error\n".
bool store_add_dfield(vel_message& msg, std::uint16_t type, std::uint32_t length);

// vel_addmsghdr with fast allocation; line "vel_addmsghdr returned %d\n".
bool store_header(vel_message& msg, vel_status& status);

// The line of a failed memory request: "alloc error\n".
void store_alloc_error();
