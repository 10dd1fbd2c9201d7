// An importer's start-up and one store over arbitrary base files (the input
// format is in base_input.h), through the store steps every importer takes.
// A base the start-up refuses is left byte for byte as it was; one it takes
// gets the new message appended whole and readable, with no old byte changed
// but the status record's counts, the index record after the counted ones,
// and the CRC history.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/store.h"
#include "fuzz/base_input.h"
#include "msgbase/msgbase.h"

namespace {

std::vector<std::uint8_t> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool same_prefix(const fuzz_base_file& before, const std::vector<std::uint8_t>& after, std::size_t from,
                 std::size_t to) {
    to = std::min(to, before.size);
    if (from >= to) return true;
    return after.size() >= to && std::memcmp(before.data + from, after.data() + from, to - from) == 0;
}

void expect(bool ok) {
    if (!ok) __builtin_trap();
}

bool unchanged(const fuzz_base_file& before, const std::vector<std::uint8_t>& after) {
    return after.size() == before.size && same_prefix(before, after, 0, before.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string base = fuzz_scratch_dir() + "/AREA";
    fuzz_base_file files[FUZZ_BASE_FILES];
    fuzz_write_base(data, size, base, files);
    // An empty header file is a base to create, which empties the others.
    if (!files[0].present || files[0].size == 0) return 0;

    vel_status st;
    if (!store_open_base(base, VEL_CREATE_MAX_CRCS, st)) {
        vel_close();
        for (std::size_t f = 0; f < FUZZ_BASE_FILES; ++f) {
            const std::string name = base + FUZZ_BASE_EXTS[f];
            const std::vector<std::uint8_t> after = contents(name);
            if (files[f].present) expect(unchanged(files[f], after));
            // vel_open makes a missing data or index file, empty, only for a
            // header file that holds no base yet; nothing else appears.
            else if ((f != 1 && f != 2) || files[0].size >= 32) expect(!std::filesystem::exists(name));
            else expect(after.empty());
        }
        return 0;
    }
    const vel_status old = st;

    // One message, the way the importers store it.
    static const char text[] = "fuzz text";
    vel_message msg;
    vel_init_message(msg);
    msg.hdr.imported.time = 1000;
    expect(vel_add_hfield(msg, HF_SENDER, 3, "Ann") == 0 && vel_add_hfield(msg, HF_RECIPIENT, 3, "Bob") == 0 &&
           vel_add_hfield(msg, HF_SUBJECT, 2, "Hi") == 0);
    const store_dfield field[] = {{DF_TEXT, text, sizeof text - 1}};
    store_request request;
    request.dfields = field;
    request.history = store_request::CRC_BEFORE_DATA;
    request.crc = 0x12345678u;
    const bool stored = store_message(msg, request, st) == STORE_STORED;
    vel_close();
    if (!stored) return 0;  // a full table, or a history that says duplicate

    // The counts moved by one, the new number follows the last one.
    expect(st.total_msgs == old.total_msgs + 1 && std::uint64_t{st.last_msg} == std::uint64_t{old.last_msg} + 1);
    const std::vector<std::uint8_t> vhd = contents(base + ".VHD");
    expect(same_prefix(files[0], vhd, 0, 8) && same_prefix(files[0], vhd, 32, files[0].size));
    expect(same_prefix(files[1], contents(base + ".VDT"), 0, files[1].size));
    expect(same_prefix(files[2], contents(base + ".VID"), 0, std::size_t{old.total_msgs} * VEL_INDEX_SIZE));
    for (std::size_t f : {3u, 4u}) {
        const std::vector<std::uint8_t> after = contents(base + FUZZ_BASE_EXTS[f]);
        expect(after.size() >= files[f].size && same_prefix(files[f], after, 0, files[f].size));
    }

    // The new message reads back whole.
    expect(vel_open_read() == 0);
    vel_message m;
    m.idx_pos = old.total_msgs;
    expect(vel_find_index(m) == 0 && m.idx.number == st.last_msg);
    expect(vel_read_msghdr(m) == 0 && m.hdr.number == st.last_msg && std::strcmp(m.from, "Ann") == 0);
    std::vector<std::uint8_t> back;
    expect(vel_read_dfield(m, 0, back) == 0 && back.size() == sizeof text - 1 &&
           std::memcmp(back.data(), text, back.size()) == 0);
    vel_free_msgmem(m);
    vel_close();
    return 0;
}
