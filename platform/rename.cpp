// Putting a source aside under another name, and making a file or a folder
// durable by its path.

#include "platform/internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

using namespace plat_detail;

namespace {

std::string resolved(std::string_view path) {
    const std::lock_guard<std::mutex> hold(path_mutex);
    return resolve(to_slashes(path));
}

}  // namespace

int plat_rename_new(std::string_view from, std::string_view to) {
    if (inject(PLAT_CALL_DELETE)) return noted(PLAT_FAILED, errno, from);
    const std::string a = resolved(from), b = resolved(to);
    struct stat st;
    if (sys.lstat(a.c_str(), &st) != 0) return errno == ENOENT ? PLAT_MISSING : noted(PLAT_FAILED, errno, from);
    if (sys.renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return PLAT_OK;
    if (errno != EINVAL && errno != ENOSYS) return noted(PLAT_FAILED, errno, to);
    // A file system that cannot refuse to replace in the rename itself: a
    // second name, then the first one removed.
    if (sys.link(a.c_str(), b.c_str()) != 0) return noted(PLAT_FAILED, errno, to);
    if (sys.unlink(a.c_str()) != 0) {
        const int e = errno;
        (void)sys.unlink(b.c_str());
        return noted(PLAT_FAILED, e, from);
    }
    return PLAT_OK;
}

int plat_sync_path(std::string_view path) {
    const std::string p = resolved(path);
    struct stat st;
    if (sys.lstat(p.c_str(), &st) != 0) return errno == ENOENT ? PLAT_MISSING : noted(PLAT_FAILED, errno, path);
    int fd;
    if (S_ISDIR(st.st_mode)) {
        if (inject(PLAT_CALL_OPEN)) return noted(PLAT_FAILED, errno, path);
        fd = sys.open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return errno == ENOENT ? PLAT_MISSING : noted(PLAT_FAILED, errno, path);
    } else {
        // A file never through a link: the sync is of the file the program wrote.
        const int opened = plat_open_read_nolink(path, &fd);
        if (opened == PLAT_MISSING) return PLAT_MISSING;
        if (opened != PLAT_OK) return opened == PLAT_NOT_REGULAR ? noted(PLAT_FAILED, 0, path) : PLAT_FAILED;
    }
    // Counted, failed and recorded as every other sync.
    const int rc = plat_fdatasync(fd);
    if (rc != PLAT_OK) noted(rc, plat_last_failure().err, path);
    sys.close(fd);
    return rc;
}
