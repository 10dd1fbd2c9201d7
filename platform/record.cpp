// Recording the changes a run makes to files (plat_record_changes), for the
// tests that compare what was written.

#include "platform/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace plat_detail;

// Recording puts recording versions of the table's file-changing calls in
// place and takes them out again, so that nothing is paid while it is off.
namespace {

// Non-null marks recording as on: plat_record_changes tests it before it swaps table entries. note
// appends through it unchecked, so the caller's vector must outlive the recording.
std::vector<plat_change>* change_sink = nullptr;
sys_table unrecorded;  // the entries the recording versions call
// Filled only by recording_open. A later recorded open that returns the same number overwrites the
// entry.
std::unordered_map<int, std::string> change_paths;  // by handle, since its open
// The thread that writes the base: the others' calls (workers reading
// sources) go by unrecorded, and touch nothing above.
std::thread::id recording_thread;

bool recorded_here() { return std::this_thread::get_id() == recording_thread; }

void note(plat_change::kind_t kind, std::string path, std::int64_t offset = 0, const void* bytes = nullptr,
          std::size_t n = 0) {
    plat_change c;
    c.kind = kind;
    c.path = std::move(path);
    c.offset = offset;
    // Copied, because the caller may reuse its buffer once the write has returned.
    if (n > 0) c.bytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + n);
    change_sink->push_back(std::move(c));
}

// Joins the working directory in front but does not tidy "." or "..": "a/b" in /tmp gives
// "/tmp/a/b", or "./a/b" if getcwd fails.
std::string absolute_path(const char* path) {
    if (path[0] == '/') return path;
    char cwd[4096];
    return std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
}

// Empty for a handle whose open was not recorded, such as one opened before recording began.
std::string path_of(int fd) {
    auto it = change_paths.find(fd);
    return it == change_paths.end() ? std::string() : it->second;
}

int recording_open(const char* path, int flags, mode_t mode) {
    if (!recorded_here()) return unrecorded.open(path, flags, mode);
    struct stat st;
    // Asked before the open, since afterwards an O_CREAT file exists either way.
    const bool fresh = (flags & O_CREAT) != 0 && unrecorded.stat(path, &st) != 0;
    const int fd = unrecorded.open(path, flags, mode);
    if (fd < 0) return fd;
    change_paths[fd] = absolute_path(path);
    // A new file gives CREATE alone, even with O_TRUNC. An open that neither creates nor truncates
    // notes nothing, but its path is kept for later writes.
    if (fresh)
        note(plat_change::CREATE, change_paths[fd]);
    else if (flags & O_TRUNC)
        note(plat_change::TRUNCATE, change_paths[fd], 0);
    return fd;
}

ssize_t recording_pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (!recorded_here()) return unrecorded.pwrite(fd, buf, n, off);
    const ssize_t r = unrecorded.pwrite(fd, buf, n, off);
    // Only what reached the file is noted: 60 bytes written of 100 asked for gives a 60-byte
    // change.
    if (r > 0) note(plat_change::WRITE, path_of(fd), off, buf, static_cast<std::size_t>(r));
    return r;
}

// Noted as one write of the bytes it wrote, as plat_pwrite's.
ssize_t recording_pwritev(int fd, const struct iovec* iov, int count, off_t off) {
    if (!recorded_here()) return unrecorded.pwritev(fd, iov, count, off);
    const ssize_t r = unrecorded.pwritev(fd, iov, count, off);
    if (r > 0) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(r));
        for (int i = 0; i < count && bytes.size() < static_cast<std::size_t>(r); ++i) {
            const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
            // Cuts the last piece to what was written: pieces of 4 and 6 bytes with r = 7 give 4,
            // then 3.
            const std::size_t n = std::min(iov[i].iov_len, static_cast<std::size_t>(r) - bytes.size());
            bytes.insert(bytes.end(), p, p + n);
        }
        note(plat_change::WRITE, path_of(fd), off, bytes.data(), bytes.size());
    }
    return r;
}

int recording_ftruncate(int fd, off_t length) {
    if (!recorded_here()) return unrecorded.ftruncate(fd, length);
    const int r = unrecorded.ftruncate(fd, length);
    // The new length travels in the change's offset field.
    if (r == 0) note(plat_change::TRUNCATE, path_of(fd), length);
    return r;
}

int recording_unlink(const char* path) {
    if (!recorded_here()) return unrecorded.unlink(path);
    const int r = unrecorded.unlink(path);
    if (r == 0) note(plat_change::UNLINK, absolute_path(path));
    return r;
}

int recording_fdatasync(int fd) {
    if (!recorded_here()) return unrecorded.fdatasync(fd);
    const int r = unrecorded.fdatasync(fd);
    // Stands in the sink in call order, so a reader can tell which writes came before the sync.
    if (r == 0) note(plat_change::SYNC, path_of(fd));
    return r;
}

}  // namespace

void plat_record_changes(std::vector<plat_change>* sink) {
    if (sink && !change_sink) {
        // Saved only when recording was off. A copy taken while it is on would hold the recording
        // versions, which would then call themselves without end.
        unrecorded = sys;
        sys.open = recording_open;
        sys.pwrite = recording_pwrite;
        sys.pwritev = recording_pwritev;
        sys.ftruncate = recording_ftruncate;
        sys.unlink = recording_unlink;
        sys.fdatasync = recording_fdatasync;
        recording_thread = std::this_thread::get_id();
    } else if (!sink && change_sink) {
        // Puts back just the six replaced entries, so a change made meanwhile to another entry
        // stays.
        sys.open = unrecorded.open;
        sys.pwrite = unrecorded.pwrite;
        sys.pwritev = unrecorded.pwritev;
        sys.ftruncate = unrecorded.ftruncate;
        sys.unlink = unrecorded.unlink;
        sys.fdatasync = unrecorded.fdatasync;
        change_paths.clear();
    }
    // With recording already on, a new sink only redirects later changes; the table and the
    // recorded thread stay as they were.
    change_sink = sink;
}
