// The checker: every rule of the format, on read-only handles of its own.
//
// It reads the status first and only then the files it describes. Stores write
// their data, header record and index record before the status, and allocate
// before they write, so a base in use shows a consistent prefix: at worst some
// blocks allocated for a store still in progress, counted as unused.

#include <algorithm>
#include <cstring>
#include <new>

#include "msgbase/internal.h"
#include "msgbase/reading.h"
#include "msgbase/rules.h"

using namespace vel_detail;

namespace {

// Runs of bad blocks reported one by one per kind; more are summed up.
constexpr std::size_t MAX_RUNS = 20;

// Owns its stream: the destructor closes it on whatever path the check leaves by. Copying is
// deleted because two owners would close the same stream twice.
struct in_stream {
    plat_stream* s = nullptr;
    std::int64_t len = 0;
    in_stream() = default;
    in_stream(const in_stream&) = delete;
    in_stream& operator=(const in_stream&) = delete;
    ~in_stream() {
        if (s) plat_sclose(s);
    }
};

// PLAT_OK, or the open's failure. A base file is never read through a
// symbolic link: what it points to is not the base.
int open_in(const std::string& name, in_stream& f) {
    int fd;
    const int rc = plat_open_read_nolink(name, &fd);
    if (rc != PLAT_OK) return rc;
    // Until the stream exists the descriptor is still this function's to close. After that only
    // the stream is kept, and in_stream's destructor ends it.
    f.s = plat_sopen(fd, false);
    if (!f.s) {
        plat_close(fd);
        return PLAT_FAILED;
    }
    // A negative length counts as 0, since the callers cast the length to unsigned and would
    // otherwise see a huge file.
    f.len = plat_slength(f.s);
    if (f.len < 0) f.len = 0;
    return PLAT_OK;
}

// The blocks one record or one message's data take: [first, first + count).
struct extent {
    std::uint64_t first;
    std::uint64_t count;
    std::uint32_t number;  // the message's number, for naming it
};

// The end b is exclusive but the text shows an inclusive range: a=5, b=6 gives "block 5", and a=5,
// b=8 gives "blocks 5-7".
std::string block_range(const char* what, std::uint64_t a, std::uint64_t b) {
    return b - a == 1 ? format("%s block %llu", what, ull(a)) : format("%s blocks %llu-%llu", what, ull(a), ull(b - 1));
}

// The messages whose extents touch blocks [a, b), for naming them.
std::string messages_in(const std::vector<extent>& ext, std::uint64_t a, std::uint64_t b) {
    std::string out;
    unsigned named = 0;
    for (const extent& e : ext) {
        // Both ranges are half-open, so touching ends do not overlap: an extent of 3 blocks from 4
        // is skipped for the run [7, 9) and kept for [6, 9).
        if (e.first >= b || e.first + e.count <= a) continue;
        // A fourth match ends the list, so a run under very many messages still gives one short
        // line.
        if (named == 3) return out + " and more";
        out += format("%s%u", named ? ", " : "", e.number);
        ++named;
    }
    return out;
}

// Collects runs of consecutive blocks that meet one condition, and reports them.
struct run_report {
    const char* what;  // "header" or "data"
    const char* text;  // what is wrong, ending before the message numbers
    // Borrowed, not copied: the vector must outlive the report and is read only when emit names
    // the messages.
    const std::vector<extent>* ext;
    // Half-open pairs, in ascending order as long as add is called that way.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    // Blocks must come in ascending order, each at most once, because only the last run is
    // compared. Blocks 3, 4 and 7 give the runs [3, 5) and [7, 8).
    void add(std::uint64_t block) {
        if (!runs.empty() && runs.back().second == block)
            ++runs.back().second;
        else
            runs.emplace_back(block, block + 1);
    }
    // Limits the lines for one kind of fault: 25 runs give 20 lines with their messages and one
    // line that says 5 more.
    void emit(std::vector<std::string>& problems) const {
        for (std::size_t i = 0; i < runs.size() && i < MAX_RUNS; ++i)
            problems.push_back(block_range(what, runs[i].first, runs[i].second) + ": " + text + " " +
                               messages_in(*ext, runs[i].first, runs[i].second));
        if (runs.size() > MAX_RUNS)
            problems.push_back(format("%zu more runs of %s blocks: %s others", runs.size() - MAX_RUNS, what, text));
    }
};

// Users of every block of a table from the extents, by a difference array.
std::vector<std::int64_t> users_of(const std::vector<extent>& ext, std::uint64_t entries) {
    // One slot more than the table has, so that an extent ending exactly at the table's end has a
    // place for its decrement. Signed, because differences go below zero. With 5 entries, the
    // extents [0, 3) and [2, 4) leave 1, 0, 1, -1, -1, 0, which the running sum turns into 1, 1,
    // 2, 1, 0, 0.
    std::vector<std::int64_t> users(entries + 1, 0);
    for (const extent& e : ext) {
        // An extent that starts past the table is left out and one that runs past it is clipped
        // below, which keeps both indexes in range. check_table_reach passes such extents to the
        // rule that covers them.
        if (e.first >= entries) continue;
        ++users[e.first];
        --users[std::min(e.first + e.count, entries)];
    }
    for (std::uint64_t i = 1; i <= entries; ++i) users[i] += users[i - 1];
    return users;
}

// On a short read the vector shrinks to the bytes that did arrive and the result is false, so a
// caller can report it and still check that part. The allocation is as large as the file, which is
// why the table checks catch bad_alloc.
bool read_whole(in_stream& f, std::vector<std::uint8_t>& out) {
    out.assign(static_cast<std::size_t>(f.len), 0);
    plat_sseek(f.s, 0, PLAT_SEEK_SET);
    const std::size_t got = plat_sread(f.s, out.data(), out.size());
    out.resize(got);
    return got == static_cast<std::size_t>(f.len);
}

// Good for one run: the status and the extents build up in the members and are not cleared. The
// report is held by reference and must outlive the object.
class checker {
public:
    checker(const std::string& path, vel_check_report& r) : path_(path), r_(r) {}
    std::int16_t run();

private:
    void problem(std::string s) { r_.problems.push_back(std::move(s)); }
    bool check_base_header();
    void check_message(std::uint32_t pos, const vel_index& ix, std::uint32_t* prev_number);
    void check_data(const std::string& at, const vel_message& m);
    void check_header_table();
    void check_data_table();
    void check_table_reach(const char* kind, std::uint64_t entries, const std::vector<extent>& exts);
    void check_history();

