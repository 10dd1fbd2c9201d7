// Small helpers shared by the test suites: scratch folders, whole-file I/O and
// running the built programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using bytes_t = std::vector<std::uint8_t>;

// A new, empty folder for the running test (removed and made again each run).
std::string fresh_dir();

bytes_t read_file(const std::string& path);
void write_file(const std::string& path, const bytes_t& data);
void write_file(const std::string& path, std::string_view data);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& dir);  // sorted names

bytes_t to_bytes(std::string_view s);
std::string to_string(const bytes_t& b);

// Runs `program` (a name in the build's bin folder) with `args` in folder `cwd`,
// with the environment changes in `env` ("NAME=value", or "NAME" to unset).
// Standard output goes to *out; the result is the exit code.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, std::string* out,
                const std::vector<std::string>& env = {});

// Points the vel_base module state at `path` and opens it, creating an empty
// base as the importers do; returns vel_open's result.
int open_new_base(const std::string& path);
