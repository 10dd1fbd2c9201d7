// Message texts that tell whether they were read whole: "stress <tag> <n> "
// and then filler up to a length that follows from tag and n. One line with
// no blank after its prefix and no line end, so every importer stores it
// byte for byte as the text of its message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string stress_text(const std::string& tag, unsigned n) {
    std::string t = "stress " + tag + " " + std::to_string(n) + " ";
    std::uint32_t h = 2166136261u;
    for (char c : t) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    const std::size_t length = 40 + h % 3000;
    while (t.size() < length) {
        h = h * 1103515245u + 12345u;
        t += static_cast<char>('a' + (h >> 16) % 26);
    }
    return t;
}

// Whether `t` is exactly the text its own prefix names.
inline bool stress_text_ok(const std::string& t) {
    char tag[64];
    unsigned n = 0;
    if (std::sscanf(t.c_str(), "stress %63s %u ", tag, &n) != 2) return false;
    return t == stress_text(tag, n);
}
