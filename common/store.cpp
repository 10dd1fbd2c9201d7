// The store steps shared by the importers, in batches under one hold.
#include "common/store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/convhelp.h"
#include "platform/platform.h"

namespace {

struct store_state {
    std::uint32_t max_crcs = 0;
    bool history = true;  // the program checks the CRC history
    const char* unit = "blocks";
    // What was printed for each item of the open batch, and since the last.
    std::vector<std::string> printed;
    std::string pending;
    // The message being written: where its data goes next, and whether all of
    // it went there.
    std::uint32_t data_at = 0;
    bool data_ok = true;
    bool hooked = false;
    char last_out = '\n';  // the last byte printed, for the line end at exit
    // The line on standard error after a failure (store_why), and the names
    // it is made from.
    const char* program = nullptr;
    std::string typed_base;  // the base's path as given, before upper-casing
    // Kept in parts, so that the line of no memory needs none.
    bool has_why = false;
    std::string why_path;  // as shown
    int why_err = 0;
    std::string why_text;
};

store_state store;

void emit(const char* p, std::size_t n) {
    if (n == 0) return;
    std::fwrite(p, 1, n, stdout);
    store.last_out = p[n - 1];
}
void emit(const std::string& s) { emit(s.data(), s.size()); }

// printf straight to standard output, its last byte noted.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n > 0) {
        std::string line(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, again);
        emit(line.data(), static_cast<std::size_t>(n));
    }
    va_end(again);
}

// Texts for failures that have no error number.
constexpr const char* SHORT_READ = "unexpected end of file";
constexpr const char* SHORT_WRITE = "short write";
constexpr const char* NOT_REGULAR = "not a regular file";
constexpr const char* STILL_BUSY = "still in use by another program after 10 seconds";

// The errors of a refused lock (none at all for a lock this process holds).
bool refusal(int err) { return err == 0 || err == EAGAIN || err == EACCES || err == EPERM || err == EBUSY; }

// A base file, as store_why names it.
std::string base_file_named(const char* ext) { return vel_base.path + ext; }

// The reason of a failed step of a hold.
void failure_why(const vel_hold_failure& why) {
    const std::string file = base_file_named(why.file);
    const bool opening = why.step == VEL_STEP_HISTORY_OPEN || why.step == VEL_STEP_DALLOC_OPEN ||
                         why.step == VEL_STEP_HALLOC_OPEN;
    // A wait that ran out is told as such, not by the refusal of its last try.
    const bool timed_out = (opening && why.code == -2) || (why.step == VEL_STEP_LOCK && refusal(why.err));
    const bool reading = why.step == VEL_STEP_STATUS || (why.step == VEL_STEP_HISTORY_OPEN && why.code <= -4);
    store_why(file, timed_out ? 0 : why.err,
              timed_out ? STILL_BUSY : opening ? NOT_REGULAR : reading ? SHORT_READ : SHORT_WRITE);
}

// The line of a failed step of a hold.
void failure_line(const vel_hold_failure& why) {
    failure_why(why);
    const char* path = vel_base.path.c_str();
    switch (why.step) {
        case VEL_STEP_HISTORY_OPEN:
        case VEL_STEP_HISTORY_WRITE:
            say("vel_addcrc returned %d\n", why.code);
            break;
        case VEL_STEP_DALLOC_OPEN:
            say("error opening %s.VDA\n", path);
            break;
        case VEL_STEP_DALLOC_WRITE:
            say("error %ld allocating %s\r\n", -1L, store.unit);
            break;
        case VEL_STEP_DATA_WRITE:
            say("error writing %s.VDT\n", path);
            break;
        case VEL_STEP_SYNC:
            say("error writing %s\n", path);
            break;
        default:
            say("vel_addmsghdr returned %d\n", why.code);
            break;
    }
}

// Prints what was printed since the last item closed.
void emit_pending() {
    emit(store.pending);
    store.pending.clear();
}