    std::string path_;
    vel_check_report& r_;
    in_stream vhd_, vdt_, vid_;
    // Filled by check_base_header, which has to succeed before the index, message and history
    // checks use it.
    vel_status st_;
    // Gathered message by message while the index is read, then compared with the allocation
    // tables. A record that is misaligned or does not read back adds nothing here.
    std::vector<extent> hdr_ext_, data_ext_;
};

std::int16_t checker::run() {
    // Each of the three required files has its own return code, and nothing is reported when one
    // does not open. Allocation and history files are opened later, and their absence does not end
    // the run.
    if (open_in(path_ + ".VHD", vhd_) != PLAT_OK) return 2;
    if (open_in(path_ + ".VDT", vdt_) != PLAT_OK) return 1;
    if (open_in(path_ + ".VID", vid_) != PLAT_OK) return 3;
    // Still 0: the check itself ran, and the reason it stopped is among the problems.
    if (!check_base_header()) return 0;

    // The lengths are taken after the status: what it counts lies inside them.
    vhd_.len = std::max<std::int64_t>(plat_slength(vhd_.s), VEL_HEADER_OFFSET);
    vdt_.len = std::max<std::int64_t>(plat_slength(vdt_.s), 0);
    vid_.len = std::max<std::int64_t>(plat_slength(vid_.s), 0);

    // The division drops a partial record at the end, so only whole records are counted.
    const std::uint64_t whole = static_cast<std::uint64_t>(vid_.len) / VEL_INDEX_SIZE;
    if (index_length_rule(st_, static_cast<std::uint64_t>(vid_.len), r_.problems))
        r_.extra_index_records = whole - st_.total_msgs;
    // The smaller count wins: with 12 whole records and a status of 10, ten are read, and with 8
    // whole records, eight. Records past the status may belong to a store in progress.
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, st_.total_msgs));

    // The index is read in order through its own stream's buffer.
    plat_sseek(vid_.s, 0, PLAT_SEEK_SET);
    std::uint32_t prev_number = 0;
    for (std::uint32_t pos = 0; pos < count; ++pos) {
        std::uint8_t raw[VEL_INDEX_SIZE];
        // The loop reads strictly in sequence, so it stops here. The table checks still run on the
        // extents gathered so far.
        if (plat_sread(vid_.s, raw, sizeof raw) != sizeof raw) {
            problem(format("index record %u cannot be read", pos));
            break;
        }
        vel_index ix;
        vel_decode_index(raw, ix);
        // Moves only the header and data streams, so the position in the index stream stays at the
        // next record.
        check_message(pos, ix, &prev_number);
        r_.messages = pos + 1;
    }

    // The tables last: they grow before what they cover is written.
    check_header_table();
    check_data_table();
    check_history();
    return 0;
}

