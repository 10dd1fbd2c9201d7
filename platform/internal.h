// What the platform's own files share: the system-call table, the counts
// tests fail calls by, the note of a failure, the path rules and caches, the
// locks held and the reading of a source. Included by platform/*.cpp only;
// everything outside platform/ goes through platform.h.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace plat_detail {

// ---- the system-call table and fault injection -------------------------------

struct sys_table {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
    ssize_t (*pwritev)(int fd, const struct iovec* iov, int count, off_t off);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*ftruncate)(int fd, off_t length);
    int (*setlk)(int fd, struct flock* fl);
    int (*unlink)(const char* path);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* d);
    int (*closedir)(DIR* d);
    time_t (*time)(time_t* t);
    int (*clock_gettime)(clockid_t id, struct timespec* ts);
    int (*nanosleep)(const struct timespec* req, struct timespec* rem);
    int (*fdatasync)(int fd);
    // Putting a source aside (rename.cpp): a rename that never replaces, and
    // the second name of a file system that cannot refuse to replace in one.
    int (*renameat2)(int olddir, const char* from, int newdir, const char* to, unsigned flags);
    int (*link)(const char* from, const char* to);
};

// Shared: every file calls the system through it, and recording swaps its
// file-changing entries.
extern sys_table sys;

// A plat_thread counts its calls on its own and adds them to `merged` when it
// ends; `calls` counts the others, the program's own thread, without a locked
// instruction (a call takes a few). Faults are armed only while no
// plat_thread runs, so the threads read what is armed without a lock.
struct alignas(64) fault {  // a line of its own: threads count other kinds at once
    std::atomic<unsigned long> calls{0};  // calls since the last clear, outside plat_threads
    std::atomic<unsigned long> merged{0};  // those of plat_threads that ended
    unsigned long fail_at = 0;  // 0: not armed
    bool threads_off = false;  // armed by plat_fail_nth: no thread starts meanwhile
    bool persistent = false;
    int err = 0;
};

// Shared with threads.cpp, which adds an ended plat_thread's counts here.
extern fault faults[PLAT_CALL_COUNT];

// A plat_thread's own counts, added to the shared ones when it ends, and its
// place among the threads started since the last clear.
// Shared with threads.cpp, which sets them on each plat_thread it starts.
extern thread_local unsigned long* thread_calls;
extern thread_local int thread_index;

// The plat_threads started since the last clear, and the counts of those
// that ended, by index.
// Shared with threads.cpp, which numbers the threads and keeps their counts.
extern std::atomic<unsigned> threads_started;
extern std::mutex ended_mutex;
extern std::vector<std::array<unsigned long, PLAT_CALL_COUNT>> ended_calls;  // GUARDED_BY(ended_mutex)

// Counts a call of kind c; true (with errno set) when a test wants it to fail.
// Shared: every call of the table is counted here first.
bool inject(plat_call c);

// Why the last call that failed on this thread failed (plat_last_failure).
// Shared: every file notes its failures here (noted), and the read-ahead
// worker hands its own over to the taker.
extern thread_local plat_failure last_failure;

// Notes that a call failed with errno `e` (0: no error number of its own) on
// `path`; gives `rc`, the call's result, so that a return can note it.
template <class T>
T noted(T rc, int e, std::string_view path = {}) {
    last_failure.err = e;
    try {
        last_failure.path.assign(path);
    } catch (const std::bad_alloc&) {
        last_failure.path.clear();
    }
    return rc;
}

inline bool is_refusal(int e) { return e == EACCES || e == EAGAIN || e == EPERM || e == EBUSY; }

// The result for a call that failed with errno `e`. Shared with locks.cpp
// and handles.cpp, whose calls fail alike.
inline int failure(int e) { return is_refusal(e) ? PLAT_REFUSED : PLAT_FAILED; }

// ---- paths -------------------------------------------------------------------

// The path rules, shared with handles.cpp and search.cpp, which look names
// up by them.
std::string to_slashes(std::string_view path);
std::string join(const std::string& dir, const std::string& name);
bool is_dir(const std::string& path);
std::string dir_of(const std::string& p);
std::string last_of(const std::string& p);

