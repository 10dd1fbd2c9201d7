// File sharing, locks, case-insensitive paths, directory search and buffered
// streams for a DOS program running on POSIX.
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

#include "platform/platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

// ---- the system-call table and fault injection -------------------------------

namespace {

struct sys_table {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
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
};

sys_table sys = {
    [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
    [](int d, const char* p, int f, mode_t m) { return ::openat(d, p, f, m); },
    ::close,
    ::pread,
    ::pwrite,
    ::fstat,
    ::stat,
    ::lstat,
    ::ftruncate,
    [](int fd, struct flock* fl) { return ::fcntl(fd, F_OFD_SETLK, fl); },
    ::unlink,
    ::opendir,
    ::readdir,
    ::closedir,
    ::time,
    ::clock_gettime,
    ::nanosleep,
    ::fdatasync,
};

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
fault faults[PLAT_CALL_COUNT];

// A fault for the workers' calls, apart from the lines that the program's own
// thread writes at each of its calls: the workers read these at each of
// theirs. `count` is shared only while a fault is armed for all workers, so
// that the threads pay for no locked instruction otherwise.
struct alignas(64) worker_fault {
    unsigned long fail_at = 0;  // 0: not armed
    int whose = PLAT_ALL_WORKERS;
    bool persistent = false;
    int err = 0;
    std::atomic<unsigned long> count{0};  // all workers' calls since it was armed
};
worker_fault worker_faults[PLAT_CALL_COUNT];

// A plat_thread's own counts, added to the shared ones when it ends, and its
// place among the threads started since the last clear.
thread_local unsigned long* thread_calls = nullptr;
thread_local int thread_index = 0;

// The plat_threads started since the last clear, and the counts of those
// that ended, by index.
std::atomic<unsigned> threads_started{0};
std::mutex ended_mutex;
std::vector<std::array<unsigned long, PLAT_CALL_COUNT>> ended_calls;

// A wait before every call of a kind, in milliseconds (0: none), set by a
// test that makes the disk slow.
std::atomic<unsigned> call_delay_ms[PLAT_CALL_COUNT];

// Counts a call of kind c; true (with errno set) when a test wants it to fail.
bool inject(plat_call c) {
    if (const unsigned d = call_delay_ms[c].load(std::memory_order_relaxed)) plat_sleep_ms(d);
    unsigned long n;
    unsigned long fail_at;
    bool persistent;
    int err;
    if (thread_calls) {
        const unsigned long mine = ++thread_calls[c];
        worker_fault& f = worker_faults[c];
        if (f.fail_at == 0) return false;
        if (f.whose == PLAT_ALL_WORKERS)
            n = f.count.fetch_add(1, std::memory_order_relaxed) + 1;
        else if (f.whose == thread_index)
            n = mine;
        else
            return false;
        fail_at = f.fail_at;
        persistent = f.persistent;
        err = f.err;
    } else {
        fault& f = faults[c];
        n = f.calls.load(std::memory_order_relaxed) + 1;
        f.calls.store(n, std::memory_order_relaxed);
        if (f.fail_at == 0) return false;
        fail_at = f.fail_at;
        persistent = f.persistent;
        err = f.err;
    }
    if (n == fail_at || (persistent && n > fail_at)) {
        errno = err;
        return true;
    }
    return false;
}

// Why the last call that failed on this thread failed (plat_last_failure).
thread_local plat_failure last_failure;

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

bool is_refusal(int e) { return e == EACCES || e == EAGAIN || e == EPERM || e == EBUSY; }

// The result for a call that failed with errno `e`.
int failure(int e) { return is_refusal(e) ? PLAT_REFUSED : PLAT_FAILED; }

// The result for an open that failed: sharing conflicts show in the locks
// taken after an open, never in the open itself, so access rights refused
// there (EACCES, EPERM) fail at once instead of being waited out.
int open_failure(int e) { return e == EAGAIN || e == EBUSY ? PLAT_REFUSED : PLAT_FAILED; }

}  // namespace

void plat_fail_nth_on(int whose, plat_call call, unsigned nth, int err, bool from_then_on) {
    fault& own = faults[call];
    worker_fault& worker = worker_faults[call];
    own.fail_at = 0;
    worker.fail_at = 0;
    if (whose == PLAT_OWN_THREAD) {
        own.fail_at = own.calls + nth;
        own.threads_off = false;
        own.persistent = from_then_on;
        own.err = err;
        return;
    }
    // A worker's calls are counted from its start, all workers' from now.
    worker.fail_at = nth;
    worker.whose = whose;
    worker.persistent = from_then_on;
    worker.err = err;
    worker.count = 0;
}

const plat_failure& plat_last_failure() { return last_failure; }

void plat_forget_failure() {
    last_failure.err = 0;
    last_failure.path.clear();
}

void plat_fail_nth(plat_call call, unsigned nth, int err, bool from_then_on) {
    plat_fail_nth_on(PLAT_OWN_THREAD, call, nth, err, from_then_on);
    faults[call].threads_off = true;
}

void plat_fail_clear() {
    for (auto& f : faults) {
        f.calls = 0;
        f.merged = 0;
        f.fail_at = 0;
        f.threads_off = false;
        f.persistent = false;
        f.err = 0;
    }
    for (auto& f : worker_faults) f.fail_at = 0;
    threads_started = 0;
    const std::lock_guard<std::mutex> hold(ended_mutex);
    ended_calls.clear();
}

void plat_delay_calls(plat_call call, unsigned ms) { call_delay_ms[call].store(ms, std::memory_order_relaxed); }

unsigned long plat_call_count(plat_call call) { return faults[call].calls + faults[call].merged; }

unsigned long plat_call_count_on(int whose, plat_call call) {
    if (whose == PLAT_OWN_THREAD) return faults[call].calls;
    if (whose == PLAT_ALL_WORKERS) return faults[call].merged;
    const std::lock_guard<std::mutex> hold(ended_mutex);
    return whose >= 0 && static_cast<std::size_t>(whose) < ended_calls.size() ? ended_calls[whose][call] : 0;
}

unsigned plat_threads_started() { return threads_started; }

std::thread plat_thread(std::function<void()> body) {
#ifdef __GLIBC__
    // Threads that allocate and free message by message would otherwise make
    // the C library grow and trim their memory areas every few messages (an
    // mprotect or brk call each time): it is kept for reuse instead.
    static std::once_flag tuned;
    std::call_once(tuned, [] {
        (void)mallopt(M_TRIM_THRESHOLD, 64 << 20);
        (void)mallopt(M_TOP_PAD, 1 << 20);
        (void)mallopt(M_MMAP_THRESHOLD, 16 << 20);
    });
#endif
    // Numbered here, on the thread that starts them, so that the k-th is the
    // same one in every run.
    const int index = static_cast<int>(threads_started.fetch_add(1));
    return std::thread([body = std::move(body), index] {
#ifdef __GLIBC__
        // The thread's own area grown once, not a page at a time (volatile:
        // an allocation freed unused may be left out otherwise).
        void* volatile room = std::malloc(8 << 20);
        std::free(room);
#endif
        std::array<unsigned long, PLAT_CALL_COUNT> counts{};
        thread_calls = counts.data();
        thread_index = index;
        body();
        thread_calls = nullptr;
        for (std::size_t c = 0; c < PLAT_CALL_COUNT; ++c) faults[c].merged.fetch_add(counts[c], std::memory_order_relaxed);
        try {
            const std::lock_guard<std::mutex> hold(ended_mutex);
            if (ended_calls.size() <= static_cast<std::size_t>(index)) ended_calls.resize(index + 1);
            ended_calls[index] = counts;
        } catch (const std::bad_alloc&) {
            // Only plat_call_count_on misses them.
        }
    });
}

namespace {

// Whether a fault is armed that counts the calls of a run on one thread.
bool one_thread_faults_armed() {
    for (const auto& f : faults)
        if (f.fail_at != 0 && f.threads_off) return true;
    return false;
}

}  // namespace

// ---- recording changes -------------------------------------------------------------

// Recording puts recording versions of the table's file-changing calls in
// place and takes them out again, so that nothing is paid while it is off.
namespace {

std::vector<plat_change>* change_sink = nullptr;
sys_table unrecorded;  // the entries the recording versions call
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
    if (n > 0) c.bytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + n);
    change_sink->push_back(std::move(c));
}

