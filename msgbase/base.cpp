// Opening, creating and locking the one open base.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "msgbase/internal.h"
#include "msgbase/keys.h"
#include "msgbase/rules.h"

using namespace vel_detail;

vel_base_state vel_base;

namespace {

// Shared open plus stream; false leaves nothing open.
bool open_shared_stream(const std::string& name, plat_stream*& out, bool create = true) {
    int fd;
    if ((create ? plat_open_shared(name, &fd) : plat_open_shared_existing(name, &fd)) != PLAT_OK) return false;
    out = plat_sopen(fd, true);
    if (!out) {
        plat_close(fd);
        return false;
    }
    return true;
}

// Exclusive open with the waiting rule: 0, -1 other failure, -2 time-out, -3 no stream.
std::int16_t open_exclusive_stream(const char* ext, unsigned timeout, plat_stream*& out) {
    const std::string name = base_file(ext);
    int fd = -1;
    wait_result w = wait_for(timeout, false, [&] { return plat_open_exclusive(name, &fd); });
    if (w == WAIT_FAILED) return -1;
    if (w == WAIT_TIMEOUT) return -2;
    out = plat_sopen(fd, true);
    if (!out) {
        plat_close(fd);
        return -3;
    }
    return 0;
}

bool lock_hdr(unsigned timeout) {
    const int fd = plat_sfd(vel_base.hdr_fp);
    return wait_for(timeout, true, [&] {
               return plat_lock(fd, VEL_BASEHDR_LOCK_OFF, VEL_BASEHDR_LOCK_LEN);
           }) == WAIT_OK;
}

// Like the C library's streams, ours reach their files when the program ends
// without closing them: the importers leave the base open to the end.
void close_at_exit() {
    vel_close();
    close_stream(vel_base.dalloc_fp);
    close_stream(vel_base.halloc_fp);
}

}  // namespace

// An empty or missing header file beside a data file, index, table or
// history with bytes in it is a base whose header was lost (cut, deleted, or
// never written out before a power cut): creating a base there would cut or
// delete the rest. A table that is not a regular file is not measured
// through its link: creating leaves it, and the store's exclusive open
// refuses it.
std::int16_t vel_may_create(const std::string& path, const char* header_state, std::string* problem) {
    for (const char* ext : {".VDT", ".VID", ".VDA", ".VHA", ".VCH"}) {
        const std::string name = path + ext;
        const int kind = plat_path_kind(name);
        if (kind == PLAT_FAILED) return 4;
        if (kind != PLAT_OK) continue;
        const std::int64_t n = plat_path_length(name);
        if (n == -1 || n == 0) continue;  // gone since, or empty
        if (n < 0) return 4;
        if (problem)
            *problem = std::string("header file ") + header_state + " but " + name + " holds " + std::to_string(n) +
                       (n == 1 ? " byte" : " bytes");
        return 3;
    }
    return 0;
}

