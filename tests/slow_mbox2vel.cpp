// mbox2vel on a slow disk, for the tests of writers that share a base: every
// write waits DELAY milliseconds before it is made, until the file FAST_FILE
// (when given) appears, after which the rest of the run goes at full speed.
//
//   slow_mbox2vel DELAY MAILBOX BASE [FAST_FILE]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mboximport/mbox.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: slow_mbox2vel DELAY MAILBOX BASE [FAST_FILE]\n");
        return 2;
    }
    plat_delay_calls(PLAT_CALL_WRITE, static_cast<unsigned>(std::atoi(argv[1])));
    std::atomic<bool> done{false};
    std::thread watch([&] {
        if (argc < 5) return;
        while (!done && !std::filesystem::exists(argv[4])) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        plat_delay_calls(PLAT_CALL_WRITE, 0);
    });
    char name[] = "mbox2vel";
    char* args[] = {name, argv[2], argv[3], nullptr};
    const int rc = mbox2vel_main(3, args);
    done = true;
    watch.join();
    return rc;
}
