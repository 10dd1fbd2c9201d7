// Small helpers shared by the test suites: scratch folders, whole-file I/O and
// running the built programs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

using bytes_t = std::vector<std::uint8_t>;

// Puts an environment variable back as it was when the object goes away.
struct scoped_env {
    explicit scoped_env(const char* name);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
    const char* name;
    bool was_set = false;
    std::string value;
};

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
// with the environment changes in `env` ("NAME=value", or "NAME" to unset),
// through `launcher` when one is given (shell text that ends in a command
// taking the rest as its arguments, e.g. "exec prlimit --fsize=1024").
// Standard output goes to *out and standard error to *err (when given); the
// result is the exit code, -1 when the program did not exit by itself.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, std::string* out,
                const std::vector<std::string>& env = {}, const std::string& launcher = "",
                std::string* err = nullptr);

// `s` as one word of a shell command.
std::string shell_quote(const std::string& s);

struct run_result {
    int rc = -1;
    std::string out;
    std::string err;  // standard error
};
// run_program with both outputs kept.
run_result run(const std::string& program, const std::string& cwd, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {"TZ=GMT0"}, const std::string& launcher = "");

// `program` run twice, each time in a new folder that `setup` fills: [0] with
// VEL_THREADS=1 added to `env`, [1] with its threads.
struct two_runs {
    std::string dir[2];
    run_result r[2];
};
two_runs run_with_and_without_threads(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      const std::function<void(const std::string& dir)>& setup,
                                      const std::string& launcher = "");

// Runs `program` on a source folder `source` holding the one file `name`
// (`source_arg` is how the source is named on the command line) with each
// base vel_open refuses: a header file of another identifier or of an older
// version, a folder that is not there. Each run must end with exit code 1 and
// "vel_open returned %d\n", the header file as it was and nothing created.
void expect_refused_bases_end_run(const std::string& program, const std::string& source, const std::string& name,
                                  const bytes_t& data, const std::string& source_arg);

// A program's xxx_main run in this process, so that the platform layer's
// fault injection reaches it: in folder `cwd`, with `args` after the program
// name, standard output kept; afterwards what program exit would close is
// closed. Standard error is kept too. The platform layer forgets what it
// learnt of folders first, as a new process knows nothing of them.
run_result run_here(int (*main_fn)(int, char**), const std::string& cwd, const std::vector<std::string>& args);

// The kinds of call a fault sweep fails in turn, each with the error given.
struct sweep_fault {
    plat_call call;
    const char* name;
    int err;
};
extern const std::vector<sweep_fault> SWEEP_FAULTS;

// How many calls of each kind were made since the last plat_fail_clear.
using call_counts = std::array<unsigned long, PLAT_CALL_COUNT>;
call_counts calls_so_far();

// A fault sweep after a clean run that made `calls`: for each kind of
// SWEEP_FAULTS and each n up to the number of such calls, `make(dir)` prepares a new folder under `root`, `run_fn(dir)` runs
// with the n-th such call failing, and `check(dir, result)` judges the run. Stops
// at the test's first failure; returns the number of runs.
unsigned sweep_each_fault(const call_counts& calls, const std::string& root, const std::function<void(const std::string&)>& make,
                          const std::function<run_result(const std::string&)>& run_fn,
                          const std::function<void(const std::string&, const run_result&)>& check);

// The threaded pass of a fault sweep: first `run_fn` twice without a fault,
// with the program's threads, each time in a new folder under `root` that
// `make` prepares, each judged by `check`; both must start a thread and make
// the same calls on each thread (a pair with a run as long as a batch's age
// limit is run again). Then, for each kind of SWEEP_FAULTS and each
// n up to the number of such calls there, a run with the n-th such call
// failing: on the program's own thread while its workers run, then on each
// worker's own (`each`) or on all workers' together (`together`: for workers
// that take turns at the same work, one of whose calls is not the same one
// from run to run). Stops at the test's first failure; returns the number
// of runs with a fault.
enum class sweep_workers { each, together };
unsigned sweep_each_fault_threaded(const std::string& root, sweep_workers workers,
                                   const std::function<void(const std::string&)>& make,
                                   const std::function<run_result(const std::string&)>& run_fn,
                                   const std::function<void(const std::string&, const run_result&)>& check);

