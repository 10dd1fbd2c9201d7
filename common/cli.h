// The answers every program gives when asked for help or for its version.
#pragma once

struct cli_program {
    const char* name;   // as --version shows it
    const char* usage;  // the usage line, without its line end
    const char* help;   // the arguments and what the program does, lines ending in '\n'
};

// When the only argument is -h, --help or /?, prints the usage line and the
// help text on standard output; when it is --version, prints the program's
// name and the project's version. Returns the exit code, 0, in those cases and
// -1 for every other command line, which the program then handles as always.
int cli_answer(int argc, char** argv, const cli_program& program);
