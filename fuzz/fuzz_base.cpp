// Arbitrary base files (the input format is in base_input.h): the checker
// runs over them, then every index record is read back through a read-only
// open, with its header record and data fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/base_input.h"
#include "msgbase/msgbase.h"

namespace {

// Enough to reach every record of any input the fuzzer makes, and to bound
// the walk of a status that claims more.
constexpr std::uint32_t MAX_WALK = 1u << 16;

// A text slot points into one of the message's zero-terminated buffers.
bool in_buffers(const vel_message& m, const char* p) {
    for (const std::vector<std::uint8_t>& b : m.hfield_dat) {
        const char* start = reinterpret_cast<const char*>(b.data());
        if (!b.empty() && p >= start && p < start + b.size()) return b.back() == 0;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string base = fuzz_scratch_dir() + "/AREA";
    fuzz_base_file files[FUZZ_BASE_FILES];
    fuzz_write_base(data, size, base, files);

    vel_check_report report;
    const std::int16_t checked = vel_check_base(base, report);
    if (checked != 0 && files[0].present && files[1].present && files[2].present) __builtin_trap();

    vel_base.path = base;
    if (vel_open_read() != 0) return 0;
    vel_status st;
    if (vel_read_status(st) == 0) {
        const std::uint32_t walk = std::min(st.total_msgs, MAX_WALK);
        for (std::uint32_t pos = 0; pos < walk; ++pos) {
            vel_message m;
            m.idx_pos = pos;
            if (vel_find_index(m) != 0) break;
            const std::int16_t rc = vel_read_msghdr(m);
            // A base the checker found sound reads back whole.
            if (checked == 0 && report.sound() && rc != 0) __builtin_trap();
            if (rc != 0) {
                if (!m.hfield.empty() || !m.dfield.empty() || m.from || m.to || m.subj) __builtin_trap();
                continue;
            }
            if (!in_buffers(m, m.from) || !in_buffers(m, m.to) || !in_buffers(m, m.subj)) __builtin_trap();
            if (m.hfield.size() != m.total_hfields || m.hfield_dat.size() != m.hfield.size()) __builtin_trap();
            for (std::uint16_t k = 0; k < m.dfield.size(); ++k) {
                std::vector<std::uint8_t> text;
                const std::int16_t d = vel_read_dfield(m, k, text);
                if (checked == 0 && report.sound() && d != 0) __builtin_trap();
            }
            // The search by number finds a record with that number, or none.
            vel_message by_number;
            by_number.hdr.number = m.idx.number;
            if (m.idx.number != 0 && vel_find_index(by_number) == 0 && by_number.idx.number != m.idx.number)
                __builtin_trap();
            vel_free_msgmem(m);
        }
    }
    vel_index last;
    (void)vel_last_index(last);
    vel_close();
    return 0;
}
