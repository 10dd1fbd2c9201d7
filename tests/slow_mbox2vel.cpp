// mbox2vel on a slow disk, for the tests of writers that share a base: every
// write waits DELAY milliseconds before it is made.
//
//   slow_mbox2vel DELAY MAILBOX BASE
#include <cstdio>
#include <cstdlib>

#include "mboximport/mbox.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: slow_mbox2vel DELAY MAILBOX BASE\n");
        return 2;
    }
    plat_delay_calls(PLAT_CALL_WRITE, static_cast<unsigned>(std::atoi(argv[1])));
    char name[] = "mbox2vel";
    char* args[] = {name, argv[2], argv[3], nullptr};
    return mbox2vel_main(3, args);
}