// Writes the open batch and prints what its items printed, up to a failure:
// the failed item's own lines (or, when it had not closed, what is pending),
// then the failure line.
bool end_batch() {
    if (!vel_hold_active()) {
        emit_pending();
        return true;
    }
    vel_hold_failure why;
    std::size_t committed = 0;
    const bool ok = vel_hold_end(&why, &committed) == 0;
    for (std::size_t i = 0; i < committed && i < store.printed.size(); ++i) emit(store.printed[i]);
    if (!ok && why.item < store.printed.size()) {
        emit(store.printed[why.item]);
        store.pending.clear();
    }
    emit_pending();
    if (!ok) failure_line(why);
    store.printed.clear();
    std::fflush(stdout);
    return ok;
}

// The item just closed takes what was printed for it.
void closed_item(std::size_t item) {
    if (store.printed.size() <= item) store.printed.resize(item + 1);
    store.printed[item] += store.pending;
    store.pending.clear();
}

std::uint32_t text_crc(const void* bytes, std::size_t n) { return crc32_text(bytes, n); }

void at_close() { (void)store_finish(0); }

// The hold for a batch, taken at the first step of its first message.
bool ensure_hold() {
    if (vel_hold_active()) return true;
    if (!store.hooked) {
        vel_set_close_hook(at_close);
        store.hooked = true;
    }
    vel_hold_failure why;
    vel_crc_rules crcs;
    crcs.text = text_crc;
    crcs.message = crc32_message;
    crcs.identity = crc32_fido_identity;
    if (vel_hold_begin(store.history ? store.max_crcs : 0, crcs, VEL_TIMEOUT, &why) == 0) return true;
    emit_pending();
    failure_line(why);
    return false;
}

// Why vel_open refused one of its three files, when the cause is the base
// itself rather than the system: a link or other non-file in its place, or
// the data or index file of an existing base gone, or its header file gone
// beside the others (`failed`: what the failed open found). Empty otherwise.
std::string refusal_reason(std::int16_t rc, const plat_failure& failed) {
    const char* ext = rc == 2 ? ".VHD" : rc == 1 ? ".VDT" : rc == 3 ? ".VID" : nullptr;
    if (!ext) return {};
    const std::string name = vel_base.path + ext;
    const int kind = plat_path_kind(name);
    if (kind == PLAT_NOT_REGULAR) return name + " is not a regular file";
    // Missing only when the open found it missing: one that failed for
    // another reason (too many open files) may not have been made yet.
    if (kind != PLAT_MISSING || failed.err != ENOENT) return {};
    if (std::string why; rc == 2 && vel_may_create(vel_base.path, "missing", &why) == 3) return why;
    if (rc != 2) return rc == 1 ? "data file missing" : "index file missing";
    return {};
}

// The reason of a refusal by vel_open, `failed` what its failed call found.
void open_why(std::int16_t rc, const plat_failure& failed, bool not_regular) {
    const char* ext = rc == 1 ? ".VDT" : rc == 3 ? ".VID" : ".VHD";
    // A header that could not be read is read as zeros, and refused as none.
    if (rc == -2) return store_why(base_file_named(ext), failed.err, "not a VEL message base");
    if (rc == -3) return store_why(base_file_named(ext), failed.err, "a VEL message base of an older version");
    if (rc == -1) return store_why(base_file_named(ext), refusal(failed.err) ? 0 : failed.err, STILL_BUSY);
    store_why(base_file_named(ext), not_regular ? 0 : failed.err, not_regular ? NOT_REGULAR : SHORT_READ);
}

}  // namespace

bool store_open_files(const std::string& path) {
    store.typed_base = path;
    vel_base.path = path;
    ascii_upper_in_place(vel_base.path);
    plat_forget_failure();
    const std::int16_t rc = vel_open(VEL_TIMEOUT);
    if (rc == 0) return true;
    const plat_failure failed = plat_last_failure();
    const std::string why = refusal_reason(rc, failed);
    if (!why.empty())
        say("damaged base %s: %s\n", vel_base.path.c_str(), why.c_str());
    else
        say("vel_open returned %d\n", rc);
    open_why(rc, failed, why.find(NOT_REGULAR) != std::string::npos);
    return false;
}