std::string absolute_path(const char* path) {
    if (path[0] == '/') return path;
    char cwd[4096];
    return std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
}

std::string path_of(int fd) {
    auto it = change_paths.find(fd);
    return it == change_paths.end() ? std::string() : it->second;
}

int recording_open(const char* path, int flags, mode_t mode) {
    if (!recorded_here()) return unrecorded.open(path, flags, mode);
    struct stat st;
    const bool fresh = (flags & O_CREAT) != 0 && unrecorded.stat(path, &st) != 0;
    const int fd = unrecorded.open(path, flags, mode);
    if (fd < 0) return fd;
    change_paths[fd] = absolute_path(path);
    if (fresh)
        note(plat_change::CREATE, change_paths[fd]);
    else if (flags & O_TRUNC)
        note(plat_change::TRUNCATE, change_paths[fd], 0);
    return fd;
}

ssize_t recording_pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (!recorded_here()) return unrecorded.pwrite(fd, buf, n, off);
    const ssize_t r = unrecorded.pwrite(fd, buf, n, off);
    if (r > 0) note(plat_change::WRITE, path_of(fd), off, buf, static_cast<std::size_t>(r));
    return r;
}

int recording_ftruncate(int fd, off_t length) {
    if (!recorded_here()) return unrecorded.ftruncate(fd, length);
    const int r = unrecorded.ftruncate(fd, length);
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
    if (r == 0) note(plat_change::SYNC, path_of(fd));
    return r;
}

}  // namespace

bool plat_threads_allowed() {
    const char* threads = plat_getenv("VEL_THREADS");
    // A test's fault armed by plat_fail_nth is counted in the calls of a
    // run without threads.
    if ((threads && std::strcmp(threads, "1") == 0) || one_thread_faults_armed()) return false;
    // Under a limit of address space (ulimit -v) the C library's memory
    // areas for more threads may not fit, and every allocation on such a
    // thread tries again to map one: a run took twenty times as long.
    struct rlimit as;
    return !(getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY);
}

void plat_record_changes(std::vector<plat_change>* sink) {
    if (sink && !change_sink) {
        unrecorded = sys;
        sys.open = recording_open;
        sys.pwrite = recording_pwrite;
        sys.ftruncate = recording_ftruncate;
        sys.unlink = recording_unlink;
        sys.fdatasync = recording_fdatasync;
        recording_thread = std::this_thread::get_id();
    } else if (!sink && change_sink) {
        sys.open = unrecorded.open;
        sys.pwrite = unrecorded.pwrite;
        sys.ftruncate = unrecorded.ftruncate;
        sys.unlink = unrecorded.unlink;
        sys.fdatasync = unrecorded.fdatasync;
        change_paths.clear();
    }
    change_sink = sink;
}

// ---- paths -------------------------------------------------------------------

