// The CRC history: checksums of recent message texts, oldest first.

#include <new>

#include "msgbase/internal.h"
#include "msgbase/writerules.h"

using namespace vel_detail;

namespace {

// The history file held open exclusively for one call, and the entries a new
// CRC is compared with, read into memory.
struct history {
    plat_fd_guard h;
    std::int64_t len = 0;
    std::size_t read = 0;  // bytes of the file at the front of img.b
    history_image img;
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
    hist.read = static_cast<std::size_t>(held < cap ? held : cap);
    try {
        if (!plat_alloc_ok()) return -3;
        hist.img.b.reserve(hist.read + 4);  // room for the entry an addition appends
        hist.img.b.resize(hist.read);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    if (hist.read > 0 &&
        plat_pread(hist.h.fd, hist.img.b.data(), hist.read, 0) != static_cast<long>(hist.read))
        return -5;
    return 0;
}

}  // namespace

std::int16_t vel_addcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout) {
    if (max_crcs == 0) return 0;
    history hist;
    if (const std::int16_t rc = open_history(max_crcs, timeout, hist)) return rc;
    if (history_holds(hist.img, max_crcs, crc)) return 1;

    std::uint32_t dropped = 0;
    try {
        (void)history_roll(hist.img, max_crcs, crc, &dropped);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    // The entries as read are still at the front of the image: they are what
    // a failed write puts back.
    const std::uint8_t* was = hist.img.b.data();
    if (!history_write(hist.h.fd, hist.img, was, hist.read, static_cast<std::uint64_t>(hist.len))) {
        history_put_back(hist.h.fd, hist.img, was, hist.read, static_cast<std::uint64_t>(hist.len));
        return -5;
    }
    return 0;
}

std::int16_t vel_delcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout) {
    if (max_crcs == 0) return 0;
    history hist;
    if (const std::int16_t rc = open_history(max_crcs, timeout, hist)) return rc;

    const std::size_t entries = history_compared(hist.img, max_crcs);
    std::size_t at = entries;
    for (std::size_t i = entries; i-- > 0;)
        if (vel_get32(hist.img.data() + 4 * i) == crc) {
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
        if (plat_pwrite(hist.h.fd, rest.data(), tail, static_cast<std::int64_t>(4 * at)) != static_cast<long>(tail))
            return -5;
    }
    if (plat_truncate(hist.h.fd, whole - 4) != PLAT_OK) return -5;
    return 0;
}
