// The DOS services the message base and the importers rely on, built on POSIX.
//
// Everything that reaches the operating system lives behind this header; no other
// folder includes a POSIX header. Paths are DOS-like: '\' and '/' both separate
// components, and existing components are found without regard to ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/handover.h"

// Results of the opening, locking and deleting calls.
enum : int {
    PLAT_OK = 0,
    PLAT_REFUSED = -1,  // sharing, lock or access refusal: worth retrying
    PLAT_FAILED = -2,   // anything else
    PLAT_MISSING = -3,  // no such file (the opens without create, plat_find)
    PLAT_NOT_REGULAR = -4,  // a symbolic link, folder or device where a file was asked for
    PLAT_LONGER = -5,  // a file longer than a read-ahead takes: the caller reads it itself
};

// ---- paths -----------------------------------------------------------------

// The path of the file a DOS program would reach with `path`: separators become
// '/', each existing component is matched exactly or else by the first
// case-insensitive match in name order; a missing last component keeps the
// spelling it was given.
std::string plat_resolve(std::string_view path);
// Forgets what the path rules learnt of folders (their listings, the
// spellings found): for tests that run a program's main more than once in
// one process, each as a new process starts.
void plat_forget_paths();

// ---- plain handles ---------------------------------------------------------

// The opens give PLAT_REFUSED only for a sharing conflict; access rights
// refused by the system (EACCES, EPERM on the open itself) are PLAT_FAILED.
// The two read/write opens are for base files, which others may be able to
// plant things beside: they never follow a symbolic link (nor create through
// a dangling one) and take nothing but a regular file; anything else is
// PLAT_NOT_REGULAR and nothing is created.
// Read/write, others may open it too; created when missing.
int plat_open_shared(std::string_view path, int* fd);
// The same for a file that must exist already: a missing one is PLAT_MISSING.
int plat_open_shared_existing(std::string_view path, int* fd);
// Read/write, created when missing, refused (PLAT_REFUSED) while another handle
// holds the file exclusively or holds any lock in it.
int plat_open_exclusive(std::string_view path, int* fd);
// What the open of a file found out about it (from the same fstat that tells
// a regular file): its length and modification time, seconds since 1970 UTC.
struct plat_file_info {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};
// Read-only; anything but a regular file is refused with PLAT_NOT_REGULAR, a
// file that does not exist gives PLAT_MISSING. Sources may be symbolic links
// (a sysop's spool often is). With `info`, it is filled on PLAT_OK.
int plat_open_read(std::string_view path, int* fd);
int plat_open_read(std::string_view path, int* fd, plat_file_info* info);
// The same, but a symbolic link is PLAT_NOT_REGULAR and its target is never
// opened: for reading base files, and every source file found by listing a
// folder (or named by a file of the source), which whoever can write there
// could have planted as a link to a file only the user may read.
int plat_open_read_nolink(std::string_view path, int* fd);
int plat_open_read_nolink(std::string_view path, int* fd, plat_file_info* info);
// plat_open_read that leaves the file's access time as it is where the system
// lets it (the file's owner, or a privileged user): reading a mail spool
// then keeps a shell's "new mail" notice.
int plat_open_read_keep_atime(std::string_view path, int* fd);
int plat_close(int fd);
// Owns a plain handle for as long as it lives (-1: none) and closes it then,
// without looking at the result: a handle whose close can lose writes is
// closed by hand. Set fd to -1 when a stream takes the handle over.
struct plat_fd_guard {
    int fd = -1;
    plat_fd_guard() = default;
    plat_fd_guard(const plat_fd_guard&) = delete;
    plat_fd_guard& operator=(const plat_fd_guard&) = delete;
    ~plat_fd_guard() {
        if (fd >= 0) (void)plat_close(fd);
    }
};
// The whole of a file that a directory search found, read-only, with as few
// calls as its size allows: one read when it is shorter than `guess` bytes.
// It is opened as plat_open_read_nolink opens it.
// PLAT_OK; PLAT_MISSING when there is no such file; PLAT_NOT_REGULAR for a
// symbolic link, a folder or a device (*opened false: nothing was read);
// PLAT_FAILED; PLAT_REFUSED for a sharing conflict.
// *opened (when given) tells whether the file was opened at all.
int plat_read_file(std::string_view path, std::vector<std::uint8_t>& out, std::size_t guess = 65536,
                   bool* opened = nullptr);
