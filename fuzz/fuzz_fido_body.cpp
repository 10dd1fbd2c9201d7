// A FidoNet message file over arbitrary bytes: the first 190 bytes are its
// header (zeros where the input is shorter), the rest its body. The header
// mapping, the date reading and the body conversion run as the importer runs
// them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fidoimport/fido.h"
#include "msgbase/msgbase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t hdr[FIDO_HDR_LEN] = {};
    const std::size_t h = size < FIDO_HDR_LEN ? size : FIDO_HDR_LEN;
    std::memcpy(hdr, data, h);

    vel_message msg;
    vel_init_message(msg);
    vel_netaddr sender, recipient;
    if (!fido_map_header(hdr, msg, sender, recipient)) __builtin_trap();  // three short fields always fit
    // The names are at most 36 bytes, the subject 72.
    if (msg.total_hfields != 3 || msg.hfield[0].length > 36 || msg.hfield[1].length > 36 ||
        msg.hfield[2].length > 72)
        __builtin_trap();

    // The last header byte chooses the room kept: small, or so close to all
    // the room left that the body's fields soon fill the record and the cut
    // path runs.
    const std::uint8_t r = hdr[FIDO_HDR_LEN - 1];
    const std::uint32_t room = vel_hdr_room(msg);
    const std::uint32_t near_full = room > 32u * (r - 128u) ? room - 32u * (r - 128u) : 0;
    const std::uint32_t reserve = r < 128 ? r : near_full;

    fido_body_out out;
    const std::span<const std::uint8_t> body(data + h, size - h);
    if (convert_fido_body(body, msg, sender, recipient, out, reserve) == 0) {
        // What the conversion promises: no byte gives more than two.
        if (out.text.size() > 2 * body.size() || out.tail.size() > 2 * body.size()) __builtin_trap();
        // The fields it added leave the room asked for, and the record's
        // length is what its fields take.
        if (msg.total_hfields != msg.hfield.size() || vel_hdr_room(msg) < reserve) __builtin_trap();
        std::uint32_t n = VEL_MSGHDR_SIZE;
        for (const vel_hfield& f : msg.hfield) n += VEL_HFIELD_SIZE + f.length;
        if (n > VEL_MAX_HDR_LENGTH || n != vel_hdr_length(msg)) __builtin_trap();
    }
    vel_free_msgmem(msg);
    return 0;
}
