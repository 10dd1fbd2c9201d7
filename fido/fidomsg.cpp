// One FidoNet message file into the open base.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "common/convhelp.h"
#include "common/store.h"
#include "fido/fido.h"
#include "platform/platform.h"

namespace {

// Only this bit of the header's attribute word is read: fido_map_header turns it into MSG_PRIVATE,
// and the other bits are not carried over.
constexpr std::uint16_t FIDO_ATTR_PRIVATE = 0x0001;

// A NUL-terminated text that never runs past its field.
std::string_view field_text(const std::uint8_t* hdr, std::size_t off, std::size_t width) {
    const char* p = reinterpret_cast<const char*>(hdr + off);
    // The search stops at the field's width, so a 36-byte name without a NUL gives all 36 bytes,
    // and one that starts with a NUL gives an empty view.
    const void* nul = std::memchr(p, 0, width);
    return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : width};
}

fido_import_result alloc_error() {
    store_alloc_error();
    return FIDO_FATAL;
}

// Adds a name or subject field and gives the index key of its lower-cased text.
bool add_text_field(vel_message& msg, std::uint16_t type, std::string_view text, std::uint16_t* key) {
    // The key is written only once the field is in. Lower-casing before the CRC gives names that
    // differ only in ASCII case the same key.
    if (vel_add_hfield(msg, type, static_cast<std::uint16_t>(text.size()), text.data()) != 0) return false;
    *key = crc16_text(ascii_lower_copy(text));
    return true;
}

// Room the fields added after the body conversion need: the network type and
// address of both parties, and the text and tail data fields.
constexpr std::uint32_t LATER_FIELDS_ROOM =
    2 * (VEL_HFIELD_SIZE + 2) + 2 * (VEL_HFIELD_SIZE + VEL_NETADDR_SIZE) + 2 * VEL_DFIELD_SIZE;

// The two parties' addresses as the header gives them.
void header_addresses(const std::uint8_t* hdr, vel_netaddr& sender, vel_netaddr& recipient) {
    sender = {vel_get16(hdr + FIDO_OFF_ORIG_ZONE), vel_get16(hdr + FIDO_OFF_ORIG_NET), vel_get16(hdr + FIDO_OFF_ORIG_NODE),
              vel_get16(hdr + FIDO_OFF_ORIG_POINT)};
    recipient = {vel_get16(hdr + FIDO_OFF_DEST_ZONE), vel_get16(hdr + FIDO_OFF_DEST_NET), vel_get16(hdr + FIDO_OFF_DEST_NODE),
                 vel_get16(hdr + FIDO_OFF_DEST_POINT)};
}

// The text without its final line end and the tail without its trailing
// blanks, as they are stored, and the CRC-32 the history keeps of the text
// (0 without `with_crc`: a tossed message's is of its identity).
struct kept_text {
    // Both are lengths counted from the start of unchanged buffers. The bytes cut off stay in
    // memory, so the tail's position still follows from the full text length.
    std::size_t text, tail;
    std::uint32_t crc;
};
kept_text keep(const std::uint8_t* text, std::size_t t, const std::uint8_t* tail, std::size_t u,
               bool with_crc = true) {
    // One CR LF pair goes at most: "a\r\n\r\n" (5 bytes) keeps 3. A lone line feed at the end
    // stays.
    if (t >= 2 && text[t - 2] == '\r' && text[t - 1] == '\n') t -= 2;
    while (u > 0 && tail[u - 1] <= 0x20) --u;
    // The CRC runs over the shortened text, so a copy that differs only in having that last line
    // end gets the same value.
    return {t, u, with_crc ? crc32_text(text, t) : 0};
}

