// Handles: files opened by the sharing rules (see locks.cpp), read and
// written, read whole, measured, cut and deleted.

#include "platform/internal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using namespace plat_detail;

namespace {

// The result for an open that failed: sharing conflicts show in the locks
// taken after an open, never in the open itself, so access rights refused
// there (EACCES, EPERM) fail at once instead of being waited out.
int open_failure(int e) { return e == EAGAIN || e == EBUSY ? PLAT_REFUSED : PLAT_FAILED; }

// Counts the open and opens; the handle, or -1 with errno set.
int open_counted(std::string_view path, int flags) {
    if (inject(PLAT_CALL_OPEN)) return -1;
    return open_path(path, flags);
}

// The whole-file lock of an exclusive open; a refused handle is closed again.
int lock_whole_file(int h, std::string_view path) {
    if (setlk(h, F_WRLCK, 0, 0) == 0) return PLAT_OK;
    const int e = errno;
    sys.close(h);
    return noted(failure(e), e, path);
}

}  // namespace

namespace {

// Base files: a symbolic link there (even a dangling one, which O_CREAT would
// follow to make its target) is refused by O_NOFOLLOW with ELOOP; O_NONBLOCK
// keeps a FIFO from stalling the open, and the fstat refuses it and folders.
constexpr int BASE_FILE_FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The result of an open with `flags` that gave `h`; a handle that is not on a
// regular file is closed again.
// What failed is noted with `path`; a link, folder or device where a file
// was asked for has no error number of its own.
int checked_open(int h, int* fd, std::string_view path, plat_file_info* info = nullptr) {
    *fd = -1;
    if (h < 0) {
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return noted(PLAT_NOT_REGULAR, 0, path);
        if (errno == ENOENT) return noted(PLAT_MISSING, errno, path);
        return noted(open_failure(errno), errno, path);
    }
    struct stat st;
    if (sys.fstat(h, &st) != 0) {
        const int e = errno;
        sys.close(h);
        return noted(open_failure(e), e, path);
    }
    if (!S_ISREG(st.st_mode)) {
        sys.close(h);
        return noted(PLAT_NOT_REGULAR, 0, path);
    }
    if (info) {
        info->size = static_cast<std::int64_t>(st.st_size);
        info->mtime = static_cast<std::int64_t>(st.st_mtime);
    }
    *fd = h;
    return PLAT_OK;
}

}  // namespace

int plat_open_shared(std::string_view path, int* fd) {
    // Not there although it is created when missing: its folder is not.
    const int rc = checked_open(open_counted(path, BASE_FILE_FLAGS | O_CREAT), fd, path);
    return rc == PLAT_MISSING ? PLAT_FAILED : rc;
}

int plat_open_shared_existing(std::string_view path, int* fd) {
    return checked_open(open_counted(path, BASE_FILE_FLAGS), fd, path);
}

int plat_open_exclusive(std::string_view path, int* fd) {
    *fd = -1;
    int h;
    if (const int opened = checked_open(open_counted(path, BASE_FILE_FLAGS | O_CREAT), &h, path); opened != PLAT_OK)
        return opened == PLAT_MISSING ? PLAT_FAILED : opened;
    const int rc = lock_whole_file(h, path);
    if (rc != PLAT_OK) return rc;
    held.push_back({h, 0, 0});
    *fd = h;
    return PLAT_OK;
}

// O_NONBLOCK keeps a FIFO of the same name from stalling the open.
int plat_open_read(std::string_view path, int* fd, plat_file_info* info) {
    return checked_open(open_counted(path, O_RDONLY | O_NONBLOCK | O_NOCTTY), fd, path, info);
}

int plat_open_read(std::string_view path, int* fd) { return plat_open_read(path, fd, nullptr); }

int plat_open_read_nolink(std::string_view path, int* fd, plat_file_info* info) {
    return checked_open(open_counted(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW), fd, path, info);
}

int plat_open_read_nolink(std::string_view path, int* fd) { return plat_open_read_nolink(path, fd, nullptr); }

int plat_open_read_keep_atime(std::string_view path, int* fd) {
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#ifdef O_NOATIME
    if (inject(PLAT_CALL_OPEN)) return checked_open(-1, fd, path);
    // Refused with EPERM to anyone but the owner: then read as anybody reads.
    int h = open_path(path, flags | O_NOATIME);
    if (h < 0 && errno == EPERM) h = open_path(path, flags);
    return checked_open(h, fd, path);
#else
    return checked_open(open_counted(path, flags), fd, path);
#endif
}

