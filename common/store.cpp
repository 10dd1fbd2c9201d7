// The store steps shared by the importers, in batches under one hold.
#include "common/store.h"

#include <cstdarg>
#include <cstdio>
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
};

store_state S;

void emit(const char* p, std::size_t n) {
    if (n == 0) return;
    std::fwrite(p, 1, n, stdout);
    S.last_out = p[n - 1];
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

// The line of a failed step of a hold.
void failure_line(const vel_hold_failure& why) {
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
            say("error %ld allocating %s\r\n", -1L, S.unit);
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
    emit(S.pending);
    S.pending.clear();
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
    for (std::size_t i = 0; i < committed && i < S.printed.size(); ++i) emit(S.printed[i]);
    if (!ok && why.item < S.printed.size()) {
        emit(S.printed[why.item]);
        S.pending.clear();
    }
    emit_pending();
    if (!ok) failure_line(why);
    S.printed.clear();
    std::fflush(stdout);
    return ok;
}

// The item just closed takes what was printed for it.
void closed_item(std::size_t item) {
    if (S.printed.size() <= item) S.printed.resize(item + 1);
    S.printed[item] += S.pending;
    S.pending.clear();
}

std::uint32_t text_crc(const void* bytes, std::size_t n) { return crc32_text(bytes, n); }

void at_close() { (void)store_finish(0); }

// The hold for a batch, taken at the first step of its first message.
bool ensure_hold() {
    if (vel_hold_active()) return true;
    if (!S.hooked) {
        vel_set_close_hook(at_close);
        S.hooked = true;
    }
    vel_hold_failure why;
    vel_crc_rules crcs;
    crcs.text = text_crc;
    crcs.message = crc32_message;
    if (vel_hold_begin(S.history ? S.max_crcs : 0, crcs, VEL_TIMEOUT, &why) == 0) return true;
    emit_pending();
    failure_line(why);
    return false;
}

// Why vel_open refused one of its three files, when the cause is the base
// itself rather than the system: a link or other non-file in its place, or
// the data or index file of an existing base gone. Empty otherwise.
std::string refusal_reason(std::int16_t rc) {
    const char* ext = rc == 2 ? ".VHD" : rc == 1 ? ".VDT" : rc == 3 ? ".VID" : nullptr;
    if (!ext) return {};
    const std::string name = vel_base.path + ext;
    const int kind = plat_path_kind(name);
    if (kind == PLAT_NOT_REGULAR) return name + " is not a regular file";
    if (kind == PLAT_MISSING && rc != 2) return rc == 1 ? "data file missing" : "index file missing";
    return {};
}

}  // namespace

bool store_open_files(const std::string& path) {
    vel_base.path = path;
    ascii_upper_in_place(vel_base.path);
    const std::int16_t rc = vel_open(VEL_TIMEOUT);
    if (rc == 0) return true;
    if (const std::string why = refusal_reason(rc); !why.empty())
        say("damaged base %s: %s\n", vel_base.path.c_str(), why.c_str());
    else
        say("vel_open returned %d\n", rc);
    return false;
}

