// Storing a batch of messages under one hold of the base: the files every
// store needs are taken once, what the messages need is built in memory, and
// each file is written with one call per batch, in the order that keeps the
// base sound at every moment.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <unordered_map>

#include "msgbase/internal.h"
#include "msgbase/keys.h"
#include "msgbase/writerules.h"

using namespace vel_detail;

namespace {

// One message of the batch, or a duplicate whose data was written before its
// CRC was checked.
struct item {
    std::uint64_t data_end = 0;   // end of its written data in the batch's data region (0: none)
    bool has_crc = false;         // its CRC went into the history
    std::uint32_t crc = 0;
    bool has_header = false;
    std::size_t header_at = 0;  // where its header record begins in `headers`
    std::size_t header_n = 0;  // its header record's bytes in `headers`, padded to whole blocks
    std::uint32_t data_blocks_end = 0;  // the batch's data blocks up to the end of its own (0: none)
};

// A run of the batch's data, from `at` in its data region: bytes the caller
// keeps (`kept`), or a copy in the batch's own buffer from `own_at`. The
// runs rise and never overlap; what lies between them is zeros.
struct data_piece {
    std::uint64_t at = 0;
    std::size_t n = 0;
    const std::uint8_t* kept = nullptr;
    std::size_t own_at = 0;
};

// Zeros to write from: lead words, the rest of a block between messages, and
// blocks allocated beyond what was put (one piece for most gaps, so that a
// batch stays one call).
constexpr std::uint8_t ZEROS[1u << 16] = {};

struct hold_state {
    bool active = false;
    vel_crc_rules crcs;
    bool sync = false;
    std::int64_t started_ms = 0;
    int vch = -1, vda = -1, vha = -1;
    bool locked = false;

    vel_status status;      // as in the file at the start
    vel_status next;        // counting the batch's messages
    std::uint32_t max_crcs = 0;

    // The CRC history as in the file, and as the batch has changed it.
    std::vector<std::uint8_t> hist_file;
    history_image hist;
    std::uint32_t hist_max = 0;  // the capacity hist_count was built for
    std::unordered_map<std::uint32_t, std::uint32_t> hist_count;  // of the entries compared
    bool hist_indexed = false;  // hist_count is in step with hist (whole entries only)

    std::uint64_t vda_len = 0, vha_len = 0;  // table lengths in bytes at the start
    std::uint32_t data_blocks = 0, hdr_blocks = 0;  // taken by the batch
    // The batch's data, from the first new data block on: its runs, the
    // copies among them in `data`, and what keeps the others valid.
    std::vector<data_piece> pieces;
    std::vector<std::uint8_t> data;
    std::vector<std::shared_ptr<const void>> owners;
    std::uint64_t data_end = 0;  // of the last run
    std::uint32_t data_base = 0;
    // The batch's header and index records, back to back in the order of
    // the items that have them.
    std::vector<std::uint8_t> headers, indexes;

    std::vector<item> items;
    bool open_item = false;  // the last item still takes data or a CRC

    // The key table (base_keys) holds the counted messages, then the batch's:
    // position status.total_msgs + k is the item stored[k]. keys_error, when
    // not 0, is what a duplicate test that needs the table gives (it could
    // not be brought up to the status).
    std::vector<std::size_t> stored;
    std::int16_t keys_error = 0;
    const char* keys_failed_file = ".VID";  // the file of the read that gave -5
};

hold_state hold;

// A read for the duplicate test that failed, on the base file `ext`.
std::int16_t read_failed(const char* ext) {
    hold.keys_failed_file = ext;
    return -5;
}

// The turns this writer leaves to others (see VEL_SHARE_AFTER_MS).
struct share_state {
    std::int64_t last_end = -1;  // when the last hold let go (-1: none yet)
    std::int64_t last_held = 0;  // how long it held the base
    std::int64_t run_from = -1;  // when the holds since the base was last free for long began
};

share_state share;

// Before a hold is taken: when the writer has held the base long, the base
// stays free until it has been so for the gap. What the program did since
// its last hold (reading, converting, printing) counts as part of the gap.
void leave_a_turn() {
    if (share.last_end < 0) return;
    const std::int64_t free_for = plat_clock_ms() - share.last_end;
    if (free_for >= VEL_SHARE_GAP_MS) {
        share.run_from = -1;
        return;
    }
    const bool long_run = share.run_from >= 0 && share.last_end - share.run_from >= VEL_SHARE_AFTER_MS;
    if (share.last_held > VEL_HOLD_MAX_MS || long_run) {
        plat_sleep_ms(static_cast<unsigned>(VEL_SHARE_GAP_MS - free_for));
        share.run_from = -1;
    }
}

void close_fd(int& fd) {
    if (fd >= 0) plat_close(fd);
    fd = -1;
}

void release() {
    if (hold.active) {
        share.last_end = plat_clock_ms();
        share.last_held = share.last_end - hold.started_ms;
    }
    close_fd(hold.vha);
    if (hold.locked) (void)vel_unlock_basehdr();  // taken by the hold
    hold.locked = false;
    close_fd(hold.vda);
    close_fd(hold.vch);
    hold.active = false;
    hold.items.clear();
    hold.data.clear();  // its room is kept for the next batch
    hold.pieces.clear();
    hold.owners.clear();
    hold.data_end = 0;
    hold.headers.clear();
    hold.indexes.clear();
    hold.stored.clear();
    // The history and its index stay: the next hold uses them again when the
    // file still holds what this one left.
    hold.open_item = false;
}

// What take() gives: the codes vel_addcrc gives for the history, which a
// failed history open reports as they are.
enum take_result : std::int16_t {
    TAKE_OK = 0,
    TAKE_REFUSED = -1,    // refused for another reason than a sharing conflict
    TAKE_TIMED_OUT = -2,  // still held by another program at the time-out
    TAKE_NO_LENGTH = -4,  // its length unknown
};

// Opens a table or the history exclusively, waiting for another holder, and
// measures it.
take_result take(const char* ext, unsigned timeout, int& fd, std::int64_t& len) {
    const std::string name = base_file(ext);
    const wait_result w = wait_for(timeout, false, [&] { return plat_open_exclusive(name, &fd); });
    if (w != WAIT_OK) return w == WAIT_FAILED ? TAKE_REFUSED : TAKE_TIMED_OUT;
    len = plat_length(fd);
    return len < 0 ? TAKE_NO_LENGTH : TAKE_OK;
}

// A table's open step reports the codes of vel_open_dataalloc, which has none
// for a length it could not learn: that is a refused open.
std::int16_t table_open_code(take_result rc) { return rc == TAKE_NO_LENGTH ? TAKE_REFUSED : rc; }

// ---- the history ---------------------------------------------------------------

void index_history() {
    hold.hist_count.clear();
    hold.hist_indexed = hold.hist.size() % 4 == 0;
    if (!hold.hist_indexed) return;
    const std::size_t n = history_compared(hold.hist, hold.max_crcs);
    hold.hist_count.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) ++hold.hist_count[vel_get32(hold.hist.data() + 4 * i)];
}

