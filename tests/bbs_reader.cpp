// A bulletin-board system's reading loop, for the tests that run importers
// beside it: it reads the newest messages of a base over and over, each with
// its fixed header locked, until the stop file appears, and checks every text
// it reads against the pattern the tests write (stress_text).
//
//   bbs_reader <base> <stop_file>
//
// Prints "reads N torn M" at the end and one line per torn record; exit code
// 0 when nothing was torn.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "tests/stress_text.h"

namespace {

bool exists(const std::string& path) { return plat_path_length(path) >= 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("usage: bbs_reader <base> <stop_file>\n");
        return 2;
    }
    const std::string base = argv[1], stop = argv[2];
    // The base is opened once it has been made, as a running system finds it.
    while (plat_path_length(base + ".VHD") < 32 && !exists(stop)) plat_sleep_ms(1);
    vel_base.path = base;
    if (vel_open(VEL_TIMEOUT) != 0) {
        std::printf("vel_open failed\n");
        return 2;
    }
    unsigned long reads = 0, torn = 0;
    bool last_round = false;
    for (;;) {
        const bool stopping = exists(stop);
        const std::int64_t records = plat_path_length(base + ".VID") / static_cast<std::int64_t>(VEL_INDEX_SIZE);
        // The newest few records, the ones being written right now.
        for (std::int64_t pos = records - 1; pos >= 0 && pos >= records - 4; --pos) {
            vel_message m;
            m.hdr.number = 0;
            m.idx_pos = static_cast<std::uint32_t>(pos);
            if (vel_find_index(m) != 0) {
                ++torn;
                std::printf("torn: index record %lld not read\n", static_cast<long long>(pos));
                continue;
            }
            if (vel_lock_msghdr(m, VEL_TIMEOUT) != 0) {
                ++torn;
                std::printf("torn: header of record %lld not locked\n", static_cast<long long>(pos));
                continue;
            }
            const std::int16_t rc = vel_read_msghdr(m);
            std::vector<std::uint8_t> text;
            const std::int16_t drc = rc == 0 ? vel_read_dfield(m, 0, text) : rc;
            (void)vel_unlock_msghdr(m);  // locked just above
            ++reads;
            const std::string t(text.begin(), text.end());
            if (rc != 0 || drc != 0 || !stress_text_ok(t)) {
                ++torn;
                std::printf("torn: record %lld message %u read %d data %d text \"%.60s\"\n",
                            static_cast<long long>(pos), m.hdr.number, rc, drc, t.c_str());
            }
            vel_free_msgmem(m);
        }
        if (last_round) break;
        last_round = stopping;  // one more round after the writers are done
    }
    std::printf("reads %lu torn %lu\n", reads, torn);
    return torn == 0 ? 0 : 1;
}
