// Help and version requests, the same for every program, and the command line
// of our own programs.
#include "common/cli.h"

#include <cstdio>
#include <string_view>
#include <utility>

namespace {

// Answers requests for help and version and turns a command line into a list of options and
// operands. cli_answer looks only for a request that stands alone, while cli_parse reads the whole
// line against a table of options; both print through the same two helpers. cli_parse notes the
// first error and the first request as it reads and decides at its end which one counts. The items
// it returns point into the caller's option table, which must outlive them.
void print_help(const cli_program& program) { std::printf("%s\n%s", program.usage, program.help); }

void print_version(const cli_program& program) {
    // VEL_COPYRIGHT is the copyright line of LICENSE, whose licence the build
    // checks is this one.
    std::printf("%s (vel) %s\n%s\n"
                "License MIT: free to use, change and redistribute, with this notice kept.\n"
                "There is NO WARRANTY, to the extent permitted by law.\n",
                program.name, VEL_RELEASE, VEL_COPYRIGHT);
}

}  // namespace

int cli_answer(int argc, char** argv, const cli_program& program) {
    // Exactly one argument counts: 'prog --help x' gets -1 and is left to the program.
    if (argc != 2) return -1;
    const std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help" || arg == "/?") {
        print_help(program);
        return 0;
    }
    if (arg == "--version") {
        print_version(program);
        return 0;
    }
    return -1;
}

void cli_warn_ignored(int argc, char** argv, int first, const cli_program& program) {
    for (int i = first; i < argc; ++i) std::fprintf(stderr, "%s: extra argument '%s' ignored\n", program.name, argv[i]);
}

int cli_usage_error(const cli_program& program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.name, what.c_str(), program.name);
    return CLI_USAGE;
}

int cli_parse(int argc, char** argv, const cli_program& program, std::span<const cli_option> options,
              std::vector<cli_arg>& out) {
    out.clear();
    if (argc == 2 && std::string_view(argv[1]) == "/?") {
        print_help(program);
        return 0;
    }
    enum { NONE, HELP, VERSION } asked = NONE;
    std::string error;  // the first usage error; told only when nothing was asked
    // Only the first error is kept, and reading goes on after it so that a later --help can still
    // be answered.
    const auto fail = [&error](std::string what) {
        if (error.empty()) error = std::move(what);
    };
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // The size test makes operands of '-' and of an empty argument before a[1] is looked at.
        if (options_end || a.size() < 2 || a[0] != '-') {
            out.push_back({nullptr, std::string(a)});
        } else if (a == "--") {
            options_end = true;
        } else if (a[1] == '-') {
            const std::size_t eq = a.find('=');
            // For '--charset=CS' eq is 9, so the 7 characters from position 2 give 'charset'.
            const std::string_view name = a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
            const std::string spelled = "--" + std::string(name);
            const cli_option* found = nullptr;
            for (const cli_option& o : options)
                if (o.name && name == o.name) found = &o;
            const bool builtin = name == "help" || name == "version";
            if (!found && !builtin) {
                fail("unknown option '" + spelled + "'");
            } else if (builtin || !found->takes_value) {
                if (eq != std::string_view::npos)
                    fail("option '" + spelled + "' takes no value");
                else if (builtin && asked == NONE)
                    asked = name == "help" ? HELP : VERSION;
                else if (!builtin)
                    out.push_back({found, {}});
            } else if (eq != std::string_view::npos) {
                // The first '=' splits: '--a=b=c' has the value 'b=c', and '--a=' has an empty
                // one.
                out.push_back({found, std::string(a.substr(eq + 1))});
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, '--' included, and ++i keeps
                // the loop from reading it a second time.
                out.push_back({found, argv[++i]});
            } else {
                fail("option '" + spelled + "' needs a value");
            }
        } else {
            for (std::size_t k = 1; k < a.size(); ++k) {
                const char letter = a[k];
                const std::string spelled = std::string("-") + letter;
                // Tested before the table, so an entry with the letter h would never be reached.
                if (letter == 'h') {
                    if (asked == NONE) asked = HELP;
                    continue;
                }
                const cli_option* found = nullptr;
                for (const cli_option& o : options)
                    if (o.letter != 0 && o.letter == letter) found = &o;
                if (!found) {
                    // The rest of the group means nothing once a letter is unknown.
                    fail("unknown option '" + spelled + "'");
                    break;
                }
                if (!found->takes_value) {
                    out.push_back({found, {}});
                    continue;
                }
                // If n takes a value, '-vn5' gives v and then n with '5'; '-vn 5' gives the same
                // through the next argument.
                if (k + 1 < a.size())
                    out.push_back({found, std::string(a.substr(k + 1))});
                else if (i + 1 < argc)
                    out.push_back({found, argv[++i]});
                else
                    fail("option '" + spelled + "' needs a value");
                break;
            }
        }
    }
    if (asked == HELP) print_help(program);
    if (asked == VERSION) print_version(program);
    // A request wins over an error: 'prog --bad --help' prints the help and returns 0.
    if (asked != NONE) return 0;
    if (!error.empty()) return cli_usage_error(program, error);
    return CLI_GO;
}
