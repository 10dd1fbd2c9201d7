/*
 * Builds FidoNet packets, message texts and zip bundles in memory, byte by byte, so that tests
 * control the exact layout. make_packet fills a 58-byte header whose middle depends on the packet
 * type, then appends the messages and the closing NULs. echo_text and net_text produce texts meant
 * for a message's text field, and both pass the body through cr_lines. zip_of needs libarchive;
 * without it a stub returns no bytes and can_zip says so.
 */
#include "tests/pkt_fixture.h"

#include <algorithm>
#include <cstring>

#ifdef VEL_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace {

// Low byte first, over bytes that must already exist: b has to reach at least off + 2 bytes, as
// nothing here grows it.
void put16(bytes_t& b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v);
    b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

void add16(bytes_t& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void add_text(bytes_t& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

std::string cr_lines(const std::string& body) {
    std::string out;
    for (const char c : body) out += c == '\n' ? '\r' : c;
    // Ends the last line if it is open: "a\nb" becomes "a\rb\r", while an empty body stays empty.
    if (!out.empty() && out.back() != '\r') out += '\r';
    return out;
}

}  // namespace

bytes_t make_packet(const test_packet& p) {
    // The zero fill matters: fields that a packet type does not set below are left as NULs.
    bytes_t b(58, 0);
    put16(b, 0, p.orig.node);
    put16(b, 2, p.dest.node);
    put16(b, 18, 2);
    put16(b, 20, p.orig.net);
    put16(b, 22, p.dest.net);
    b[24] = 0xFE;  // product code: none registered
    std::memcpy(b.data() + 26, "SECRET", 6);
    switch (p.type) {
        case test_pkt_type::two:
            // Year, month counted from 0, and day: 14 March 1994, the day in test_packed's default
            // date.
            put16(b, 4, 1994);
            put16(b, 6, 2);
            put16(b, 8, 14);
            put16(b, 34, p.orig.zone);
            put16(b, 36, p.dest.zone);
            break;
        case test_pkt_type::two_plus:
            put16(b, 4, 1994);
            put16(b, 6, 2);
            put16(b, 8, 14);
            put16(b, 34, p.orig.zone);
            put16(b, 36, p.dest.zone);
            // Bytes 40 and 41 become 00 01 and bytes 44 and 45 become 01 00: one value in both
            // byte orders.
            put16(b, 40, 0x0100);  // the capability word, byte-swapped
            put16(b, 44, 0x0001);
            put16(b, 46, p.orig.zone);
            put16(b, 48, p.dest.zone);
            put16(b, 50, p.orig.point);
            put16(b, 52, p.dest.point);
            break;
        case test_pkt_type::two_two:
            // The points take the place of the year and month here, so this layout carries no
            // date. Type two has no points at all.
            put16(b, 4, p.orig.point);
            put16(b, 6, p.dest.point);
            put16(b, 16, 2);
            put16(b, 34, p.orig.zone);
            put16(b, 36, p.dest.zone);
            // Seven letters without a NUL; the eighth byte of each name stays zero from the fill.
            std::memcpy(b.data() + 38, "fidonet", 7);
            std::memcpy(b.data() + 46, "fidonet", 7);
            break;
    }
    for (const test_packed& m : p.messages) {
        // A message opens with the word 2, which tells it from the end word 0.
        add16(b, 2);
        add16(b, m.orig_node);
        add16(b, m.dest_node);
        add16(b, m.orig_net);
        add16(b, m.dest_net);
        add16(b, m.attr);
        add16(b, m.cost);
        std::uint8_t date[20] = {};
        // The date field is always 20 bytes. The default date has 19 characters and just fits;
        // longer ones are cut so that a NUL remains.
        std::memcpy(date, m.date.data(), std::min<std::size_t>(m.date.size(), 19));
        b.insert(b.end(), date, date + 20);
        add_text(b, m.to);
        add_text(b, m.from);
        add_text(b, m.subject);
        add_text(b, m.text);
    }
    // end_nuls must not be negative, as the cast would turn it into a huge count.
    b.insert(b.end(), static_cast<std::size_t>(p.end_nuls), 0);
    return b;
}

std::string echo_text(const std::string& area, const std::string& msgid, const std::string& body,
                      const std::string& origin) {
    std::string t = "AREA:" + area + "\r";
    if (!msgid.empty()) t += "\x01MSGID: " + msgid + "\r";
    t += "\x01PID: Quill 1.2\r";
    // cr_lines closes the last body line, so the tear line below starts a line of its own.
    t += cr_lines(body);
    t += "--- Quill 1.2\r * Origin: Harbour Point (" + origin + ")\r";
    t += "SEEN-BY: 250/10 25\r\x01PATH: 250/25\r";
    return t;
}

std::string net_text(const std::string& intl, int fmpt, int topt, const std::string& msgid, const std::string& body) {
    std::string t;
    if (!intl.empty()) t += "\x01INTL " + intl + "\r";
    // The literal is split because F is a hex digit: joined, \x01F would be the single byte 0x1F.
    // A point of 0 is written; only a negative one leaves the line out.
    if (fmpt >= 0) t += "\x01" "FMPT " + std::to_string(fmpt) + "\r";
    if (topt >= 0) t += "\x01TOPT " + std::to_string(topt) + "\r";
    if (!msgid.empty()) t += "\x01MSGID: " + msgid + "\r";
    return t + cr_lines(body);
}

#ifdef VEL_HAVE_LIBARCHIVE

bool can_zip() { return true; }

bytes_t zip_of(const std::vector<std::pair<std::string, bytes_t>>& members) {
    std::size_t room = 64 * 1024;
    // libarchive writes into this fixed buffer and cannot grow it, so each member gets 1024 bytes
    // beyond its data for headers.
    for (const auto& m : members) room += m.second.size() + 1024;
    bytes_t buf(room);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& [name, data] : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        // A fixed time keeps the archive from depending on when the test runs.
        archive_entry_set_mtime(e, 764366400, 0);
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (!data.empty()) {
            EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
        }
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    // Only after the close is used final, since closing writes the zip's central directory.
    buf.resize(used);
    return buf;
}

#else

bool can_zip() { return false; }
bytes_t zip_of(const std::vector<std::pair<std::string, bytes_t>>&) { return {}; }

#endif
