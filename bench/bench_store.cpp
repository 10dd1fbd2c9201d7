// Cost of storing one FidoNet message: time, and the system calls it makes
// (counted by the platform layer), with the CRC history of a normal base.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fidoimport/fido.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Everything up to byte 190 stays zero except four text fields, so each is NUL-terminated and
// padded: 36 bytes from 0, 36 from 36, 72 from 72 and 20 from 144. The date has 19 characters and
// fills its field exactly with its NUL. The subject, the MSGID line and the body carry i, so no
// two messages are the same, while the sender repeats every 50.
std::vector<std::uint8_t> make_msg(int i) {
    std::vector<std::uint8_t> m(190, 0);
    std::snprintf(reinterpret_cast<char*>(m.data()), 36, "Sender %d", i % 50);
    std::snprintf(reinterpret_cast<char*>(m.data() + 36), 36, "All");
    std::snprintf(reinterpret_cast<char*>(m.data() + 72), 72, "Subject number %d", i);
    std::snprintf(reinterpret_cast<char*>(m.data() + 144), 20, "14 Mar 94  21:05:33");
    std::string body = "\x01MSGID: 2:5020/52 " + std::to_string(i) + "\r";
    for (int line = 0; line < 20; ++line)
        body += "This is line " + std::to_string(line) + " of message " + std::to_string(i) +
                ", long enough to look like real text in an echo.\r\n";
    body += "--- bench\r * Origin: Bench Point (2:5020/52.1)\rSEEN-BY: 5020/1 52\r\x01PATH: 5020/52\r";
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

constexpr int kMessages = 1500;  // below the history's capacity: no duplicates

void BM_ImportMessage(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "vel_bench_store";
    fs::remove_all(dir);
    fs::create_directories(dir / "src");
    for (int i = 0; i < kMessages; ++i) {
        std::ofstream out(dir / "src" / (std::to_string(i + 1) + ".MSG"), std::ios::binary);
        const auto m = make_msg(i);
        out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
    }
    vel_status status;
    // Starting at the limit sends the first round into the set-up branch, so a base exists before
    // the first store.
    int next = kMessages;
    unsigned long calls = 0, stored = 0;
    for (auto _ : state) {
        // After message 1500 the same files come round again; a fresh base keeps them from being
        // met as duplicates, which would not give FIDO_STORED. The pause keeps this work out of
        // the time.
        if (next == kMessages) {
            state.PauseTiming();
            vel_close();
            fs::remove_all(dir / "base");
            fs::create_directories(dir / "base");
            vel_base.path = (dir / "base" / "AREA").string();
            vel_open(10);
            vel_create_if_empty(2000, 2000, 0, 10);
            vel_read_status(status);
            next = 0;
            state.ResumeTiming();
        }
        plat_fail_clear();
        std::vector<std::uint8_t> raw;
        plat_read_file((dir / "src" / (std::to_string(next + 1) + ".MSG")).string(), raw);
        if (fido_message_import_bytes(raw, "X", status) != FIDO_STORED) state.SkipWithError("not stored");
        // Relies on every call to be counted having its value between OPEN and LENGTH. Reading the
        // source file counts too; flushes and seeks do not.
        for (int c = PLAT_CALL_OPEN; c <= PLAT_CALL_LENGTH; ++c)
            if (c != PLAT_CALL_FLUSH && c != PLAT_CALL_SEEK) calls += plat_call_count(static_cast<plat_call>(c));
        ++stored;
        ++next;
    }
    state.counters["syscalls/msg"] = static_cast<double>(calls) / static_cast<double>(stored);
    vel_close();
    fs::remove_all(dir);
}
BENCHMARK(BM_ImportMessage);

}  // namespace

BENCHMARK_MAIN();
