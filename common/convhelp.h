// Conversion helpers shared by the importers: checksums, number and address
// readers, ASCII case rules, field trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "msgbase/msgbase.h"

// Bytes that a resize leaves as they are, for buffers sized for the most a
// conversion can put out and then filled with what it does.
template <class T>
struct uninit_alloc : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninit_alloc<U>;
    };
    uninit_alloc() = default;
    template <class U>
    uninit_alloc(const uninit_alloc<U>&) {}
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using uninit_bytes = std::vector<std::uint8_t, uninit_alloc<std::uint8_t>>;
// Makes `b` n bytes long (new bytes uncleared); false when the room cannot be
// had, or a test's armed allocation fault (plat_alloc_ok) says so.
bool uninit_resize(uninit_bytes& b, std::size_t n);

// ---- checksums ---------------------------------------------------------------

// One byte through the CRC-16 register (polynomial 0x1021, shifted in at the low end).
void crc16_byte(std::uint8_t byte, std::uint16_t* reg);
// CRC-16/XMODEM of a NUL-terminated string: the index key of a lower-cased text.
std::uint16_t crc16_string(const char* s);
// The same over a counted text that holds no NUL.
std::uint16_t crc16_text(std::string_view s);

extern const std::uint32_t crc32_table[256];
std::uint32_t crc32_update(std::uint32_t reg, const void* bytes, std::size_t count);
// Standard CRC-32: register all ones, complemented at the end.
std::uint32_t crc32_text(const void* bytes, std::size_t count);
// CRC-32 of a whole message as a base stores it: each header field's type,
// length (both little-endian u16) and bytes in order, the written time and
// zone as their record holds them, then the text. What is stored of a message
// is what tells two messages apart, so a writer that comes after a killed one
// can compute it again from the records.
std::uint32_t crc32_message(const vel_message& msg, const void* text, std::size_t count);
// CRC-32 of a FidoNet message's identity, what tosses judge duplicates by:
// the bytes of its area field (a control-line field "AREA:TAG", which a
// message kept outside its area's base carries) and a CR, when it has one;
// then "MSGID: " and its MSGID field's value, or without one the text. The
// base stands for the area otherwise: a message with neither field nor
// MSGID so has the CRC of its text alone, as fido2vel gives it.
std::uint32_t crc32_fido_identity(const vel_message& msg, const void* text, std::size_t count);
// Whether two messages' header fields, each as a record holds them (type,
// length, bytes, ...), give the same area field and the same MSGID (or
// neither).
bool fido_same_identity(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn);
// The area field's start: "AREA:".
inline constexpr std::string_view FIDO_AREA_FIELD = "AREA:";

// ---- ASCII case rules --------------------------------------------------------

// Only a-z and A-Z change; bytes 0x80-0xFF never do.
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
void ascii_upper_in_place(std::string& s);
void ascii_lower_in_place(std::string& s);
std::string ascii_lower_copy(std::string_view s);
// Case-insensitive equality of two texts of the same length (only letters fold).
bool ascii_iequal(std::string_view a, std::string_view b);
// Whether `s` begins with `prefix`, case folded.
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// ---- character-set names ---------------------------------------------------------

// A byte a character set's name may hold (letters, digits, - _ . : +).
inline bool charset_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
}
// A name a converter may be asked for: one to 40 such bytes. What a message
// says is outside input.
bool plain_charset_name(std::string_view s);

// ---- numbers -------------------------------------------------------------------

// The decimal reading: leading white space skipped, an optional sign, decimal
// digits up to the first other byte; 0 when no digit follows. The reading never
// looks past the end of `s`; the value wraps modulo 2^32.
std::int32_t decimal_read(std::string_view s);
// The same, and how many bytes of `s` it consumed (0 when no digit followed).
std::int32_t decimal_read(std::string_view s, std::size_t* used);
// A NUL-terminated text.
std::int32_t decimal_read(const char* s);

// Two-digit years: 70-99 are 1970-1999, 0-69 are 2000-2069; any other value is
// taken as 1900 + value (four-digit years are handled by their callers).
int century_year(int two_digit);

// A month from the first three letters of its English name, without regard to
// case: jan to nov give 1 to 11, every other text (dec included, or a name cut
// short) gives 12.
int month_from_name(std::string_view name);

// Hexadecimal text up to a NUL or a space (see the rule in the .cpp).
std::uint32_t hex_to_ulong(const char* s);

// ---- text fields ---------------------------------------------------------------

// Cuts at the first TAB, then removes trailing bytes of 0x20 and lower; returns
// the new length.
int trim_field(char* s);

// Size of the first ordinary file matching `path` (wildcards allowed), or -1.
std::int32_t file_size(const char* path);

// ---- FidoNet addresses -----------------------------------------------------------

// zone:net/node.point, read with the decimal reading; only the low 16 bits count.
vel_netaddr parse_fido_addr(const char* s);
// The same over a counted text that is the whole address text.
vel_netaddr parse_fido_addr(std::string_view s);
// The text of an address as parse_fido_addr reads it back: zone:net/node.point,
// the point always given ("1:2/3.0").
std::string fido_addr_text(const vel_netaddr& a);
// The same for an address as a header field stores it (VEL_NETADDR_SIZE bytes).
std::string fido_addr_text(const std::uint8_t* stored);
