// The answers every program gives when asked for help or for its version, and
// the command lines of the programs that are ours (mbox2vel, veldump), read the
// way Unix tools read theirs.
#pragma once

#include <span>
#include <string>
#include <vector>

struct cli_program {
    const char* name;   // as --version and the lines on standard error show it
    const char* usage;  // the usage line, without its line end
    const char* help;   // the arguments and what the program does, lines ending in '\n'
};

// Exit code of a command line that cannot be run as it stands.
constexpr int CLI_USAGE = 2;
// cli_parse's result when the program goes on with what it read.
constexpr int CLI_GO = -1;

// When the only argument is -h, --help or /?, prints the usage line and the
// help text on standard output; when it is --version, prints the program's
// name, the project's version and its copyright and licence lines. Returns the
// exit code, 0, in those cases and -1 for every other command line, which the
// program then handles as always.
int cli_answer(int argc, char** argv, const cli_program& program);

// For the design's programs, which keep their own argument handling: one line
// on standard error ("fido2vel: extra argument 'y' ignored") for each of
// argv[first] to argv[argc - 1].
void cli_warn_ignored(int argc, char** argv, int first, const cli_program& program);

// An option of one of our own programs.
struct cli_option {
    char letter;       // -v; 0: none
    const char* name;  // --json, without the dashes; nullptr: none
    bool takes_value;  // -n N, -nN, --charset CS, --charset=CS
};

// One item of a command line read by cli_parse, in the order given.
struct cli_arg {
    const cli_option* option;  // one of the program's options; nullptr: an operand
    std::string value;         // the operand, or the option's value
};

// Reads a command line as Unix tools do: letters may be grouped (-vc), a
// letter's value is the rest of its argument or the next argument, a long
// option's value follows '=' or is the next argument, "--" ends the options
// and "-" alone is an operand. -h, --help and --version are taken anywhere
// before "--" (the first of them is answered, whatever else the line holds),
// and /? as the only argument.
// Returns CLI_GO with `out` filled; 0 after the help or the version was
// printed on standard output; CLI_USAGE after an unknown option, or one
// without its value or with a value it does not take, was named on standard
// error by cli_usage_error.
int cli_parse(int argc, char** argv, const cli_program& program, std::span<const cli_option> options,
              std::vector<cli_arg>& out);

// Prints "PROG: what" and "Try 'PROG --help'." on standard error; returns
// CLI_USAGE.
int cli_usage_error(const cli_program& program, const std::string& what);
