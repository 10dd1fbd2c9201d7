// One Internet message file into the open base: its header lines become header
// fields and index keys, the rest of the file is stored unchanged as the text.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <span>
#include <string_view>

#include "common/convhelp.h"
#include "common/store.h"
#include "rfc822/mime.h"
#include "rfc822/rfc822.h"
#include "platform/platform.h"

namespace {

// Room kept for what comes after the header block: the empty sender,
// recipient and subject fields of a message without them, the network type
// and the text's data field.
constexpr std::uint32_t LATER_FIELDS_ROOM = 3 * VEL_HFIELD_SIZE + VEL_HFIELD_SIZE + 2 + VEL_DFIELD_SIZE;

bool has_field(const vel_message& msg, std::uint16_t type) {
    for (const vel_hfield& f : msg.hfield)
        if (f.type == type) return true;
    return false;
}

inet_import_result alloc_error() {
    store_alloc_error();
    return INET_FATAL;
}

// A line that begins "Resent" in any case is taken from its first "Resent-"
// on; one without that spelling stays as it is.
std::string_view after_resent(std::string_view piece) {
    if (!ascii_istarts_with(piece, "Resent")) return piece;
    const std::size_t at = piece.find("Resent-");
    return at == std::string_view::npos ? piece : piece.substr(at);
}

struct new_field {
    std::uint16_t type;
    std::string_view data;
};

// The fields one header piece gives and the index key it sets.
struct mapped_piece {
    new_field fields[2];
    std::string decoded[2];  // what a decoding made of the values
    std::size_t count = 0;
    std::uint16_t* key = nullptr;
    std::string_view key_text;
    bool date = false;
    std::string_view value;

    void add(std::uint16_t type, std::string_view data) { fields[count++] = {type, data}; }
    std::uint32_t size() const {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < count; ++i) n += static_cast<std::uint32_t>(VEL_HFIELD_SIZE + fields[i].data.size());
        return n;
    }
};

// `continuation`: the piece goes on a line whose start came in the piece
// before; it is kept as it was read, whatever it looks like.
// The fields' data may lie in m.decoded: `m` is filled in place, never copied.
void map_piece(mapped_piece& m, std::string_view piece, bool continuation, const inet_header& header,
               vel_message& msg) {
    // A name or subject as the base keeps it: decoded, or as read.
    const auto kept = [&](std::string_view value, std::size_t slot) -> std::string_view {
        if (!header.decode) return value;
        m.decoded[slot] = header.decode(value, header.decode_ctx);
        return m.decoded[slot];
    };
    if (continuation) {
        m.add(HF_RFC822_HEADER, piece);
        return;
    }
    piece = after_resent(piece);
    const inet_row row = header_row(piece);
    m.value = header_value(piece);
    switch (row) {
        case INET_REPLYTO:
            m.add(HF_REPLYTO, m.value);
            break;
        case INET_DATE:
            m.date = true;
            break;
        case INET_SENDER: {
            const inet_sender s = split_sender(m.value);
            if (s.has_address) m.add(HF_SENDER_NETADDR, s.address);
            const std::string_view name = kept(s.name, 0);
            m.add(HF_SENDER, name);
            m.key = &msg.idx.from_key;
            m.key_text = name;
            break;
        }
        case INET_SUBJECT:
            m.add(HF_SUBJECT, kept(m.value, 0));
            m.key = &msg.idx.subj_crc;
            m.key_text = m.fields[0].data;
            break;
        case INET_RECIPIENT:
            m.add(HF_RECIPIENT, kept(m.value, 0));
            m.key = &msg.idx.to_key;
            m.key_text = m.fields[0].data;
            break;
        case INET_MSGID:
            m.add(HF_RFC822_MSGID, m.value);
            break;
        case INET_REPLYID:
            m.add(HF_RFC822_REPLYID, m.value);
            break;
        case INET_VERBATIM:
            m.add(HF_RFC822_HEADER, piece);
            break;
    }
}

}  // namespace

inet_piece_result inet_header_piece(std::string_view piece, inet_header& header, vel_message& msg) {
    const bool continuation = header.partial;
    header.partial = piece.back() != '\n';

    mapped_piece m;
    map_piece(m, piece, continuation, header, msg);
    if (m.size() + LATER_FIELDS_ROOM + header.reserve > vel_hdr_room(msg)) return INET_PIECE_FULL;
    for (std::size_t i = 0; i < m.count; ++i) {
        const new_field& f = m.fields[i];
        if (vel_add_hfield(msg, f.type, static_cast<std::uint16_t>(f.data.size()), f.data.data()) != 0)
            return INET_PIECE_NO_MEMORY;
    }
    if (m.key) *m.key = crc16_text(ascii_lower_copy(m.key_text));
    if (m.date) msg.hdr.written = parse_rfc822_date(m.value);

    if (!continuation && (piece[0] == '\r' || piece[0] == '\n')) return INET_PIECE_LAST;
    return INET_PIECE_TAKEN;
}