// The files path_of(0) to path_of(count - 1), those shorter than `guess` read
// whole as plat_read_file reads each (open without following a link, one
// read, close), ahead of their
// use on a thread of their own: reading the next files overlaps converting and
// storing the ones before. path_of is called on that thread: what it reads
// must not change meanwhile. At most about `ahead_bytes` (and 512 files)
// wait. VEL_THREADS=1 (and a fault armed by plat_fail_nth) reads each file
// on the caller's thread when it is taken. With `readers` threads, reader k
// reads the files k, k + readers, ..., each into a ring of its own of about
// `ahead_bytes`, and the taker takes them in order all the same.
// With `step`, the work on each file that depends on its bytes alone is done
// there too: after a file is read whole (PLAT_OK), step(bytes, out, room) is
// called on that thread with `step_room` bytes at `out` and gives how many of
// them it filled (0: nothing, the taker does that work itself). It must
// touch nothing the taker uses meanwhile (nor, with several readers, what
// the other readers' steps use). Without a thread it is never called.
struct plat_read_ahead;
using plat_read_step = std::function<std::size_t(std::span<const std::uint8_t>, std::uint8_t*, std::size_t)>;
plat_read_ahead* plat_read_ahead_start(std::size_t count, std::function<std::string(std::size_t)> path_of,
                                       std::size_t guess, std::size_t ahead_bytes, plat_read_step step = nullptr,
                                       std::size_t step_room = 0, unsigned readers = 1);
// The next file: plat_read_file's result and *opened, its bytes in *bytes (good
// until the next call); PLAT_LONGER (*opened true) for a file of `guess` bytes
// or more, which the caller reads itself; PLAT_MISSING with *opened false past
// the last. *made (when given): what the step filled (good as long as
// *bytes), empty when it was not called or filled nothing.
int plat_read_ahead_next(plat_read_ahead* r, std::span<const std::uint8_t>* bytes, bool* opened = nullptr,
                         std::span<const std::uint8_t>* made = nullptr);
// Ends the reading, whether or not every file was taken (each reader stops
// at its next file), and joins its threads; nullptr is ignored.
void plat_read_ahead_stop(plat_read_ahead* r);
using plat_read_ahead_guard = plat_stop_guard<plat_read_ahead, plat_read_ahead_stop>;
// Whether a program may move work to a thread of its own: not with
// VEL_THREADS=1 in the environment, nor while a test has a fault armed by
// plat_fail_nth (it counts the calls of a run on one thread), nor under a
// limit of address space, nor when the process may run on one processor
// only (plat_processors).
// Asked once, before such a thread starts.
bool plat_threads_allowed();
// The processors the process may run on (its affinity mask, as taskset sets
// it), at least 1; 1 when the mask cannot be had. A program sizes its
// workers by it.
unsigned plat_processors();
// A read-ahead over files whose paths are found as it goes (the names in an
// index the thread reads a second time): next_path(&path) is called on the
// thread for one file after the other and gives false after the last; an
// empty path is a file not to be opened. Each file is opened as
// plat_open_read_nolink opens it (no link followed, a regular file only, its
// length and time from the open) and read whole when it is shorter than
// `guess`. Without a thread
// (as above) next_path is never called and nothing is read: every file is
// left to the caller.
plat_read_ahead* plat_read_ahead_start_found(std::function<bool(std::string*)> next_path, std::size_t guess,
                                             std::size_t ahead_bytes);
// The next file of such a read-ahead, with the path it was read by (*path,
// good until the next call; empty for a file not opened and past the last).
// PLAT_OK: its bytes, whole, in *bytes (good until the next call) and *info.
// Anything else leaves the file to the caller's own way of reading it:
// PLAT_LONGER (and every file without a thread), an open's failure,
// PLAT_MISSING past the last.
int plat_read_ahead_next_found(plat_read_ahead* r, std::span<const std::uint8_t>* bytes, const std::string** path,
                               plat_file_info* info);
// Makes what was written to the handle durable. PLAT_OK or PLAT_FAILED.
int plat_fdatasync(int fd);

// Positioned transfers; the count transferred, or -1.
long plat_pread(int fd, void* buf, std::size_t n, std::int64_t off);
// One read call (retried only when interrupted): what it gave, fewer than n
// bytes only at the file's end; 0 at the end, -1 on error.
long plat_pread_once(int fd, void* buf, std::size_t n, std::int64_t off);
long plat_pwrite(int fd, const void* buf, std::size_t n, std::int64_t off);
// Length of an open file, or -1.
std::int64_t plat_length(int fd);
int plat_truncate(int fd, std::int64_t length);  // PLAT_OK, PLAT_REFUSED, PLAT_FAILED