bool history_has(std::uint32_t crc) {
    if (hold.hist_indexed) return hold.hist_count.count(crc) > 0;
    // A file with a part of an entry at its end: compared as it is.
    return history_holds(hold.hist, hold.max_crcs, crc);
}

// The roll of the history image `h` for a new `crc`, with the index kept in
// step when `indexed`.
void history_add(history_image& h, std::uint32_t crc, bool indexed) {
    std::uint32_t dropped = 0;
    const bool drop = history_roll(h, hold.max_crcs, crc, &dropped);
    if (indexed) {
        if (drop && --hold.hist_count[dropped] == 0) hold.hist_count.erase(dropped);
        ++hold.hist_count[crc];
    }
    h.compact();
}

// The history file as it was at the start of the batch, over what `written`
// left in it; `written` becomes that too.
void put_back_history(history_image& written) {
    const std::vector<std::uint8_t>& was = hold.hist_file;
    history_put_back(hold.vch, written, was.data(), was.size(), was.size());
    written.assign(was.data(), was.size());
}

// ---- taking over what a killed writer left ---------------------------------------

// A writer killed after its batch's history write and before its status
// write leaves whole index records after the counted ones, for messages whose
// CRCs the history holds: they are stored in all but the count, and would be
// lost for good if the next store wrote over them. Each such record, in order,
// is taken into the count when everything of it reads back.
void adopt_uncounted() {
    if (!hold.crcs.text && !hold.crcs.message && !hold.crcs.identity) return;
    const std::int64_t idx_len = plat_slength(vel_base.index_fp);
    if (idx_len < 0) return;
    const std::uint64_t records = static_cast<std::uint64_t>(idx_len) / VEL_INDEX_SIZE;
    if (records <= hold.status.total_msgs) return;
    // A writer without a history of its own still looks at the file, without
    // taking it, since nothing else tells these records apart.
    std::unordered_map<std::uint32_t, std::uint32_t> peeked;
    if (hold.vch < 0) {
        std::vector<std::uint8_t> image;
        if (plat_read_file(base_file(".VCH"), image) != PLAT_OK) return;
        for (std::size_t i = 0; i + 4 <= image.size(); i += 4) ++peeked[vel_get32(image.data() + i)];
    }
    auto recorded = [&](std::uint32_t crc) { return hold.vch >= 0 ? history_has(crc) : peeked.count(crc) > 0; };
    std::uint32_t adopted = 0;
    for (std::uint64_t pos = hold.status.total_msgs; pos < records; ++pos) {
        vel_message m;
        m.hdr.number = 0;
        m.idx_pos = static_cast<std::uint32_t>(pos);
        if (vel_find_index(m) != 0 || m.idx.number != hold.status.last_msg + adopted + 1) break;
        if (m.idx.offset < hold.status.header_offset || (m.idx.offset - hold.status.header_offset) % VEL_BLOCK) break;
        if (vel_read_msghdr(m) != 0) break;
        const std::uint64_t first_hdr = (m.idx.offset - hold.status.header_offset) / VEL_BLOCK;
        bool ok = m.hdr.number == m.idx.number && m.hdr.attr == m.idx.attr && m.hdr.imported.time == m.idx.time &&
                  first_hdr + vel_hdr_blocks(m.hdr.length) <= hold.vha_len && !m.dfield.empty() &&
                  m.dfield[0].type == DF_TEXT && m.hdr.data_offset % VEL_BLOCK == 0 &&
                  m.hdr.data_offset / VEL_BLOCK + vel_data_blocks(vel_data_length(m)) <= hold.vda_len / 2;
        std::vector<std::uint8_t> text;
        ok = ok && vel_read_dfield(m, 0, text) == 0 &&
             ((hold.crcs.text && recorded(hold.crcs.text(text.data(), text.size()))) ||
              (hold.crcs.message && recorded(hold.crcs.message(m, text.data(), text.size()))) ||
              (hold.crcs.identity && recorded(hold.crcs.identity(m, text.data(), text.size()))));
        vel_free_msgmem(m);
        if (!ok) break;
        ++adopted;
    }
    if (adopted == 0) return;
    vel_status st = hold.status;
    count_messages(st, adopted);
    if (vel_write_status(st) == 0 && plat_sflush(vel_base.hdr_fp) == 0) hold.status = st;
}

// ---- the keys of the stored messages ----------------------------------------------

// The keys brought up to the status: the records other writers (or a
// killed one, just adopted) counted since this program last looked, from the
// index file. Keys of more positions than the status counts are of some other
// state of the base: they are read again whole.
void bring_keys_up() {
    base_key_state& keys = base_keys();
    hold.keys_error = 0;
    try {
        if (keys.count > hold.status.total_msgs) keys.reset(hold.status.total_msgs);
        constexpr std::uint32_t CHUNK = 13107;  // records: 256 KiB
        std::vector<std::uint8_t> raw;
        while (keys.count < hold.status.total_msgs) {
            const std::uint32_t n = std::min(CHUNK, hold.status.total_msgs - keys.count);
            raw.resize(std::size_t{n} * VEL_INDEX_SIZE);
            if (plat_pread(plat_sfd(vel_base.index_fp), raw.data(), raw.size(),
                           std::int64_t{keys.count} * VEL_INDEX_SIZE) != static_cast<long>(raw.size())) {
                hold.keys_error = read_failed(".VID");
                return;
            }
            if (keys.full)
                keys.table.add_records(raw.data(), n);
            else
                keys.filter.add_records(keys.count, raw.data(), n);
            keys.count += n;
        }
    } catch (const std::bad_alloc&) {
        hold.keys_error = -3;
    }
}

