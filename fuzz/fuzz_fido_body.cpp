// The FidoNet body conversion and date reading over arbitrary bytes: the
// first 20 bytes are a date_time field, the rest a message body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fidoimport/fido.h"
#include "msgbase/msgbase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char date[21] = {};
    const std::size_t d = size < 20 ? size : 20;
    std::memcpy(date, data, d);
    (void)fido_date_to_time(date);

    vel_message msg;
    vel_init_message(msg);
    vel_netaddr sender{1, 2, 3, 4}, recipient{5, 6, 7, 8};
    fido_body_out out;
    const std::span<const std::uint8_t> body(data + d, size - d);
    // A reserve taken from the input reaches the cut path too.
    const std::uint32_t reserve = size > 0 ? data[0] : 0;
    if (convert_fido_body(body, msg, sender, recipient, out, reserve) == 0) {
        // What the conversion promises: no byte gives more than two.
        if (out.text.size() > 2 * body.size() || out.tail.size() > 2 * body.size()) __builtin_trap();
        // And the fields it added leave the room asked for.
        if (msg.total_hfields != msg.hfield.size() || vel_hdr_room(msg) < reserve) __builtin_trap();
    }
    vel_free_msgmem(msg);
    return 0;
}