std::int16_t vel_open(unsigned timeout) {
    static const bool at_exit = std::atexit(close_at_exit) == 0;
    (void)at_exit;
    vel_base.hdr_fp = vel_base.data_fp = vel_base.index_fp = nullptr;
    base_keys().forget();
    // Nothing is created while any of the three is something other than a
    // regular file: a new base's header file would be left behind. Nor while
    // that cannot be told (a folder listing failed): the file may be there
    // in another spelling, and a second base would be made beside it.
    auto refused = [](int kind) { return kind == PLAT_NOT_REGULAR || kind == PLAT_FAILED; };
    const int hdr_kind = plat_path_kind(base_file(".VHD"));
    if (refused(hdr_kind)) return 2;
    if (refused(plat_path_kind(base_file(".VDT")))) return 1;
    if (refused(plat_path_kind(base_file(".VID")))) return 3;
    // Nor is a header file made beside the files of a base that lost its own,
    // nor while what they hold cannot be told (the failure that hid it is
    // the one to report).
    const std::int16_t may = hdr_kind == PLAT_MISSING ? vel_may_create(vel_base.path, "missing", nullptr) : 0;
    if (may == 4) return 2;
    if (!open_shared_stream(base_file(".VHD"), vel_base.hdr_fp, may == 0)) return 2;

    const std::int64_t hdr_len = plat_length(plat_sfd(vel_base.hdr_fp));
    if (hdr_len >= static_cast<std::int64_t>(VEL_BASEHDR_SIZE)) {
        if (!lock_hdr(timeout)) {
            close_stream(vel_base.hdr_fp);
            return -1;
        }
        std::uint8_t raw[VEL_BASEHDR_SIZE] = {};
        plat_sclearerr(vel_base.hdr_fp);
        // A short read leaves zeros, which the identifier test refuses.
        (void)plat_sseek(vel_base.hdr_fp, 0, PLAT_SEEK_SET);
        (void)plat_sread(vel_base.hdr_fp, raw, sizeof raw);
        vel_basehdr bh;
        vel_decode_basehdr(raw, bh);
        // Closing the handle also ends its lock.
        if (std::memcmp(bh.id, VEL_BASE_ID, 4) != 0) {
            close_stream(vel_base.hdr_fp);
            return -2;
        }
        if (bh.version < VEL_VERSION) {
            close_stream(vel_base.hdr_fp);
            return -3;
        }
        (void)vel_unlock_basehdr();  // taken just above
        (void)plat_sseek(vel_base.hdr_fp, 0, PLAT_SEEK_SET);
    }

    // A header file that holds a base had its data and index files made with
    // it: one that is missing now is lost, and an empty one in its place would
    // make every message read as zeros.
    const bool holds_base = hdr_len >= static_cast<std::int64_t>(VEL_HEADER_OFFSET);
    if (!open_shared_stream(base_file(".VDT"), vel_base.data_fp, !holds_base)) {
        close_stream(vel_base.hdr_fp);
        return 1;
    }
    if (!open_shared_stream(base_file(".VID"), vel_base.index_fp, !holds_base)) {
        close_stream(vel_base.data_fp);
        close_stream(vel_base.hdr_fp);
        return 3;
    }
    return 0;
}

namespace {
void (*close_hook)() = nullptr;
}  // namespace

void vel_set_close_hook(void (*hook)()) { close_hook = hook; }

void vel_close() {
    // What a writer still holds in memory reaches the files first.
    if (close_hook && vel_base.hdr_fp) {
        void (*hook)() = close_hook;
        close_hook = nullptr;  // the hook may close nothing twice
        hook();
        close_hook = hook;
    }
    close_stream(vel_base.data_fp);
    close_stream(vel_base.hdr_fp);
    close_stream(vel_base.index_fp);
    // The keys were of this base; the next one opened has its own.
    park_keys(vel_base.path);
    base_keys().forget();
}

std::int16_t vel_open_dataalloc(unsigned timeout) {
    return open_exclusive_stream(".VDA", timeout, vel_base.dalloc_fp);
}

std::int16_t vel_open_hdralloc(unsigned timeout) {
    return open_exclusive_stream(".VHA", timeout, vel_base.halloc_fp);
}

std::int16_t vel_trunc_hdrfile(unsigned timeout) {
    plat_sseek(vel_base.hdr_fp, 0, PLAT_SEEK_SET);
    const int fd = plat_sfd(vel_base.hdr_fp);
    wait_result w = wait_for(timeout, false, [&] { return plat_truncate(fd, 0); });
    if (w == WAIT_FAILED) return -1;
    if (w == WAIT_TIMEOUT) return -2;
    return 0;
}

std::int16_t vel_lock_basehdr(unsigned timeout) { return lock_hdr(timeout) ? 0 : -1; }

std::int16_t vel_unlock_basehdr() {
    return plat_unlock(plat_sfd(vel_base.hdr_fp), VEL_BASEHDR_LOCK_OFF, VEL_BASEHDR_LOCK_LEN) == PLAT_OK
               ? 0
               : -1;
}

// A seek that fails would read or write the status somewhere else in the file.
std::int16_t vel_read_status(vel_status& status) {
    std::uint8_t raw[VEL_STATUS_SIZE];
    plat_sclearerr(vel_base.hdr_fp);
    if (plat_sseek(vel_base.hdr_fp, VEL_BASEHDR_SIZE, PLAT_SEEK_SET) != 0) return 1;
    if (plat_sread(vel_base.hdr_fp, raw, sizeof raw) != sizeof raw) return 1;
    vel_decode_status(raw, status);
    return 0;
}