bool store_start(std::uint32_t max_crcs, vel_status& status, bool checks_history) {
    store.history = checks_history;
    vel_start_keys(checks_history);
    std::string problem;
    bool ok = false;
    plat_forget_failure();
    const std::int16_t started =
        vel_start(max_crcs, VEL_CREATE_SPARE_LIMIT, VEL_CREATE_SPARE_WORD, VEL_TIMEOUT, status, &problem);
    // The call that failed names its file (a table's, say); else the header file.
    const plat_failure failed = plat_last_failure();
    const std::string file = failed.path.empty() ? base_file_named(".VHD") : failed.path;
    switch (started) {
        case 0:
            ok = true;
            break;
        case 1:
            say("vel_open returned -1\n");
            store_why(base_file_named(".VHD"), refusal(failed.err) ? 0 : failed.err, STILL_BUSY);
            break;
        case 2:
            say("error writing %s.VHD\n", vel_base.path.c_str());
            store_why(file, failed.err, SHORT_WRITE);
            break;
        case 3:
            say("damaged base %s: %s\n", vel_base.path.c_str(), problem.c_str());
            store_why(store.typed_base, 0, "damaged base: " + problem);
            break;
        default:
            say("error reading %s.VHD\n", vel_base.path.c_str());
            store_why(file, failed.err, SHORT_READ);
            break;
    }
    store.max_crcs = status.max_crcs;
    return ok;
}

bool store_open_base(const std::string& path, std::uint32_t max_crcs, vel_status& status, bool checks_history) {
    return store_open_files(path) && store_start(max_crcs, status, checks_history);
}

void store_print(std::string_view text) {
    // Only behind messages whose writing can still fail do lines wait.
    if (!vel_hold_active() || vel_hold_closed_items() == 0)
        emit(text.data(), text.size());
    else
        store.pending.append(text);
}

void store_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[256];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
        store_print(std::string_view(small, static_cast<std::size_t>(n)));
    } else if (n > 0) {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        big.pop_back();
        store_print(big);
    }
    va_end(again);
}

void store_read_status(vel_status& status) {
    if (vel_hold_active()) {
        status = vel_hold_status();
        return;
    }
    // A failed read leaves the record as it was; a store reads it again.
    (void)vel_read_status(status);
}

