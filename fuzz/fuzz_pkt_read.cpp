// A FidoNet packet over arbitrary bytes: the whole check, then for each
// message the AREA line, the stored-message header a tosser writes and the
// body's conversion, as pkt2vel runs them before it stores anything. The
// same bytes are read as an areas file too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fido/fido.h"
#include "msgbase/msgbase.h"
#include "pktimport/pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> packet(data, size);
    pkt_header header;
    std::vector<pkt_message> messages;
    std::string why;
    if (!pkt_check(packet, header, messages, why)) {
        if (why.empty()) __builtin_trap();  // a refusal always says why
    } else {
        std::size_t last = 0;
        for (const pkt_message& m : messages) {
            // Every view lies inside the packet, in order, and the texts
            // keep to their limits; the text ends with its NUL.
            const auto inside = [&](const void* p, std::size_t n) {
                const auto* b = static_cast<const std::uint8_t*>(p);
                return b >= data && b + n <= data + size;
            };
            if (m.offset < last || m.offset + PKT_FIXED_LEN > size || !inside(m.date, 20)) __builtin_trap();
            if (m.to.size() > 35 || m.from.size() > 35 || m.subject.size() > 71) __builtin_trap();
            if (!inside(m.text.data(), m.text.size()) || m.text.empty() || m.text.back() != 0) __builtin_trap();
            last = m.offset + PKT_FIXED_LEN;

            std::string_view tag;
            std::span<const std::uint8_t> body = m.text;
            const bool echomail = pkt_area(m.text, tag, body);
            if (echomail) (void)pkt_safe_tag(tag);
            if (body.empty() || body.data() + body.size() != m.text.data() + m.text.size()) __builtin_trap();
            std::uint8_t hdr[FIDO_HDR_LEN];
            pkt_stored_header(header, m, hdr);
            vel_message msg;
            vel_init_message(msg);
            vel_netaddr sender, recipient;
            if (!fido_map_header(hdr, msg, sender, recipient)) __builtin_trap();
            if (msg.hfield[0].length != m.from.size() || msg.hfield[1].length != m.to.size() ||
                msg.hfield[2].length != m.subject.size())
                __builtin_trap();  // the names come out as the packet holds them
            fido_body_out out;
            if (convert_fido_body(body, msg, sender, recipient, out) == 0 &&
                (out.text.size() > 2 * body.size() || out.tail.size() > 2 * body.size()))
                __builtin_trap();
            vel_free_msgmem(msg);
        }
    }
    std::vector<pkt_area_entry> areas;
    if (pkt_parse_areas(std::string_view(reinterpret_cast<const char*>(data), size), areas, why))
        for (const pkt_area_entry& e : areas)
            if (e.tag.empty() || e.base.empty()) __builtin_trap();
    return 0;
}
