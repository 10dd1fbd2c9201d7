// One Internet message file into the open base: its header lines become header
// fields and index keys, the rest of the file is stored unchanged as the text.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "common/convhelp.h"
#include "common/store.h"
#include "rfc822/rfc822.h"
#include "platform/platform.h"

namespace {

// Room the fields added after the header block need: the network type and the
// text's data-field record.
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

inet_import_result read_error(const std::string& path) {
    store_printf("error reading %s\n", path.c_str());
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
mapped_piece map_piece(std::string_view piece, bool continuation, vel_message& msg) {
    mapped_piece m;
    if (continuation) {
        m.add(HF_RFC822_HEADER, piece);
        return m;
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
            m.add(HF_SENDER, s.name);
            m.key = &msg.idx.from_key;
            m.key_text = s.name;
            break;
        }
        case INET_SUBJECT:
            m.add(HF_SUBJECT, m.value);
            m.key = &msg.idx.subj_crc;
            m.key_text = m.value;
            break;
        case INET_RECIPIENT:
            m.add(HF_RECIPIENT, m.value);
            m.key = &msg.idx.to_key;
            m.key_text = m.value;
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
    return m;
}

}  // namespace

inet_piece_result inet_header_piece(std::string_view piece, inet_header& header, vel_message& msg) {
    const bool continuation = header.partial;
    header.partial = piece.back() != '\n';

    const mapped_piece m = map_piece(piece, continuation, msg);
    if (m.size() + LATER_FIELDS_ROOM > vel_hdr_room(msg)) return INET_PIECE_FULL;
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

inet_import_result inet_message_import(plat_stream* file, const std::string& path, vel_status& status) {
    std::unique_ptr<plat_stream, int (*)(plat_stream*)> source(file, plat_sclose);

    vel_message msg;
    vel_init_message(msg);
    msg.hdr.imported.time = static_cast<std::uint32_t>(plat_time());
    msg.hdr.imported.zone = ZONE_PST;

    // Header block: piece by piece up to the empty line that ends it, or the
    // end of the file. A header record too full for the next piece ends it
    // there too, and that piece begins the text, so no byte of the file is lost.
    char line[INET_PIECE_MAX + 1];
    inet_header header;
    bool cut = false;
    std::int64_t body_start;
    for (;;) {
        const std::int64_t piece_start = plat_stell(file);
        if (!plat_sgets(file, line, static_cast<int>(sizeof line))) {
            body_start = piece_start;
            break;
        }
        // Counted, not taken up to a NUL: a NUL in a line is stored like any byte.
        const std::string_view piece(line, static_cast<std::size_t>(plat_stell(file) - piece_start));
        const inet_piece_result r = inet_header_piece(piece, header, msg);
        if (r == INET_PIECE_TAKEN) continue;
        if (r == INET_PIECE_NO_MEMORY) return alloc_error();
        if (r == INET_PIECE_FULL) {
            cut = true;
            body_start = piece_start;
        } else {
            body_start = plat_stell(file);
        }
        break;
    }
    if (plat_serror(file)) return read_error(path);

    // Body: the rest of the file, whole.
    const std::int64_t end = plat_slength(file);
    if (end < body_start) return read_error(path);
    const auto body_len = static_cast<std::uint64_t>(end - body_start);
    if (body_len > VEL_ALLOC_FAIL - 2u) {
        store_printf("message file %s too large\n", path.c_str());
        return INET_FATAL;
    }
    std::vector<std::uint8_t> body;
    try {
        if (!plat_alloc_ok()) throw std::bad_alloc();
        body.resize(static_cast<std::size_t>(body_len));
    } catch (const std::bad_alloc&) {
        return alloc_error();
    }
    const bool read_ok = plat_sseek(file, body_start, PLAT_SEEK_SET) == 0 &&
                         plat_sread(file, body.data(), body.size()) == body.size() && !plat_serror(file);
    plat_sclose(source.release());
    if (!read_ok) return read_error(path);

    // A reader refuses a header record without a sender, a recipient or a
    // subject, so a file that has no such line gets it empty (its key stays 0,
    // the key of an empty text).
    for (const std::uint16_t type : {HF_SENDER, HF_RECIPIENT, HF_SUBJECT})
        if (!has_field(msg, type) && vel_add_hfield(msg, type, 0, nullptr) != 0) return alloc_error();
    std::uint8_t nettype[2];
    vel_put16(nettype, NET_INTERNET);
    if (vel_add_hfield(msg, HF_SENDER_NETTYPE, 2, nettype) != 0) return alloc_error();

    const auto text_len = static_cast<std::uint32_t>(body.size() + 2);
    std::uint32_t offset = 0;
    if (!store_alloc_data(text_len, "records", &offset)) return INET_FATAL;
    msg.hdr.data_offset = offset;
    store_data_begin(offset);
    store_data_field(body.data(), body.size());
    if (!store_data_end()) return INET_FATAL;
    std::vector<std::uint8_t>().swap(body);

    if (!store_add_dfield(msg, DF_TEXT, text_len)) return INET_FATAL;
    const bool stored = store_header(msg, status);
    vel_free_msgmem(msg);
    if (!stored) return INET_FATAL;
    if (cut) store_printf("header of %s too long: the rest is stored as text\n", path.c_str());
    return INET_STORED;
}