bool store_start(std::uint32_t max_crcs, vel_status& status, bool checks_history) {
    S.history = checks_history;
    vel_start_keys(checks_history);
    std::string problem;
    bool ok = false;
    switch (vel_start(max_crcs, VEL_CREATE_SPARE_LIMIT, VEL_CREATE_SPARE_WORD, VEL_TIMEOUT, status, &problem)) {
        case 0:
            ok = true;
            break;
        case 1:
            say("vel_open returned -1\n");
            break;
        case 2:
            say("error writing %s.VHD\n", vel_base.path.c_str());
            break;
        case 3:
            say("damaged base %s: %s\n", vel_base.path.c_str(), problem.c_str());
            break;
        default:
            say("error reading %s.VHD\n", vel_base.path.c_str());
            break;
    }
    S.max_crcs = status.max_crcs;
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
        S.pending.append(text);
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

// The CRC check against the history (status.max_crcs), and for a CRC that
// is not there against the stored messages with the same keys and text. A
// duplicate ends the message: data already written for it stays, as its
// blocks do.
crc_result check_crc(const vel_status& status, const vel_message& msg, const store_request& r) {
    S.max_crcs = status.max_crcs;
    if (status.max_crcs == 0) return CRC_NEW;
    if (!ensure_hold()) return CRC_FAILED;
    vel_dup_probe probe;
    probe.msg = &msg;
    probe.whole = r.whole_message;
    const bool has_text = !r.dfields.empty() && r.dfields[0].type == DF_TEXT;
    if (has_text) {
        probe.text = r.dfields[0].bytes;
        probe.n = r.dfields[0].n;
    }
    const std::int16_t rc = vel_hold_addcrc(r.crc, has_text ? &probe : nullptr);
    if (rc == 0) return CRC_NEW;
    if (rc < 0) {
        store_printf("vel_addcrc returned %d\n", rc);
        return CRC_FAILED;
    }
    const bool tell = r.tell_duplicate;
    if (tell) store_printf("\nDuplicate message\n");
    std::size_t item;
    if (vel_hold_close_item(&item, false)) closed_item(item);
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
    S.unit = unit;
    if (!ensure_hold()) return false;
    *offset = vel_hold_alloc_data(length);
    if (*offset == VEL_ALLOC_FAIL) {
        store_printf("error %ld allocating %s\r\n", -1L, unit);
        return false;
    }
    return true;
}

// The data fields at `offset`, each a lead word and its bytes; false (line
// printed) when they could not all be placed.
bool put_data(std::uint32_t offset, std::span<const store_dfield> dfields) {
    static const std::uint8_t lead[2] = {0, 0};
    bool ok = vel_hold_active();
    for (const store_dfield& d : dfields) {
        ok = ok && vel_hold_put_data(offset, lead, sizeof lead);
        offset += sizeof lead;
        ok = ok && (d.n == 0 || vel_hold_put_data(offset, d.bytes, d.n));
        offset += static_cast<std::uint32_t>(d.n);
    }
    if (!ok) store_printf("error writing %s.VDT\n", vel_base.path.c_str());
    return ok;
}

bool store_header(vel_message& msg, vel_status& status) {
    if (!ensure_hold()) return false;
    std::size_t item = 0;
    const std::int16_t queued = vel_hold_store(msg, &item);
    if (queued == 2) store_printf("vel_addmsghdr returned -1\n");
    if (queued == 3) store_printf("vel_addmsghdr returned -3\n");  // its data-field records, as vel_write_msghdr says
    if (queued == 1) store_alloc_error();
    if (queued != 0) return false;
    closed_item(item);
    status = vel_hold_status();
    if (vel_hold_items() >= VEL_HOLD_MAX_MESSAGES || vel_hold_age_ms() >= VEL_HOLD_MAX_MS ||
        vel_hold_data_bytes() >= VEL_HOLD_MAX_DATA) {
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
    std::uint32_t length = r.alloc_length;
    if (length == 0)
        for (const store_dfield& d : r.dfields) length += static_cast<std::uint32_t>(d.n + 2);
    std::uint32_t offset = 0;
    if (!alloc_data(length, r.unit, &offset)) return STORE_FAILED;
    msg.hdr.data_offset = offset;
    if (!put_data(offset, r.dfields)) return STORE_FAILED;
    if (r.history == store_request::CRC_AFTER_DATA) {
        if (const crc_result dup = check(); dup != CRC_NEW) return dup == CRC_DUPLICATE ? STORE_DUPLICATE : STORE_FAILED;
    }
    for (const store_dfield& d : r.dfields)
        if (vel_add_dfield(msg, d.type, static_cast<std::uint32_t>(d.n + 2)) != 0) {
            store_alloc_error();
            return STORE_FAILED;
        }
    if (!store_header(msg, status)) return STORE_FAILED;
    if (claim) claim->keep();
    return STORE_STORED;
}

}  // namespace

store_result store_message(vel_message& msg, const store_request& request, vel_status& status) {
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
    if (S.last_out == '\r' && plat_stdout_is_terminal()) emit("\n", 1);
    std::fflush(stdout);
    return rc;
}

void store_alloc_error() { store_printf("alloc error\n"); }
