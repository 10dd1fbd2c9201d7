// The rules of a base's status and file lengths, shared by the start-up check
// and the checker, with the line each prints.

#include "msgbase/rules.h"

#include <cstdarg>
#include <cstdio>

namespace vel_detail {

// The text is built in a stack buffer and copied into the returned string, so no caller holds a
// pointer into buf. Longer text is cut and still ends in a zero byte.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

namespace {

// The constant false lets a rule add its line and record the failure in one expression, as `ok =
// fail(...)` or `return fail(...)`.
bool fail(problems& out, std::string line) {
    out.push_back(std::move(line));
    return false;
}

// One table against its file and against what 32-bit offsets reach.
bool table_rules(const char* kind, std::uint64_t entries, std::uint64_t file_blocks, problems& out) {
    // Starts true and is only ever lowered, so both tests run and one table can give two lines.
    bool ok = true;
    // Only too few entries break the rule: 3 entries against 4 file blocks fail, 5 against 4 pass.
    if (entries < file_blocks)
        ok = fail(out, format("%s-allocation table covers %llu block%s, the %s file has %llu", kind, ull(entries),
                              entries == 1 ? "" : "s", kind, ull(file_blocks)));
    // Past what a 32-bit offset reaches, the next block's place would wrap
    // onto the first blocks.
    if (entries > VEL_MAX_BLOCKS)
        ok = fail(out, format("%s-allocation table covers %llu blocks, more than 32-bit offsets reach", kind,
                              ull(entries)));
    return ok;
}

}  // namespace

// Rounds up, so a partly filled last block counts whole: 0 bytes give 0, 1 byte gives 1, VEL_BLOCK
// + 1 bytes give 2.
std::uint64_t blocks_of(std::uint64_t bytes) { return (bytes + VEL_BLOCK - 1) / VEL_BLOCK; }

bool header_length_rule(std::uint64_t hdr_len, problems& out) {
    if (hdr_len >= VEL_HEADER_OFFSET) return true;
    return fail(out, format("header file of %llu bytes, status record cut short%s", ull(hdr_len),
                            hdr_len == 0 ? ": the base was never created" : ""));
}

bool status_rules(const vel_status& st, problems& out) {
    bool ok = true;
    if (st.header_offset != VEL_HEADER_OFFSET)
        ok = fail(out, format("status header_offset is %u, not 32", st.header_offset));
    if (st.max_crcs > VEL_MAX_CRCS_LIMIT)
        ok = fail(out, format("status max_crcs is %u, above %u", st.max_crcs, VEL_MAX_CRCS_LIMIT));
    // The next message's number would wrap to 0, or repeat one already given.
    if (st.last_msg == 0xFFFFFFFFu)
        ok = fail(out, format("status last_msg is %u: no number is left for the next message", st.last_msg));
    // count_messages raises both counters by the same n, so storing alone cannot push the total
    // past the last number. Equal values pass, as in a base with both at 0.
    if (st.total_msgs > st.last_msg)
        ok = fail(out, format("status counts %u messages but last_msg is only %u", st.total_msgs, st.last_msg));
    return ok;
}

bool index_length_rule(const vel_status& st, std::uint64_t index_len, problems& out) {
    // The division drops a record cut short at the end: one byte less than three whole records
    // counts as 2. Records beyond total_msgs are accepted.
    const std::uint64_t records = index_len / VEL_INDEX_SIZE;
    if (records >= st.total_msgs) return true;
    return fail(out, format("index file holds %llu record%s (%llu bytes), the status counts %u", ull(records),
                            records == 1 ? "" : "s", ull(index_len), st.total_msgs));
}

bool dalloc_length_rules(std::uint64_t dalloc_len, std::uint64_t data_len, problems& out) {
    bool ok = true;
    if (dalloc_len % 2 != 0) ok = fail(out, format("data-allocation file has an odd length (%llu bytes)", ull(dalloc_len)));
    // table_rules stands left of && so that it runs even after an odd length was told. For 7 bytes
    // it goes on with 3 whole entries.
    return table_rules("data", dalloc_len / 2, blocks_of(data_len), out) && ok;
}

bool halloc_length_rules(std::uint64_t halloc_len, std::uint64_t hdr_len, problems& out) {
    // Without the guard, a header file shorter than VEL_HEADER_OFFSET would wrap the unsigned
    // subtraction to a huge size. Entries here are one byte each, so the table's length is its
    // entry count.
    const std::uint64_t hdr_bytes = hdr_len > VEL_HEADER_OFFSET ? hdr_len - VEL_HEADER_OFFSET : 0;
    return table_rules("header", halloc_len, blocks_of(hdr_bytes), out);
}

bool length_rules(const vel_status& st, const base_lengths& len, bool check_dalloc, bool check_halloc,
                  problems& out) {
    // Each later rule is called before `&& ok`, so an earlier failure never hides its lines. A
    // table whose flag is false leaves the result as it was.
    bool ok = index_length_rule(st, len.index, out);
    if (check_dalloc) ok = dalloc_length_rules(len.dalloc, len.data, out) && ok;
    if (check_halloc) ok = halloc_length_rules(len.halloc, len.hdr, out) && ok;
    return ok;
}

std::string record_label(std::uint32_t pos, std::uint32_t number) {
    return format("index record %u (message %u): ", pos, number);
}

bool record_start_rule(std::uint32_t pos, const vel_index& ix, std::uint64_t hdr_len, problems& out) {
    // A record whose fixed header ends exactly at the file's end passes.
    if (record_starts_inside(ix.offset, hdr_len)) return true;
    return fail(out, record_label(pos, ix.number) +
                         format("header record offset %u points past the end of the header file (%llu bytes)",
                                ix.offset, ull(hdr_len)));
}

bool blocks_in_table_rule(const char* kind, std::uint32_t number, std::uint64_t first, std::uint64_t count,
                          std::uint64_t entries, problems& out) {
    if (blocks_inside(first, count, entries)) return true;
    const std::uint64_t end = first + count;
    // Only the blocks outside the table are named. With first 8, count 5 and 10 entries, end is 13
    // and from is 10, giving "blocks 10-12 lie"; with count 3 it is "block 10 lies".
    const std::uint64_t from = first > entries ? first : entries;
    const std::string blocks = end - from == 1 ? format("%s block %llu lies", kind, ull(from))
                                               : format("%s blocks %llu-%llu lie", kind, ull(from), ull(end - 1));
    return fail(out, format("message %u: ", number) + blocks + " past the end of the " + kind + "-allocation table");
}

bool dfield_in_file_rule(const std::string& at, std::size_t k, std::uint64_t where, std::uint32_t length,
                         std::uint64_t data_len, problems& out) {
    const std::string field = at + format("data field %zu: ", k);
    // Tested first, so the range printed below has at least two bytes. A length of exactly 2 is a
    // field with no bytes after its lead word.
    if (length < 2) return fail(out, field + format("length %u is shorter than its lead word", length));
    // The sum is taken in 64 bits, so a large length cannot wrap past the test. A field at 100 of
    // length 20 in a 110-byte file is told as bytes 100-119, its whole range.
    if (where + length <= data_len) return true;
    return fail(out, field + format("bytes %llu-%llu lie past the end of the data file (%llu bytes)", ull(where),
                                    ull(where + length - 1), ull(data_len)));
}

}  // namespace vel_detail
