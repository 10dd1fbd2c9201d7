// Opening, creating and locking the one open base.

#include <cstdlib>
#include <cstring>

#include "msgbase/internal.h"

using namespace vel_detail;

vel_base_state vel_base;

namespace {

// Shared open plus stream; false leaves nothing open.
bool open_shared_stream(const std::string& name, plat_stream*& out) {
    int fd;
    if (plat_open_shared(name, &fd) != PLAT_OK) return false;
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

std::int16_t vel_open(unsigned timeout) {
    static const bool at_exit = std::atexit(close_at_exit) == 0;
    (void)at_exit;
    vel_base.hdr_fp = vel_base.data_fp = vel_base.index_fp = nullptr;
    if (!open_shared_stream(base_file(".VHD"), vel_base.hdr_fp)) return 2;

    if (plat_length(plat_sfd(vel_base.hdr_fp)) >= static_cast<std::int64_t>(VEL_BASEHDR_SIZE)) {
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

    if (!open_shared_stream(base_file(".VDT"), vel_base.data_fp)) {
        close_stream(vel_base.hdr_fp);
        return 1;
    }
    if (!open_shared_stream(base_file(".VID"), vel_base.index_fp)) {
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
    // vel_create takes no lock of its own on an empty header file.
    if (plat_length(plat_sfd(vel_base.hdr_fp)) == 0) (void)vel_create(max_crcs, spare_limit, spare_word, timeout);
    (void)vel_unlock_basehdr();
    return 0;
}

std::int16_t vel_check_status(const vel_status& st, std::string* problem) {
    auto damaged = [&](std::string what) {
        if (problem) *problem = std::move(what);
        return std::int16_t{1};
    };
    if (st.header_offset != VEL_HEADER_OFFSET)
        return damaged("header offset " + std::to_string(st.header_offset) + ", not 32");
    if (st.max_crcs > VEL_MAX_CRCS_LIMIT)
        return damaged("CRC history capacity " + std::to_string(st.max_crcs) + " above " +
                       std::to_string(VEL_MAX_CRCS_LIMIT));
    // The next message's number would wrap to 0, or repeat one already given.
    if (st.last_msg == 0xFFFFFFFFu)
        return damaged("last message number " + std::to_string(st.last_msg) + " leaves none for the next message");
    if (st.total_msgs > st.last_msg)
        return damaged("status counts " + std::to_string(st.total_msgs) + " messages but the last number given is " +
                       std::to_string(st.last_msg));

    const std::int64_t hdr_len = plat_slength(vel_base.hdr_fp);
    const std::int64_t idx_len = plat_slength(vel_base.index_fp);
    // The data file before its table: a writer grows the table first.
    const std::int64_t data_len = plat_slength(vel_base.data_fp);
    const std::int64_t dalloc_len = plat_path_length(base_file(".VDA"));
    const std::int64_t halloc_len = plat_path_length(base_file(".VHA"));
    if (hdr_len < 0 || idx_len < 0 || data_len < 0 || dalloc_len < -1 || halloc_len < -1) return 2;
    const auto dalloc = static_cast<std::uint64_t>(dalloc_len < 0 ? 0 : dalloc_len);
    const auto halloc = static_cast<std::uint64_t>(halloc_len < 0 ? 0 : halloc_len);

    const std::uint64_t idx_records = static_cast<std::uint64_t>(idx_len) / VEL_INDEX_SIZE;
    if (idx_records < st.total_msgs)
        return damaged("index file holds " + std::to_string(idx_records) + " of " +
                       std::to_string(st.total_msgs) + " records");
    if (dalloc % 2 != 0) return damaged("data allocation file of odd length " + std::to_string(dalloc));
    const std::uint64_t data_blocks = (static_cast<std::uint64_t>(data_len) + VEL_BLOCK - 1) / VEL_BLOCK;
    if (dalloc / 2 < data_blocks)
        return damaged("data allocation file covers " + std::to_string(dalloc / 2) + " of " +
                       std::to_string(data_blocks) + " data blocks");
    // Blocks past what a 32-bit offset reaches: the store would take the
    // table's end for the next block's place and wrap onto the first blocks.
    if (dalloc / 2 > VEL_MAX_BLOCKS)
        return damaged("data allocation file covers " + std::to_string(dalloc / 2) +
                       " blocks, more than 32-bit offsets reach");
    if (halloc > VEL_MAX_BLOCKS)
        return damaged("header allocation file covers " + std::to_string(halloc) +
                       " blocks, more than 32-bit offsets reach");
    const std::uint64_t hdr_bytes =
        static_cast<std::uint64_t>(hdr_len) > VEL_HEADER_OFFSET ? static_cast<std::uint64_t>(hdr_len) - VEL_HEADER_OFFSET : 0;
    const std::uint64_t hdr_blocks = (hdr_bytes + VEL_BLOCK - 1) / VEL_BLOCK;
    if (halloc < hdr_blocks)
        return damaged("header allocation file covers " + std::to_string(halloc) + " of " +
                       std::to_string(hdr_blocks) + " header blocks");
    return 0;
}

std::int16_t vel_start(std::uint32_t max_crcs, std::uint32_t spare_limit, std::uint16_t spare_word,
                       unsigned timeout, vel_status& status, std::string* problem) {
    if (!lock_hdr(timeout)) return 1;
    std::int16_t rc = 0;
    const std::int64_t len = plat_slength(vel_base.hdr_fp);
    if (len < 0) {
        rc = 4;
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
        if (!written || plat_slength(vel_base.hdr_fp) != VEL_HEADER_OFFSET) {
            (void)plat_truncate(plat_sfd(vel_base.hdr_fp), 0);  // best effort; rc 2 is given either way
            rc = 2;
        }
    } else if (len < static_cast<std::int64_t>(VEL_HEADER_OFFSET)) {
        if (problem) *problem = "header file of " + std::to_string(len) + " bytes, status record cut short";
        rc = 3;
    }
    if (rc == 0 && vel_read_status(status) != 0) rc = 4;
    if (rc == 0) {
        const std::int16_t check = vel_check_status(status, problem);
        if (check == 1) rc = 3;
        if (check == 2) rc = 4;
    }
    (void)vel_unlock_basehdr();  // held since the top
    return rc;
}
