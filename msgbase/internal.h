// Helpers shared by the library's own files.
#pragma once

#include <string>

#include "msgbase/msgbase.h"
#include "platform/platform.h"

namespace vel_detail {

enum wait_result { WAIT_OK, WAIT_FAILED, WAIT_TIMEOUT };

// The waiting rule: start time before the first attempt, retry while the
// attempt is refused, give up once `timeout` seconds have passed (0 makes one
// attempt). A monotonic clock measures the wait, so a time-out of 10 is ten
// seconds and a change of the system time neither stretches nor cuts it.
// Between attempts the process sleeps, 1 ms and then WAIT_PAUSE_MAX_MS: less
// than the gap a long writer leaves between its batches (VEL_SHARE_GAP_MS),
// so a waiter finds that gap; an attempt takes some microseconds, so waiting
// costs 1 to 2 % of a processor.
// `attempt` gives PLAT_OK, PLAT_REFUSED or PLAT_FAILED; with `retry_failures`
// (locks) every failure is retried.
constexpr unsigned WAIT_PAUSE_FIRST_MS = 1;
constexpr unsigned WAIT_PAUSE_MAX_MS = 2;
static_assert(WAIT_PAUSE_MAX_MS < VEL_SHARE_GAP_MS, "a waiter must try within the gap a long writer leaves");

template <class F>
wait_result wait_for(unsigned timeout, bool retry_failures, F attempt) {
    const std::int64_t start = plat_clock_ms();
    const std::int64_t limit = static_cast<std::int64_t>(timeout) * 1000;
    unsigned pause = WAIT_PAUSE_FIRST_MS;
    for (;;) {
        int r = attempt();
        if (r == PLAT_OK) return WAIT_OK;
        if (r != PLAT_REFUSED && !retry_failures) return WAIT_FAILED;
        const std::int64_t waited = plat_clock_ms() - start;
        if (waited >= limit) return WAIT_TIMEOUT;
        const std::int64_t left = limit - waited;
        plat_sleep_ms(static_cast<unsigned>(left < pause ? left : pause));
        pause = pause * 2 > WAIT_PAUSE_MAX_MS ? WAIT_PAUSE_MAX_MS : pause * 2;
    }
}

// Closes one of vel_base's streams, if open, and forgets it.
inline void close_stream(plat_stream*& s) {
    if (s) plat_sclose(s);
    s = nullptr;
}

inline std::string base_file(const char* ext) { return vel_base.path + ext; }

}  // namespace vel_detail
