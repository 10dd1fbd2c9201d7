// Time, environment, loading libraries, and memory.

#include "platform/internal.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

using namespace plat_detail;

std::int64_t plat_time() { return static_cast<std::int64_t>(sys.time(nullptr)); }

// Counts from an arbitrary start, so only differences between two readings mean anything; setting
// the wall clock does not disturb them.
std::int64_t plat_clock_ms() {
    struct timespec ts;
    sys.clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void plat_sleep_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal cuts the sleep short and leaves the remaining time in ts, so the next round sleeps
    // only the rest.
    while (sys.nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const char* plat_getenv(const char* name) { return std::getenv(name); }

void* plat_library_open(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

void* plat_library_symbol(void* library, const char* name) { return library ? ::dlsym(library, name) : nullptr; }

bool plat_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// A null value removes the variable; an existing one is overwritten.
int plat_setenv(const char* name, const char* value) {
    return value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

bool plat_alloc_ok() { return !inject(PLAT_CALL_ALLOC) || noted(false, ENOMEM); }

namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t TABLE_IN_HUGE_PAGES = std::size_t{1} << 20;
std::size_t huge_rounded(std::size_t n) { return (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }
}  // namespace

// Zeroed memory on either path, or null on failure; plat_free_table gives it back.
void* plat_alloc_table(std::size_t n) {
    if (!plat_alloc_ok()) return nullptr;
    // A size of 0 still asks for one byte, so that null means failure alone.
    if (n < TABLE_IN_HUGE_PAGES) return std::calloc(n ? n : 1, 1);
    // Huge pages must start on their own boundary: the mapping is made one
    // page larger and cut to the aligned part.
    const std::size_t len = huge_rounded(n);
    void* m = mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(m);
    // With a 2 MiB table mapped at 3 MiB, the mapping ends at 7 MiB and aligned is 4 MiB: 1 MiB is
    // cut in front and 1 MiB behind.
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

// n must be the size given to plat_alloc_table: it chooses between free and munmap, and gives the
// length to unmap.
void plat_free_table(void* p, std::size_t n) {
    if (!p) return;
    if (n < TABLE_IN_HUGE_PAGES)
        std::free(p);
    else
        (void)munmap(p, huge_rounded(n));
}