// The output of a run that failed is the clean run's output up to the
// failure (lines ended by '\n' or '\r'), then one error line.
void expect_clean_head_then_error_line(const std::string& clean_out, const std::string& out);

// The fault that sweep_each_fault armed for the run it has `check` judge.
const sweep_fault& sweep_fault_now();
// Standard error of a run that failed: one line as Unix tools write it,
// "PROGRAM: PATH: TEXT\n" or "PROGRAM: TEXT\n", TEXT the C library's words
// for `err`.
void expect_why_line(const std::string& program, const std::string& err_out, int err);

// Points the vel_base module state at `path` and opens it, creating an empty
// base as the importers do; returns vel_open's result.
int open_new_base(const std::string& path);

#include "msgbase/msgbase.h"

// A test on a new, empty base AREA in a fresh folder, open as the module's
// base, with its status in `st`; TearDown clears injected faults and closes it.
class new_base_test : public ::testing::Test {
protected:
    std::string dir, base;
    vel_status st;
    void SetUp() override;
    void TearDown() override;
};

// A base read back straight from its files, record by record.
struct stored_field {
    std::uint16_t type;
    std::string data;
};
struct stored_msg {
    vel_index idx;
    vel_msghdr hdr;
    std::vector<vel_dfield> dfields;
    std::vector<stored_field> hfields;
    std::vector<std::string> data;  // each data field's text, lead word checked and dropped
    bytes_t record;                 // the whole header record, padding included
};
struct stored_base {
    vel_basehdr basehdr;
    vel_status status;
    std::vector<stored_msg> msgs;  // in index order
};
// Fails the running test (ADD_FAILURE) on any inconsistency it sees.
stored_base read_base(const std::string& base_path);
// Every file of the base `base` (name without extension) in `dir`, by name.
std::map<std::string, bytes_t> snapshot(const std::string& dir, const std::string& base);
// The same with the time imported (the clock's second, in each header record
// and index record) set to 0, for comparing the bases of two runs.
std::map<std::string, bytes_t> snapshot_timeless(const std::string& dir, const std::string& base);

// Every header and data block of a stored message is marked in its allocation
// table and belongs to that message alone; without `allow_unreferenced`, no
// other block is marked (nothing leaked).
void check_allocations(const std::string& base_path, const stored_base& b, bool allow_unreferenced = false);
// The library's checker (vel_check_base, no problem; without
// `allow_unreferenced` no unused block either), then read_base, numbers 1..N
// in index order, and check_allocations.
stored_base check_base(const std::string& base_path, bool allow_unreferenced = false);

// Each message's first data field's text, "<no data>" for none, in index order.
std::vector<std::string> texts(const stored_base& b);
// A message's header fields, type and data, in order.
using field = std::pair<std::uint16_t, std::string>;
std::vector<field> fields(const stored_msg& m);
// Each message's attributes, keys, header fields and texts in one string, for
// comparing two bases whose times differ.
std::vector<std::string> contents(const stored_base& b);

// The field data of the first header field of `type`, or "<none>".
std::string hfield(const stored_msg& m, std::uint16_t type);
std::string netaddr_bytes(vel_netaddr a);
std::string u16_bytes(std::uint16_t v);

// Stores a message through the library's one-message calls (the data first,
// then vel_addmsghdr with fast allocation; the importers store in batches
// instead) in the open base: sender, recipient and subject fields, and one
// data field per entry of `texts`. Returns vel_addmsghdr's result, or 100 +
// the step that failed before it.
int store_message(const std::string& from, const std::string& to, const std::string& subj,
                  const std::vector<std::string>& texts, vel_status& status,
                  std::uint32_t imported = 1000, vel_message* out = nullptr);