int plat_close(int fd) {
    held.erase(std::remove_if(held.begin(), held.end(), [&](const held_lock& h) { return h.fd == fd; }),
               held.end());
    return sys.close(fd) == 0 ? 0 : -1;
}

long plat_pread(int fd, void* buf, std::size_t n, std::int64_t off) {
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < n) {
        if (inject(PLAT_CALL_READ)) return noted(got ? static_cast<long>(got) : -1, errno);
        ssize_t r = sys.pread(fd, p + got, n - got, static_cast<off_t>(off + static_cast<std::int64_t>(got)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return noted(got ? static_cast<long>(got) : -1, errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

long plat_pwrite(int fd, const void* buf, std::size_t n, std::int64_t off) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    std::size_t put = 0;
    while (put < n) {
        if (inject(PLAT_CALL_WRITE)) return noted(put ? static_cast<long>(put) : -1, errno);
        ssize_t r = sys.pwrite(fd, p + put, n - put, static_cast<off_t>(off + static_cast<std::int64_t>(put)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return noted(put ? static_cast<long>(put) : -1, errno);
        }
        if (r == 0) break;
        put += static_cast<std::size_t>(r);
    }
    return static_cast<long>(put);
}

long plat_pwritev(int fd, std::span<const plat_piece> pieces, std::int64_t off) {
    // At most IOV_MAX pieces a call; a call that wrote part of its pieces
    // goes on from the byte after.
    std::vector<iovec> io;
    std::size_t first = 0, skip = 0, put = 0;
    while (first < pieces.size()) {
        io.clear();
        for (std::size_t i = first; i < pieces.size() && io.size() < IOV_MAX; ++i) {
            const std::size_t from = i == first ? skip : 0;
            if (pieces[i].n > from)
                io.push_back({const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(pieces[i].bytes) + from),
                              pieces[i].n - from});
        }
        if (io.empty()) break;
        if (inject(PLAT_CALL_WRITE)) return noted(put ? static_cast<long>(put) : -1, errno);
        const ssize_t r = sys.pwritev(fd, io.data(), static_cast<int>(io.size()),
                                      static_cast<off_t>(off + static_cast<std::int64_t>(put)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return noted(put ? static_cast<long>(put) : -1, errno);
        }
        if (r == 0) break;
        put += static_cast<std::size_t>(r);
        // Past the pieces written whole.
        std::size_t left = static_cast<std::size_t>(r);
        while (first < pieces.size() && left >= pieces[first].n - skip) {
            left -= pieces[first].n - skip;
            skip = 0;
            ++first;
        }
        skip += left;
    }
    return static_cast<long>(put);
}

namespace plat_detail {

long read_once(int fd, void* buf, std::size_t n, std::int64_t off) {
    for (;;) {
        if (inject(PLAT_CALL_READ)) return noted(-1L, errno);
        ssize_t r = sys.pread(fd, buf, n, static_cast<off_t>(off));
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return noted(-1L, errno);
    }
}

}  // namespace plat_detail

long plat_pread_once(int fd, void* buf, std::size_t n, std::int64_t off) { return read_once(fd, buf, n, off); }

namespace plat_detail {

int read_source(std::string_view path, std::uint8_t* first, std::size_t guess, std::vector<std::uint8_t>* whole,
                std::size_t* n, bool* opened, plat_file_info* info) {
    *n = 0;
    if (whole) whole->clear();
    if (opened) *opened = false;
    if (inject(PLAT_CALL_OPEN)) return noted(open_failure(errno), errno, path);
    // O_NONBLOCK: a FIFO of the name must not stall the read.
    int fd;
    plat_file_info found;
    if (const int rc = checked_open(open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW), &fd, path, &found);
        rc != PLAT_OK)
        return rc;
    if (opened) *opened = true;
    if (info) {
        *info = found;
        if (static_cast<std::uint64_t>(info->size) >= guess) {
            sys.close(fd);
            return PLAT_LONGER;
        }
    }
    int rc = PLAT_OK;
    int err = 0;  // why, when rc tells a failure
    const long r = read_once(fd, first, guess, 0);
    if (r < 0) {
        rc = PLAT_FAILED;
        err = errno;
    } else if (static_cast<std::size_t>(r) < guess) {
        *n = static_cast<std::size_t>(r);  // the whole file in one read
    } else if (!whole) {
        rc = PLAT_LONGER;
    } else {
        // Larger than the guess: measure it and read the rest.
        struct stat st;
        try {
            if (sys.fstat(fd, &st) != 0) {
                rc = PLAT_FAILED;
                err = errno;
            } else if (!S_ISREG(st.st_mode)) {
                rc = PLAT_FAILED;
            } else {
                const auto have = static_cast<std::size_t>(r);
                whole->assign(first, first + have);
                whole->resize(static_cast<std::size_t>(st.st_size) > have ? static_cast<std::size_t>(st.st_size) : have);
                const long rest =
                    plat_pread(fd, whole->data() + have, whole->size() - have, static_cast<std::int64_t>(have));
                if (rest < 0) {
                    rc = PLAT_FAILED;
                    err = errno;
                } else {
                    whole->resize(have + static_cast<std::size_t>(rest));
                }
            }
        } catch (const std::bad_alloc&) {
            rc = PLAT_FAILED;
            err = ENOMEM;
        }
    }
    sys.close(fd);
    if (rc != PLAT_OK) {
        if (whole) whole->clear();
        *n = 0;
    }
    return rc == PLAT_FAILED ? noted(rc, err, path) : rc;
}

}  // namespace plat_detail

int plat_read_file(std::string_view path, std::vector<std::uint8_t>& out, std::size_t guess, bool* opened) {
    static scratch_buffer scratch;
    out.clear();
    if (guess == 0) guess = 1;
    std::uint8_t* first;
    try {
        first = scratch.room(guess);
    } catch (const std::bad_alloc&) {
        // As before: the file is opened, then its buffer is found missing.
        first = nullptr;
    }
    if (!first) {
        if (opened) *opened = false;
        if (inject(PLAT_CALL_OPEN)) return noted(open_failure(errno), errno, path);
        int fd;
        if (const int rc = checked_open(open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW), &fd, path);
            rc != PLAT_OK)
            return rc;
        if (opened) *opened = true;
        sys.close(fd);
        return noted(PLAT_FAILED, ENOMEM, path);
    }
    std::size_t n = 0;
    const int rc = read_source(path, first, guess, &out, &n, opened);
    try {
        if (rc == PLAT_OK && out.empty()) out.assign(first, first + n);
    } catch (const std::bad_alloc&) {
        return noted(PLAT_FAILED, ENOMEM, path);
    }
    return rc;
}

int plat_fdatasync(int fd) {
    if (inject(PLAT_CALL_FLUSH)) return noted(PLAT_FAILED, errno);
    return sys.fdatasync(fd) == 0 ? PLAT_OK : noted(PLAT_FAILED, errno);
}

std::int64_t plat_length(int fd) {
    if (inject(PLAT_CALL_LENGTH)) return noted(std::int64_t{-1}, errno);
    struct stat st;
    if (sys.fstat(fd, &st) != 0) return noted(std::int64_t{-1}, errno);
    return static_cast<std::int64_t>(st.st_size);
}

int plat_truncate(int fd, std::int64_t length) {
    if (inject(PLAT_CALL_TRUNC)) return noted(failure(errno), errno);
    // A file that already has the length is left alone: cutting an empty
    // file to 0 would make the file system write it out at its close.
    struct stat st;
    if (sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(length)) return PLAT_OK;
    if (sys.ftruncate(fd, static_cast<off_t>(length)) != 0)
        return noted(failure(errno), errno);
    return PLAT_OK;
}

int plat_delete(std::string_view path) {
    if (inject(PLAT_CALL_DELETE)) return noted(failure(errno), errno, path);
    std::string r;
    {
        const std::lock_guard<std::mutex> hold(path_mutex);
        listing_failed = false;
        r = resolve(to_slashes(path));
        // A file of another spelling may be there: it is not left behind
        // as if it were missing.
        if (listing_failed) return noted(PLAT_FAILED, listing_errno, path);
    }
    // A file another handle holds exclusively cannot be deleted, as under DOS
    // sharing; taking the whole-file lock ourselves tells. Only a regular
    // file is deleted: a link planted in its place is somebody else's.
    int h;
    const int fd = sys.open(r.c_str(), BASE_FILE_FLAGS | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) return PLAT_FAILED;  // nothing to delete: not noted
    if (const int opened = checked_open(fd, &h, path); opened != PLAT_OK)
        return opened == PLAT_MISSING || opened == PLAT_NOT_REGULAR ? PLAT_FAILED : opened;
    const int locked = lock_whole_file(h, path);
    if (locked != PLAT_OK) return locked;
    const int rc = sys.unlink(r.c_str());
    const int e = errno;
    sys.close(h);
    return rc == 0 ? PLAT_OK : noted(PLAT_FAILED, e, path);
}
