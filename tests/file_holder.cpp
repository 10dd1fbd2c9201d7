// Another program that holds a file open exclusively for a while, for the
// tests of opens that wait for a file to be let go:
//
//   file_holder FILE MS READY_FILE
//
// Opens FILE as plat_open_exclusive does, makes READY_FILE once it holds it,
// waits MS milliseconds and closes it. Exit code 0, 1 when FILE could not be
// opened.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: file_holder FILE MS READY_FILE\n");
        return 2;
    }
    int fd = -1;
    if (plat_open_exclusive(argv[1], &fd) != PLAT_OK) {
        std::fprintf(stderr, "file_holder: %s: not opened\n", argv[1]);
        return 1;
    }
    int ready = -1;
    if (plat_open_shared(argv[3], &ready) != PLAT_OK) return 1;
    plat_close(ready);
    plat_sleep_ms(static_cast<unsigned>(std::atoi(argv[2])));
    plat_close(fd);
    return 0;
}
