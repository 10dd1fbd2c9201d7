// Finding the next byte a conversion stops at, sixteen bytes at a step where
// the processor has SSE2 (every x86-64 one does) and eight elsewhere, so that
// the runs between such bytes are copied whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The first byte of b[p, n) below `lo` (0: none is) or equal to `c1` or `c2`;
// n when there is none.
inline std::size_t scan_stop(const std::uint8_t* b, std::size_t p, std::size_t n, std::uint8_t lo,
                             std::uint8_t c1, std::uint8_t c2) {
#if defined(__SSE2__)
    const __m128i vlo = _mm_set1_epi8(static_cast<char>(lo));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(c1));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(c2));
    for (; p + 16 <= n; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        const __m128i at_least = _mm_cmpeq_epi8(_mm_max_epu8(v, vlo), v);  // v >= lo
        const __m128i equal = _mm_or_si128(_mm_cmpeq_epi8(v, v1), _mm_cmpeq_epi8(v, v2));
        const unsigned hit = (~static_cast<unsigned>(_mm_movemask_epi8(at_least)) & 0xFFFFu) |
                             static_cast<unsigned>(_mm_movemask_epi8(equal));
        if (hit) return p + static_cast<std::size_t>(std::countr_zero(hit));
    }
#else
    // Eight bytes as one number, the first in the lowest bits: a byte below
    // L sets its high bit in (x - L...) & ~x & 0x80..., exactly for the
    // lowest such byte (a borrow only carries upward).
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto below = [&](std::uint64_t x, std::uint8_t limit) { return (x - ones * limit) & ~x & highs; };
    for (; p + 8 <= n; p += 8) {
        std::uint64_t x;
        std::memcpy(&x, b + p, sizeof x);
        if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
        const std::uint64_t hit = below(x, lo) | below(x ^ (ones * c1), 1) | below(x ^ (ones * c2), 1);
        if (hit) return p + static_cast<std::size_t>(std::countr_zero(hit) / 8);
    }
#endif
    while (p < n && b[p] >= lo && b[p] != c1 && b[p] != c2) ++p;
    return p;
}

// The first p in [p, n - 1) with b[p] == c0 and b[p + 1] == c1; n when there
// is none. Finds a pair such as a line end and the letter after it without
// stopping at every line end.
inline std::size_t scan_pair(const std::uint8_t* b, std::size_t p, std::size_t n, std::uint8_t c0, std::uint8_t c1) {
    if (n < 2) return n;
#if defined(__SSE2__)
    const __m128i v0 = _mm_set1_epi8(static_cast<char>(c0));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(c1));
    for (; p + 17 <= n; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 1));
        const unsigned hit =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v0), _mm_cmpeq_epi8(c, v1))));
        if (hit) return p + static_cast<std::size_t>(std::countr_zero(hit));
    }
#endif
    for (; p + 1 < n; ++p)
        if (b[p] == c0 && b[p + 1] == c1) return p;
    return n;
}
