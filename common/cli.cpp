// Help and version requests, the same for every program.
#include "common/cli.h"

#include <cstdio>
#include <string_view>

int cli_answer(int argc, char** argv, const cli_program& program) {
    // argc counts the program's name, so 2 means exactly one argument; --help beside another
    // argument gives -1 and is left to the program.
    if (argc != 2) return -1;
    const std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help" || arg == "/?") {
        std::printf("%s\n%s", program.usage, program.help);
        return 0;
    }
    if (arg == "--version") {
        std::printf("%s (vel) %s\n", program.name, VEL_RELEASE);
        return 0;
    }
    return -1;
}
