// One FidoNet message file into the open base.

#include <cstdio>
#include <cstring>
#include <new>

#include "common/convhelp.h"
#include "common/store.h"
#include "fidoimport/fido.h"
#include "platform/platform.h"

namespace {

// Offsets in the 190-byte stored-message header.
enum : std::size_t {
    // Each text field fills the gap to the next offset: names take 36 bytes (0 to 35, 36 to 71),
    // the subject 72 (72 to 143), and the date is read as 20 bytes from 144.
    OFF_FROM = 0,
    OFF_TO = 36,
    OFF_SUBJECT = 72,
    OFF_DATE = 144,
    OFF_DEST_NODE = 166,
    OFF_ORIG_NODE = 168,
    OFF_ORIG_NET = 172,
    OFF_DEST_NET = 174,
    OFF_DEST_ZONE = 176,
    OFF_ORIG_ZONE = 178,
    OFF_DEST_POINT = 180,
    OFF_ORIG_POINT = 182,
    OFF_ATTR = 186,
};

constexpr std::uint16_t FIDO_ATTR_PRIVATE = 0x0001;

// A NUL-terminated text that never runs past its field.
std::string_view field_text(const std::uint8_t* hdr, std::size_t off, std::size_t width) {
    // The search stops at width, so a field filled to its last byte without a NUL gives all of it,
    // and one starting with NUL gives an empty text. The view points into hdr and copies nothing.
    const char* p = reinterpret_cast<const char*>(hdr + off);
    const void* nul = std::memchr(p, 0, width);
    return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : width};
}

fido_import_result alloc_error() {
    store_alloc_error();
    return FIDO_FATAL;
}

// Adds a name or subject field and gives the index key of its lower-cased text.
bool add_text_field(vel_message& msg, std::uint16_t type, std::string_view text, std::uint16_t* key) {
    // The field keeps the text's own case while the key comes from a lower-cased copy, so "Ann"
    // and "ANN" share a key. On failure *key is left as it was.
    if (vel_add_hfield(msg, type, static_cast<std::uint16_t>(text.size()), text.data()) != 0) return false;
    *key = crc16_text(ascii_lower_copy(text));
    return true;
}

// Room the fields added after the body conversion need: the network type and
// address of both parties, and the text and tail data fields.
constexpr std::uint32_t LATER_FIELDS_ROOM =
    2 * (VEL_HFIELD_SIZE + 2) + 2 * (VEL_HFIELD_SIZE + VEL_NETADDR_SIZE) + 2 * VEL_DFIELD_SIZE;

}  // namespace

// Needs FIDO_HDR_LEN readable bytes and an initialised msg. False means that a field could not be
// added; attributes, date and addresses are already set by then.
bool fido_map_header(const std::uint8_t* hdr, vel_message& msg, vel_netaddr& sender, vel_netaddr& recipient) {
    if (vel_get16(hdr + OFF_ATTR) & FIDO_ATTR_PRIVATE) msg.idx.attr |= MSG_PRIVATE;
    // Copied after the private bit is set, so the index and header records agree.
    msg.hdr.attr = msg.idx.attr;

    // The copy below fills 20 of the 21 bytes; the last zero ends a date that has no NUL of its
    // own.
    char date_time[21] = {};
    std::memcpy(date_time, hdr + OFF_DATE, 20);
    msg.hdr.written.time = fido_date_to_time(date_time);

    sender = {vel_get16(hdr + OFF_ORIG_ZONE), vel_get16(hdr + OFF_ORIG_NET), vel_get16(hdr + OFF_ORIG_NODE),
              vel_get16(hdr + OFF_ORIG_POINT)};
    recipient = {vel_get16(hdr + OFF_DEST_ZONE), vel_get16(hdr + OFF_DEST_NET), vel_get16(hdr + OFF_DEST_NODE),
                 vel_get16(hdr + OFF_DEST_POINT)};

    // The order is fixed: sender, recipient and subject become header fields 0, 1 and 2, and the
    // first failure stops the rest.
    return add_text_field(msg, HF_SENDER, field_text(hdr, OFF_FROM, 36), &msg.idx.from_key) &&
           add_text_field(msg, HF_RECIPIENT, field_text(hdr, OFF_TO, 36), &msg.idx.to_key) &&
           add_text_field(msg, HF_SUBJECT, field_text(hdr, OFF_SUBJECT, 72), &msg.idx.subj_crc);
}