// The table of every position's keys, made when a key first passes the
// filter: the counted ones from the index file, the batch's from its records.
// 0, -3 no memory, -5 the index could not be read (the table stays unmade).
std::int16_t make_key_table() {
    base_key_state& keys = base_keys();
    if (keys.full) return 0;
    key_table& table = keys.table;
    table.clear();
    try {
        table.reserve(keys.count);
        constexpr std::uint32_t CHUNK = 13107;
        std::vector<std::uint8_t> raw;
        while (table.count() < hold.status.total_msgs) {
            const std::uint32_t n = std::min(CHUNK, hold.status.total_msgs - table.count());
            raw.resize(std::size_t{n} * VEL_INDEX_SIZE);
            if (plat_pread(plat_sfd(vel_base.index_fp), raw.data(), raw.size(),
                           std::int64_t{table.count()} * VEL_INDEX_SIZE) != static_cast<long>(raw.size())) {
                table.clear();
                return read_failed(".VID");
            }
            table.add_records(raw.data(), n);
        }
        // The batch's records are the items' with a header, in order.
        table.add_records(hold.indexes.data(), hold.stored.size());
    } catch (const std::bad_alloc&) {
        table.clear();
        return -3;
    }
    keys.made_table();
    return 0;
}

// Whether the batch's data from `at` (in its data region, below data_end)
// holds the `n` bytes `p`.
bool batch_data_equal(std::uint64_t at, const void* p, std::size_t n) {
    const auto* want = static_cast<const std::uint8_t*>(p);
    auto it = std::upper_bound(hold.pieces.begin(), hold.pieces.end(), at,
                               [](std::uint64_t a, const data_piece& d) { return a < d.at + d.n; });
    while (n > 0) {
        // Zeros up to the next run (or to the end).
        const std::uint64_t gap_end = it == hold.pieces.end() ? hold.data_end : std::max(it->at, at);
        if (at < gap_end) {
            const std::size_t z = static_cast<std::size_t>(std::min<std::uint64_t>(gap_end - at, n));
            for (std::size_t i = 0; i < z; ++i)
                if (want[i] != 0) return false;
            at += z, want += z, n -= z;
            continue;
        }
        if (it == hold.pieces.end()) return false;
        const std::size_t from = static_cast<std::size_t>(at - it->at);
        const std::size_t k = std::min(it->n - from, n);
        const std::uint8_t* have = (it->kept ? it->kept : hold.data.data() + it->own_at) + from;
        if (std::memcmp(have, want, k) != 0) return false;
        at += k, want += k, n -= k;
        ++it;
    }
    return true;
}

// A message that may be the twin of a probe: its header record and where its
// text is.
struct candidate {
    std::vector<std::uint8_t> own;  // the record read from the file
    const std::uint8_t* rec = nullptr;
    std::size_t rec_n = 0;
    vel_msghdr hdr;
    std::uint32_t text_len = KEYS_NO_TEXT;
    std::uint64_t text_at = 0;  // in the data file, or in the batch's data
    bool in_batch = false;
    bool other_key = false;  // the record holds other keys: the table's hash only looked alike
};

// Reads the record of key-table position `pos` holding `key` into `c`. 0
// read (a record that is not there whole keeps text_len KEYS_NO_TEXT: it is
// no one's twin; one that holds other keys sets other_key); -5 a read
// failed. Throws std::bad_alloc.
std::int16_t read_candidate(std::uint32_t pos, std::uint64_t key, candidate& c) {
    if (pos >= hold.status.total_msgs) {
        if (pos - hold.status.total_msgs >= hold.stored.size()) return 0;
        if (index_key(hold.indexes.data() + std::size_t{pos - hold.status.total_msgs} * VEL_INDEX_SIZE) != key) {
            c.other_key = true;
            return 0;
        }
        const item& it = hold.items[hold.stored[pos - hold.status.total_msgs]];
        c.in_batch = true;
        c.rec = hold.headers.data() + it.header_at;
        c.rec_n = it.header_n;
    } else {
        std::uint8_t raw[VEL_INDEX_SIZE];
        const long got = plat_pread(plat_sfd(vel_base.index_fp), raw, sizeof raw, std::int64_t{pos} * VEL_INDEX_SIZE);
        if (got < 0) return read_failed(".VID");
        vel_index ix;
        vel_decode_index(raw, ix);
        if (got != static_cast<long>(sizeof raw) || ix.offset < hold.status.header_offset) return 0;
        if (index_key(ix) != key) {
            c.other_key = true;
            return 0;
        }
        // One block holds most records whole.
        c.own.resize(VEL_BLOCK);
        const int fd = plat_sfd(vel_base.hdr_fp);
        long n = plat_pread(fd, c.own.data(), c.own.size(), ix.offset);
        if (n < 0) return read_failed(".VHD");
        if (n >= static_cast<long>(VEL_MSGHDR_SIZE)) {
            const std::uint16_t length = vel_get16(c.own.data() + 8);
            if (length > n) {
                c.own.resize(length);
                n = plat_pread(fd, c.own.data(), length, ix.offset);
                if (n < 0) return read_failed(".VHD");
            }
        }
        c.rec = c.own.data();
        c.rec_n = static_cast<std::size_t>(n);
    }
    if (c.rec_n < VEL_MSGHDR_SIZE + VEL_DFIELD_SIZE) return 0;
    vel_decode_msghdr(c.rec, c.hdr);
    if (std::memcmp(c.hdr.id, VEL_MSG_ID, 4) != 0 || c.hdr.version < VEL_VERSION || c.hdr.total_dfields == 0 ||
        c.hdr.length > c.rec_n ||
        c.hdr.length < VEL_MSGHDR_SIZE + std::size_t{VEL_DFIELD_SIZE} * c.hdr.total_dfields)
        return 0;
    vel_dfield text;
    vel_decode_dfield(c.rec + VEL_MSGHDR_SIZE, text);
    if (text.type != DF_TEXT || text.length < 2) return 0;
    c.text_len = text.length - 2;
    c.text_at = std::uint64_t{c.hdr.data_offset} + text.offset + 2;
    if (c.in_batch) {
        if (c.text_at < hold.data_base || c.text_at - hold.data_base + c.text_len > hold.data_end) {
            c.text_len = KEYS_NO_TEXT;
            return 0;
        }
        c.text_at -= hold.data_base;
    }
    return 0;
}

