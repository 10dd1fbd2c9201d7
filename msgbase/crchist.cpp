// The CRC history: checksums of recent message texts, oldest first.

#include <new>

#include "msgbase/internal.h"

using namespace vel_detail;

namespace {

// The history file held open exclusively for one call, read whole.
struct history {
    fd_guard h;
    std::int64_t len = 0;
    std::vector<std::uint8_t> buf;  // the entries compared, then room for one more
};

// Opens the history and reads at most `max_crcs` entries of it: never more
// than the file holds, whatever the capacity says. 0, or the result to give.
std::int16_t open_history(std::uint32_t max_crcs, unsigned timeout, history& hist) {
    const std::string name = base_file(".VCH");
    wait_result w = wait_for(timeout, false, [&] { return plat_open_exclusive(name, &hist.h.fd); });
    if (w == WAIT_FAILED) return -1;
    if (w == WAIT_TIMEOUT) return -2;

    hist.len = plat_length(hist.h.fd);
    if (hist.len < 0) return -4;
    const std::uint64_t cap = std::uint64_t{max_crcs} * 4;
    const std::uint64_t held = static_cast<std::uint64_t>(hist.len) / 4 * 4;
    const std::uint64_t want = held < cap ? held : cap;
    try {
        if (!plat_alloc_ok()) return -3;
        hist.buf.assign(static_cast<std::size_t>(want) + 4, 0);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    if (want > 0 && plat_pread(hist.h.fd, hist.buf.data(), static_cast<std::size_t>(want), 0) !=
                        static_cast<long>(want))
        return -5;
    return 0;
}

// Whether all `n` bytes reached the file at `off`.
bool put(const history& hist, const std::uint8_t* p, std::size_t n, std::int64_t off) {
    return plat_pwrite(hist.h.fd, p, n, off) == static_cast<long>(n);
}

}  // namespace

std::int16_t vel_addcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout) {
    if (max_crcs == 0) return 0;
    history hist;
    if (const std::int16_t rc = open_history(max_crcs, timeout, hist)) return rc;

    const std::size_t entries = (hist.buf.size() - 4) / 4;
    for (std::size_t i = 0; i < entries; ++i)
        if (vel_get32(hist.buf.data() + 4 * i) == crc) return 1;

    if (static_cast<std::uint64_t>(hist.len) >= std::uint64_t{max_crcs} * 4) {
        // Full (or over a lowered capacity): drop the oldest, append the new
        // one. Writing before cutting leaves a whole history on disk at every
        // moment; a write that fails puts the old entries back.
        const std::size_t cap = std::size_t{max_crcs} * 4;
        vel_put32(hist.buf.data() + cap, crc);
        if (!put(hist, hist.buf.data() + 4, cap, 0)) {
            (void)put(hist, hist.buf.data(), cap, 0);
            return -5;
        }
        (void)plat_truncate(hist.h.fd, static_cast<std::int64_t>(cap));  // what is left over is not compared
        return 0;
    }

    // After the last whole entry: a partial one left at the end (which is
    // never compared) is written over, so the new entry and every later one
    // stay on 4-byte boundaries where the next run reads them.
    std::uint8_t entry[4];
    vel_put32(entry, crc);
    if (!put(hist, entry, sizeof entry, hist.len / 4 * 4)) {
        (void)plat_truncate(hist.h.fd, hist.len);
        return -5;
    }
    return 0;
}

std::int16_t vel_delcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout) {
    if (max_crcs == 0) return 0;
    history hist;
    if (const std::int16_t rc = open_history(max_crcs, timeout, hist)) return rc;

    std::size_t entries = (hist.buf.size() - 4) / 4;
    std::size_t at = entries;
    for (std::size_t i = entries; i-- > 0;)
        if (vel_get32(hist.buf.data() + 4 * i) == crc) {
            at = i;
            break;
        }
    if (at == entries) return 1;

    // The entries after it move down one place and the file loses its last
    // whole entry; a kill half-way leaves a duplicated entry, never a lost one.
    const std::int64_t whole = hist.len / 4 * 4;
    const std::size_t tail = static_cast<std::size_t>(whole) - 4 * (at + 1);
    std::vector<std::uint8_t> rest(tail);
    if (tail > 0) {
        if (plat_pread(hist.h.fd, rest.data(), tail, static_cast<std::int64_t>(4 * (at + 1))) !=
            static_cast<long>(tail))
            return -5;
        if (!put(hist, rest.data(), tail, static_cast<std::int64_t>(4 * at))) return -5;
    }
    if (plat_truncate(hist.h.fd, whole - 4) != PLAT_OK) return -5;
    return 0;
}