// Here, not in paths.cpp, so that it is inlined into a search's sort, which
// compares by it byte by byte.
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string resolve_dir(const std::string& dir);
std::string resolve(const std::string& p);
// The folder `dir` is known to be found under another spelling.
const std::string* known_elsewhere(const std::string& dir);

// The next entry of a listing; nullptr at its end, or with *failed set when
// the folder could not be read further (readdir tells the two apart by errno
// only). A test's fault counts per listing and fails it at its first read.
// Shared with search.cpp, which lists a folder the same way.
struct dirent* next_entry(DIR* d, bool* failed);

// A folder whose listing failed part-way: the names it did not give may be
// the one asked for, so a look-up there fails with EIO instead of finding
// nothing.
// A folder that cannot be opened for listing, but for one that is not there
// (nothing in it to find), counts the same. listing_errno: why.
// Shared with handles.cpp and search.cpp, whose look-ups fail the same way.
extern bool listing_failed;  // GUARDED_BY(path_mutex)
extern int listing_errno;    // GUARDED_BY(path_mutex)

// Sources are read one after another from one folder: they are opened
// relative to a handle of that folder, kept until a source from another
// folder is opened or a folder is searched, so that the folder's path is not
// walked again for each. Only absolute folders are kept (a relative one
// depends on the working folder), and the handle reaches the folder the path
// named when it was taken; a name not found through it is looked up by its
// path as before. Files opened for writing always go by their path.
struct folder_handle {
    std::string dir;  // as spelled, separators as '/'
    int fd = -1;
    ~folder_handle() {
        if (fd >= 0) sys.close(fd);
    }
};

// Shared with search.cpp: a listing closes the handle.
extern folder_handle source_folder;  // GUARDED_BY(source_mutex)

// The source folder's handle, used under this held shared (its opens are
// made on read-ahead threads, several at once, while the caller's thread
// opens base files) and taken under it held alone.
extern std::shared_mutex source_mutex;

// The path caches of paths.cpp are shared by the caller's thread and a read-ahead
// thread: every use of them holds this. The opens themselves are made
// outside it, but for the look-ups by the path rules.
// Shared with handles.cpp and search.cpp, which look paths up under it.
extern std::mutex path_mutex;

// Opens `path` with `flags`; a name seen before under another spelling is tried
// first where it was found, so the common case costs a single open.
// Shared with handles.cpp, whose opens all go by it.
int open_path(std::string_view path, int flags);

// ---- locks ---------------------------------------------------------------------

struct held_lock {
    int fd;
    std::uint32_t off, len;  // len 0: the whole file, held by an exclusive open
};

// Shared with handles.cpp: an exclusive open holds a lock here, and closing
// a handle forgets its locks.
extern std::vector<held_lock> held;  // the locks this process holds, per handle

// Shared with handles.cpp, which takes the whole-file lock of an exclusive open.
int setlk(int fd, short type, std::int64_t off, std::int64_t len);

// ---- handles -------------------------------------------------------------------

// A single read call (retried only when interrupted): the count, 0 at the
// end, -1 on error.
// Shared with streams.cpp, which fills its buffer by it.
long read_once(int fd, void* buf, std::size_t n, std::int64_t off);

// The whole of the source `path`, read-only, with as few calls as its size
// allows: its first `guess` bytes into `first` (room for that many), *n of
// them; a file that fills them is measured and read whole into `*whole`
// instead (then *n is 0), or without `whole` left as PLAT_LONGER.
// plat_read_file's results.
// The file is one a folder's listing found: the open is
// plat_open_read_nolink's (no symbolic link followed, a regular file only,
// else PLAT_NOT_REGULAR with *opened false), so that an entry planted as a
// link never reads its target. With `info` its length and time are told,
// and a file of `guess` bytes or more is left unread.
// Shared with readahead.cpp, whose worker reads every source by it.
int read_source(std::string_view path, std::uint8_t* first, std::size_t guess, std::vector<std::uint8_t>* whole,
                std::size_t* n, bool* opened, plat_file_info* info = nullptr);

// A buffer kept from file to file, so that no byte is cleared that a read
// fills anyway.
struct scratch_buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::uint8_t* room(std::size_t n) {
        if (size < n) {
            bytes.reset(new std::uint8_t[n]);
            size = n;
        }
        return bytes.get();
    }
};

}  // namespace plat_detail