// False means that the rest cannot be checked. A wrong id, version or length is only reported, and
// the check goes on with the decoded status.
bool checker::check_base_header() {
    // An empty header file beside the base's texts is a lost header, not a
    // base that was never created.
    if (std::string lost; vhd_.len == 0 && vel_may_create(path_, "empty", &lost) == 3) {
        problem(lost);
        return false;
    }
    if (!header_length_rule(static_cast<std::uint64_t>(vhd_.len), r_.problems)) return false;
    // One read covers both the base header and the status, which starts VEL_BASEHDR_SIZE bytes
    // into the same buffer.
    std::uint8_t raw[VEL_HEADER_OFFSET];
    plat_sseek(vhd_.s, 0, PLAT_SEEK_SET);
    if (plat_sread(vhd_.s, raw, sizeof raw) != sizeof raw) {
        problem("base header and status cannot be read");
        return false;
    }
    vel_basehdr bh;
    vel_decode_basehdr(raw, bh);
    vel_decode_status(raw + VEL_BASEHDR_SIZE, st_);
    if (std::memcmp(bh.id, VEL_BASE_ID, 4) != 0) problem("base header does not begin with \"VEL\" 0x1A");
    if (bh.version < VEL_VERSION) problem(format("base header version 0x%04X is below 0x0110", bh.version));
    if (bh.length != VEL_HEADER_OFFSET) problem(format("base header length is %u, not 32", bh.length));
    (void)status_rules(st_, r_.problems);  // the lines are the result
    return true;
}

void checker::check_message(std::uint32_t pos, const vel_index& ix, std::uint32_t* prev_number) {
    const std::string at = record_label(pos, ix.number);
    // The number is carried on to the next record even when it is out of order, so one bad step
    // does not condemn all that follow: 5, 9, 6, 7 reports only the 6.
    if (ix.number == 0)
        problem(at + "number 0");
    else if (pos > 0 && ix.number <= *prev_number)
        problem(at + format("number out of order: not above %u of the record before", *prev_number));
    if (ix.number > st_.last_msg) problem(at + format("number above last_msg %u", st_.last_msg));
    *prev_number = ix.number;

    const std::uint64_t off = ix.offset;
    // A record start the rule rejects ends this message: nothing is read for it and it adds no
    // extent.
    if (!record_start_rule(pos, ix, static_cast<std::uint64_t>(vhd_.len), r_.problems)) return;
    // The first test keeps the unsigned subtraction from wrapping. A misaligned record is still
    // read and compared, but it has no block number to enter in the extents.
    const bool aligned = off >= VEL_HEADER_OFFSET && (off - VEL_HEADER_OFFSET) % VEL_BLOCK == 0;
    if (!aligned) problem(at + format("header record offset %llu is not at the start of a header block", ull(off)));

    vel_message m;
    // check_data later takes the number for its extents from this copy.
    m.idx = ix;
    m.idx_pos = pos;
    std::uint32_t consumed = 0;
    const std::int16_t rc = read_msghdr(vhd_.s, m, &consumed);
    if (rc != 0) {
        problem(at + format("header record at %llu does not read back (%d): %s", ull(off), rc, vel_read_msghdr_cause(rc)));
        return;
    }
    if (m.hdr.number != ix.number) problem(at + format("header record has number %u", m.hdr.number));
    if (m.hdr.attr != ix.attr)
        problem(at + format("attributes %04X differ from the header record's %04X", ix.attr, m.hdr.attr));
    if (m.hdr.imported.time != ix.time)
        problem(at + format("time %u differs from the header record's import time %u", ix.time, m.hdr.imported.time));

    const std::uint64_t blocks = vel_hdr_blocks(m.hdr.length);
    // The three cases are ordered by what they need: the padding can only be located once the
    // length is confirmed, and only be read if its last block lies inside the file. A record that
    // fills its blocks exactly has none and skips the read.
    if (consumed != m.hdr.length) {
        problem(at + format("header fields take %u bytes, the record's length says %u", consumed, m.hdr.length));
    } else if (off + blocks * VEL_BLOCK > static_cast<std::uint64_t>(vhd_.len)) {
        problem(at + "header record truncated: its padding runs past the end of the header file");
    } else if (blocks * VEL_BLOCK > m.hdr.length) {
        std::vector<std::uint8_t> pad(blocks * VEL_BLOCK - m.hdr.length);
        plat_sseek(vhd_.s, static_cast<std::int64_t>(off + m.hdr.length), PLAT_SEEK_SET);
        if (plat_sread(vhd_.s, pad.data(), pad.size()) != pad.size() ||
            std::any_of(pad.begin(), pad.end(), [](std::uint8_t b) { return b != 0; }))
            problem(at + "padding after the header record is not all zero");
    }
    // Table entry 0 stands for the block right after the base header, hence the subtraction. The
    // extent is added even after a padding or length problem, so the table check still covers the
    // record.
    if (aligned) hdr_ext_.push_back({(off - VEL_HEADER_OFFSET) / VEL_BLOCK, blocks, ix.number});

    check_data(at, m);
}