namespace {

enum crc_result { CRC_NEW, CRC_DUPLICATE, CRC_FAILED };

// The open batch has held enough: it is written before the next message.
bool batch_full() {
    return vel_hold_items() >= VEL_HOLD_MAX_MESSAGES || vel_hold_age_ms() >= VEL_HOLD_MAX_MS ||
           vel_hold_data_bytes() >= VEL_HOLD_MAX_DATA;
}

// The CRC check against the history (status.max_crcs), and for a CRC that
// is not there against the stored messages with the same keys and text. A
// duplicate ends the message: data already written for it stays, as its
// blocks do.
crc_result check_crc(const vel_status& status, const vel_message& msg, const store_request& r) {
    store.max_crcs = status.max_crcs;
    if (status.max_crcs == 0) return CRC_NEW;
    if (!ensure_hold()) return CRC_FAILED;
    vel_dup_probe probe;
    probe.msg = &msg;
    probe.whole = r.whole_message;
    if (r.fido_identity) probe.same_identity = fido_same_identity;
    const bool has_text = !r.dfields.empty() && r.dfields[0].type == DF_TEXT;
    if (has_text) {
        probe.text = r.dfields[0].bytes;
        probe.n = r.dfields[0].n;
    }
    vel_hold_failure why;
    const std::int16_t rc = vel_hold_addcrc(r.crc, has_text ? &probe : nullptr, &why);
    if (rc == 0) return CRC_NEW;
    if (rc < 0) {
        store_printf("vel_addcrc returned %d\n", rc);
        if (rc == -5) store_why(base_file_named(why.file), why.err, SHORT_READ);
        if (rc == -3) store_why("", ENOMEM, "");
        return CRC_FAILED;
    }
    const bool tell = r.tell_duplicate;
    if (tell) store_printf("\nDuplicate message\n");
    std::size_t item;
    if (vel_hold_close_item(&item, false)) closed_item(item);
    // A run of duplicates (a rerun) ends its batches as stored messages do:
    // else one batch would hold the base to the end, and the data of every
    // duplicate put before its check.
    if (batch_full() && !end_batch()) return CRC_FAILED;
    return CRC_DUPLICATE;
}

// A CRC that check_crc recorded, left out of the history when the claim goes
// out of scope before keep(): a message whose store failed must not count as
// a duplicate in the next run.
class crc_claim {
public:
    crc_claim(const vel_status& status, std::uint32_t crc) : max_crcs_(status.max_crcs), crc_(crc) {}
    ~crc_claim() {
        if (!held_) return;
        std::size_t item;
        if (vel_hold_active()) {
            if (vel_hold_close_item(&item, true)) closed_item(item);
        } else {
            // Nothing more can be done when this fails too: the run is ending
            // on an error already, and the next run reports the message as a
            // duplicate.
            (void)vel_delcrc(max_crcs_, crc_, VEL_TIMEOUT);
        }
    }
    crc_claim(const crc_claim&) = delete;
    crc_claim& operator=(const crc_claim&) = delete;
    void keep() { held_ = false; }

private:
    std::uint32_t max_crcs_, crc_;
    bool held_ = true;
};

bool alloc_data(std::uint32_t length, const char* unit, std::uint32_t* offset) {
    store.unit = unit;
    if (!ensure_hold()) return false;
    *offset = vel_hold_alloc_data(length);
    if (*offset == VEL_ALLOC_FAIL) {
        store_printf("error %ld allocating %s\r\n", -1L, unit);
        // Its blocks would lie past what 32-bit offsets reach.
        store_why(base_file_named(".VDT"), EFBIG, "");
        return false;
    }
    return true;
}

// The data fields at `offset`; false (line printed) when they could not all
// be placed.
bool put_data(std::uint32_t offset, const store_request& r) {
    bool no_memory = false;
    if (r.data_owner ? vel_hold_put_dfields_kept(offset, r.dfields, r.data_owner, &no_memory)
                     : vel_hold_put_dfields(offset, r.dfields, &no_memory))
        return true;
    // The batch holds the data in memory until it is written.
    if (no_memory) {
        store_alloc_error();
    } else {
        store_printf("error writing %s.VDT\n", vel_base.path.c_str());
        store_why(base_file_named(".VDT"), 0, "data outside the blocks allocated for it");
    }
    return false;
}

bool store_header(vel_message& msg, vel_status& status) {
    if (!ensure_hold()) return false;
    std::size_t item = 0;
    const std::int16_t queued = vel_hold_store(msg, &item);
    if (queued == VEL_HOLD_PAST_BLOCKS) {
        store_printf("vel_addmsghdr returned -1\n");
        store_why(base_file_named(".VHD"), EFBIG, "");  // past what 32-bit offsets reach
    }
    if (queued == VEL_HOLD_NO_DFIELDS) {
        store_printf("vel_addmsghdr returned -3\n");  // its data-field records, as vel_write_msghdr says
        store_why(base_file_named(".VHD"), 0, "a message without the records of its data fields");
    }
    if (queued == VEL_HOLD_NO_MEMORY) store_alloc_error();
    if (queued != VEL_HOLD_QUEUED) return false;
    closed_item(item);
    status = vel_hold_status();
    if (batch_full()) {
        if (!end_batch()) return false;
        status = vel_hold_status();
    }
    return true;
}

// The message's own steps, its field memory released by the caller.
store_result store_steps(vel_message& msg, const store_request& r, vel_status& status) {
    // From its check on, a CRC recorded for the message is taken back unless
    // the message is stored.
    std::optional<crc_claim> claim;
    auto check = [&] {
        const crc_result dup = check_crc(status, msg, r);
        if (dup == CRC_NEW) claim.emplace(status, r.crc);
        return dup;
    };
    if (r.history == store_request::CRC_BEFORE_DATA) {
        if (const crc_result dup = check(); dup != CRC_NEW) return dup == CRC_DUPLICATE ? STORE_DUPLICATE : STORE_FAILED;
    }
    const std::uint32_t length = r.alloc_length != 0 ? r.alloc_length : vel_dfields_length(r.dfields);
    std::uint32_t offset = 0;
    if (!alloc_data(length, r.unit, &offset)) return STORE_FAILED;
    msg.hdr.data_offset = offset;
    if (!put_data(offset, r)) return STORE_FAILED;
    if (r.history == store_request::CRC_AFTER_DATA) {
        if (const crc_result dup = check(); dup != CRC_NEW) return dup == CRC_DUPLICATE ? STORE_DUPLICATE : STORE_FAILED;
    }
    if (vel_add_dfields(msg, r.dfields) != 0) {
        store_alloc_error();
        return STORE_FAILED;
    }
    if (!store_header(msg, status)) return STORE_FAILED;
    if (claim) claim->keep();
    return STORE_STORED;
}

}  // namespace