// The probe's header fields as a record holds them.
struct probe_fields {
    std::vector<std::uint8_t> bytes;
    bool made = false;
};
const std::vector<std::uint8_t>& fields_of(const vel_dup_probe& p, probe_fields& f) {
    if (!f.made) {
        for (std::size_t i = 0; i < p.msg->total_hfields; ++i) {
            std::uint8_t head[VEL_HFIELD_SIZE];
            vel_encode_hfield(p.msg->hfield[i], head);
            f.bytes.insert(f.bytes.end(), head, head + sizeof head);
            if (p.msg->hfield[i].length > 0)
                f.bytes.insert(f.bytes.end(), p.msg->hfield_dat[i].begin(),
                               p.msg->hfield_dat[i].begin() + p.msg->hfield[i].length);
        }
        f.made = true;
    }
    return f.bytes;
}

// Whether the candidate, of the probe's text length, is its twin: 1 yes, 0
// no, -5 its text could not be read. Throws std::bad_alloc.
std::int16_t same_message(const candidate& c, const vel_dup_probe& p, probe_fields& f) {
    if (p.whole) {
        if (c.hdr.written.time != p.msg->hdr.written.time || c.hdr.written.zone != p.msg->hdr.written.zone) return 0;
        const std::vector<std::uint8_t>& mine = fields_of(p, f);
        const std::size_t from = VEL_MSGHDR_SIZE + std::size_t{VEL_DFIELD_SIZE} * c.hdr.total_dfields;
        if (c.hdr.length - from != mine.size() ||
            (!mine.empty() && std::memcmp(c.rec + from, mine.data(), mine.size()) != 0))
            return 0;
    }
    if (p.same_identity) {
        const std::vector<std::uint8_t>& mine = fields_of(p, f);
        const std::size_t from = VEL_MSGHDR_SIZE + std::size_t{VEL_DFIELD_SIZE} * c.hdr.total_dfields;
        if (!p.same_identity(c.rec + from, c.hdr.length - from, mine.data(), mine.size())) return 0;
    }
    if (p.n == 0) return 1;
    if (c.in_batch) return batch_data_equal(c.text_at, p.text, p.n) ? 1 : 0;
    std::vector<std::uint8_t> text(p.n);
    const long got = plat_pread(plat_sfd(vel_base.data_fp), text.data(), p.n, static_cast<std::int64_t>(c.text_at));
    if (got < 0) return read_failed(".VDT");
    return got == static_cast<long>(p.n) && std::memcmp(text.data(), p.text, p.n) == 0 ? 1 : 0;
}

// The twin among the positions of the groups the filter lets through, read
// from the index (and the batch's records): 2 found, 0 none, -5 a read
// failed. Throws std::bad_alloc.
std::int16_t twin_in_groups(const vel_dup_probe& p, std::uint64_t key, const std::vector<std::uint32_t>& groups) {
    const base_key_state& keys = base_keys();
    const auto len = static_cast<std::uint32_t>(p.n);
    probe_fields fields;
    std::vector<std::uint8_t> raw;
    for (const std::uint32_t g : groups) {
        const std::uint32_t first = g * KEYS_GROUP;
        const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + KEYS_GROUP, keys.count));
        if (first >= end) continue;
        // The counted positions from the index file, the batch's from its records.
        const std::uint32_t in_file = std::min(end, std::max(first, hold.status.total_msgs));
        raw.resize(std::size_t{end - first} * VEL_INDEX_SIZE);
        if (in_file > first) {
            const std::size_t bytes = std::size_t{in_file - first} * VEL_INDEX_SIZE;
            if (plat_pread(plat_sfd(vel_base.index_fp), raw.data(), bytes, std::int64_t{first} * VEL_INDEX_SIZE) !=
                static_cast<long>(bytes))
                return read_failed(".VID");
        }
        if (end > in_file)
            std::memcpy(raw.data() + std::size_t{in_file - first} * VEL_INDEX_SIZE,
                        hold.indexes.data() + std::size_t{in_file - hold.status.total_msgs} * VEL_INDEX_SIZE,
                        std::size_t{end - in_file} * VEL_INDEX_SIZE);
        for (std::uint32_t pos = end; pos-- > first;) {
            if (index_key(raw.data() + std::size_t{pos - first} * VEL_INDEX_SIZE) != key) continue;
            candidate c;
            std::int16_t rc = read_candidate(pos, key, c);
            if (rc == 0 && c.text_len == len) rc = same_message(c, p, fields);
            if (rc != 0) return rc < 0 ? rc : 2;
        }
    }
    return 0;
}

// Whether the base or the batch holds the probe's twin: 2 yes, 0 no, -3 no
// memory, -5 a read failed.
std::int16_t find_twin(const vel_dup_probe& p) {
    if (hold.keys_error != 0) return hold.keys_error;
    if (p.n > std::size_t{0xFFFFFFFFu} - 2) return 0;  // longer than a data field holds
    const std::uint64_t key = index_key(p.msg->idx);
    base_key_state& state = base_keys();
    if (!state.full) {
        try {
            std::vector<std::uint32_t> groups;
            std::uint64_t records = 0;
            state.filter.each_group(key, [&](std::uint32_t g) {
                groups.push_back(g);
                records += KEYS_GROUP;
            });
            if (groups.empty()) return 0;
            // Once the groups read add up to the whole index, the table pays.
            if (state.group_records_read + records < state.count) {
                state.group_records_read += records;
                return twin_in_groups(p, key, groups);
            }
        } catch (const std::bad_alloc&) {
            return -3;
        }
        if (const std::int16_t rc = make_key_table()) return rc;
    }
    key_table& keys = state.table;
    const auto len = static_cast<std::uint32_t>(p.n);
    std::int16_t result = 0;
    probe_fields fields;
    try {
        // First those whose text length is known, then the rest, each read
        // once for its length.
        keys.each_measured(key, len, [&](std::uint32_t pos) {
            if (result != 0) return false;
            candidate c;
            std::int16_t rc = read_candidate(pos, key, c);
            if (rc == 0 && c.text_len == len) rc = same_message(c, p, fields);
            if (rc != 0) result = rc < 0 ? rc : 2;
            return result == 0;
        });
        if (result != 0) return result;
        keys.each_unmeasured(key, [&](std::uint32_t pos) {
            candidate c;
            std::int16_t rc = read_candidate(pos, key, c);
            if (rc == 0 && !c.other_key) {
                keys.measured(pos, c.text_len);
                if (c.text_len == len) rc = same_message(c, p, fields);
            }
            if (rc != 0) result = rc < 0 ? rc : 2;
            return result == 0;
        });
    } catch (const std::bad_alloc&) {
        return -3;
    }
    return result;
}

}  // namespace

