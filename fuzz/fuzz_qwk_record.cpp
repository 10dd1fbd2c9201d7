// A QWK MESSAGES.DAT over arbitrary bytes, walked as the importer walks it:
// record 0 skipped, then each header record's fields read, the text records it
// covers converted, and the walk moved on by its block count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "qwkimport/qwk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> text;
    std::size_t offset = QWK_RECORD;
    while (offset < size) {
        std::uint8_t raw[QWK_RECORD] = {};
        std::memcpy(raw, data + offset, std::min(QWK_RECORD, size - offset));
        const qwk_record rec(raw);
        const std::uint16_t blocks = qwk_block_count(rec);
        if (blocks >= 2) {
            (void)qwk_base_name(qwk_conference(rec));
            (void)qwk_attr(rec[QWK_OFF_STATUS]);
            (void)qwk_written(rec);
            for (std::size_t off : {QWK_OFF_TO, QWK_OFF_FROM, QWK_OFF_SUBJECT})
                if (qwk_name(rec, off).size() > 25) __builtin_trap();
            const std::size_t first = offset + QWK_RECORD;
            const std::size_t wanted = std::size_t{blocks - 1u} * QWK_RECORD;
            const std::size_t present = first < size ? std::min(size - first, wanted) : 0;
            text.assign(2 * present, 0);
            const std::size_t n = qwk_convert_text(std::span<const std::uint8_t>(data + first, present), text.data());
            if (n > text.size()) __builtin_trap();
            if (qwk_trimmed_length(text.data(), n) > n) __builtin_trap();
        }
        offset += std::size_t{std::max<std::uint16_t>(blocks, 1)} * QWK_RECORD;
    }
    return 0;
}
