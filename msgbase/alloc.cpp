// Allocation by searching the tables for the first free run.

#include "msgbase/internal.h"
#include "msgbase/writerules.h"

namespace {

// Finds the first run of `blocks` zero entries of `width` bytes; the entry index
// of its start, or the table's entry count when none fits.
std::uint64_t first_fit(plat_stream* s, std::uint32_t blocks, std::size_t width) {
    plat_sclearerr(s);
    plat_sseek(s, 0, PLAT_SEEK_SET);
    std::uint8_t chunk[PLAT_STREAM_BUFSIZE];
    std::uint64_t index = 0;
    std::uint32_t run = 0;
    for (;;) {
        std::size_t got = plat_sread(s, chunk, sizeof chunk) / width * width;
        if (got == 0) break;
        for (std::size_t i = 0; i < got; i += width, ++index) {
            bool is_free = width == 2 ? vel_get16(chunk + i) == 0 : chunk[i] == 0;
            run = is_free ? run + 1 : 0;
            if (blocks > 0 && run == blocks) return index + 1 - blocks;
        }
    }
    return index;
}

std::uint32_t alloc_search(plat_stream* s, std::uint32_t blocks, const std::uint8_t* entry,
                           std::size_t width) {
    std::uint64_t first = first_fit(s, blocks, width);
    if (first + blocks > VEL_MAX_BLOCKS) return VEL_ALLOC_FAIL;  // past what a 32-bit offset reaches
    plat_sclearerr(s);
    if (plat_sseek(s, static_cast<std::int64_t>(first * width), PLAT_SEEK_SET) != 0 ||
        !vel_detail::write_entries(s, blocks, entry, width))
        return VEL_ALLOC_FAIL;
    return static_cast<std::uint32_t>(first * VEL_BLOCK);
}

}  // namespace

std::uint32_t vel_alloc_data(std::uint32_t length, std::uint16_t refs) {
    std::uint8_t entry[2];
    vel_put16(entry, refs);
    return alloc_search(vel_base.dalloc_fp, vel_data_blocks(length), entry, 2);
}

std::uint32_t vel_alloc_hdr(std::uint32_t length) {
    const std::uint8_t entry[1] = {1};
    return alloc_search(vel_base.halloc_fp, vel_hdr_blocks(length), entry, 1);
}