namespace {

std::string to_slashes(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool exists(const std::string& path) {
    struct stat st;
    return sys.stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return sys.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of a folder by their upper-cased spelling: the first in name order
// of those equal without regard to case. Read once per folder, and again
// when a name is not found in it (it may be new).
struct listing {
    std::unordered_map<std::string, std::string> by_upper;
};
std::unordered_map<std::string, listing> listings;

std::string upper_of(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = upper(c);
    return u;
}

// The next entry of a listing; nullptr at its end, or with *failed set when
// the folder could not be read further (readdir tells the two apart by errno
// only). A test's fault counts per listing and fails it at its first read.
struct dirent* next_entry(DIR* d, bool* failed) {
    if (*failed) return nullptr;
    errno = 0;
    struct dirent* e = sys.readdir(d);
    if (!e && errno != 0) *failed = true;
    return e;
}

// A folder whose listing failed part-way: the names it did not give may be
// the one asked for, so a look-up there fails with EIO instead of finding
// nothing.
// A folder that cannot be opened for listing, but for one that is not there
// (nothing in it to find), counts the same. listing_errno: why.
bool listing_failed = false;
int listing_errno = 0;

bool read_listing(const std::string& dir, listing& l) {
    DIR* d = sys.opendir(dir.empty() ? "." : dir.c_str());
    if (!d) {
        if (errno != ENOENT && errno != ENOTDIR) {
            listing_failed = true;
            listing_errno = errno;
        }
        return false;
    }
    l.by_upper.clear();
    bool failed = inject(PLAT_CALL_LIST);
    while (struct dirent* e = next_entry(d, &failed)) {
        std::string n(e->d_name);
        auto [it, fresh] = l.by_upper.emplace(upper_of(n), n);
        if (!fresh && n < it->second) it->second = n;
    }
    const int e = errno;
    sys.closedir(d);
    if (failed) {
        listing_failed = true;
        listing_errno = e;
    }
    return !failed;
}

// The first entry of `dir` equal to `name` without regard to case, in name order.
std::string find_nocase(const std::string& dir, const std::string& name) {
    const std::string key = upper_of(name);
    auto it = listings.find(dir);
    if (it != listings.end()) {
        auto hit = it->second.by_upper.find(key);
        if (hit != it->second.by_upper.end()) return hit->second;
    }
    listing& l = listings[dir];
    if (!read_listing(dir, l)) {
        listings.erase(dir);
        return {};
    }
    auto hit = l.by_upper.find(key);
    return hit == l.by_upper.end() ? std::string() : hit->second;
}

// Folders resolved before: spelled path -> path on disk. A folder found once
// is used for the rest of the run.
std::unordered_map<std::string, std::string> dir_cache;
// Files opened before under another spelling: spelled path -> path on disk.
std::unordered_map<std::string, std::string> file_cache;

std::string dir_of(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : (slash == 0 ? "/" : p.substr(0, slash));
}

std::string last_of(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The folder `dir` is known to be found under another spelling.
const std::string* known_elsewhere(const std::string& dir) {
    auto it = dir_cache.find(dir);
    return it != dir_cache.end() && it->second != dir ? &it->second : nullptr;
}

std::string resolve_dir(const std::string& dir) {
    if (dir.empty()) return dir;
    auto it = dir_cache.find(dir);
    if (it != dir_cache.end()) return it->second;
    if (exists(dir)) {
        dir_cache[dir] = dir;
        return dir;
    }

    std::string cur = dir[0] == '/' ? "/" : "";
    std::size_t i = 0;
    while (i < dir.size()) {
        std::size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        std::string comp = dir.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        std::string candidate = join(cur, comp);
        if (comp != "." && comp != ".." && !exists(candidate)) {
            std::string match = find_nocase(cur, comp);
            if (!match.empty()) candidate = join(cur, match);
        }
        cur = candidate;
    }
    // Only a folder that exists is remembered: one made later is found then.
    if (is_dir(cur)) dir_cache[dir] = cur;
    return cur;
}

std::string resolve(const std::string& p) {
    if (p.empty()) return p;
    const std::string dir = dir_of(p);
    const std::string last = last_of(p);
    // Where the folder is known under another spelling the exact path cannot
    // exist: look there first.
    if (const std::string* rdir = known_elsewhere(dir)) {
        const std::string joined = join(*rdir, last);
        if (exists(joined)) return joined;
    } else if (exists(p)) {
        return p;
    }
    std::string rdir = resolve_dir(dir);
    std::string joined = join(rdir, last);
    if (last.empty() || last == "." || last == ".." || exists(joined)) return joined;
    std::string match = find_nocase(rdir, last);
    return match.empty() ? joined : join(rdir, match);
}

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
folder_handle source_folder;

// Opens dir/name (name a single component) for reading with `flags`.
// The source folder's handle, used under this held shared (its opens are
// made on read-ahead threads, several at once, while the caller's thread
// opens base files) and taken under it held alone.
std::shared_mutex source_mutex;

int open_read_in(const std::string& dir, const std::string& name, int flags) {
    if (dir.empty() || dir[0] != '/' || name.empty() || name == "." || name == "..")
        return sys.open(join(dir, name).c_str(), flags, 0666);
    {
        const std::shared_lock<std::shared_mutex> use(source_mutex);
        if (source_folder.fd >= 0 && source_folder.dir == dir)
            return sys.openat(source_folder.fd, name.c_str(), flags, 0666);
    }
    const std::lock_guard<std::shared_mutex> hold(source_mutex);
    if (source_folder.fd < 0 || source_folder.dir != dir) {
        if (source_folder.fd >= 0) sys.close(source_folder.fd);
        source_folder.dir = dir;
        source_folder.fd = sys.open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        // Without a handle (a folder that is not there says so the same way).
        if (source_folder.fd < 0) return sys.open(join(dir, name).c_str(), flags, 0666);
    }
    return sys.openat(source_folder.fd, name.c_str(), flags, 0666);
}

// The path caches above are shared by the caller's thread and a read-ahead
// thread: every use of them holds this. The opens themselves are made
// outside it, but for the look-ups by the path rules.
std::mutex path_mutex;

// Opens `path` with `flags`; a name seen before under another spelling is tried
// first where it was found, so the common case costs a single open.
int open_path(std::string_view path, int flags) {
    std::string p = to_slashes(path);
    const int existing = (flags & ~O_CREAT) | O_CLOEXEC;
    const bool reading = (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0;
    const std::string dir = dir_of(p), last = last_of(p);
    int fd;
    std::string rdir;
    {
        const std::lock_guard<std::mutex> hold(path_mutex);
        if (const std::string* known = known_elsewhere(dir)) rdir = *known;
    }
    if (!rdir.empty()) {
        // The folder is known under another spelling: open the file there.
        fd = reading ? open_read_in(rdir, last, existing) : sys.open(join(rdir, last).c_str(), existing, 0666);
        if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    }
    // The exact spelling always wins, also over a match found before.
    fd = reading ? open_read_in(dir, last, existing) : sys.open(p.c_str(), existing, 0666);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    const std::lock_guard<std::mutex> hold(path_mutex);
    auto it = file_cache.find(p);
    if (it != file_cache.end()) {
        fd = sys.open(it->second.c_str(), existing, 0666);
        if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    }
    listing_failed = false;
    std::string r = resolve(p);
    if (listing_failed) {
        errno = listing_errno;
        return -1;
    }
    if (r != p)
        file_cache[p] = r;
    else if (it != file_cache.end())
        file_cache.erase(it);
    return sys.open(r.c_str(), flags | O_CLOEXEC, 0666);
}

}  // namespace

std::string plat_resolve(std::string_view path) {
    const std::lock_guard<std::mutex> hold(path_mutex);
    return resolve(to_slashes(path));
}

void plat_forget_paths() {
    {
        const std::lock_guard<std::mutex> hold(path_mutex);
        listings.clear();
        dir_cache.clear();
        file_cache.clear();
    }
    const std::lock_guard<std::shared_mutex> source(source_mutex);
    if (source_folder.fd >= 0) sys.close(source_folder.fd);
    source_folder.fd = -1;
    source_folder.dir.clear();
}

// ---- locks ---------------------------------------------------------------------

namespace {

struct held_lock {
    int fd;
    std::uint32_t off, len;  // len 0: the whole file, held by an exclusive open
};
std::vector<held_lock> held;  // the locks this process holds, per handle

bool overlaps(const held_lock& h, std::uint64_t off, std::uint64_t end) {
    const std::uint64_t h_end = h.len == 0 ? UINT64_MAX : std::uint64_t{h.off} + h.len;
    return off < h_end && h.off < end;
}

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

// ---- handles -------------------------------------------------------------------

namespace {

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

namespace {

// A single read call (retried only when interrupted): the count, 0 at the
// end, -1 on error.
long read_once(int fd, void* buf, std::size_t n, std::int64_t off) {
    for (;;) {
        if (inject(PLAT_CALL_READ)) return noted(-1L, errno);
        ssize_t r = sys.pread(fd, buf, n, static_cast<off_t>(off));
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return noted(-1L, errno);
    }
}

}  // namespace

long plat_pread_once(int fd, void* buf, std::size_t n, std::int64_t off) { return read_once(fd, buf, n, off); }

namespace {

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
int read_source(std::string_view path, std::uint8_t* first, std::size_t guess, std::vector<std::uint8_t>* whole,
                std::size_t* n, bool* opened, plat_file_info* info = nullptr) {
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

}  // namespace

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

// ---- reading ahead ----------------------------------------------------------------

// With a thread, the worker reads the files into a ring of bytes, each file's
// bytes in one piece, and the taker uses them where they lie. The two meet
// under the lock once in many files, not once a file: the worker publishes
// what it has read, and the taker gives back the room of the files it is
// done with.
struct plat_read_ahead {
    std::size_t count = 0;
    std::function<std::string(std::size_t)> path_of;
    // Paths found as the reading goes (count is then unknown: SIZE_MAX).
    std::function<bool(std::string*)> next_path;
    std::size_t guess = 0;
    // The step after each read, and the room its output may take after the
    // file's bytes; a piece of the ring holds both.
    plat_read_step step;
    std::size_t step_room = 0;
    std::size_t piece = 0;
    std::size_t next = 0;  // the next file to take

    scratch_buffer scratch;  // for reading on the taker's thread

    struct slot {
        int rc = PLAT_OK;
        bool opened = false;
        std::uint64_t at = 0;  // where its bytes begin, counted through the ring
        std::size_t n = 0;
        std::size_t made = 0;  // the step's bytes, right after the file's
        std::string path;  // paths found as it goes: the one read (and the path of a failure)
        plat_file_info info;
        int err = 0;  // a failure's error number
    };
    static constexpr std::size_t SLOTS = 512;  // files ahead at most
    static constexpr std::size_t GROUP = 64;      // files the worker reads between meetings, at most
    static constexpr std::size_t GIVE_BACK = 16;  // files the taker takes between givings back
    std::unique_ptr<slot[]> slots;
    std::unique_ptr<std::uint8_t[]> ring;
    std::size_t cap = 0;

    std::thread worker;
    std::mutex m;
    std::condition_variable more;  // for the taker
    std::condition_variable room;  // for the worker
    // Under m:
    std::size_t filled = 0;        // files read
    std::uint64_t filled_to = 0;   // ring bytes they take, up to here
    std::size_t consumed = 0;      // files the taker is done with
    std::uint64_t freed_to = 0;    // ring bytes before this may be used again
    std::uint64_t waits_at = 0;    // where the waiting worker reads next
    bool stop = false, taker_waits = false, worker_waits = false;
    bool finished = false;         // filled is the number of files

    std::size_t seen_filled = 0;    // the taker's view of `filled`
    std::size_t consumed_seen = 0;  // and of `consumed`

    // Whether file i can be read into the ring at (aligned) `at`.
    bool fits(std::size_t i, std::uint64_t at, std::size_t done_files, std::uint64_t free_from) const {
        return i - done_files < SLOTS && at + piece - free_from <= cap;
    }
    // The start of the next piece at or after `w`: a piece never wraps round
    // the ring's end.
    std::uint64_t aligned(std::uint64_t w) const {
        const std::size_t pos = static_cast<std::size_t>(w % cap);
        return cap - pos < piece ? w + (cap - pos) : w;
    }
    // The two meet once in many files: a waiting worker goes on once half
    // the ring is free, a waiting taker (at file `consumed`) once half of it
    // or half the slots are read, the worker can read no more, or the files
    // end. Under m.
    bool worker_may_go() const {
        return stop || (filled - consumed < SLOTS / 2 && waits_at + piece - freed_to <= cap / 2);
    }
    bool taker_may_go() const {
        return finished || (filled > consumed && (filled - consumed >= SLOTS / 2 ||
                                                  filled_to - freed_to >= cap / 2 || worker_waits));
    }

    void run() {
        std::size_t my_consumed = 0, published = 0;
        std::uint64_t my_freed = 0, w = 0;
        std::size_t i = 0;
        for (; i < count; ++i) {
            if (!fits(i, aligned(w), my_consumed, my_freed) || i - published >= GROUP) {
                std::unique_lock<std::mutex> lock(m);
                filled = published = i;
                filled_to = w;
                if (!fits(i, aligned(w), consumed, freed_to)) {
                    waits_at = aligned(w);
                    worker_waits = true;
                    if (taker_waits) more.notify_one();
                    while (!worker_may_go()) room.wait(lock);
                    worker_waits = false;
                } else if (taker_waits && taker_may_go()) {
                    more.notify_one();
                }
                if (stop) return;
                my_consumed = consumed;
                my_freed = freed_to;
            }
            w = aligned(w);
            slot& s = slots[i % SLOTS];
            s.at = w;
            s.made = 0;
            if (next_path) {
                bool more_files;
                try {
                    more_files = next_path(&s.path);
                } catch (const std::bad_alloc&) {
                    more_files = false;  // the rest is left to the caller
                }
                if (!more_files) break;
                s.n = 0;
                s.opened = false;
                s.rc = s.path.empty() ? PLAT_MISSING
                                      : read_source(s.path, ring.get() + w % cap, guess, nullptr, &s.n, &s.opened,
                                                    &s.info);
                s.err = last_failure.err;
            } else {
                std::uint8_t* at = ring.get() + w % cap;
                try {
                    s.rc = read_source(path_of(i), at, guess, nullptr, &s.n, &s.opened);
                } catch (const std::bad_alloc&) {
                    s.rc = PLAT_FAILED;  // its path could not be made
                    s.n = 0;
                    last_failure.err = ENOMEM;
                    last_failure.path.clear();
                }
                // What failed is told to the taker with the file's path.
                s.err = last_failure.err;
                if (s.rc == PLAT_FAILED || s.rc == PLAT_REFUSED || s.rc == PLAT_NOT_REGULAR) {
                    try {
                        s.path = last_failure.path;
                    } catch (const std::bad_alloc&) {
                        s.path.clear();
                    }
                }
                if (s.rc == PLAT_OK && step) {
                    try {
                        s.made = step(std::span<const std::uint8_t>(at, s.n), at + s.n, step_room);
                    } catch (const std::exception&) {
                        s.made = 0;  // the taker does the work itself
                    }
                }
            }
            w += s.n + s.made;
        }
        const std::lock_guard<std::mutex> lock(m);
        filled = i;
        finished = true;
        if (taker_waits) more.notify_one();
    }

    // Its ring and its thread, where threads may be used. Without room or a
    // thread to be had, each file is read when it is taken.
    void start(std::size_t ahead_bytes) {
        if (!plat_threads_allowed()) return;
        try {
            cap = std::max(ahead_bytes, 4 * piece);  // half of it holds a piece and its padding
            ring.reset(new std::uint8_t[cap]);
            slots.reset(new slot[SLOTS]);
            worker = plat_thread([this] { run(); });
        } catch (const std::exception&) {
        }
    }

    // Waits (the taker) until file i is read or the files end before it;
    // whether it is there.
    bool wait_for(std::size_t i) {
        // The room of the files taken is given back every few files (a
        // lock no one else holds, as a rule), so that a worker out of room
        // goes on as soon as half of it is free.
        if (i < seen_filled && i - consumed_seen < GIVE_BACK) return true;
        std::unique_lock<std::mutex> lock(m);
        // The files before this one are done with.
        consumed = consumed_seen = i;
        if (i > 0) {
            const slot& done = slots[(i - 1) % SLOTS];
            freed_to = done.at + done.n + done.made;
        }
        if (worker_waits && worker_may_go()) room.notify_one();
        if (i >= filled) {
            while (!taker_may_go()) {
                taker_waits = true;
                more.wait(lock);
                taker_waits = false;
            }
        }
        seen_filled = filled;
        return i < filled;
    }
};

plat_read_ahead* plat_read_ahead_start(std::size_t count, std::function<std::string(std::size_t)> path_of,
                                       std::size_t guess, std::size_t ahead_bytes, plat_read_step step,
                                       std::size_t step_room) {
    auto* r = new plat_read_ahead;
    r->count = count;
    r->path_of = std::move(path_of);
    r->guess = guess == 0 ? 1 : guess;
    if (step) {
        r->step = std::move(step);
        r->step_room = step_room;
    }
    r->piece = r->guess + r->step_room;
    if (r->count > 1) r->start(ahead_bytes);
    return r;
}

int plat_read_ahead_next(plat_read_ahead* r, std::span<const std::uint8_t>* bytes, bool* opened,
                         std::span<const std::uint8_t>* made) {
    *bytes = {};
    if (made) *made = {};
    if (r->next >= r->count) {
        if (opened) *opened = false;
        return PLAT_MISSING;
    }
    const std::size_t i = r->next++;
    if (!r->worker.joinable()) {
        std::uint8_t* first;
        try {
            first = r->scratch.room(r->guess);
        } catch (const std::bad_alloc&) {
            if (opened) *opened = false;
            return PLAT_LONGER;  // the caller reads it its own way
        }
        std::size_t n = 0;
        const int rc = read_source(r->path_of(i), first, r->guess, nullptr, &n, opened);
        *bytes = std::span<const std::uint8_t>(first, n);
        return rc;
    }
    (void)r->wait_for(i);  // every one of the count is read
    const plat_read_ahead::slot& s = r->slots[i % plat_read_ahead::SLOTS];
    if (s.rc == PLAT_FAILED || s.rc == PLAT_REFUSED || s.rc == PLAT_NOT_REGULAR) (void)noted(0, s.err, s.path);
    if (opened) *opened = s.opened;
    *bytes = std::span<const std::uint8_t>(r->ring.get() + s.at % r->cap, s.n);
    if (made && s.made > 0) *made = std::span<const std::uint8_t>(bytes->data() + s.n, s.made);
    return s.rc;
}

plat_read_ahead* plat_read_ahead_start_found(std::function<bool(std::string*)> next_path, std::size_t guess,
                                             std::size_t ahead_bytes) {
    auto* r = new plat_read_ahead;
    r->count = SIZE_MAX;
    r->next_path = std::move(next_path);
    r->guess = guess == 0 ? 1 : guess;
    r->piece = r->guess;
    r->start(ahead_bytes);
    return r;
}

int plat_read_ahead_next_found(plat_read_ahead* r, std::span<const std::uint8_t>* bytes, const std::string** path,
                               plat_file_info* info) {
    static const std::string none;
    *bytes = {};
    *path = &none;
    if (!r->worker.joinable()) return PLAT_LONGER;
    const std::size_t i = r->next;
    if (!r->wait_for(i)) return PLAT_MISSING;
    ++r->next;
    const plat_read_ahead::slot& s = r->slots[i % plat_read_ahead::SLOTS];
    *path = &s.path;
    if (s.rc != PLAT_OK && s.rc != PLAT_LONGER && s.rc != PLAT_MISSING) (void)noted(0, s.err, s.path);
    if (s.rc != PLAT_OK) return s.rc;
    *info = s.info;
    *bytes = std::span<const std::uint8_t>(r->ring.get() + s.at % r->cap, s.n);
    return PLAT_OK;
}

void plat_read_ahead_stop(plat_read_ahead* r) {
    if (!r) return;
    if (r->worker.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(r->m);
            r->stop = true;
        }
        r->room.notify_one();
        r->worker.join();
    }
    delete r;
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

int plat_path_kind(std::string_view path) {
    if (inject(PLAT_CALL_LENGTH)) return noted(PLAT_FAILED, errno, path);
    const std::lock_guard<std::mutex> hold(path_mutex);
    listing_failed = false;
    const std::string r = resolve(to_slashes(path));
    if (listing_failed) return noted(PLAT_FAILED, listing_errno, path);
    struct stat st;
    if (sys.lstat(r.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PLAT_MISSING : noted(PLAT_FAILED, errno, path);
    return S_ISREG(st.st_mode) ? PLAT_OK : PLAT_NOT_REGULAR;
}

bool plat_is_folder(std::string_view path) {
    const std::lock_guard<std::mutex> hold(path_mutex);
    std::string p = to_slashes(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    listing_failed = false;
    const std::string r = p.empty() ? "." : resolve_dir(p);
    if (listing_failed) return noted(false, listing_errno, path);
    struct stat st;
    if (sys.stat(r.c_str(), &st) != 0) return noted(false, errno, path);
    return S_ISDIR(st.st_mode) ? true : noted(false, ENOTDIR, path);
}

std::int64_t plat_path_length(std::string_view path) {
    if (inject(PLAT_CALL_LENGTH)) return noted(std::int64_t{-2}, errno, path);
    const std::lock_guard<std::mutex> hold(path_mutex);
    listing_failed = false;
    const std::string r = resolve(to_slashes(path));
    if (listing_failed) return noted(std::int64_t{-2}, listing_errno, path);
    struct stat st;
    if (sys.stat(r.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? -1 : noted(std::int64_t{-2}, errno, path);
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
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

// ---- buffered streams ------------------------------------------------------------

struct plat_stream {
    int fd = -1;
    bool writable = false;
    bool source = false;     // see plat_sopen_source
    std::int64_t end = -1;   // a source's end, once a short read showed it
    std::size_t cap = PLAT_STREAM_BUFSIZE;  // buffer size
    std::int64_t pos = 0;  // where the next read or write happens
    std::unique_ptr<std::uint8_t[]> buf;
    std::int64_t buf_off = 0;  // file offset of buf[0]
    std::size_t buf_len = 0;   // bytes held (read-ahead or pending writes)
    enum { IDLE, READING, WRITING } mode = IDLE;
    bool eof = false;
    bool err = false;
};

namespace {

// Whether read-ahead holds the byte at `pos`.
bool buffered(const plat_stream* s, std::int64_t pos) {
    return s->mode == plat_stream::READING && pos >= s->buf_off &&
           pos < s->buf_off + static_cast<std::int64_t>(s->buf_len);
}

int stream_flush(plat_stream* s) {
    if (s->mode == plat_stream::WRITING && s->buf_len > 0) {
        std::size_t n = s->buf_len;
        s->buf_len = 0;
        s->mode = plat_stream::IDLE;
        if (inject(PLAT_CALL_FLUSH)) {
            s->err = true;
            return noted(-1, errno);
        }
        if (plat_pwrite(s->fd, s->buf.get(), n, s->buf_off) != static_cast<long>(n)) {
            s->err = true;
            return -1;
        }
        return 0;
    }
    s->buf_len = 0;
    s->mode = plat_stream::IDLE;
    return 0;
}

// Makes the buffer hold read-ahead at s->pos; false at end of file or error.
bool stream_fill(plat_stream* s) {
    if (buffered(s, s->pos)) return true;
    if (stream_flush(s) != 0) return false;
    if (s->end >= 0 && s->pos >= s->end) {
        s->eof = true;
        return false;
    }
    // One read: a short one is what the file has now, and the next fill
    // finds the end (a source's is known from it).
    long r = read_once(s->fd, s->buf.get(), s->cap, s->pos);
    if (r < 0) {
        s->err = true;
        return false;
    }
    if (s->source && static_cast<std::size_t>(r) < s->cap) s->end = s->pos + r;
    if (r == 0) {
        s->eof = true;
        return false;
    }
    s->mode = plat_stream::READING;
    s->buf_off = s->pos;
    s->buf_len = static_cast<std::size_t>(r);
    return true;
}

}  // namespace

plat_stream* plat_sopen(int fd, bool writable, std::size_t bufsize) {
    if (!plat_alloc_ok()) return nullptr;
    auto* s = new (std::nothrow) plat_stream;
    if (!s) return noted(nullptr, ENOMEM);
    s->cap = bufsize < 16 ? 16 : bufsize;
    s->buf.reset(new (std::nothrow) std::uint8_t[s->cap]);
    if (!s->buf) {
        delete s;
        return noted(nullptr, ENOMEM);
    }
    s->fd = fd;
    s->writable = writable;
    return s;
}

plat_stream* plat_sopen_source(int fd, std::size_t bufsize) {
    plat_stream* s = plat_sopen(fd, false, bufsize);
    if (s) s->source = true;
    return s;
}

int plat_sclose(plat_stream* s) {
    if (!s) return -1;
    int rc = stream_flush(s);
    if (plat_close(s->fd) != 0) rc = -1;
    delete s;
    return rc;
}

int plat_sfd(const plat_stream* s) { return s->fd; }

int plat_sseek(plat_stream* s, std::int64_t off, int whence) {
    if (inject(PLAT_CALL_SEEK)) return noted(-1, errno);
    // A source opened for reading only keeps what it read ahead when the
    // new position lies in it: no other program writes a source.
    if (!s->writable && whence == PLAT_SEEK_SET && buffered(s, off)) {
        s->pos = off;
        s->eof = false;
        return 0;
    }
    if (stream_flush(s) != 0) return -1;
    std::int64_t base = 0;
    if (whence == PLAT_SEEK_CUR) {
        base = s->pos;
    } else if (whence == PLAT_SEEK_END) {
        base = plat_length(s->fd);
        if (base < 0) return -1;
    }
    if (base + off < 0) return noted(-1, EINVAL);
    s->pos = base + off;
    s->eof = false;
    return 0;
}

std::int64_t plat_stell(const plat_stream* s) { return s->pos; }

std::size_t plat_sread(plat_stream* s, void* buf, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < n) {
        if (buffered(s, s->pos)) {
            std::size_t at = static_cast<std::size_t>(s->pos - s->buf_off);
            std::size_t take = std::min(n - got, s->buf_len - at);
            std::memcpy(out + got, s->buf.get() + at, take);
            got += take;
            s->pos += static_cast<std::int64_t>(take);
            continue;
        }
        if (n - got >= s->cap) {
            // Large reads go straight to the caller.
            if (stream_flush(s) != 0) break;
            long r = plat_pread(s->fd, out + got, n - got, s->pos);
            if (r < 0) {
                s->err = true;
                break;
            }
            got += static_cast<std::size_t>(r);
            s->pos += r;
            if (got < n) s->eof = true;
            break;
        }
        if (!stream_fill(s)) break;
    }
    return got;
}

std::size_t plat_swrite(plat_stream* s, const void* buf, std::size_t n) {
    if (n == 0) return 0;
    if (!s->writable) {
        s->err = true;
        return 0;
    }
    const auto* in = static_cast<const std::uint8_t*>(buf);
    if (s->mode != plat_stream::WRITING ||
        s->buf_off + static_cast<std::int64_t>(s->buf_len) != s->pos) {
        if (stream_flush(s) != 0) return 0;
        s->mode = plat_stream::WRITING;
        s->buf_off = s->pos;
        s->buf_len = 0;
    }
    if (s->buf_len + n <= s->cap) {
        std::memcpy(s->buf.get() + s->buf_len, in, n);
        s->buf_len += n;
        s->pos += static_cast<std::int64_t>(n);
        return n;
    }
    // Fill the buffer, write it out, then either write the rest directly or
    // start a new buffer with it.
    std::size_t done = s->cap - s->buf_len;
    std::memcpy(s->buf.get() + s->buf_len, in, done);
    s->buf_len = s->cap;
    s->pos += static_cast<std::int64_t>(done);
    if (stream_flush(s) != 0) return 0;
    std::size_t rest = n - done;
    if (rest >= s->cap) {
        long w = plat_pwrite(s->fd, in + done, rest, s->pos);
        if (w < 0) w = 0;
        s->pos += w;
        if (static_cast<std::size_t>(w) != rest) s->err = true;
        return done + static_cast<std::size_t>(w);
    }
    s->mode = plat_stream::WRITING;
    s->buf_off = s->pos;
    std::memcpy(s->buf.get(), in + done, rest);
    s->buf_len = rest;
    s->pos += static_cast<std::int64_t>(rest);
    return n;
}

char* plat_sgets(plat_stream* s, char* buf, int n) {
    if (n <= 0) return nullptr;
    std::size_t room = static_cast<std::size_t>(n - 1);
    std::size_t got = 0;
    bool line_end = false;
    while (got < room && !line_end) {
        if (!stream_fill(s)) break;
        std::size_t at = static_cast<std::size_t>(s->pos - s->buf_off);
        std::size_t avail = std::min(room - got, s->buf_len - at);
        const std::uint8_t* src = s->buf.get() + at;
        const void* lf = std::memchr(src, '\n', avail);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - src) + 1 : avail;
        std::memcpy(buf + got, src, take);
        got += take;
        s->pos += static_cast<std::int64_t>(take);
        line_end = lf != nullptr;
    }
    if (got == 0) return nullptr;
    buf[got] = '\0';
    return buf;
}

int plat_sflush(plat_stream* s) { return stream_flush(s); }
void plat_sclearerr(plat_stream* s) {
    s->eof = false;
    s->err = false;
}
bool plat_seof(const plat_stream* s) { return s->eof; }
bool plat_serror(const plat_stream* s) { return s->err; }

std::int64_t plat_slength(plat_stream* s) {
    // A source has no pending writes, and its read-ahead stays good.
    if (!s->source && stream_flush(s) != 0) return -1;
    return plat_length(s->fd);
}

// ---- directory search ---------------------------------------------------------------

namespace {

// '*' any run, '?' one byte, no case.
bool wild_match(const char* p, const char* n) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n) {
        if (*p == '*') {
            star = p++;
            resume = n;
        } else if (*p == '?' || (*p && upper(*p) == upper(*n))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

bool dos_match(const std::string& pattern, const std::string& name) {
    if (wild_match(pattern.c_str(), name.c_str())) return true;
    // "NAME.*" also takes a name that has no extension at all.
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
        name.find('.') == std::string::npos)
        return wild_match(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
    return false;
}


}  // namespace

std::vector<plat_dirent> plat_find(std::string_view pattern, bool details, int* result,
                                   std::vector<std::string>* not_regular) {
    const std::lock_guard<std::mutex> hold(path_mutex);
    int ignored;
    int& rc = result ? *result : ignored;
    rc = PLAT_OK;
    if (not_regular) not_regular->clear();
    std::vector<plat_dirent> out;
    const std::string p = to_slashes(pattern);
    const std::string dir = dir_of(p);
    const std::string last = last_of(p);
    if (last.empty()) return out;
    if (last.find_first_of("*?") == std::string::npos) {
        // No wildcard: the one file the name reaches, found by the path rules
        // (its exact spelling first) without reading the whole directory; a
        // name the user gave is followed through a link, as it is opened.
        if (last[0] == '.') return out;
        const std::string* elsewhere = known_elsewhere(dir);
        std::string path = elsewhere ? join(*elsewhere, last) : p;
        struct stat st;
        if (sys.stat(path.c_str(), &st) != 0) {
            listing_failed = false;
            path = resolve(p);
            if (listing_failed) {
                rc = noted(PLAT_FAILED, listing_errno, pattern);
                return out;
            }
            if (sys.stat(path.c_str(), &st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR)
                    rc = noted(PLAT_FAILED, errno, pattern);
                else if (!is_dir(dir.empty() ? "." : resolve_dir(dir)))
                    rc = listing_failed ? noted(PLAT_FAILED, listing_errno, dir) : noted(PLAT_MISSING, ENOENT, dir);
                return out;
            }
        }
        if (!S_ISREG(st.st_mode)) return out;
        plat_dirent ent;
        ent.name = last_of(path);
        if (ent.name[0] == '.') return out;
        ent.size = static_cast<std::uint64_t>(st.st_size);
        ent.mtime = static_cast<std::int64_t>(st.st_mtime);
        // Quietly: a TZ not understood is reported where a time is used,
        // not by every search that may never look at the stamps.
        plat_time_to_dos(plat_current_zone(true), ent.mtime, &ent.dos_date, &ent.dos_time);
        out.push_back(std::move(ent));
        return out;
    }
    // A listing starts a new walk over sources: their folder is taken anew.
    {
        const std::lock_guard<std::shared_mutex> source(source_mutex);
        if (source_folder.fd >= 0) sys.close(source_folder.fd);
        source_folder.fd = -1;
    }
    listing_failed = false;
    std::string rdir = resolve_dir(dir);
    // A folder above whose listing failed may be there in another spelling.
    if (listing_failed) {
        rc = noted(PLAT_FAILED, listing_errno, dir);
        return out;
    }
    DIR* d = sys.opendir(rdir.empty() ? "." : rdir.c_str());
    if (!d) {
        rc = noted(errno == ENOENT || errno == ENOTDIR ? PLAT_MISSING : PLAT_FAILED, errno, dir.empty() ? "." : dir);
        return out;
    }
    const plat_zone zone = plat_current_zone(true);
    bool failed = inject(PLAT_CALL_LIST);
    while (struct dirent* e = next_entry(d, &failed)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !dos_match(last, name)) continue;
        plat_dirent ent;
        ent.name = name;
        // The entry itself, never what a link in its place points to: a
        // link is no ordinary file. Its own type tells a regular file, a
        // link or a folder without a call, when only the names are wanted.
        bool regular = e->d_type == DT_REG, folder = e->d_type == DT_DIR;
        if (details || (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_DIR)) {
            struct stat st;
            // Gone since the listing: as if it had never been there.
            if (sys.lstat(join(rdir, name).c_str(), &st) != 0) continue;
            regular = S_ISREG(st.st_mode);
            folder = S_ISDIR(st.st_mode);
            ent.size = static_cast<std::uint64_t>(st.st_size);
            ent.mtime = static_cast<std::int64_t>(st.st_mtime);
            plat_time_to_dos(zone, ent.mtime, &ent.dos_date, &ent.dos_time);
        }
        if (regular)
            out.push_back(std::move(ent));
        else if (not_regular && !folder)
            not_regular->push_back(std::move(name));
    }
    const int listing_err = errno;
    sys.closedir(d);
    if (failed) rc = noted(PLAT_FAILED, listing_err, dir.empty() ? "." : dir);
    // Sorted in place, upper-casing as it compares: a folder of many
    // thousands of messages takes no second copy of its names.
    const auto before = [](const std::string& a, const std::string& b) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const char ua = upper(a[i]), ub = upper(b[i]);
            if (ua != ub) return static_cast<unsigned char>(ua) < static_cast<unsigned char>(ub);
        }
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    };
    std::sort(out.begin(), out.end(), [&](const plat_dirent& a, const plat_dirent& b) { return before(a.name, b.name); });
    if (not_regular) std::sort(not_regular->begin(), not_regular->end(), before);
    return out;
}

// ---- time, environment, memory -----------------------------------------------------

std::int64_t plat_time() { return static_cast<std::int64_t>(sys.time(nullptr)); }

std::int64_t plat_clock_ms() {
    struct timespec ts;
    sys.clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void plat_sleep_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (sys.nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const char* plat_getenv(const char* name) { return std::getenv(name); }

void* plat_library_open(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

void* plat_library_symbol(void* library, const char* name) { return library ? ::dlsym(library, name) : nullptr; }

bool plat_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

int plat_setenv(const char* name, const char* value) {
    return value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

bool plat_alloc_ok() { return !inject(PLAT_CALL_ALLOC) || noted(false, ENOMEM); }

namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t TABLE_IN_HUGE_PAGES = std::size_t{1} << 20;
std::size_t huge_rounded(std::size_t n) { return (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }
}  // namespace

void* plat_alloc_table(std::size_t n) {
    if (!plat_alloc_ok()) return nullptr;
    if (n < TABLE_IN_HUGE_PAGES) return std::calloc(n ? n : 1, 1);
    // Huge pages must start on their own boundary: the mapping is made one
    // page larger and cut to the aligned part.
    const std::size_t len = huge_rounded(n);
    void* m = mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (aligned > start) (void)munmap(m, aligned - start);
    if (const std::size_t tail = start + len + HUGE_PAGE - (aligned + len))
        (void)munmap(reinterpret_cast<void*>(aligned + len), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    (void)madvise(p, len, MADV_HUGEPAGE);  // a hint: without it the table works the same
#endif
    return p;
}

void plat_free_table(void* p, std::size_t n) {
    if (!p) return;
    if (n < TABLE_IN_HUGE_PAGES)
        std::free(p);
    else
        (void)munmap(p, huge_rounded(n));
}