// ---- the hold ----------------------------------------------------------------------

namespace {

// The base file a step works on (the one a sync failed on is told by it).
const char* step_file(vel_hold_step step) {
    switch (step) {
        case VEL_STEP_HISTORY_OPEN:
        case VEL_STEP_HISTORY_WRITE:
            return ".VCH";
        case VEL_STEP_DALLOC_OPEN:
        case VEL_STEP_DALLOC_WRITE:
            return ".VDA";
        case VEL_STEP_HALLOC_OPEN:
        case VEL_STEP_HALLOC_WRITE:
            return ".VHA";
        case VEL_STEP_DATA_WRITE:
            return ".VDT";
        case VEL_STEP_INDEX_WRITE:
            return ".VID";
        case VEL_STEP_LOCK:
        case VEL_STEP_STATUS:
        case VEL_STEP_HEADER_WRITE:
        case VEL_STEP_STATUS_WRITE:
            return ".VHD";
        default:
            return "";
    }
}

// What failed, with the error of the platform call that failed just before.
void note_failure(vel_hold_failure* why, vel_hold_step step, std::int16_t code, const char* file = nullptr) {
    why->step = step;
    why->code = code;
    why->file = file ? file : step_file(step);
    why->err = plat_last_failure().err;
}

}  // namespace

std::int16_t vel_hold_begin(std::uint32_t max_crcs, const vel_crc_rules& crcs,
                            unsigned timeout, vel_hold_failure* why) {
    *why = vel_hold_failure{};
    // Before anything of the hold is read: a worker shares none of it.
    if (plat_on_worker_thread()) {
        why->step = VEL_STEP_THREAD;
        why->code = VEL_NOT_OWN_THREAD;
        return VEL_NOT_OWN_THREAD;
    }
    if (hold.active) return 0;
    leave_a_turn();
    const std::int64_t asked_ms = plat_clock_ms();
    hold.crcs = crcs;
    plat_forget_failure();
    auto fail = [&](vel_hold_step step, std::int16_t code) {
        note_failure(why, step, code);
        release();
        return std::int16_t{1};
    };
    // Whatever the streams hold reaches the files first: the hold writes
    // beside them.
    for (plat_stream* s : {vel_base.hdr_fp, vel_base.data_fp, vel_base.index_fp})
        if (plat_sflush(s) != 0) return fail(VEL_STEP_STATUS, 2);
    hold.max_crcs = max_crcs;
    hold.sync = [] {
        const char* v = plat_getenv("VEL_SYNC");
        return v && v[0] == '1' && v[1] == '\0';
    }();

    // The order every writer takes them in: the history, the data table, the
    // base-header lock, the header table.
    if (max_crcs > 0) {
        std::int64_t len = 0;
        if (const take_result rc = take(".VCH", timeout, hold.vch, len); rc != TAKE_OK)
            return fail(VEL_STEP_HISTORY_OPEN, rc);
        std::vector<std::uint8_t> now;
        try {
            if (!plat_alloc_ok()) throw std::bad_alloc();
            now.resize(static_cast<std::size_t>(len));
        } catch (const std::bad_alloc&) {
            plat_forget_failure();
            const std::int16_t rc = fail(VEL_STEP_HISTORY_OPEN, -3);
            why->err = ENOMEM;
            return rc;
        }
        if (len > 0 && plat_pread(hold.vch, now.data(), now.size(), 0) != len) return fail(VEL_STEP_HISTORY_OPEN, -5);
        // Unchanged since the last hold of this program (no other writer came
        // between): its index is still right.
        const bool same = hold.hist_max == max_crcs && now.size() == hold.hist.size() &&
                          std::equal(now.begin(), now.end(), hold.hist.data());
        hold.hist_file.swap(now);
        if (!same) {
            hold.hist.assign(hold.hist_file.data(), hold.hist_file.size());
            index_history();
        }
        hold.hist_max = max_crcs;
    }
    std::int64_t len = 0;
    if (const take_result rc = take(".VDA", timeout, hold.vda, len); rc != TAKE_OK)
        return fail(VEL_STEP_DALLOC_OPEN, table_open_code(rc));
    hold.vda_len = static_cast<std::uint64_t>(len);
    if (vel_lock_basehdr(timeout) != 0) return fail(VEL_STEP_LOCK, 1);
    hold.locked = true;
    if (const take_result rc = take(".VHA", timeout, hold.vha, len); rc != TAKE_OK)
        return fail(VEL_STEP_HALLOC_OPEN, table_open_code(rc));
    hold.vha_len = static_cast<std::uint64_t>(len);
    if (vel_read_status(hold.status) != 0) return fail(VEL_STEP_STATUS, 2);
    adopt_uncounted();
    if (max_crcs > 0) bring_keys_up();
    hold.next = hold.status;
    hold.data_blocks = hold.hdr_blocks = 0;
    // A table of odd length gets its entries at its end, as fast allocation does.
    hold.data_base = table_end_offset(hold.vda_len, 2, 0, 0);
    hold.started_ms = plat_clock_ms();
    // A hold that had to wait that long for the base found it held by others:
    // they had their turn.
    if (share.run_from < 0 || hold.started_ms - asked_ms >= VEL_SHARE_GAP_MS) share.run_from = hold.started_ms;
    try {
        // Room for a whole batch, taken once for the run.
        hold.pieces.reserve(4 * VEL_HOLD_MAX_MESSAGES);
        if (hold.headers.capacity() == 0) hold.headers.reserve(std::size_t{1} << 16);
        hold.items.reserve(VEL_HOLD_MAX_MESSAGES + 1);
    } catch (const std::bad_alloc&) {
    }
    hold.active = true;
    return 0;
}

bool vel_hold_active() { return hold.active; }
const vel_status& vel_hold_status() { return hold.next; }
std::size_t vel_hold_items() { return hold.items.size(); }
std::size_t vel_hold_closed_items() { return hold.items.size() - (hold.open_item ? 1 : 0); }
std::int64_t vel_hold_age_ms() { return hold.active ? plat_clock_ms() - hold.started_ms : 0; }
std::size_t vel_hold_data_bytes() { return static_cast<std::size_t>(hold.data_end); }

namespace {

item& current() {
    if (!hold.open_item) {
        hold.items.emplace_back();
        hold.open_item = true;
    }
    return hold.items.back();
}

}  // namespace