std::int16_t vel_write_status(const vel_status& status) {
    std::uint8_t raw[VEL_STATUS_SIZE];
    vel_encode_status(status, raw);
    plat_sclearerr(vel_base.hdr_fp);
    if (plat_sseek(vel_base.hdr_fp, VEL_BASEHDR_SIZE, PLAT_SEEK_SET) != 0) return 1;
    return plat_swrite(vel_base.hdr_fp, raw, sizeof raw) == sizeof raw ? 0 : 1;
}

std::int16_t vel_create(std::uint32_t max_crcs, std::uint32_t spare_limit, std::uint16_t spare_word,
                        unsigned timeout) {
    const bool locked = plat_length(plat_sfd(vel_base.hdr_fp)) >= VEL_HEADER_OFFSET;
    if (locked && !lock_hdr(timeout)) return 1;

    vel_basehdr bh;
    std::memcpy(bh.id, VEL_BASE_ID, 4);
    bh.version = VEL_VERSION;
    bh.length = VEL_HEADER_OFFSET;
    vel_status st;
    st.header_offset = VEL_HEADER_OFFSET;
    st.max_crcs = max_crcs;
    st.spare_limit = spare_limit;
    st.spare_word = spare_word;

    std::uint8_t raw[VEL_HEADER_OFFSET];
    vel_encode_basehdr(bh, raw);
    vel_encode_status(st, raw + VEL_BASEHDR_SIZE);
    // None of these results is examined: vel_create reports only the lock;
    // vel_start checks what reached the header file.
    plat_sclearerr(vel_base.hdr_fp);
    (void)plat_sseek(vel_base.hdr_fp, 0, PLAT_SEEK_SET);
    (void)plat_swrite(vel_base.hdr_fp, raw, sizeof raw);
    (void)plat_sseek(vel_base.hdr_fp, 0, PLAT_SEEK_SET);  // writes them out
    (void)plat_truncate(plat_sfd(vel_base.hdr_fp), VEL_HEADER_OFFSET);

    (void)plat_sseek(vel_base.data_fp, 0, PLAT_SEEK_SET);
    (void)plat_truncate(plat_sfd(vel_base.data_fp), 0);
    (void)plat_sseek(vel_base.index_fp, 0, PLAT_SEEK_SET);
    (void)plat_truncate(plat_sfd(vel_base.index_fp), 0);

    // A missing file is no error; one another program holds stays.
    (void)plat_delete(base_file(".VDA"));
    (void)plat_delete(base_file(".VHA"));
    (void)plat_delete(base_file(".VCH"));

    if (locked) (void)vel_unlock_basehdr();
    return 0;
}

std::int16_t vel_create_if_empty(std::uint32_t max_crcs, std::uint32_t spare_limit,
                                 std::uint16_t spare_word, unsigned timeout) {
    if (!lock_hdr(timeout)) return 1;
    std::int16_t rc = 0;
    // vel_create takes no lock of its own on an empty header file.
    if (plat_length(plat_sfd(vel_base.hdr_fp)) == 0 && (rc = vel_may_create(vel_base.path, "empty", nullptr)) == 0)
        (void)vel_create(max_crcs, spare_limit, spare_word, timeout);
    (void)vel_unlock_basehdr();
    return rc;
}