// A message without data fields has no data to place, so its data offset is not even looked at.
void checker::check_data(const std::string& at, const vel_message& m) {
    if (m.hdr.total_dfields == 0) return;
    const bool aligned = m.hdr.data_offset % VEL_BLOCK == 0;
    if (!aligned) problem(at + format("data offset %u is not at the start of a data block", m.hdr.data_offset));
    // Sum of the lengths so far, which is where the next field must start. Lengths 100 and 50
    // require offsets 0 and 100 and leave 150. As it follows the lengths and not the stored
    // offsets, one wrong offset does not spread to later fields.
    std::uint64_t expect = 0;
    for (std::size_t k = 0; k < m.dfield.size(); ++k) {
        const vel_dfield& d = m.dfield[k];
        const std::string field = at + format("data field %zu: ", k);
        if (d.offset != expect)
            problem(field + format("starts at %u, not at %llu after the fields before it", d.offset, ull(expect)));
        expect += d.length;
        // Widened before the addition, so that a large data offset plus a field offset cannot wrap
        // round to a place near the start of the file.
        const std::uint64_t where = std::uint64_t{m.hdr.data_offset} + d.offset;
        if (dfield_in_file_rule(at, k, where, d.length, static_cast<std::uint64_t>(vdt_.len), r_.problems)) {
            std::uint8_t lead[2] = {1, 1};
            plat_sseek(vdt_.s, static_cast<std::int64_t>(where), PLAT_SEEK_SET);
            if (plat_sread(vdt_.s, lead, 2) != 2 || vel_get16(lead) != 0) problem(field + "lead word is not 0");
        }
    }
    // The byte total is rounded up to whole blocks, so a partly filled last block counts as used.
    // Fields that are all empty take no block, and a misaligned start cannot be given a block
    // number.
    if (aligned && expect > 0)
        data_ext_.push_back({m.hdr.data_offset / VEL_BLOCK, (expect + VEL_BLOCK - 1) / VEL_BLOCK, m.idx.number});
}

// Every block a record uses lies inside its table.
void checker::check_table_reach(const char* kind, std::uint64_t entries, const std::vector<extent>& exts) {
    for (const extent& e : exts) (void)blocks_in_table_rule(kind, e.number, e.first, e.count, entries, r_.problems);
}