// The rest of an import once the body's fields are in `msg`: the parties'
// network fields, then the store.
fido_import_result store_converted(vel_message& msg, const vel_netaddr& sender, const vel_netaddr& recipient,
                                   const std::uint8_t* text, const std::uint8_t* tail, const kept_text& kept,
                                   bool origin_seen, bool cut, const std::string& upper_path, vel_status& status,
                                   bool tossed = false, std::shared_ptr<const void> texts = nullptr) {
    std::uint8_t nettype[2], addr[VEL_NETADDR_SIZE], to_addr[VEL_NETADDR_SIZE];
    vel_put16(nettype, NET_FIDO);
    vel_encode_netaddr(sender, addr);
    vel_encode_netaddr(recipient, to_addr);
    // The chain stops at the first field that fails. The recipient's two fields are left out when
    // the body conversion reported an origin.
    if (vel_add_hfield(msg, HF_SENDER_NETTYPE, 2, nettype) != 0 ||
        vel_add_hfield(msg, HF_SENDER_NETADDR, VEL_NETADDR_SIZE, addr) != 0 ||
        (!origin_seen && (vel_add_hfield(msg, HF_RECIPIENT_NETTYPE, 2, nettype) != 0 ||
                          vel_add_hfield(msg, HF_RECIPIENT_NETADDR, VEL_NETADDR_SIZE, to_addr) != 0))) {
        vel_free_msgmem(msg);
        return alloc_error();
    }

    // The entries point at the caller's buffers and the request only views this array, so both
    // must stay in place until store_message returns.
    const store_dfield dfields[] = {{DF_TEXT, text, kept.text}, {DF_TAIL, tail, kept.tail}};
    store_request request;
    // A tail that was nothing but blanks has length 0 here and gets no data field. The text field
    // is passed even when it is empty.
    request.dfields = std::span<const store_dfield>(dfields, kept.tail > 0 ? 2 : 1);
    request.history = store_request::CRC_BEFORE_DATA;
    request.crc = kept.crc;
    if (tossed) {
        // The message's identity, its area field and MSGID (or text), is
        // what tells it apart: not its route, nor a text it shares.
        request.crc = crc32_fido_identity(msg, text, kept.text);
        // The CRC just computed takes the place of kept.crc, which the toss paths leave at 0. It
        // is taken from `msg`, so the body's fields and the area field must already be in it.
        request.fido_identity = true;
        request.tell_duplicate = false;
    }
    // Shared ownership of the memory behind text and tail goes along with the request. It is null
    // for the callers that pass no owner.
    request.data_owner = std::move(texts);
    switch (store_message(msg, request, status)) {
        case STORE_DUPLICATE: return FIDO_DUPLICATE;
        case STORE_FAILED: return FIDO_FATAL;
        case STORE_STORED: break;
    }
    // Reached only for a message that was stored: a duplicate or a failure has returned above
    // without this line.
    if (cut) store_printf("header fields of %s cut\n", upper_path.c_str());
    return FIDO_STORED;
}

// What fido_convert_ahead puts before the text: copied in and out whole, as
// it never leaves memory.
struct made_head {
    // The full lengths as converted, which locate what follows the head: the text, then the tail,
    // then `nfields` field references, with no padding between them.
    std::uint32_t text_len, tail_len, nfields;
    kept_text kept;
    vel_netaddr sender, recipient;
    bool origin_seen, cut;
};
// Copying by memcpy needs a trivially copyable type. The size check makes the fido_made_room test
// in fido_convert_ahead cover the head as well.
static_assert(std::is_trivially_copyable_v<made_head> && sizeof(made_head) <= fido_made_room(0) - fido_made_fields_room);

}  // namespace

// Expects a message already set up by vel_init_message. A false return means a field could not be
// added, and the message may then hold only some of the three.
bool fido_map_header(const std::uint8_t* hdr, vel_message& msg, vel_netaddr& sender, vel_netaddr& recipient) {
    if (vel_get16(hdr + FIDO_OFF_ATTR) & FIDO_ATTR_PRIVATE) msg.idx.attr |= MSG_PRIVATE;
    msg.hdr.attr = msg.idx.attr;

    // One byte more than the field and zeroed, so the copy ends in a NUL even when all 20 bytes
    // are used.
    char date_time[21] = {};
    std::memcpy(date_time, hdr + FIDO_OFF_DATE, 20);
    msg.hdr.written.time = fido_date_to_time(date_time);

    header_addresses(hdr, sender, recipient);

    // The order From, To, Subject is the order of the fields in the message. The body's fields are
    // added after these.
    return add_text_field(msg, HF_SENDER, field_text(hdr, FIDO_OFF_FROM, 36), &msg.idx.from_key) &&
           add_text_field(msg, HF_RECIPIENT, field_text(hdr, FIDO_OFF_TO, 36), &msg.idx.to_key) &&
           add_text_field(msg, HF_SUBJECT, field_text(hdr, FIDO_OFF_SUBJECT, 72), &msg.idx.subj_crc);
}