std::int16_t vel_hold_addcrc(std::uint32_t crc, const vel_dup_probe* probe, vel_hold_failure* why) {
    if (hold.max_crcs == 0) return 0;
    if (history_has(crc)) return 1;
    if (probe)
        if (const std::int16_t twin = find_twin(*probe)) {
            if (twin == -5 && why) {
                why->file = hold.keys_failed_file;
                why->err = plat_last_failure().err;
            }
            return twin;
        }
    history_add(hold.hist, crc, hold.hist_indexed);
    item& it = current();
    it.has_crc = true;
    it.crc = crc;
    return 0;
}

std::uint32_t vel_hold_alloc_data(std::uint32_t length) {
    const std::uint32_t blocks = vel_data_blocks(length);
    const std::uint32_t offset = table_end_offset(hold.vda_len, 2, hold.data_blocks, blocks);
    if (offset == VEL_ALLOC_FAIL) return VEL_ALLOC_FAIL;
    item& it = current();
    hold.data_blocks += blocks;
    it.data_blocks_end = hold.data_blocks;
    return offset;
}

namespace {

// Checks a put of `n` bytes at `offset`: inside the blocks allocated, not
// before the end of the last, for the message being built. Its place in the
// data region, or false.
bool put_place(std::uint32_t offset, std::size_t n, std::uint64_t* at) {
    if (offset < hold.data_base || !hold.open_item) return false;
    *at = offset - hold.data_base;
    return *at >= hold.data_end && *at + n <= std::uint64_t{hold.data_blocks} * VEL_BLOCK;
}

// The put's end noted for the batch and its message.
void put_done(std::uint64_t end) {
    hold.data_end = end;
    item& it = hold.items.back();
    it.data_end = std::max(it.data_end, end);
}

// A run of bytes the caller keeps, at `at`: joined to the run before when it
// follows it in memory too.
void put_kept(std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    if (!hold.pieces.empty()) {
        data_piece& last = hold.pieces.back();
        if (last.kept && last.at + last.n == at && last.kept + last.n == bytes) {
            last.n += n;
            return;
        }
    }
    hold.pieces.push_back({at, n, bytes, 0});
}

}  // namespace

bool vel_hold_put_data(std::uint32_t offset, const void* bytes, std::size_t n, bool* no_memory) {
    if (no_memory) *no_memory = false;
    std::uint64_t at = 0;
    if (!put_place(offset, n, &at)) return false;
    try {
        if (n > 0) {
            if (hold.data.capacity() == 0) hold.data.reserve(VEL_HOLD_MAX_DATA + (VEL_HOLD_MAX_DATA >> 3));
            // The rest of a block after the copy before is copied too: copies
            // of one message after another stay one run.
            const data_piece* last = hold.pieces.empty() ? nullptr : &hold.pieces.back();
            const std::uint64_t gap = last && !last->kept ? at - (last->at + last->n) : VEL_BLOCK;
            if (gap < VEL_BLOCK) {
                hold.data.insert(hold.data.end(), static_cast<std::size_t>(gap), 0);
                hold.pieces.back().n += static_cast<std::size_t>(gap);
            } else {
                hold.pieces.push_back({at, 0, nullptr, hold.data.size()});
            }
            hold.data.insert(hold.data.end(), static_cast<const std::uint8_t*>(bytes),
                             static_cast<const std::uint8_t*>(bytes) + n);
            hold.pieces.back().n += n;
        }
    } catch (const std::bad_alloc&) {
        if (no_memory) *no_memory = true;
        return false;
    }
    put_done(at + n);
    return true;
}

bool vel_hold_put_dfields(std::uint32_t offset, std::span<const vel_dfield_bytes> fields, bool* no_memory) {
    if (no_memory) *no_memory = false;
    if (!hold.active) return false;
    return lay_out_data_fields(offset, fields, [&](std::uint32_t at, const void* bytes, std::size_t n) {
        return vel_hold_put_data(at, bytes, n, no_memory);
    });
}

bool vel_hold_put_dfields_kept(std::uint32_t offset, std::span<const vel_dfield_bytes> fields,
                               std::shared_ptr<const void> owner, bool* no_memory) {
    if (no_memory) *no_memory = false;
    if (!hold.active) return false;
    std::uint64_t at = 0;
    if (!put_place(offset, vel_dfields_length(fields), &at)) return false;
    try {
        hold.pieces.reserve(hold.pieces.size() + 2 * fields.size());
        if (owner && (hold.owners.empty() || hold.owners.back() != owner)) hold.owners.push_back(std::move(owner));
    } catch (const std::bad_alloc&) {
        if (no_memory) *no_memory = true;
        return false;
    }
    // Within the room reserved: nothing below throws.
    (void)lay_out_data_fields(offset, fields, [&](std::uint32_t to, const void* bytes, std::size_t n) {
        // A lead word is zeros, as the data between runs is written.
        if (bytes != DATA_LEAD) put_kept(to - hold.data_base, static_cast<const std::uint8_t*>(bytes), n);
        return true;
    });
    put_done(at + vel_dfields_length(fields));
    return true;
}

std::int16_t vel_hold_store(vel_message& msg, std::size_t* item_no) {
    const std::uint32_t blocks = vel_hdr_blocks(vel_hdr_length(msg));
    const std::uint32_t offset = table_end_offset(hold.vha_len, 1, hold.hdr_blocks, blocks);
    if (offset == VEL_ALLOC_FAIL) return VEL_HOLD_PAST_BLOCKS;
    item& it = current();
    msg.hdr.length = vel_hdr_length(msg);
    // Counted once its records are encoded: a message that fails here takes
    // neither a number nor header blocks from the ones after it.
    vel_status next = hold.next;
    number_message(msg, next, offset);
    const std::size_t at = hold.headers.size();
    try {
        if (encode_header_record(msg, hold.headers) != 0) {
            hold.headers.resize(at);
            return VEL_HOLD_NO_DFIELDS;
        }
    } catch (const std::bad_alloc&) {
        hold.headers.resize(at);
        return VEL_HOLD_NO_MEMORY;
    }
    it.header_at = at;
    it.header_n = hold.headers.size() - at;
    try {
        std::uint8_t index[VEL_INDEX_SIZE];
        vel_encode_index(msg.idx, index);
        hold.indexes.insert(hold.indexes.end(), index, index + VEL_INDEX_SIZE);
    } catch (const std::bad_alloc&) {
        hold.headers.resize(at);
        return VEL_HOLD_NO_MEMORY;
    }
    hold.next = next;
    hold.hdr_blocks += blocks;
    it.has_header = true;
    hold.open_item = false;
    *item_no = hold.items.size() - 1;
    // A twin for the messages after it.
    if (hold.max_crcs > 0 && hold.keys_error == 0) {
        base_key_state& keys = base_keys();
        try {
            hold.stored.reserve(hold.stored.size() + 1);
            // Its text length is known: it is never read back for it.
            if (keys.full)
                keys.table.add_measured(index_key(msg.idx), !msg.dfield.empty() && msg.dfield[0].type == DF_TEXT &&
                                                                    msg.dfield[0].length >= 2
                                                                ? msg.dfield[0].length - 2
                                                                : KEYS_NO_TEXT);
            else
                keys.filter.add(keys.count, index_key(msg.idx));
            hold.stored.push_back(*item_no);
            ++keys.count;
        } catch (const std::bad_alloc&) {
            // Made again when next needed, from the files: with the table
            // the filter was gone too.
            if (keys.full) keys.forget();
            hold.keys_error = -3;
        }
    }
    return VEL_HOLD_QUEUED;
}