void checker::check_header_table() {
    in_stream vha;
    std::vector<std::uint8_t> table;
    try {
        const int opened = open_in(path_ + ".VHA", vha);
        if (opened == PLAT_NOT_REGULAR) return problem(path_ + ".VHA is not a regular file");
        if (opened == PLAT_OK && !read_whole(vha, table)) problem("header-allocation file cannot be read whole");
        // One byte per block, counted from what was really read. If the file did not open, this is
        // 0 and the length rules and the reach check work with an empty table.
        const std::uint64_t entries = table.size();
        (void)halloc_length_rules(entries, static_cast<std::uint64_t>(vhd_.len), r_.problems);
        check_table_reach("header", entries, hdr_ext_);

        const std::vector<std::int64_t> users = users_of(hdr_ext_, entries);
        run_report unallocated{"header", "allocation entry 0 under the record of message", &hdr_ext_, {}};
        run_report shared{"header", "shared by the records of messages", &hdr_ext_, {}};
        std::uint64_t odd = 0;
        for (std::uint64_t b = 0; b < entries; ++b) {
            if (table[b] > 1) ++odd;
            // The tests are independent: a block under two records with entry 0 lands in both
            // reports.
            if (users[b] >= 1 && table[b] == 0) unallocated.add(b);
            if (users[b] > 1) shared.add(b);
            // Counted apart from the problems, because a store that has allocated but not yet
            // finished looks just like this.
            if (users[b] == 0 && table[b] != 0) ++r_.unused_hdr_blocks;
        }
        if (odd) problem(format("header-allocation entries neither 0 nor 1: %llu", ull(odd)));
        unallocated.emit(r_.problems);
        shared.emit(r_.problems);
    } catch (const std::bad_alloc&) {
        problem("not enough memory to check the header-allocation table");
    }
}

void checker::check_data_table() {
    in_stream vda;
    std::vector<std::uint8_t> raw;
    try {
        const int opened = open_in(path_ + ".VDA", vda);
        if (opened == PLAT_NOT_REGULAR) return problem(path_ + ".VDA is not a regular file");
        if (opened == PLAT_OK && !read_whole(vda, raw)) problem("data-allocation file cannot be read whole");
        // Entries are 16-bit reference counts. An odd last byte makes no entry and is left to the
        // length rules, which get the size in bytes.
        const std::uint64_t entries = raw.size() / 2;
        (void)dalloc_length_rules(raw.size(), static_cast<std::uint64_t>(vdt_.len), r_.problems);
        check_table_reach("data", entries, data_ext_);

        const std::vector<std::int64_t> users = users_of(data_ext_, entries);
        run_report unallocated{"data", "allocation entry 0 under the data of message", &data_ext_, {}};
        run_report shared{"data", "used by more messages than their reference counts: messages", &data_ext_, {}};
        for (std::uint64_t b = 0; b < entries; ++b) {
            const std::uint16_t count = vel_get16(raw.data() + 2 * b);
            if (users[b] >= 1 && count == 0) unallocated.add(b);
            // Unlike header blocks, data blocks may be shared as long as the count covers the
            // users: three users with a count of 2 are reported, with 3 or more they are not.
            if (users[b] > 1 && count < users[b]) shared.add(b);
            if (users[b] == 0 && count != 0) ++r_.unused_data_blocks;
        }
        unallocated.emit(r_.problems);
        shared.emit(r_.problems);
    } catch (const std::bad_alloc&) {
        problem("not enough memory to check the data-allocation table");
    }
}

void checker::check_history() {
    in_stream vch;
    const int opened = open_in(path_ + ".VCH", vch);
    if (opened == PLAT_NOT_REGULAR) return problem(path_ + ".VCH is not a regular file");
    // A history that does not open is no problem in itself; only something other than a regular
    // file in its place is reported.
    if (opened != PLAT_OK) return;
    if (vch.len % 4) problem(format("CRC history has a partial entry (%lld bytes)", static_cast<long long>(vch.len)));
    // Four bytes per entry: 10 bytes give 2 entries, with the odd 2 bytes already reported above.
    const std::uint64_t entries = static_cast<std::uint64_t>(vch.len) / 4;
    if (entries > st_.max_crcs)
        problem(format("CRC history holds %llu entries, more than max_crcs %u", ull(entries), st_.max_crcs));
}

}  // namespace

// The path comes without an extension, as each file's suffix is appended to it. The report is
// reset first, so nothing from an earlier call remains. A result of 0 says only that the three
// main files opened; whether the base is sound is told by the report's problems.
std::int16_t vel_check_base(const std::string& path, vel_check_report& report) {
    report = vel_check_report{};
    return checker(path, report).run();
}