// Exclusive byte-range locks on a handle. Locking a range that overlaps one this
// handle already holds is refused, as on DOS. Unlocking needs the exact range
// that was locked; anything else gives PLAT_FAILED.
int plat_lock(int fd, std::uint32_t off, std::uint32_t len);
int plat_unlock(int fd, std::uint32_t off, std::uint32_t len);

// Length of the regular file at `path`, found by the path rules, without
// opening or creating it; -1 when there is none, -2 when it cannot be told.
std::int64_t plat_path_length(std::string_view path);

// What the last component of `path` is, found by the path rules, without
// following a symbolic link there: PLAT_OK a regular file, PLAT_MISSING
// nothing, PLAT_NOT_REGULAR anything else, PLAT_FAILED when it cannot be told.
int plat_path_kind(std::string_view path);
// Whether `path` names a folder (a symbolic link to one counts).
bool plat_is_folder(std::string_view path);

// Deletes a regular file; PLAT_REFUSED while another handle holds it
// exclusively, PLAT_FAILED when it does not exist or cannot be removed, and
// for anything but a regular file (a symbolic link is left alone).
int plat_delete(std::string_view path);

// ---- putting sources aside, making files durable -----------------------------

// Renames the file at `from` to `to`, in the same file system, never over a
// file already there: a source a program is done with, put aside under a
// name it does not read (a bad packet, "NAME.bad"). Paths follow the path
// rules (a missing last component of `to` keeps its spelling). Counted and
// failed by tests as a delete (a name leaves the folder); not recorded.
// PLAT_OK; PLAT_MISSING when `from` is not there; PLAT_FAILED otherwise
// (plat_last_failure: EEXIST when `to` is there).
int plat_rename_new(std::string_view from, std::string_view to);
// Makes what was written to the regular file `path` durable (fdatasync
// through a read-only handle of its own, which never follows a link), or,
// for a folder, its entries, so that a file created or removed there stays
// so after a power cut. Counted, failed and recorded as plat_fdatasync.
// PLAT_OK; PLAT_MISSING when nothing is there; PLAT_FAILED (a link or device
// included).
int plat_sync_path(std::string_view path);

// ---- buffered streams ------------------------------------------------------

// A binary stream in update mode with a 2048-byte buffer and full buffering.
// Seeking drops read-ahead, so a read after a seek sees what other processes
// wrote (a stream opened for reading only keeps it when the new position lies
// inside it); buffered writes reach the file at a flush, a seek, a read or
// close.
struct plat_stream;

enum { PLAT_SEEK_SET = 0, PLAT_SEEK_CUR = 1, PLAT_SEEK_END = 2 };
constexpr std::size_t PLAT_STREAM_BUFSIZE = 2048;

// Takes over `fd`; nullptr when no buffer can be had (the handle stays open).
// Sources read whole may ask for a larger buffer.
plat_stream* plat_sopen(int fd, bool writable, std::size_t bufsize = PLAT_STREAM_BUFSIZE);
// A read-only stream over a source, which no program writes while it is read:
// a read that comes back short is taken as the file's end, so no read is made
// to find the end, and plat_slength keeps the read-ahead.
plat_stream* plat_sopen_source(int fd, std::size_t bufsize = PLAT_STREAM_BUFSIZE);
int plat_sclose(plat_stream* s);  // flushes, closes the handle; 0 or -1
int plat_sfd(const plat_stream* s);
int plat_sseek(plat_stream* s, std::int64_t off, int whence);  // 0 or -1
std::int64_t plat_stell(const plat_stream* s);
std::size_t plat_sread(plat_stream* s, void* buf, std::size_t n);
std::size_t plat_swrite(plat_stream* s, const void* buf, std::size_t n);
// fgets: up to n-1 bytes, through the first LF, NUL-terminated; nullptr when
// nothing was read.
char* plat_sgets(plat_stream* s, char* buf, int n);
int plat_sflush(plat_stream* s);  // 0 or -1
void plat_sclearerr(plat_stream* s);
bool plat_seof(const plat_stream* s);
bool plat_serror(const plat_stream* s);
// Length of the file under the stream, pending writes included; -1 on error.
std::int64_t plat_slength(plat_stream* s);

// ---- directory search ------------------------------------------------------

struct plat_dirent {
    std::string name;        // as stored in the directory
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since 1970 UTC
    std::uint16_t dos_date = 0;  // the modification time as DOS stamps (local time)
    std::uint16_t dos_time = 0;
};