store_result store_message(vel_message& msg, const store_request& request, vel_status& status) {
    // The base, the batch and the lines are the program's own thread's: a
    // worker only reads and converts, and hands the message over.
    if (plat_on_worker_thread()) {
        std::fprintf(stderr, "%s: %s", store.program ? store.program : "vel", STORE_NOT_OWN_THREAD);
        if (!request.keep_fields) vel_free_msgmem(msg);
        return STORE_FAILED;
    }
    const store_result r = store_steps(msg, request, status);
    if (!request.keep_fields) vel_free_msgmem(msg);
    return r;
}

int store_finish(int rc) {
    const bool ok = end_batch();
    return ok ? rc : 1;
}

int store_exit(int rc) {
    rc = store_finish(rc);
    // A progress line ends with a carriage return only; on a terminal the
    // shell's prompt would be written over the last count. Pipes and files
    // get exactly the lines the program prints.
    if (store.last_out == '\r' && plat_stdout_is_terminal()) emit("\n", 1);
    std::fflush(stdout);
    if (rc != 0 && store.has_why) {
        const char* why = store.why_err != 0 ? std::strerror(store.why_err) : store.why_text.c_str();
        if (store.why_path.empty())
            std::fprintf(stderr, "%s: %s\n", store.program ? store.program : "vel", why);
        else
            std::fprintf(stderr, "%s: %s: %s\n", store.program ? store.program : "vel", store.why_path.c_str(), why);
        std::fflush(stderr);
    }
    store.has_why = false;
    return rc;
}

void store_alloc_error() {
    store_printf("alloc error\n");
    store_why("", ENOMEM, "");
}

namespace {

// The path of a file as the user can type it: a base file by the base's
// name as given (the program upper-cases it), then what is there in the
// spelling it has on disk, the rest as given.
std::string shown_path(std::string_view path) {
    std::string p(path);
    const std::string& used = vel_base.path;
    if (!store.typed_base.empty() && p.size() >= used.size() && p.compare(0, used.size(), used) == 0 &&
        (p.size() == used.size() || p[used.size()] == '.'))
        p = store.typed_base + p.substr(used.size());
    return plat_resolve(p);
}

}  // namespace

void store_why(std::string_view path, int err, std::string_view text) {
    store.has_why = true;
    store.why_err = err;
    store.why_path.clear();
    store.why_text.clear();
    try {
        if (!path.empty()) store.why_path = shown_path(path);
        if (err == 0) store.why_text.assign(text.empty() ? std::string_view("failed") : text);
    } catch (const std::bad_alloc&) {
        // Said without the path, and without a text of its own.
        store.why_path.clear();
        if (err == 0) store.why_err = ENOMEM;
    }
}

void store_why_failed(std::string_view path, std::string_view text) {
    const plat_failure failed = plat_last_failure();
    store_why(path.empty() ? std::string_view(failed.path) : path, failed.err, text);
}

int store_main(const char* program, int (*run)(int, char**), int argc, char** argv) {
    store.program = program;
    store.has_why = false;
    int rc;
    try {
        rc = run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Memory that ran out where no step of the program looks: as where
        // one does.
        rc = 1;
        try {
            store_alloc_error();
        } catch (const std::bad_alloc&) {
            std::fputs("alloc error\n", stdout);
        }
    }
    try {
        return store_exit(rc);
    } catch (const std::bad_alloc&) {
        std::fputs("alloc error\n", stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", program, std::strerror(ENOMEM));
        return 1;
    }
}
