// Threads: plat_thread, which counts a worker's calls apart from the
// program's own thread, and whether threads may be used at all.

#include "platform/internal.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

using namespace plat_detail;

unsigned plat_threads_started() { return threads_started; }

// Its counts are set for the whole of its body, and only there.
bool plat_on_worker_thread() { return thread_calls != nullptr; }

void plat_threads_tune_memory() {
    if (!plat_threads_allowed()) return;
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
}

namespace {

// The error number a worker's throw is handed over as.
int thrown_error() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EIO;
    } catch (...) {
        return EIO;
    }
}

}  // namespace

std::thread plat_thread(std::function<void()> body, plat_handover_core* to) {
    // Numbered here, on the thread that starts them, so that the k-th is the
    // same one in every run.
    const int index = static_cast<int>(threads_started.fetch_add(1));
    return std::thread([body = std::move(body), index, to] {
#ifdef __GLIBC__
        // The thread's own area grown once, not a page at a time (volatile:
        // an allocation freed unused may be left out otherwise).
        void* volatile room = std::malloc(8 << 20);
        std::free(room);
#endif
        std::array<unsigned long, PLAT_CALL_COUNT> counts{};
        thread_calls = counts.data();
        thread_index = index;
        int err = 0;
        if (to) {
            try {
                body();
            } catch (...) {
                err = thrown_error();
            }
        } else {
            body();
        }
        thread_calls = nullptr;
        for (std::size_t c = 0; c < PLAT_CALL_COUNT; ++c) faults[c].merged.fetch_add(counts[c], std::memory_order_relaxed);
        try {
            const std::lock_guard<std::mutex> hold(ended_mutex);
            if (ended_calls.size() <= static_cast<std::size_t>(index)) ended_calls.resize(index + 1);
            ended_calls[index] = counts;
        } catch (const std::bad_alloc&) {
            // Only plat_call_count_on misses them.
        }
        // Last: once every producer has ended, the taker may go on to join.
        if (to) to->producer_ended(err);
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

unsigned plat_processors() {
    // A mask for more processors than cpu_set_t holds is asked again in a
    // larger set.
    for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return 1;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1;
        if (err != EINVAL) return 1;
    }
    return 1;
}

bool plat_threads_allowed() {
    const char* threads = plat_getenv("VEL_THREADS");
    // A test's fault armed by plat_fail_nth is counted in the calls of a
    // run without threads.
    if ((threads && std::strcmp(threads, "1") == 0) || one_thread_faults_armed()) return false;
    // Under a limit of address space (ulimit -v) the C library's memory
    // areas for more threads may not fit, and every allocation on such a
    // thread tries again to map one: a run took twenty times as long.
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) return false;
    // On one processor a worker only takes turns with the thread that waits
    // for it, and every hand-over costs a switch between them.
    return plat_processors() > 1;
}