// Ordinary files whose names match the last component of `pattern` ('*', '?',
// no case; "*.*" also takes names without a dot), sorted by upper-cased name.
// Directories, symbolic links (whatever they point to), other non-regular
// files and names beginning with '.' never match a wildcard; a last component
// without one is the file that name reaches, through a link too.
// Without `details` only the names are certain (size, times and stamps may
// be 0), and the search needs no call per entry.
// *result (when given): PLAT_OK, also when nothing matches; PLAT_MISSING the
// folder is not there (or is no folder); PLAT_FAILED the folder could not be
// read to its end (what was found is not the whole answer).
// *not_regular (when given): the names a wildcard matched that are neither a
// regular file nor a folder (links, whatever they point to, devices, FIFOs),
// sorted as the result.
std::vector<plat_dirent> plat_find(std::string_view pattern, bool details = true, int* result = nullptr,
                                   std::vector<std::string>* not_regular = nullptr);

// ---- time, environment, memory ---------------------------------------------

std::int64_t plat_time();  // seconds since 1970-01-01 00:00 UTC
// Milliseconds of a clock that only moves forward, for measuring waits.
std::int64_t plat_clock_ms();
// Gives the processor away for about `ms` milliseconds.
void plat_sleep_ms(unsigned ms);
const char* plat_getenv(const char* name);
// Whether standard output is a terminal (not a pipe or a file).
bool plat_stdout_is_terminal();
int plat_setenv(const char* name, const char* value);  // nullptr value unsets
// A shared library of the system, by its file name (its soname), for a
// feature only some runs use: loaded on first use instead of at every start.
// nullptr when it is not installed or lacks a symbol asked for.
void* plat_library_open(const char* soname);
void* plat_library_symbol(void* library, const char* name);
// False when a test has arranged for the next allocation to fail; the library
// asks before every allocation whose failure has a result code of its own.
bool plat_alloc_ok();
// Zeroed memory of `n` bytes for a large table that is filled at random
// places: from 1 MiB on in huge pages where the system gives them, so that
// filling it costs a few page faults instead of one each 4 KiB. nullptr when
// there is no memory (or plat_alloc_ok says no). Freed with plat_free_table
// and the same `n`.
void* plat_alloc_table(std::size_t n);
void plat_free_table(void* p, std::size_t n);

// ---- local time ------------------------------------------------------------

// One end of daylight time in a POSIX TZ rule: `Jn` (day n, 1-365, of a year
// whose 29 February is never counted), `n` (day n, 0-365, counting it) or
// `Mm.w.d` (weekday d, 0 = Sunday, of week w, 5 = the last, of month m), at
// `time` seconds after that day's local midnight (negative or past a day as
// POSIX allows); the start in standard time, the end in daylight time.
struct plat_zone_change {
    char form = 'M';  // 'J', 'D' (the plain n) or 'M'
    int month = 0, week = 0, day = 0;
    std::int32_t time = 2 * 3600;
};

// A local-time zone. The default is EST5EDT. Without `posix_rule` daylight
// time runs from 2:00 on the first Sunday of April (before 1987 the last
// Sunday of April) to 2:00 on the last Sunday of October, in a calendar where
// every year divisible by 4 is a leap year; with it, from `start` to `end` in
// the Gregorian calendar. A zone with `system` set is a zoneinfo zone: the C
// library converts its times, with TZ set to that value, in the Gregorian
// calendar, and the other fields are not used.
struct plat_zone {
    plat_zone() = default;
    // The classic form: whole hours west, daylight time (with `has_dst`) one
    // hour ahead by the April-October rule. plat_zone{0, false} is UTC.
    plat_zone(int west_hours, bool has_dst)
        : west(west_hours * 3600), dst(has_dst), dst_west(west - 3600) {}

    std::int32_t west = 5 * 3600;      // standard time, seconds west of UTC
    bool dst = true;                   // keeps daylight time
    std::int32_t dst_west = 4 * 3600;  // daylight time, seconds west of UTC
    bool posix_rule = false;
    plat_zone_change start, end;
    std::string system;                // the TZ value naming a zoneinfo zone
};