namespace {

// What the start-up reads of a counted message beyond its index record.
constexpr std::size_t SAMPLED_RECORDS = 4;

// The fixed header and data-field records of the record at `offset`, read
// straight from the header file; false when they cannot be had (the checker
// names such a record; the start-up judges only what it could read).
bool read_fixed_header(int fd, std::uint32_t offset, vel_msghdr& hdr, std::vector<vel_dfield>& dfields) {
    std::uint8_t raw[VEL_MSGHDR_SIZE];
    if (plat_pread(fd, raw, sizeof raw, offset) != static_cast<long>(sizeof raw)) return false;
    vel_decode_msghdr(raw, hdr);
    if (std::memcmp(hdr.id, VEL_MSG_ID, 4) != 0 || hdr.version < VEL_VERSION) return false;
    const std::size_t n = std::min<std::size_t>(hdr.total_dfields, (VEL_MAX_HDR_LENGTH - VEL_MSGHDR_SIZE) / VEL_DFIELD_SIZE);
    std::vector<std::uint8_t> recs(n * VEL_DFIELD_SIZE);
    if (n > 0 && plat_pread(fd, recs.data(), recs.size(), std::int64_t{offset} + VEL_MSGHDR_SIZE) !=
                     static_cast<long>(recs.size()))
        return false;
    dfields.resize(n);
    for (std::size_t k = 0; k < n; ++k) vel_decode_dfield(recs.data() + k * VEL_DFIELD_SIZE, dfields[k]);
    return true;
}

// The counted messages against the ends of their files and tables. Every
// index record's header record must start inside the header file and its
// first block inside the header-allocation table: a few comparisons a
// record, on an index read 64 KiB at a time. The whole record and the data
// of a few messages are read as well: the one at the highest header offset
// and the newest ones, which a file and its table cut back together (a
// half-restored backup) lose first. The next store would write over what
// lies past a table's end. With `keys`, the index keys go into its filter in
// the same pass (it is left empty when memory runs out).
bool counted_records_rules(const vel_status& st, const base_lengths& len, bool check_dalloc, bool check_halloc,
                           problems& out, base_key_state* keys) {
    const int idx_fd = plat_sfd(vel_base.index_fp);
    const int hdr_fd = plat_sfd(vel_base.hdr_fp);
    struct sample {
        std::uint32_t pos;
        vel_index ix;
    };
    std::vector<sample> read_whole;  // the newest, then the highest
    sample highest{0, {}};
    bool any = false;
    // Both rules of a placed record in one comparison: its offset lies below
    // the first that either would refuse.
    const std::uint64_t halloc = check_halloc ? len.halloc : VEL_MAX_BLOCKS + 1;
    const std::uint64_t past_file = len.hdr >= VEL_MSGHDR_SIZE ? len.hdr - VEL_MSGHDR_SIZE + 1 : 0;
    const std::uint64_t limit = std::min<std::uint64_t>(past_file, VEL_HEADER_OFFSET + halloc * VEL_BLOCK);
    // The index is read 256 KiB at a time: the memory stays small whatever
    // the base holds.
    constexpr std::size_t CHUNK = 13107;  // records
    std::vector<std::uint8_t> raw;
    // The table kept of this base when it was closed last, taken back if
    // every position it holds has the keys the index gives now (another
    // writer may have added messages since; those are entered). The table
    // knows a key by its hash, and so is it compared: a position it gives is
    // checked against the record read, as any position of the table is.
    key_table kept;
    bool use_kept = false;
    if (keys) {
        try {
            keys->reset(st.total_msgs);
            use_kept = unpark_keys(vel_base.path, kept);
            if (use_kept && kept.count() > st.total_msgs) kept.cut(st.total_msgs);
        } catch (const std::bad_alloc&) {
            keys = nullptr;  // the first hold that checks tries again
            use_kept = false;
        }
    }
    for (std::uint32_t pos = 0; pos < st.total_msgs;) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(CHUNK, st.total_msgs - pos));
        const std::size_t bytes = std::size_t{n} * VEL_INDEX_SIZE;
        raw.resize(bytes);
        if (plat_pread(idx_fd, raw.data(), bytes, std::int64_t{pos} * VEL_INDEX_SIZE) != static_cast<long>(bytes))
            return false;  // told as a read failure: no problem was added
        if (keys) {
            keys->filter.add_records(keys->count, raw.data(), n);
            if (use_kept) {
                const std::uint32_t known = kept.count() > pos ? std::min(kept.count() - pos, n) : 0;
                for (std::uint32_t i = 0; i < known && use_kept; ++i)
                    use_kept = kept.tag_at(pos + i) ==
                               key_table::tag(index_key(raw.data() + std::size_t{i} * VEL_INDEX_SIZE));
                try {
                    if (use_kept && known < n)
                        kept.add_records(raw.data() + std::size_t{known} * VEL_INDEX_SIZE, n - known);
                } catch (const std::bad_alloc&) {
                    use_kept = false;
                }
            }
            keys->count += n;
        }
        const std::uint8_t* rec = raw.data() + 8;
        for (std::uint32_t i = 0; i < n; ++i, rec += VEL_INDEX_SIZE) {
            const std::uint32_t offset = vel_get32(rec);
            if (offset >= VEL_HEADER_OFFSET && offset < limit) {
                if (offset > highest.ix.offset) {
                    highest.pos = pos + i;
                    highest.ix.offset = offset;
                    any = true;
                }
                continue;
            }
            // Misplaced (before the first block): past no end, unless the
            // file is too short for even that.
            if (offset < VEL_HEADER_OFFSET && record_starts_inside(offset, len.hdr)) continue;
            vel_index ix;
            vel_decode_index(rec - 8, ix);
            if (!record_start_rule(pos + i, ix, len.hdr, out)) return false;
            (void)blocks_in_table_rule("header", ix.number, (offset - VEL_HEADER_OFFSET) / VEL_BLOCK, 1, len.halloc, out);
            return false;
        }
        pos += n;
    }
    if (keys && use_kept && kept.count() == keys->count) {
        keys->table = std::move(kept);
        keys->made_table();
    }
    for (std::uint32_t pos = st.total_msgs > SAMPLED_RECORDS ? st.total_msgs - SAMPLED_RECORDS : 0;
         pos < st.total_msgs; ++pos)
        read_whole.push_back({pos, {}});
    if (any) read_whole.push_back(highest);
    for (sample& s : read_whole) {
        std::uint8_t raw_ix[VEL_INDEX_SIZE];
        if (plat_pread(idx_fd, raw_ix, sizeof raw_ix, std::int64_t{s.pos} * VEL_INDEX_SIZE) != static_cast<long>(sizeof raw_ix))
            return false;
        vel_decode_index(raw_ix, s.ix);
        if (s.ix.offset < VEL_HEADER_OFFSET) continue;
        vel_msghdr hdr;
        std::vector<vel_dfield> dfields;
        if (!read_fixed_header(hdr_fd, s.ix.offset, hdr, dfields)) continue;
        const std::string at = record_label(s.pos, s.ix.number);
        const std::uint64_t first = (s.ix.offset - VEL_HEADER_OFFSET) / VEL_BLOCK;
        if (check_halloc &&
            !blocks_in_table_rule("header", s.ix.number, first, vel_hdr_blocks(hdr.length), len.halloc, out))
            return false;
        std::uint64_t data_len = 0;
        for (std::size_t k = 0; k < dfields.size(); ++k) {
            if (!dfield_in_file_rule(at, k, std::uint64_t{hdr.data_offset} + dfields[k].offset, dfields[k].length,
                                     len.data, out))
                return false;
            data_len += dfields[k].length;
        }
        if (check_dalloc && data_len > 0 &&
            !blocks_in_table_rule("data", s.ix.number, hdr.data_offset / VEL_BLOCK,
                                  blocks_of(hdr.data_offset % VEL_BLOCK + data_len), len.dalloc / 2, out))
            return false;
    }
    return true;
}

}  // namespace

