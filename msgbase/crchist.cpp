// The CRC history: checksums of recent message texts, oldest first.

#include <new>

#include "msgbase/internal.h"

using namespace vel_detail;

std::int16_t vel_addcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout) {
    if (max_crcs == 0) return 0;

    const std::string name = base_file(".VCH");
    fd_guard h;
    wait_result w = wait_for(timeout, false, [&] { return plat_open_exclusive(name, &h.fd); });
    if (w == WAIT_FAILED) return -1;
    if (w == WAIT_TIMEOUT) return -2;

    const std::int64_t len = plat_length(h.fd);
    if (len < 0) return -4;

    const std::uint64_t cap = std::uint64_t{max_crcs} * 4;
    std::vector<std::uint8_t> buf;
    try {
        if (!plat_alloc_ok()) return -3;
        buf.assign(cap + 4, 0);  // room for the new entry after the history
    } catch (const std::bad_alloc&) {
        return -3;
    }

    std::uint8_t entry[4];
    vel_put32(entry, crc);

    if (static_cast<std::uint64_t>(len) >= cap) {
        // Full (or over a lowered capacity): only the oldest max_crcs count.
        plat_pread(h.fd, buf.data(), cap, 0);
        for (std::uint64_t i = 0; i < cap; i += 4)
            if (vel_get32(buf.data() + i) == crc) return 1;
        // Drop the oldest and append the new one. Writing before cutting leaves
        // a whole history on disk at every moment.
        vel_put32(buf.data() + cap, crc);
        plat_pwrite(h.fd, buf.data() + 4, cap, 0);
        plat_truncate(h.fd, static_cast<std::int64_t>(cap));
        return 0;
    }

    const std::uint64_t n = static_cast<std::uint64_t>(len) / 4;
    if (n > 0) {
        plat_pread(h.fd, buf.data(), static_cast<std::size_t>(len), 0);
        for (std::uint64_t i = 0; i < n; ++i)
            if (vel_get32(buf.data() + 4 * i) == crc) return 1;
    }
    plat_pwrite(h.fd, entry, sizeof entry, len);
    return 0;
}
