// Byte-range locks, and the rules every lock and exclusive open keeps.
//
// Sharing and locking rules (other programs that share a base must follow them):
// - Every lock is an open-file-description lock (fcntl F_OFD_SETLK), so it belongs
//   to the handle that took it: closing another handle of the same file, even in
//   this process, never drops it, and two handles of one process conflict as two
//   processes do.
// - A byte-range lock is a write lock on exactly its range of the file.
// - An exclusive open is an open followed by a write lock over the whole file
//   (start 0, length 0); when that lock is refused the handle is closed and the
//   open counts as refused for a sharing conflict.
// - EAGAIN or EACCES from the lock call is a refusal, worth retrying.

#include "platform/internal.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace plat_detail;

namespace plat_detail {

std::vector<held_lock> held;

int setlk(int fd, short type, std::int64_t off, std::int64_t len) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off;
    fl.l_len = len;
    fl.l_pid = 0;
    return sys.setlk(fd, &fl);
}

}  // namespace plat_detail

namespace {

bool overlaps(const held_lock& h, std::uint64_t off, std::uint64_t end) {
    const std::uint64_t h_end = h.len == 0 ? UINT64_MAX : std::uint64_t{h.off} + h.len;
    return off < h_end && h.off < end;
}

}  // namespace

int plat_lock(int fd, std::uint32_t off, std::uint32_t len) {
    if (inject(PLAT_CALL_LOCK)) return noted(failure(errno), errno);
    if (len == 0) return noted(PLAT_FAILED, EINVAL);
    std::uint64_t end = std::uint64_t{off} + len;
    for (const auto& h : held)
        if (h.fd == fd && overlaps(h, off, end)) return noted(PLAT_REFUSED, EAGAIN);
    if (setlk(fd, F_WRLCK, off, len) != 0) return noted(failure(errno), errno);
    held.push_back({fd, off, len});
    return PLAT_OK;
}

// Not a fault-injection point: a failed unlock would leave the lock held until
// the handle closes, which no caller can mend.
int plat_unlock(int fd, std::uint32_t off, std::uint32_t len) {
    if (len == 0) return PLAT_FAILED;
    auto it = std::find_if(held.begin(), held.end(), [&](const held_lock& h) {
        return h.fd == fd && h.off == off && h.len == len;
    });
    if (it == held.end()) return PLAT_FAILED;
    held.erase(it);
    return setlk(fd, F_UNLCK, off, len) == 0 ? PLAT_OK : PLAT_FAILED;
}
