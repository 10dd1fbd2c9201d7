// The input format of the targets that take arbitrary base files: five u16
// lengths (.VHD, .VDT, .VID, .VDA, .VHA; 0xFFFF leaves the file out, anything
// longer than what is left takes the rest), then those files' bytes, then the
// .VCH (left out when nothing is left).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/scratch.h"

inline constexpr const char* FUZZ_BASE_EXTS[] = {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"};
constexpr std::size_t FUZZ_BASE_FILES = 6;

// One file of the base as the input gives it.
struct fuzz_base_file {
    bool present = false;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Writes the files of `base` (a path without extension) from the input,
// removing those the input leaves out; what each holds goes to `files`.
inline void fuzz_write_base(const std::uint8_t* data, std::size_t size, const std::string& base,
                            fuzz_base_file (&files)[FUZZ_BASE_FILES]) {
    constexpr std::size_t lengths = 5;
    std::size_t at = std::min(size, 2 * lengths);
    for (std::size_t f = 0; f < FUZZ_BASE_FILES; ++f) {
        const std::string name = base + FUZZ_BASE_EXTS[f];
        std::size_t n = size - at;
        bool present = true;
        if (f < lengths) {
            const std::uint16_t want =
                2 * f + 1 < size ? static_cast<std::uint16_t>(data[2 * f] | data[2 * f + 1] << 8) : 0;
            if (want == 0xFFFF)
                present = false;
            else
                n = std::min<std::size_t>(want, n);
        } else if (n == 0) {
            present = false;
        }
        std::error_code ec;
        std::filesystem::remove(name, ec);
        files[f] = {};
        if (!present) continue;
        fuzz_write_file(name, data + at, n);
        files[f] = {true, data + at, n};
        at += n;
    }
}
