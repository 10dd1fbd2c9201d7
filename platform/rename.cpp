// Putting a source aside under another name, and making a file or a folder
// durable by its path.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace {

int failed(int e, int* err) {
    if (err) *err = e;
    return e == ENOENT ? PLAT_MISSING : PLAT_FAILED;
}

}  // namespace

int plat_rename_new(std::string_view from, std::string_view to, int* err) {
    const std::string a = plat_resolve(from), b = plat_resolve(to);
    struct stat st;
    if (::lstat(a.c_str(), &st) != 0) return failed(errno, err);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return PLAT_OK;
    if (errno != EINVAL && errno != ENOSYS) return failed(errno, err);
    // A file system that cannot refuse to replace in the rename itself: a
    // second name, then the first one removed.
    if (::link(a.c_str(), b.c_str()) != 0) return failed(errno, err);
    if (::unlink(a.c_str()) != 0) {
        const int e = errno;
        (void)::unlink(b.c_str());
        return failed(e, err);
    }
    return PLAT_OK;
}

int plat_sync_path(std::string_view path, int* err) {
    const std::string p = plat_resolve(path);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return failed(errno, err);
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return failed(errno, err);
        const int rc = ::fsync(fd);
        const int e = errno;
        ::close(fd);
        return rc == 0 ? PLAT_OK : failed(e, err);
    }
    // A file through the layer's own calls, counted and recorded as every
    // other sync.
    int fd;
    const int opened = plat_open_read_nolink(path, &fd);
    if (opened == PLAT_MISSING) return failed(ENOENT, err);
    if (opened != PLAT_OK) return failed(plat_last_failure().err ? plat_last_failure().err : EINVAL, err);
    const int rc = plat_fdatasync(fd);
    const int e = plat_last_failure().err;
    (void)plat_close(fd);
    return rc == PLAT_OK ? PLAT_OK : failed(e ? e : EIO, err);
}