// Converts and stores in one go, for messages that were not converted ahead. The static buffer is
// shared by all calls, so this must not run on two threads at once.
fido_import_result fido_message_import_bytes(std::span<const std::uint8_t> raw, const std::string& upper_path,
                                             vel_status& status) {
    // A file of exactly FIDO_HDR_LEN bytes passes and has an empty body. A shorter one is reported
    // but is not fatal, so the import walk goes on to the next file.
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
        // A refusal here is thrown so that it takes the same way out as a real allocation failure
        // in the conversion.
        if (!plat_alloc_ok()) throw std::bad_alloc();
        if (convert_fido_body(raw.subspan(FIDO_HDR_LEN), msg, sender,
                              recipient, out, LATER_FIELDS_ROOM) != 0)
            return alloc_error();
    } catch (const std::bad_alloc&) {
        return alloc_error();
    }
    const kept_text kept = keep(out.text.data(), out.text.size(), out.tail.data(), out.tail.size());
    return store_converted(msg, sender, recipient, out.text.data(), out.tail.data(), kept, out.origin_seen, out.cut,
                           upper_path, status);
}

// Does the work that needs no open base, so the reader threads can run it. The result is one block
// for fido_message_import_made; 0 means nothing was made, and the driver imports from the raw
// bytes when it has no made block.
std::size_t fido_convert_ahead(std::span<const std::uint8_t> raw, std::uint8_t* out, std::size_t room,
                               std::vector<fido_field_ref>& fields) {
    // A short message is left alone here, so that fido_message_import_bytes prints its line in the
    // walk's order.
    if (raw.size() < FIDO_HDR_LEN || room < fido_made_room(raw.size())) return 0;
    const std::uint8_t* hdr = raw.data();
    made_head h{};
    header_addresses(hdr, h.sender, h.recipient);
    // The room fido_map_header's three fields leave in the header record.
    const std::size_t names = field_text(hdr, FIDO_OFF_FROM, 36).size() + field_text(hdr, FIDO_OFF_TO, 36).size() +
                              field_text(hdr, FIDO_OFF_SUBJECT, 72).size();
    // No message exists yet, so the room is worked out from the name lengths: names of 10 and 8
    // bytes and a subject of 20 take 38 bytes besides their three field headers.
    const auto header_room = static_cast<std::uint32_t>(VEL_MAX_HDR_LENGTH - VEL_MSGHDR_SIZE -
                                                        3 * VEL_HFIELD_SIZE - names);
    // The head's place is skipped now and filled last, because its lengths are known only after
    // the conversion.
    std::uint8_t* text = out + sizeof(made_head);
    fido_body_made made;
    try {
        convert_fido_body_refs(raw.subspan(FIDO_HDR_LEN), header_room, LATER_FIELDS_ROOM, h.sender, h.recipient,
                               text, fields, made);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // The tail starts after the full text, not the kept one: with 100 bytes of text ending in CR
    // LF, kept.text is 98 but the tail is still at 100.
    std::uint8_t* tail = text + made.text_len;
    h.text_len = static_cast<std::uint32_t>(made.text_len);
    h.tail_len = static_cast<std::uint32_t>(made.tail_len);
    h.nfields = static_cast<std::uint32_t>(fields.size());
    h.kept = keep(text, made.text_len, tail, made.tail_len);
    h.origin_seen = made.origin_seen;
    h.cut = made.cut;
    std::memcpy(out, &h, sizeof h);
    // The references land right after the tail, at whatever alignment that gives, so they are
    // copied as bytes here and when read back.
    if (!fields.empty()) std::memcpy(tail + made.tail_len, fields.data(), fields.size() * sizeof(fido_field_ref));
    return sizeof h + made.text_len + made.tail_len + fields.size() * sizeof(fido_field_ref);
}

// `raw` must be the same message `made` was built from, since the field references are offsets
// into its body. Its length is not tested again: fido_convert_ahead makes nothing from a short
// one.
fido_import_result fido_message_import_made(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> made,
                                            const std::string& upper_path, vel_status& status) {
    made_head h;
    std::memcpy(&h, made.data(), sizeof h);
    const std::uint8_t* text = made.data() + sizeof h;
    const std::uint8_t* tail = text + h.text_len;
    const std::uint8_t* refs = tail + h.tail_len;

    vel_message msg;
    vel_init_message(msg);
    msg.hdr.imported.time = static_cast<std::uint32_t>(plat_time());
    vel_netaddr sender, recipient;
    if (!fido_map_header(raw.data(), msg, sender, recipient)) return alloc_error();
    const std::uint8_t* body = raw.data() + FIDO_HDR_LEN;
    // Adding the references in their stored order, after the three header fields, keeps the field
    // order the conversion found.
    for (std::uint32_t k = 0; k < h.nfields; ++k) {
        fido_field_ref f;
        std::memcpy(&f, refs + k * sizeof f, sizeof f);
        if (vel_add_hfield(msg, f.type, f.len, body + f.off) != 0) return alloc_error();
    }
    // The addresses are those saved in the head after the body conversion, not the locals, which
    // hold only what the header says.
    return store_converted(msg, h.sender, h.recipient, text, tail, h.kept, h.origin_seen, h.cut, upper_path, status);
}

namespace {

// The offset of the message's first TZUTC line that reads, when it has one.
bool tzutc_of(const vel_message& msg, int* east_minutes) {
    constexpr std::string_view key = "TZUTC:";
    for (std::size_t i = 0; i < msg.total_hfields; ++i) {
        if (msg.hfield[i].type != HF_FIDO_KLUDGE) continue;
        const std::string_view v(reinterpret_cast<const char*>(msg.hfield_dat[i].data()), msg.hfield[i].length);
        // The first field that starts with the key decides, even if its value does not read; later
        // ones are not tried. The match is case-sensitive. "TZUTC: 0530" gives 330 and "TZUTC:
        // -0800" gives -480.
        if (v.substr(0, key.size()) == key) return fido_tzutc(v.substr(key.size()), east_minutes);
    }
    return false;
}

}  // namespace

namespace {

// The message's start: its header's fields and, when given, its area field.
bool toss_begin(const std::uint8_t* hdr, std::string_view area_field, vel_message& msg, vel_netaddr& sender,
                vel_netaddr& recipient) {
    vel_init_message(msg);
    msg.hdr.imported.time = static_cast<std::uint32_t>(plat_time());
    if (!fido_map_header(hdr, msg, sender, recipient)) return false;
    // An empty area field counts as success and adds nothing. Otherwise it goes in as a kludge
    // field ahead of those from the body.
    return area_field.empty() ||
           vel_add_hfield(msg, HF_FIDO_KLUDGE, static_cast<std::uint16_t>(area_field.size()), area_field.data()) == 0;
}

// The written time a TZUTC line gives, where the text has one that reads.
void toss_time(const std::uint8_t* hdr, vel_message& msg) {
    // Must run after the body's fields are in `msg`, where the line is looked for. It replaces the
    // local-time reading fido_map_header set: 12:00 with an offset of 120 minutes becomes 10:00
    // UTC. Without a readable offset the earlier value stays.
    if (int east = 0; tzutc_of(msg, &east)) {
        char date_time[21] = {};
        std::memcpy(date_time, hdr + FIDO_OFF_DATE, 20);
        msg.hdr.written.time = fido_date_to_time_at(date_time, east);
    }
}

}  // namespace

// Header and body come separately here, so there is no length check: `hdr` must point at a full
// message header. Like the direct import it uses a static buffer, so calls must not overlap.
fido_import_result fido_message_toss(const std::uint8_t* hdr, std::span<const std::uint8_t> body,
                                     std::string_view area_field, const std::string& name, vel_status& status) {
    vel_message msg;
    vel_netaddr sender, recipient;
    if (!toss_begin(hdr, area_field, msg, sender, recipient)) return alloc_error();

    // Its room is kept from message to message.
    static fido_body_out out;
    try {
        if (!plat_alloc_ok()) throw std::bad_alloc();
        if (convert_fido_body(body, msg, sender, recipient, out, LATER_FIELDS_ROOM) != 0) return alloc_error();
    } catch (const std::bad_alloc&) {
        return alloc_error();
    }
    toss_time(hdr, msg);
    // The text's CRC is skipped because store_converted computes the identity CRC for a tossed
    // message.
    const kept_text kept = keep(out.text.data(), out.text.size(), out.tail.data(), out.tail.size(), false);
    return store_converted(msg, sender, recipient, out.text.data(), out.tail.data(), kept, out.origin_seen, out.cut,
                           name, status, true);
}

// The toss counterpart of fido_convert_ahead: it works without a message or the base and leaves
// the result in `a`. The area field's length must be that of the field later given to
// fido_message_toss_made, or the room reckoned here is wrong.
bool fido_toss_convert(const std::uint8_t* hdr, std::span<const std::uint8_t> body, std::size_t area_field_len,
                       std::uint8_t* out, fido_toss_ahead& a) {
    header_addresses(hdr, a.sender, a.recipient);
    // The room the three names and the area field leave in the header record.
    const std::size_t taken = VEL_MSGHDR_SIZE + 3 * VEL_HFIELD_SIZE + field_text(hdr, FIDO_OFF_FROM, 36).size() +
                              field_text(hdr, FIDO_OFF_TO, 36).size() + field_text(hdr, FIDO_OFF_SUBJECT, 72).size() +
                              (area_field_len ? VEL_HFIELD_SIZE + area_field_len : 0);
    // Tested before the subtraction below, which is unsigned and would wrap to a huge room.
    if (taken > VEL_MAX_HDR_LENGTH) return false;
    // Only the pointer is kept, so the buffer must outlive `a`'s use in fido_message_toss_made.
    a.text = out;
    try {
        convert_fido_body_refs(body, static_cast<std::uint32_t>(VEL_MAX_HDR_LENGTH - taken), LATER_FIELDS_ROOM,
                               a.sender, a.recipient, out, a.fields, a.made);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Needs the same header and body that fido_toss_convert was given: the references in `a` are
// offsets into this body.
fido_import_result fido_message_toss_made(const std::uint8_t* hdr, std::span<const std::uint8_t> body,
                                          std::string_view area_field, const fido_toss_ahead& a,
                                          const std::string& name, vel_status& status,
                                          std::shared_ptr<const void> texts) {
    vel_message msg;
    vel_netaddr sender, recipient;
    if (!toss_begin(hdr, area_field, msg, sender, recipient)) return alloc_error();
    for (const fido_field_ref& f : a.fields)
        if (vel_add_hfield(msg, f.type, f.len, body.data() + f.off) != 0) return alloc_error();
    // Same order as in fido_message_toss: the time needs the kludge fields just added, and the
    // store needs the final time.
    toss_time(hdr, msg);
    const std::uint8_t* text = a.text;
    const std::uint8_t* tail = text + a.made.text_len;
    const kept_text kept = keep(text, a.made.text_len, tail, a.made.tail_len, false);
    // `texts` is passed on as the owner of the buffer that text and tail point into.
    return store_converted(msg, a.sender, a.recipient, text, tail, kept, a.made.origin_seen, a.made.cut, name, status,
                           true, std::move(texts));
}