bool vel_hold_close_item(std::size_t* item_no, bool abandon) {
    if (!hold.open_item) return false;
    item& it = hold.items.back();
    if (abandon && it.has_crc) {
        // A message that failed: its CRC does not go into the file.
        it.has_crc = false;
        hold.hist.assign(hold.hist_file.data(), hold.hist_file.size());
        for (const item& i : hold.items)
            if (i.has_crc) history_add(hold.hist, i.crc, false);
        index_history();
    }
    hold.open_item = false;
    *item_no = hold.items.size() - 1;
    return true;
}

namespace {

// Cuts `file` back to `file_end` and its table back to `table_end`, each only
// when longer. A table covers its file at every moment, so the file goes
// first (durable first with VEL_SYNC=1); when its cut fails the table stays
// as it is, since entries past what the file holds are sound.
void cut_back(int file, std::uint64_t file_end, int table, std::uint64_t table_end) {
    const std::int64_t file_len = plat_length(file);
    if (file_len < 0) return;
    if (static_cast<std::uint64_t>(file_len) > file_end &&
        (plat_truncate(file, static_cast<std::int64_t>(file_end)) != PLAT_OK ||
         (hold.sync && plat_fdatasync(file) != PLAT_OK)))
        return;
    const std::int64_t table_len = plat_length(table);
    if (table_len < 0 || static_cast<std::uint64_t>(table_len) <= table_end) return;
    if (plat_truncate(table, static_cast<std::int64_t>(table_end)) == PLAT_OK && hold.sync) (void)plat_fdatasync(table);
}

// A failed batch gives back the blocks it took for the messages the status
// does not count, while the tables are still its own (nobody else can have
// taken a block after them): their entries come off the tables' ends again,
// and what was written into them off the files' ends, so the next store is
// given the same blocks. What the status in the file counts decides, read back
// from it: a failure after the status write leaves those messages stored.
// `with_header` are the items with a header record, in order. Nothing is
// given back while the history file holds other than the CRCs of the
// messages counted (a put-back or a sync that failed): the next writer counts
// a message whose CRC is there when all of it is still there.
void give_back_blocks(const std::vector<std::size_t>& with_header) {
    std::uint8_t raw[VEL_STATUS_SIZE];
    if (plat_pread(plat_sfd(vel_base.hdr_fp), raw, sizeof raw, VEL_BASEHDR_SIZE) != static_cast<long>(sizeof raw))
        return;
    vel_status now;
    vel_decode_status(raw, now);
    if (now.total_msgs < hold.status.total_msgs) return;
    const std::uint32_t counted = now.total_msgs - hold.status.total_msgs;
    if (counted > with_header.size() || now.last_msg - hold.status.last_msg != counted) return;
    if (hold.vch >= 0) {
        try {
            history_image want;
            want.assign(hold.hist_file.data(), hold.hist_file.size());
            if (counted > 0)
                for (std::size_t i = 0; i <= with_header[counted - 1]; ++i)
                    if (hold.items[i].has_crc) history_add(want, hold.items[i].crc, false);
            const std::int64_t len = plat_length(hold.vch);
            if (len < 0 || static_cast<std::uint64_t>(len) != want.size()) return;
            std::vector<std::uint8_t> file(want.size());
            if (len > 0 && plat_pread(hold.vch, file.data(), file.size(), 0) != len) return;
            if (!std::equal(file.begin(), file.end(), want.data())) return;
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    std::uint32_t data_kept = 0, hdr_kept = 0;
    for (std::size_t j = 0; j < counted; ++j)
        hdr_kept += static_cast<std::uint32_t>(hold.items[with_header[j]].header_n / VEL_BLOCK);
    if (counted > 0)
        for (std::size_t i = 0; i <= with_header[counted - 1]; ++i)
            data_kept = std::max(data_kept, hold.items[i].data_blocks_end);
    cut_back(plat_sfd(vel_base.data_fp), std::uint64_t{hold.data_base} + std::uint64_t{data_kept} * VEL_BLOCK, hold.vda,
             hold.vda_len + 2 * std::uint64_t{data_kept});
    cut_back(plat_sfd(vel_base.hdr_fp),
             hold.status.header_offset + (hold.vha_len + hdr_kept) * std::uint64_t{VEL_BLOCK}, hold.vha,
             hold.vha_len + hdr_kept);
}

// Writes the batch's data region in one call: its runs from where they are,
// the zeros between them. What plat_pwritev gives; -1 also when no memory
// is left for the list of pieces.
long write_data() {
    std::vector<plat_piece> out;
    try {
        out.reserve(2 * hold.pieces.size() + 1);
        std::uint64_t at = 0;
        auto zeros = [&](std::uint64_t to) {
            while (at < to) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, sizeof ZEROS));
                out.push_back({ZEROS, n});
                at += n;
            }
        };
        for (const data_piece& d : hold.pieces) {
            zeros(d.at);
            out.push_back({d.kept ? d.kept : hold.data.data() + d.own_at, d.n});
            at = d.at + d.n;
        }
        zeros(hold.data_end);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return plat_pwritev(plat_sfd(vel_base.data_fp), out, hold.data_base);
}

}  // namespace

