// A folder of the fuzzing process's own for the files a target writes, and
// whole-file writing into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Made on first use, removed again when the process ends normally.
struct fuzz_scratch {
    std::string dir;
    fuzz_scratch() {
        std::random_device rd;
        const std::filesystem::path p =
            std::filesystem::temp_directory_path() / ("vel-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(p);
        dir = p.string();
    }
    ~fuzz_scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline const std::string& fuzz_scratch_dir() {
    static const fuzz_scratch scratch;
    return scratch.dir;
}

inline void fuzz_write_file(const std::string& path, const std::uint8_t* data, std::size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}
