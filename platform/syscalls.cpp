// The system-call table every call goes through, and what tests do with it:
// count the calls, fail the n-th or slow them down; and the note of why the
// last call failed.

#include "platform/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <vector>

using namespace plat_detail;

namespace plat_detail {

sys_table sys = {
    [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
    [](int d, const char* p, int f, mode_t m) { return ::openat(d, p, f, m); },
    ::close,
    ::pread,
    ::pwrite,
    ::pwritev,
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
    ::renameat2,
    ::link,
};

fault faults[PLAT_CALL_COUNT];

thread_local unsigned long* thread_calls = nullptr;
thread_local int thread_index = 0;

std::atomic<unsigned> threads_started{0};
std::mutex ended_mutex;
std::vector<std::array<unsigned long, PLAT_CALL_COUNT>> ended_calls;

}  // namespace plat_detail

namespace {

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

// A wait before every call of a kind, in milliseconds (0: none), set by a
// test that makes the disk slow.
std::atomic<unsigned> call_delay_ms[PLAT_CALL_COUNT];

}  // namespace

namespace plat_detail {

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

thread_local plat_failure last_failure;

}  // namespace plat_detail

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