// The zone a TZ value names. Read, in this order: the classic form (three
// letters, 1-2 digits of hours west with an optional sign, optionally three
// letters for daylight time: EST5EDT, GMT0); the POSIX form
// std offset [dst [offset] [,start[/time],end[/time]]] (names of three or
// more letters or <...>, offsets [+-]hh[:mm[:ss]] up to 24 hours, daylight
// one hour ahead unless given); a zoneinfo name (`:NAME`, or any other value
// the two forms do not read: UTC, Japan, Europe/Berlin) that is a zone file
// under TZDIR or /usr/share/zoneinfo (or an absolute path to one). nullptr
// (TZ unset) is EST5EDT; "" is UTC, as GMT0; anything else not read gives
// EST5EDT with *understood false.
plat_zone plat_zone_parse(const char* tz, bool* understood = nullptr);
// The zone of the TZ variable, parsed again only when its value changes (the
// reference stays good until then). Unless `quiet`, the first use of a value
// that is set but not understood prints "TZ 'VALUE' not understood: using
// EST5EDT\n" on standard error (control bytes of VALUE shown as '?'); the
// first use with TZ unset, when /etc/localtime is a zone file (a link or a
// copy) whose present rule is not 5 hours west with daylight time 4 hours
// west, prints "TZ not set: dates read as EST5EDT (set TZ, for example
// TZ=:/etc/localtime)\n" there.
// Safe on any thread while TZ does not change.
const plat_zone& plat_current_zone(bool quiet = false);
// For tests: the file looked at in place of /etc/localtime (nullptr: that
// one again); the next use may print its note again.
void plat_set_system_zone_file(const char* path);

// Seconds since 1970 UTC of a local calendar time in zone z; out-of-range
// fields carry. A time the clocks skip reads with the offset after the change
// (so 2:30 on the spring day is daylight time); a time they show twice is the
// first of the two instants (daylight time in autumn). May be negative.
std::int64_t plat_local_to_utc(const plat_zone& z, int year, int month, int day,
                               int hour, int minute, int second);
// The same in the TZ zone, as a stored time: before 1970 gives 0, past the
// 32-bit range 0xFFFFFFFF.
std::uint32_t plat_local_time(int year, int month, int day, int hour, int minute,
                              int second);
// Inverse, for turning file times into DOS stamps: the local calendar time of
// `utc` in zone z, as seconds counted as if local time were UTC (in the
// zone's calendar).
std::int64_t plat_utc_to_local(const plat_zone& z, std::int64_t utc);

// DOS directory stamps: date = day | month << 5 | (year - 1980) << 9,
// time = seconds / 2 | minute << 5 | hour << 11.
std::uint32_t plat_dos_to_time(std::uint16_t dos_date, std::uint16_t dos_time);
void plat_time_to_dos(const plat_zone& z, std::int64_t utc, std::uint16_t* dos_date,
                      std::uint16_t* dos_time);

// ---- character sets --------------------------------------------------------

// The C library's converter from one character set to UTF-8.
struct plat_charconv;
// nullptr when the C library cannot convert from `charset` (names such as
// "CP437", "CP866", "ISO-8859-1", "UTF-8").
plat_charconv* plat_charconv_open(const char* charset);
void plat_charconv_close(plat_charconv* c);
// Appends the UTF-8 of the longest start of in[0..n) that converts to `out`
// and returns its length in bytes of `in`: less than n when the byte there
// has no conversion or begins a sequence that the end of `in` cuts short.
std::size_t plat_charconv_run(plat_charconv* c, const std::uint8_t* in, std::size_t n, std::string& out);

// The C library's converter from UTF-8 to `charset`, a character the set
// lacks written as its nearest likeness (an accent dropped, "EUR" for the
// euro sign) or '?'. nullptr when the C library has no such set.
plat_charconv* plat_charconv_open_from_utf8(const char* charset);
// Appends the conversion of the UTF-8 in[0..n) to `out`; a byte that is no
// part of a UTF-8 character becomes '?'. REQUIRES: `c` from
// plat_charconv_open_from_utf8.
void plat_charconv_from_utf8(plat_charconv* c, const std::uint8_t* in, std::size_t n, std::string& out);

// ---- why a call failed -----------------------------------------------------

// The last call of this layer that failed on this thread: the system's error
// number (0 when the failure had none of its own, as for a file that is no
// regular file) and the path the call was given (empty for a call on a
// handle). A call that succeeds leaves it as it is, and so do the queries
// that find nothing (a missing file for plat_path_kind, plat_path_length
// and plat_delete): read it right after the call that failed. A failure on
// a read-ahead thread is told with its file, by the plat_read_ahead_next call
// that gives it.
struct plat_failure {
    int err = 0;
    std::string path;
};
const plat_failure& plat_last_failure();
void plat_forget_failure();