std::size_t inet_header_block(std::span<const std::uint8_t> file, vel_message& msg, bool* cut) {
    const char* bytes = reinterpret_cast<const char*>(file.data());
    inet_header header;
    *cut = false;
    std::size_t at = 0;
    while (at < file.size()) {
        const std::size_t room = std::min(file.size() - at, INET_PIECE_MAX);
        const void* lf = std::memchr(bytes + at, '\n', room);
        const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (bytes + at)) + 1 : room;
        // Counted, not taken up to a NUL: a NUL in a line is stored like any byte.
        const inet_piece_result r = inet_header_piece(std::string_view(bytes + at, n), header, msg);
        if (r == INET_PIECE_TAKEN) {
            at += n;
            continue;
        }
        if (r == INET_PIECE_NO_MEMORY) return INET_NO_MEMORY;
        if (r == INET_PIECE_FULL) {
            *cut = true;
            return at;
        }
        return at + n;
    }
    return file.size();
}

namespace {

void prepare(std::span<const std::uint8_t> file, const inet_more* more, inet_history history, inet_prepared& out) {
    out.state = inet_prepared::NO_MEMORY;
    vel_message& msg = out.msg;
    vel_init_message(msg);
    out.decoded.clear();
    if (inet_current_decoding().decode) {
        try {
            const mime_result r = mime_decode_message(file, more, msg, &out.cut, out.decoded);
            if (r == MIME_READ_FAILED) out.state = inet_prepared::READ_FAILED;
            if (r != MIME_DECODED) return;
        } catch (const std::bad_alloc&) {
            return;
        }
        out.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.decoded.data()),
                                                 out.decoded.size());
    } else {
        const std::size_t body_start = inet_header_block(file, msg, &out.cut);
        if (body_start == INET_NO_MEMORY) return;
        // Body: the rest of the file, whole.
        out.body = file.subspan(body_start);
    }
    if (out.body.size() > INET_MAX_BODY) {
        out.state = inet_prepared::TOO_LARGE;
        return;
    }
    // A reader refuses a header record without a sender, a recipient or a
    // subject, so a file that has no such line gets it empty (its key stays 0,
    // the key of an empty text).
    for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT})
        if (!has_field(msg, type) && vel_add_hfield(msg, type, 0, nullptr) != 0) return;
    std::uint8_t nettype[2];
    vel_put16(nettype, NET_INTERNET);
    if (vel_add_hfield(msg, HF_SENDER_NETTYPE, 2, nettype) != 0) return;
    if (history == INET_CHECK_HISTORY) out.crc = crc32_message(msg, out.body.data(), out.body.size());
    out.state = inet_prepared::READY;
}

}  // namespace

void inet_message_prepare(std::span<const std::uint8_t> file, inet_history history, inet_prepared& out) {
    prepare(file, nullptr, history, out);
}

void inet_message_prepare_read(std::span<const std::uint8_t> head, const inet_more& more, inet_history history,
                               inet_prepared& out) {
    prepare(head, &more, history, out);
}

inet_import_result inet_message_store(inet_prepared& p, const std::string& path, vel_status& status,
                                      inet_history history) {
    switch (p.state) {
        case inet_prepared::READY:
            break;
        case inet_prepared::NO_MEMORY:
            return alloc_error();
        case inet_prepared::TOO_LARGE:
            store_printf("message file %s too large\n", path.c_str());
            store_why(path, EFBIG, "");
            return INET_FATAL;
        case inet_prepared::READ_FAILED:
            store_printf("error reading %s\n", path.c_str());
            store_why_failed(path, "unexpected end of file");
            return INET_FATAL;
    }
    vel_message& msg = p.msg;
    msg.hdr.imported.time = static_cast<std::uint32_t>(plat_time());
    msg.hdr.imported.zone = ZONE_PST;

    const store_dfield text[] = {{DF_TEXT, p.body.data(), p.body.size()}};
    store_request request;
    request.dfields = text;
    request.keep_fields = p.keep_fields;
    request.data_owner = std::move(p.body_owner);
    if (history == INET_CHECK_HISTORY) {
        // Asked before the data is written, so a duplicate costs no blocks.
        request.history = store_request::CRC_BEFORE_DATA;
        request.crc = p.crc;
        request.whole_message = true;
        request.tell_duplicate = false;
    }
    switch (store_message(msg, request, status)) {
        case STORE_STORED:
            break;
        case STORE_DUPLICATE:
            return INET_DUPLICATE;
        case STORE_FAILED:
            return INET_FATAL;
    }
    if (p.cut) store_printf("header of %s too long: the rest is stored as text\n", path.c_str());
    return INET_STORED;
}

inet_import_result inet_message_import(std::span<const std::uint8_t> file, const std::string& path,
                                       vel_status& status, inet_history history) {
    inet_prepared p;
    inet_message_prepare(file, history, p);
    return inet_message_store(p, path, status, history);
}