std::int16_t vel_hold_end(vel_hold_failure* why, std::size_t* committed) {
    *why = vel_hold_failure{};
    *committed = 0;
    if (!hold.active) return 0;
    plat_forget_failure();
    std::size_t abandoned;
    (void)vel_hold_close_item(&abandoned, true);  // a message still being built failed
    const std::size_t n = hold.items.size();
    std::size_t ok = n;  // items written whole so far
    auto fail_at = [&](std::size_t at, vel_hold_step step, std::int16_t code, const char* file = nullptr) {
        if (at < ok) {
            ok = at;
            note_failure(why, step, code, file);
            why->item = at;
        }
    };
    // The first item below `limit` that `has` the part a step failed to write.
    auto fail_first = [&](std::size_t limit, auto has, vel_hold_step step, std::int16_t code) {
        for (std::size_t i = 0; i < limit; ++i)
            if (has(hold.items[i])) {
                fail_at(i, step, code);
                return;
            }
    };
    auto sync = [&](int fd, const char* file) {
        if (hold.sync && fd >= 0 && plat_fdatasync(fd) != PLAT_OK) fail_at(0, VEL_STEP_SYNC, 0, file);
    };

    // 1. The data table: an entry of 1 for every block the batch took.
    static const std::uint8_t data_entry[2] = {1, 0};  // each block of the importers has one reference
    if (!append_entries(hold.vda, hold.vda_len, hold.data_blocks, data_entry, 2))
        fail_first(n, [](const item& it) { return it.data_end > 0 || it.has_header; }, VEL_STEP_DALLOC_WRITE, -1);
    // Durable before the data: a power cut must never leave a data file that
    // its table does not cover, which the start-up check refuses.
    sync(hold.vda, ".VDA");
    // 2. The data, in the blocks the table now marks.
    if (ok > 0 && hold.data_end > 0) {
        const long w = write_data();
        const std::uint64_t written = w < 0 ? 0 : static_cast<std::uint64_t>(w);
        fail_first(ok, [&](const item& it) { return it.data_end > written; }, VEL_STEP_DATA_WRITE, 0);
    }
    sync(plat_sfd(vel_base.data_fp), ".VDT");

    // 3. The header table, for the headers of the messages whose data is in.
    std::uint32_t hdr_blocks = 0;
    std::vector<std::size_t> with_header;
    for (std::size_t i = 0; i < ok; ++i)
        if (hold.items[i].has_header) {
            with_header.push_back(i);
            hdr_blocks += static_cast<std::uint32_t>(hold.items[i].header_n / VEL_BLOCK);
        }
    static const std::uint8_t hdr_entry[1] = {1};
    if (!append_entries(hold.vha, hold.vha_len, hdr_blocks, hdr_entry, 1))
        fail_at(with_header.front(), VEL_STEP_HALLOC_WRITE, -1);
    sync(hold.vha, ".VHA");

    // 4 and 5. The header records, back to back from the first new header
    // block, then their index records from the first position the status does
    // not count; a message is in when all of its record reached the file.
    // The items with a header below `ok` are the first of with_header, so
    // their records are the start of `records`.
    auto write_records = [&](plat_stream* file, std::int64_t at, const std::vector<std::uint8_t>& records,
                             auto size_of, vel_hold_step step, std::int16_t code) {
        std::size_t k = 0, bytes = 0;
        for (; k < with_header.size() && with_header[k] < ok; ++k) bytes += size_of(hold.items[with_header[k]]);
        if (bytes == 0) return;
        const long w = plat_pwrite(plat_sfd(file), records.data(), bytes, at);
        const std::uint64_t done = w < 0 ? 0 : static_cast<std::uint64_t>(w);
        std::uint64_t end = 0;
        for (std::size_t j = 0; j < k; ++j) {
            end += size_of(hold.items[with_header[j]]);
            if (end > done) {
                fail_at(with_header[j], step, code);
                break;
            }
        }
    };
    write_records(vel_base.hdr_fp, static_cast<std::int64_t>(hold.status.header_offset + hold.vha_len * VEL_BLOCK),
                  hold.headers, [](const item& it) { return it.header_n; }, VEL_STEP_HEADER_WRITE, -2);
    write_records(vel_base.index_fp, std::int64_t{VEL_INDEX_SIZE} * hold.status.total_msgs, hold.indexes,
                  [](const item&) { return std::size_t{VEL_INDEX_SIZE}; }, VEL_STEP_INDEX_WRITE, 1);
    sync(plat_sfd(vel_base.hdr_fp), ".VHD");
    sync(plat_sfd(vel_base.index_fp), ".VID");

    // 6. The CRCs of the messages that are in, before the status counts them.
    history_image hist;
    hist.assign(hold.hist_file.data(), hold.hist_file.size());
    if (hold.vch >= 0) {
        for (std::size_t i = 0; i < ok; ++i)
            if (hold.items[i].has_crc) history_add(hist, hold.items[i].crc, false);
        if (!history_write(hold.vch, hist, hold.hist_file.data(), hold.hist_file.size(), hold.hist_file.size())) {
            put_back_history(hist);
            fail_first(ok, [](const item& it) { return it.has_crc; }, VEL_STEP_HISTORY_WRITE, -5);
        }
        sync(hold.vch, ".VCH");
    }

    // 7. The status, counting the messages written whole: the batch's commit.
    vel_status st = hold.status;
    count_messages(st, static_cast<std::uint32_t>(
                           std::count_if(with_header.begin(), with_header.end(), [&](std::size_t i) { return i < ok; })));
    if (st.total_msgs != hold.status.total_msgs) {
        if (vel_write_status(st) != 0 || plat_sflush(vel_base.hdr_fp) != 0) {
            // Not counted: the CRCs are taken back, so the next run stores
            // these messages again.
            if (hold.vch >= 0) put_back_history(hist);
            fail_first(ok, [](const item& it) { return it.has_header; }, VEL_STEP_STATUS_WRITE, 3);
            st = hold.status;
        }
        sync(plat_sfd(vel_base.hdr_fp), ".VHD");
    }
    if (ok != n) give_back_blocks(with_header);
    hold.status = st;
    hold.next = st;
    *committed = ok;
    // The batch's messages that are not in leave the key table.
    if (hold.max_crcs > 0 && base_keys().count > st.total_msgs) {
        base_keys().count = st.total_msgs;
        if (base_keys().full) base_keys().table.cut(st.total_msgs);
    }
    // What the file holds now, for the next hold to recognise: the image of
    // the batch is that when every item went in.
    if (ok != n) {
        hold.hist = hist;
        index_history();
    }
    release();
    return ok == n ? 0 : 1;
}
