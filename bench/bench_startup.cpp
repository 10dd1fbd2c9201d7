// The start-up of a writer on one base, timed in this process so that
// starting a program costs nothing in the figure: vel_open, the start-up
// check (vel_start) and closing again, `rounds` times. With `keys`, the
// start-up fills the key filter of the duplicate test too, as an importer
// that checks the history has it do.
//     bench_startup BASE [rounds] [keys]     prints the median in microseconds

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_startup BASE [rounds]\n");
        return 1;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 101;
    vel_start_keys(argc > 3 && std::string(argv[3]) == "keys");
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        vel_base.path = argv[1];
        const auto t0 = std::chrono::steady_clock::now();
        if (vel_open(VEL_TIMEOUT) != 0) return 2;
        vel_status st;
        std::string problem;
        const std::int16_t rc = vel_start(VEL_CREATE_MAX_CRCS, VEL_CREATE_SPARE_LIMIT, VEL_CREATE_SPARE_WORD,
                                          VEL_TIMEOUT, st, &problem);
        vel_close();
        const auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) {
            std::fprintf(stderr, "start-up refused the base (%d): %s\n", rc, problem.c_str());
            return 3;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    std::printf("%.1f\n", us[us.size() / 2]);
    return 0;
}
