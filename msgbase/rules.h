// The rules a base's status record and its files must keep, written once: the
// start-up check of every writer (vel_check_status) and the checker
// (vel_check_base) both apply them and print their lines. Each rule appends
// one line per problem to `out` and gives false when it found one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

namespace vel_detail {

using problems = std::vector<std::string>;

// printf into a string, for the lines of the rules and of the checker (511
// bytes at most, longer than any of them).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
using ull = unsigned long long;  // what %llu takes

// The lengths of a base's files in bytes; a table that is missing counts 0.
struct base_lengths {
    std::uint64_t hdr = 0, data = 0, index = 0, dalloc = 0, halloc = 0;
};

// A header file that holds no whole base header and status (0 bytes: never
// created).
bool header_length_rule(std::uint64_t hdr_len, problems& out);

// The status record on its own: header_offset 32, max_crcs within
// VEL_MAX_CRCS_LIMIT, a number left for the next message, no more messages
// counted than numbers given.
bool status_rules(const vel_status& st, problems& out);

// An index of at least total_msgs records.
bool index_length_rule(const vel_status& st, std::uint64_t index_len, problems& out);
// The data-allocation table: whole entries, covering the data file, within
// VEL_MAX_BLOCKS.
bool dalloc_length_rules(std::uint64_t dalloc_len, std::uint64_t data_len, problems& out);
// The header-allocation table: covering the header file's blocks, within
// VEL_MAX_BLOCKS.
bool halloc_length_rules(std::uint64_t halloc_len, std::uint64_t hdr_len, problems& out);
// All three (a table that is not a regular file is left to the open that
// will refuse it).
bool length_rules(const vel_status& st, const base_lengths& len, bool check_dalloc, bool check_halloc,
                  problems& out);

// "index record POS (message N): ", how the lines on one message begin.
std::string record_label(std::uint32_t pos, std::uint32_t number);

// A counted index record's header record starts inside the header file with
// room for its fixed header.
inline bool record_starts_inside(std::uint32_t offset, std::uint64_t hdr_len) {
    return std::uint64_t{offset} + VEL_MSGHDR_SIZE <= hdr_len;
}
bool record_start_rule(std::uint32_t pos, const vel_index& ix, std::uint64_t hdr_len, problems& out);

// Blocks [first, first + count) of a message lie inside the table that has
// `entries` entries ("header" or "data" names the table).
inline bool blocks_inside(std::uint64_t first, std::uint64_t count, std::uint64_t entries) {
    return first + count <= entries;
}
bool blocks_in_table_rule(const char* kind, std::uint32_t number, std::uint64_t first, std::uint64_t count,
                          std::uint64_t entries, problems& out);

// Data field `k` of a message, at `where` in the data file, `length` bytes
// with its lead word: at least the lead word, and inside the data file.
bool dfield_in_file_rule(const std::string& at, std::size_t k, std::uint64_t where, std::uint32_t length,
                         std::uint64_t data_len, problems& out);

std::uint64_t blocks_of(std::uint64_t bytes);

}  // namespace vel_detail
