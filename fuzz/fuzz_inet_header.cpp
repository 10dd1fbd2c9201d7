// An Internet message's header block over arbitrary bytes, cut into the pieces
// one read of at most INET_PIECE_MAX bytes gives (through a line feed, or
// that many bytes), mapped as the importer maps them until the block ends;
// every line is also given to the date parser on its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "rfc822/rfc822.h"
#include "msgbase/msgbase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);

    vel_message msg;
    vel_init_message(msg);
    inet_header header;
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t n = 0;
        while (n < INET_PIECE_MAX && at + n < all.size()) {
            if (all[at + n++] == '\n') break;
        }
        const std::string_view piece = all.substr(at, n);
        (void)parse_rfc822_date(header_value(piece));
        (void)split_sender(header_value(piece));
        const inet_piece_result r = inet_header_piece(piece, header, msg);
        if (r == INET_PIECE_NO_MEMORY) __builtin_trap();
        if (r != INET_PIECE_FULL) at += n;
        if (r != INET_PIECE_TAKEN) break;
    }
    // Whatever the lines held, the record stays within its 16-bit length with
    // the room for the fields that follow the block.
    if (msg.total_hfields != msg.hfield.size() || vel_hdr_room(msg) < 3 * VEL_HFIELD_SIZE + VEL_HFIELD_SIZE + 2 + VEL_DFIELD_SIZE)
        __builtin_trap();
    // The whole input as one Date value too.
    (void)parse_rfc822_date(all);
    vel_free_msgmem(msg);
    return 0;
}