fido_import_result fido_message_import_bytes(std::span<const std::uint8_t> raw, const std::string& upper_path,
                                             vel_status& status) {
    // Checked before any offset is read. A file of exactly FIDO_HDR_LEN bytes passes and has an
    // empty body.
    if (raw.size() < FIDO_HDR_LEN) {
        store_printf("short message file %s\n", upper_path.c_str());
        return FIDO_SHORT;
    }
    const std::uint8_t* hdr = raw.data();

    vel_message msg;
    vel_init_message(msg);
    msg.hdr.imported.time = static_cast<std::uint32_t>(plat_time());
    vel_netaddr sender, recipient;
    if (!fido_map_header(hdr, msg, sender, recipient)) return alloc_error();

    // Its room is kept from message to message.
    static fido_body_out out;
    try {
        // Takes the same way out as an allocation that fails inside the conversion.
        if (!plat_alloc_ok()) throw std::bad_alloc();
        if (convert_fido_body(raw.subspan(FIDO_HDR_LEN), msg, sender,
                              recipient, out, LATER_FIELDS_ROOM) != 0)
            return alloc_error();
    } catch (const std::bad_alloc&) {
        return alloc_error();
    }
    // One final CR LF is left out of both the stored text and its CRC: "Hi\r\n\r\n" goes from 6
    // bytes to 4.
    std::size_t t = out.text.size();
    if (t >= 2 && out.text[t - 2] == '\r' && out.text[t - 1] == '\n') t -= 2;
    const std::uint32_t crc = crc32_text(out.text.data(), t);

    // Trailing spaces, control bytes and NULs are dropped; a tail of nothing else ends with u at 0
    // and gets no data field.
    std::size_t u = out.tail.size();
    while (u > 0 && out.tail[u - 1] <= 0x20) --u;

    std::uint8_t nettype[2], addr[VEL_NETADDR_SIZE], to_addr[VEL_NETADDR_SIZE];
    vel_put16(nettype, NET_FIDO);
    vel_encode_netaddr(sender, addr);
    vel_encode_netaddr(recipient, to_addr);
    // The sender's network type and address are added for every message, the recipient's only when
    // the conversion saw no origin.
    if (vel_add_hfield(msg, HF_SENDER_NETTYPE, 2, nettype) != 0 ||
        vel_add_hfield(msg, HF_SENDER_NETADDR, VEL_NETADDR_SIZE, addr) != 0 ||
        (!out.origin_seen && (vel_add_hfield(msg, HF_RECIPIENT_NETTYPE, 2, nettype) != 0 ||
                              vel_add_hfield(msg, HF_RECIPIENT_NETADDR, VEL_NETADDR_SIZE, to_addr) != 0))) {
        vel_free_msgmem(msg);
        return alloc_error();
    }

    // These entries point into out, which must stay unchanged until store_message returns.
    const store_dfield dfields[] = {{DF_TEXT, out.text.data(), t}, {DF_TAIL, out.tail.data(), u}};
    store_request request;
    request.dfields = std::span<const store_dfield>(dfields, u > 0 ? 2 : 1);
    request.history = store_request::CRC_BEFORE_DATA;
    // The CRC covers the text alone, so the same text under another subject or sender gives the
    // same value.
    request.crc = crc;
    switch (store_message(msg, request, status)) {
        case STORE_DUPLICATE: return FIDO_DUPLICATE;
        case STORE_FAILED: return FIDO_FATAL;
        case STORE_STORED: break;
    }
    if (out.cut) store_printf("header fields of %s cut\n", upper_path.c_str());
    return FIDO_STORED;
}