namespace {

std::int16_t check_status(const vel_status& st, std::string* problem, base_key_state* keys) {
    problems found;
    auto damaged = [&] {
        if (problem) *problem = found.front();
        return std::int16_t{1};
    };
    if (!status_rules(st, found)) return damaged();

    const std::int64_t hdr_len = plat_slength(vel_base.hdr_fp);
    const std::int64_t idx_len = plat_slength(vel_base.index_fp);
    // The data file before its table: a writer grows the table first.
    const std::int64_t data_len = plat_slength(vel_base.data_fp);
    // A table that is not a regular file is not measured through its link:
    // the store's exclusive open refuses it with the table's own line.
    const int dalloc_kind = plat_path_kind(base_file(".VDA"));
    const int halloc_kind = plat_path_kind(base_file(".VHA"));
    const std::int64_t dalloc_len = dalloc_kind == PLAT_OK ? plat_path_length(base_file(".VDA")) : -1;
    const std::int64_t halloc_len = halloc_kind == PLAT_OK ? plat_path_length(base_file(".VHA")) : -1;
    if (hdr_len < 0 || idx_len < 0 || data_len < 0 || dalloc_len < -1 || halloc_len < -1 || dalloc_kind == PLAT_FAILED ||
        halloc_kind == PLAT_FAILED)
        return 2;
    base_lengths len;
    len.hdr = static_cast<std::uint64_t>(hdr_len);
    len.index = static_cast<std::uint64_t>(idx_len);
    len.data = static_cast<std::uint64_t>(data_len);
    len.dalloc = static_cast<std::uint64_t>(dalloc_len < 0 ? 0 : dalloc_len);
    len.halloc = static_cast<std::uint64_t>(halloc_len < 0 ? 0 : halloc_len);
    const bool check_dalloc = dalloc_kind != PLAT_NOT_REGULAR, check_halloc = halloc_kind != PLAT_NOT_REGULAR;
    if (!length_rules(st, len, check_dalloc, check_halloc, found)) return damaged();
    try {
        if (!counted_records_rules(st, len, check_dalloc, check_halloc, found, keys)) return found.empty() ? 2 : damaged();
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

}  // namespace

std::int16_t vel_check_status(const vel_status& st, std::string* problem) { return check_status(st, problem, nullptr); }

std::int16_t vel_start(std::uint32_t max_crcs, std::uint32_t spare_limit, std::uint16_t spare_word,
                       unsigned timeout, vel_status& status, std::string* problem) {
    if (!lock_hdr(timeout)) return 1;
    std::int16_t rc = 0;
    const std::int64_t len = plat_slength(vel_base.hdr_fp);
    if (len < 0) {
        rc = 4;
    } else if (len == 0 && (rc = vel_may_create(vel_base.path, "empty", problem)) != 0) {
        // A lost header beside the base's texts: creating would cut them.
    } else if (len == 0) {
        (void)vel_create(max_crcs, spare_limit, spare_word, timeout);  // no lock to take: the file is empty
        // vel_create checks none of its writes; a header that did not reach
        // the file whole is taken back, so the next run starts afresh instead
        // of finding a damaged base.
        std::uint8_t raw[VEL_HEADER_OFFSET] = {};
        plat_sclearerr(vel_base.hdr_fp);
        const bool written = plat_sseek(vel_base.hdr_fp, 0, PLAT_SEEK_SET) == 0 &&
                             plat_sread(vel_base.hdr_fp, raw, sizeof raw) == sizeof raw &&
                             std::memcmp(raw, VEL_BASE_ID, 4) == 0 &&
                             vel_get32(raw + VEL_BASEHDR_SIZE + 8) == VEL_HEADER_OFFSET;
        // With VEL_SYNC=1 the new header is durable before anything is
        // written beside it: a power cut must not leave texts beside an empty
        // header file, which the next start-up refuses.
        const char* sync = plat_getenv("VEL_SYNC");
        const bool durable = !(sync && sync[0] == '1' && sync[1] == '\0') ||
                             plat_fdatasync(plat_sfd(vel_base.hdr_fp)) == PLAT_OK;
        if (!written || !durable || plat_slength(vel_base.hdr_fp) != VEL_HEADER_OFFSET) {
            (void)plat_truncate(plat_sfd(vel_base.hdr_fp), 0);  // best effort; rc 2 is given either way
            rc = 2;
        }
    } else if (len < static_cast<std::int64_t>(VEL_HEADER_OFFSET)) {
        problems found;
        (void)header_length_rule(static_cast<std::uint64_t>(len), found);
        if (problem) *problem = found.front();
        rc = 3;
    }
    if (rc == 0 && vel_read_status(status) != 0) rc = 4;
    if (rc == 0) {
        // The table of keys for the duplicate test, from the same pass.
        base_key_state* keys = start_keys_wanted() && status.max_crcs > 0 ? &base_keys() : nullptr;
        const std::int16_t check = check_status(status, problem, keys);
        if (check == 1) rc = 3;
        if (check == 2) rc = 4;
    }
    (void)vel_unlock_basehdr();  // held since the top
    return rc;
}