// ---- fault injection for tests ---------------------------------------------

// Every system call of this layer goes through one table; tests make the n-th
// call of a kind from now fail with a chosen errno value.
enum plat_call {
    PLAT_CALL_OPEN,
    PLAT_CALL_READ,
    PLAT_CALL_WRITE,
    PLAT_CALL_LOCK,    // taking a lock (unlocking is counted nowhere)
    PLAT_CALL_FLUSH,   // a stream flush, before any write it makes
    PLAT_CALL_SEEK,    // a stream seek
    PLAT_CALL_TRUNC,
    PLAT_CALL_DELETE,
    PLAT_CALL_LENGTH,
    PLAT_CALL_ALLOC,   // plat_alloc_ok
    PLAT_CALL_LIST,    // reading a folder's entries (once a listing; it fails at its first read)
    PLAT_CALL_COUNT
};
// One fault is armed per kind at a time (arming another replaces it).
// With `from_then_on`, that call and every later one of the kind fail.
// The calls counted are those of the program's own thread (every thread that
// is no plat_thread); while such a fault is armed no program starts a thread
// (plat_threads_allowed), so the n-th call is the n-th of a run on one thread.
void plat_fail_nth(plat_call call, unsigned nth, int err, bool from_then_on = false);
// Whose calls plat_fail_nth_on counts and fails: the program's own thread,
// while its workers run; the k-th plat_thread started since the last
// plat_fail_clear (k from 0), counted from its start; or every plat_thread's
// together, in the order they are made. A worker's own calls come in a fixed
// order from run to run, all workers' together only where no two of them
// make calls of the kind at once.
enum : int { PLAT_OWN_THREAD = -1, PLAT_ALL_WORKERS = -2 };
// The same as plat_fail_nth, for `whose` calls; threads stay allowed.
// REQUIRES: no plat_thread runs.
void plat_fail_nth_on(int whose, plat_call call, unsigned nth, int err, bool from_then_on = false);
// REQUIRES: no plat_thread runs.
void plat_fail_clear();
// Every later call of the kind, on every thread, waits `ms` milliseconds
// before it is made, as on a slow disk; 0 ends it (plat_fail_clear does not).
void plat_delay_calls(plat_call call, unsigned ms);
// Calls of a kind made since the last plat_fail_clear (for benchmarks and tests).
unsigned long plat_call_count(plat_call call);
// Those of `whose` alone; a worker's once it has ended.
unsigned long plat_call_count_on(int whose, plat_call call);
// The plat_threads started since the last plat_fail_clear.
unsigned plat_threads_started();
// A thread for work moved off the caller's: its calls are counted on the
// thread, with no counter shared with other threads (unless a fault is armed
// for all workers' calls), and added to plat_call_count's when it ends (so
// they are all there once it is joined). Faults are armed and cleared only
// while none runs. With `to` (a hand-over's producer, as its start makes
// them), what the body throws is caught and handed over as an error, and the
// hand-over is told when the body has ended; without, a throw ends the
// program, as a std::thread's does.
std::thread plat_thread(std::function<void()> body, plat_handover_core* to = nullptr);
// Keeps the memory that threads allocate and free message by message for
// reuse, instead of growing and trimming the C library's areas every few
// messages. Called where a program starts its worker threads (its readers),
// before them; later calls, and runs where threads may not be used
// (plat_threads_allowed), do nothing.
void plat_threads_tune_memory();
// Whether the caller runs on a plat_thread (a worker, while its body runs),
// not on the program's own thread; the writers of the base refuse a worker.
bool plat_on_worker_thread();

// Every call that changes a file, in the order made, for tests that rebuild
// the files as a crash could have left them: those of the thread that began
// the recording, the one that writes the base (its workers only read, and
// are left out). Only calls that succeeded are
// noted: a write with the bytes it put (a short one, those it put), a create
// for an open that made a new file, a truncate with the new length. Paths
// are absolute, as opened; a handle opened before recording began has none.
struct plat_change {
    enum kind_t { WRITE, TRUNCATE, CREATE, UNLINK, SYNC } kind = WRITE;
    std::string path;
    std::int64_t offset = 0;          // WRITE: where; TRUNCATE: the new length
    std::vector<std::uint8_t> bytes;  // WRITE: what was written
};
// Appends each such call to `sink` from now on; nullptr stops. While nothing
// records, the calls go to the system as before, at no cost.
void plat_record_changes(std::vector<plat_change>* sink);
