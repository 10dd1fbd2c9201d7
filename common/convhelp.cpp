// Conversion helpers shared by the importers.
#include "common/convhelp.h"

#include <cstdio>
#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "platform/platform.h"

// Gives the importers their shared low-level rules: growing a buffer without letting a failed
// allocation escape as an exception, checksums of text and messages, ASCII comparison, lenient
// number reading and FidoNet addresses. The message checksums all run through crc32_update, which
// passes a raw register along, so a checksum can be built from pieces; the callers set the start
// value and invert the end value. The readers of numbers and addresses report no errors: input
// they cannot read becomes 0 or a default. Their lookup tables are filled once at start-up and
// only read afterwards.
bool uninit_resize(uninit_bytes& b, std::size_t n) {
    try {
        if (!plat_alloc_ok()) throw std::bad_alloc();
        b.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- checksums ---------------------------------------------------------------

void crc16_byte(std::uint8_t byte, std::uint16_t* reg) {
    // The data bit enters at the low end of the register, so a byte affects the result fully only
    // after 16 more bits have been pushed through.
    std::uint16_t r = *reg;
    for (int i = 0; i < 8; ++i) {
        // The top bit has to be saved before the shift drops it; it decides whether the polynomial
        // is applied.
        const bool top = (r & 0x8000u) != 0;
        r = static_cast<std::uint16_t>(r << 1);
        if (byte & 0x80u) r |= 1u;
        byte = static_cast<std::uint8_t>(byte << 1);
        if (top) r ^= 0x1021u;
    }
    *reg = r;
}

namespace {

// CRC-16/XMODEM a byte at a time: entry i is the register change of byte i.
struct crc16_bytes {
    std::uint16_t t[256];
    crc16_bytes() : t() {
        for (int i = 0; i < 256; ++i) {
            // The byte starts in the high half, where the next eight shifts push it out. Entry 1
            // starts as 0x0100, reaches 0x8000 after seven shifts and becomes 0x1021 on the
            // eighth.
            std::uint16_t r = static_cast<std::uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) r = static_cast<std::uint16_t>((r & 0x8000u) ? (r << 1) ^ 0x1021u : r << 1);
            t[i] = r;
        }
    }
};
const crc16_bytes crc16_lookup;

}  // namespace

std::uint16_t crc16_text(std::string_view s) {
    // Feeding a zero byte, the text and two zero bytes through crc16_byte (the
    // zeros flush the last data bits through) gives the plain XMODEM value,
    // which a table gives a byte at a time.
    std::uint16_t reg = 0;
    // The high byte of the register joined with the next character picks the entry, and the low
    // byte moves up. The register starts at 0, so empty text gives 0.
    for (char c : s)
        reg = static_cast<std::uint16_t>((reg << 8) ^ crc16_lookup.t[((reg >> 8) ^ static_cast<std::uint8_t>(c)) & 0xFFu]);
    return reg;
}

// The text ends at the first NUL, so s must be a terminated string and not null.
std::uint16_t crc16_string(const char* s) { return crc16_text(std::string_view(s)); }

// Reflected CRC-32, polynomial 0xEDB88320.
const std::uint32_t crc32_table[256] = {
    0x00000000u, 0x77073096u, 0xEE0E612Cu, 0x990951BAu, 0x076DC419u, 0x706AF48Fu,
    0xE963A535u, 0x9E6495A3u, 0x0EDB8832u, 0x79DCB8A4u, 0xE0D5E91Eu, 0x97D2D988u,
    0x09B64C2Bu, 0x7EB17CBDu, 0xE7B82D07u, 0x90BF1D91u, 0x1DB71064u, 0x6AB020F2u,
    0xF3B97148u, 0x84BE41DEu, 0x1ADAD47Du, 0x6DDDE4EBu, 0xF4D4B551u, 0x83D385C7u,
    0x136C9856u, 0x646BA8C0u, 0xFD62F97Au, 0x8A65C9ECu, 0x14015C4Fu, 0x63066CD9u,
    0xFA0F3D63u, 0x8D080DF5u, 0x3B6E20C8u, 0x4C69105Eu, 0xD56041E4u, 0xA2677172u,
    0x3C03E4D1u, 0x4B04D447u, 0xD20D85FDu, 0xA50AB56Bu, 0x35B5A8FAu, 0x42B2986Cu,
    0xDBBBC9D6u, 0xACBCF940u, 0x32D86CE3u, 0x45DF5C75u, 0xDCD60DCFu, 0xABD13D59u,
    0x26D930ACu, 0x51DE003Au, 0xC8D75180u, 0xBFD06116u, 0x21B4F4B5u, 0x56B3C423u,
    0xCFBA9599u, 0xB8BDA50Fu, 0x2802B89Eu, 0x5F058808u, 0xC60CD9B2u, 0xB10BE924u,
    0x2F6F7C87u, 0x58684C11u, 0xC1611DABu, 0xB6662D3Du, 0x76DC4190u, 0x01DB7106u,
    0x98D220BCu, 0xEFD5102Au, 0x71B18589u, 0x06B6B51Fu, 0x9FBFE4A5u, 0xE8B8D433u,
    0x7807C9A2u, 0x0F00F934u, 0x9609A88Eu, 0xE10E9818u, 0x7F6A0DBBu, 0x086D3D2Du,
    0x91646C97u, 0xE6635C01u, 0x6B6B51F4u, 0x1C6C6162u, 0x856530D8u, 0xF262004Eu,
    0x6C0695EDu, 0x1B01A57Bu, 0x8208F4C1u, 0xF50FC457u, 0x65B0D9C6u, 0x12B7E950u,
    0x8BBEB8EAu, 0xFCB9887Cu, 0x62DD1DDFu, 0x15DA2D49u, 0x8CD37CF3u, 0xFBD44C65u,
    0x4DB26158u, 0x3AB551CEu, 0xA3BC0074u, 0xD4BB30E2u, 0x4ADFA541u, 0x3DD895D7u,
    0xA4D1C46Du, 0xD3D6F4FBu, 0x4369E96Au, 0x346ED9FCu, 0xAD678846u, 0xDA60B8D0u,
    0x44042D73u, 0x33031DE5u, 0xAA0A4C5Fu, 0xDD0D7CC9u, 0x5005713Cu, 0x270241AAu,
    0xBE0B1010u, 0xC90C2086u, 0x5768B525u, 0x206F85B3u, 0xB966D409u, 0xCE61E49Fu,
    0x5EDEF90Eu, 0x29D9C998u, 0xB0D09822u, 0xC7D7A8B4u, 0x59B33D17u, 0x2EB40D81u,
    0xB7BD5C3Bu, 0xC0BA6CADu, 0xEDB88320u, 0x9ABFB3B6u, 0x03B6E20Cu, 0x74B1D29Au,
    0xEAD54739u, 0x9DD277AFu, 0x04DB2615u, 0x73DC1683u, 0xE3630B12u, 0x94643B84u,
    0x0D6D6A3Eu, 0x7A6A5AA8u, 0xE40ECF0Bu, 0x9309FF9Du, 0x0A00AE27u, 0x7D079EB1u,
    0xF00F9344u, 0x8708A3D2u, 0x1E01F268u, 0x6906C2FEu, 0xF762575Du, 0x806567CBu,
    0x196C3671u, 0x6E6B06E7u, 0xFED41B76u, 0x89D32BE0u, 0x10DA7A5Au, 0x67DD4ACCu,
    0xF9B9DF6Fu, 0x8EBEEFF9u, 0x17B7BE43u, 0x60B08ED5u, 0xD6D6A3E8u, 0xA1D1937Eu,
    0x38D8C2C4u, 0x4FDFF252u, 0xD1BB67F1u, 0xA6BC5767u, 0x3FB506DDu, 0x48B2364Bu,
    0xD80D2BDAu, 0xAF0A1B4Cu, 0x36034AF6u, 0x41047A60u, 0xDF60EFC3u, 0xA867DF55u,
    0x316E8EEFu, 0x4669BE79u, 0xCB61B38Cu, 0xBC66831Au, 0x256FD2A0u, 0x5268E236u,
    0xCC0C7795u, 0xBB0B4703u, 0x220216B9u, 0x5505262Fu, 0xC5BA3BBEu, 0xB2BD0B28u,
    0x2BB45A92u, 0x5CB36A04u, 0xC2D7FFA7u, 0xB5D0CF31u, 0x2CD99E8Bu, 0x5BDEAE1Du,
    0x9B64C2B0u, 0xEC63F226u, 0x756AA39Cu, 0x026D930Au, 0x9C0906A9u, 0xEB0E363Fu,
    0x72076785u, 0x05005713u, 0x95BF4A82u, 0xE2B87A14u, 0x7BB12BAEu, 0x0CB61B38u,
    0x92D28E9Bu, 0xE5D5BE0Du, 0x7CDCEFB7u, 0x0BDBDF21u, 0x86D3D2D4u, 0xF1D4E242u,
    0x68DDB3F8u, 0x1FDA836Eu, 0x81BE16CDu, 0xF6B9265Bu, 0x6FB077E1u, 0x18B74777u,
    0x88085AE6u, 0xFF0F6A70u, 0x66063BCAu, 0x11010B5Cu, 0x8F659EFFu, 0xF862AE69u,
    0x616BFFD3u, 0x166CCF45u, 0xA00AE278u, 0xD70DD2EEu, 0x4E048354u, 0x3903B3C2u,
    0xA7672661u, 0xD06016F7u, 0x4969474Du, 0x3E6E77DBu, 0xAED16A4Au, 0xD9D65ADCu,
    0x40DF0B66u, 0x37D83BF0u, 0xA9BCAE53u, 0xDEBB9EC5u, 0x47B2CF7Fu, 0x30B5FFE9u,
    0xBDBDF21Cu, 0xCABAC28Au, 0x53B39330u, 0x24B4A3A6u, 0xBAD03605u, 0xCDD70693u,
    0x54DE5729u, 0x23D967BFu, 0xB3667A2Eu, 0xC4614AB8u, 0x5D681B02u, 0x2A6F2B94u,
    0xB40BBE37u, 0xC30C8EA1u, 0x5A05DF1Bu, 0x2D02EF8Du,
};

namespace {

// Slicing by eight: table k holds the register change of a byte followed by
// k zero bytes, so eight bytes take eight lookups that do not wait on each
// other. The results are those of the one-table rule.
struct crc32_slices {
    std::uint32_t t[8][256];
    crc32_slices() : t() {
        for (int i = 0; i < 256; ++i) t[0][i] = crc32_table[i];
        // Each table takes the one before it and pushes one more zero byte through the one-table
        // rule, so table k - 1 must be complete before table k is begun.
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
};
// Built from crc32_table, whose constant initialisers make it ready before any constructor runs.
const crc32_slices slices;

#if defined(__x86_64__) && defined(__GNUC__)

// Carry-less multiplication folds 64 bytes at a time into four 128-bit
// remainders of the polynomial, then down to the 32-bit register (Barrett
// reduction). The constants are x^k mod P for the folding distances, bit-
// reflected, and the Barrett quotient; the result equals the table rule's.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const std::uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// Multiplies the low half of x by the low constant and the high half by the high one, which moves
// x forward by the distance the constants stand for, and then joins the data found there.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Takes at least 64 bytes and a multiple of 16: the first four blocks are loaded without a test,
// and a remainder under 16 bytes would be left out of the result. crc32_update keeps to both.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_folded(std::uint32_t reg, const std::uint8_t* p,
                                                                   std::size_t count) {
    const __m128i k1k2 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    const __m128i poly_mu = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    // The register goes into the first four bytes of data, just as the table rule joins it with
    // the bytes it meets.
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    count -= 64;
    while (count >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        count -= 64;
    }
    // The four remainders stand 16 bytes apart, so they are joined with the constants for one
    // block and no longer with those for 64 bytes.
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (count >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        count -= 16;
    }
    // 128 bits to 64, then to 32 with the Barrett reduction.
    __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00), _mm_srli_si128(x, 4));
    // The selector 0x10 takes the upper constant of poly_mu, the Barrett quotient; 0x00 on the
    // next step takes the lower one, the polynomial.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly_mu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly_mu, 0x00);
    x = _mm_xor_si128(x, t);
    // After the reduction the register stands in the second 32-bit lane, not in the lowest.
    return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

// Asked once at start-up. The folding code is compiled for these instructions whatever the rest of
// the build targets, so it may be entered only when this is true.
const bool have_clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

#endif

std::uint32_t crc32_slice8(std::uint32_t reg, const std::uint8_t* p, std::size_t count) {
    const auto& t = slices.t;
    while (count >= 8) {
        // The first four bytes are put together lowest first by shifts, so the result does not
        // depend on the byte order of the machine. Only they meet the old register; the next four
        // are looked up as they are.
        const std::uint32_t lo = reg ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        const std::uint32_t hi = static_cast<std::uint32_t>(p[4]) | static_cast<std::uint32_t>(p[5]) << 8 |
                                 static_cast<std::uint32_t>(p[6]) << 16 | static_cast<std::uint32_t>(p[7]) << 24;
        // The first byte has seven more behind it in the block and so uses table 7; the last has
        // none and uses table 0.
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        count -= 8;
    }
    // At most seven bytes are left here, taken one at a time by the plain rule.
    for (std::size_t i = 0; i < count; ++i) reg = crc32_table[(reg ^ p[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

}  // namespace

// Neither inverts the register at the start nor at the end, so feeding data in two calls gives the
// same as feeding it in one.
std::uint32_t crc32_update(std::uint32_t reg, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
#if defined(__x86_64__) && defined(__GNUC__)
    // From 128 bytes on, the folded part always meets the minimum of crc32_folded. Of 200 bytes,
    // 192 are folded and 8 go to the tables.
    if (have_clmul && count >= 128) {
        // Whole 16-byte steps by folding, the rest by the tables.
        const std::size_t folded = count & ~std::size_t{15};
        reg = crc32_folded(reg, p, folded);
        p += folded;
        count -= folded;
    }
#endif
    return crc32_slice8(reg, p, count);
}

// Starting from all ones and inverting at the end gives the usual CRC-32: 0xCBF43926 for
// '123456789', and 0 for no bytes.
std::uint32_t crc32_text(const void* bytes, std::size_t count) {
    return ~crc32_update(0xFFFFFFFFu, bytes, count);
}

// Covers the encoded head and the data of each header field, then the time written, then the text.
// The order is part of the value: the same fields in another order give another checksum.
std::uint32_t crc32_message(const vel_message& msg, const void* text, std::size_t count) {
    std::uint32_t reg = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < msg.total_hfields; ++i) {
        std::uint8_t head[VEL_HFIELD_SIZE];
        vel_encode_hfield(msg.hfield[i], head);
        reg = crc32_update(reg, head, sizeof head);
        // The length in the field's head decides how much is read, so the data must hold at least
        // that many bytes.
        if (msg.hfield[i].length > 0) reg = crc32_update(reg, msg.hfield_dat[i].data(), msg.hfield[i].length);
    }
    std::uint8_t when[6];
    vel_encode_when(msg.hdr.written, when);
    reg = crc32_update(reg, when, sizeof when);
    return ~crc32_update(reg, text, count);
}

namespace {

// The first area field and the first MSGID field of a message.
struct fido_identity_fields {
    // Views into the message or buffer that was read, which must stay in place as long as this
    // object is used.
    std::string_view area, msgid;
    bool has_area = false, has_msgid = false;
    void see(std::uint16_t type, std::string_view value) {
        // The flag and not the text tells whether a field was seen, so an empty first MSGID still
        // shuts out later ones.
        if (type == HF_FIDO_MSGID && !has_msgid) {
            msgid = value;
            has_msgid = true;
        } else if (type == HF_FIDO_KLUDGE && !has_area && value.substr(0, FIDO_AREA_FIELD.size()) == FIDO_AREA_FIELD) {
            area = value;
            has_area = true;
        }
    }
    // Comparing the flags as well keeps a missing field apart from one that is present but empty.
    bool operator==(const fido_identity_fields& o) const {
        return has_area == o.has_area && has_msgid == o.has_msgid && area == o.area && msgid == o.msgid;
    }
};

fido_identity_fields identity_of(const std::uint8_t* p, std::size_t n) {
    fido_identity_fields f;
    std::size_t i = 0;
    // i never passes n, so the unsigned difference cannot wrap; fewer bytes than one head end the
    // walk.
    while (n - i >= VEL_HFIELD_SIZE) {
        vel_hfield h;
        vel_decode_hfield(p + i, h);
        i += VEL_HFIELD_SIZE;
        // A length that runs past the buffer ends the walk, and the fields seen before it still
        // count.
        if (h.length > n - i) break;
        f.see(h.type, std::string_view(reinterpret_cast<const char*>(p + i), h.length));
        i += h.length;
    }
    return f;
}

}  // namespace

// A message with a MSGID is identified by it, and its text is left out; only without one does the
// text take its place. The area, when there is one, goes first in both cases.
std::uint32_t crc32_fido_identity(const vel_message& msg, const void* text, std::size_t count) {
    fido_identity_fields f;
    for (std::size_t i = 0; i < msg.total_hfields; ++i)
        f.see(msg.hfield[i].type,
              std::string_view(reinterpret_cast<const char*>(msg.hfield_dat[i].data()), msg.hfield[i].length));
    std::uint32_t reg = 0xFFFFFFFFu;
    if (f.has_area) {
        reg = crc32_update(reg, f.area.data(), f.area.size());
        // The line end marks where the area stops, so that its last characters cannot run into
        // what follows.
        reg = crc32_update(reg, "\r", 1);
    }
    if (f.has_msgid) {
        reg = crc32_update(reg, "MSGID: ", 7);
        return ~crc32_update(reg, f.msgid.data(), f.msgid.size());
    }
    return ~crc32_update(reg, text, count);
}

// Compares the fields themselves where crc32_fido_identity compares only a checksum of them. The
// text is not looked at, so two blocks with neither field count as equal.
bool fido_same_identity(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
    return identity_of(a, an) == identity_of(b, bn);
}

// ---- ASCII case rules --------------------------------------------------------

void ascii_upper_in_place(std::string& s) {
    for (char& c : s) c = ascii_upper(c);
}

void ascii_lower_in_place(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

std::string ascii_lower_copy(std::string_view s) {
    std::string r(s);
    ascii_lower_in_place(r);
    return r;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    // The size is tested first because substr would quietly give a shorter piece. An empty prefix
    // matches everything.
    return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}

bool plain_charset_name(std::string_view s) {
    // A name has 1 to 40 characters.
    if (s.empty() || s.size() > 40) return false;
    for (const char c : s)
        if (!charset_name_char(c)) return false;
    return true;
}

// ---- numbers -------------------------------------------------------------------

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Skips white space, takes one sign and reads digits up to the first other character: '  -12ab'
// gives -12 with *used at 5.
std::int32_t decimal_read(std::string_view s, std::size_t* used) {
    std::size_t i = 0;
    while (i < s.size() && is_c_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Unsigned arithmetic: an overlong number wraps instead of overflowing.
    std::uint32_t v = 0;
    const std::size_t first_digit = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Only the low 32 bits survive, so 4294967297 reads as 1.
        v = v * 10u + static_cast<std::uint32_t>(s[i] - '0');
        ++i;
    }
    // Without a digit *used is 0, even when spaces or a sign were passed; that is how a caller
    // tells '0' from no number.
    if (used) *used = (i > first_digit) ? i : 0;
    if (negative) v = 0u - v;
    return static_cast<std::int32_t>(v);
}

std::int32_t decimal_read(std::string_view s) { return decimal_read(s, nullptr); }

std::int32_t decimal_read(const char* s) { return decimal_read(std::string_view(s), nullptr); }

int century_year(int two_digit) {
    // 69 becomes 2069 and 70 becomes 1970. Values outside 0 to 99 are simply added to 1900, so 105
    // gives 2005.
    if (two_digit >= 0 && two_digit <= 69) return 2000 + two_digit;
    return 1900 + two_digit;
}

std::uint32_t hex_to_ulong(const char* s) {
    std::uint32_t result = 0;
    for (; ; ++s) {
        // The byte is taken as signed, so 0x80-0xFF stay negative and never
        // look like the terminator.
        const int v = static_cast<signed char>(*s) | 0x20;
        if (v == 0x20) break;  // NUL or space
        // Bit 0x40 marks a letter, whose low four bits count from 1: 'A' and 'a' both give 1 + 9 =
        // 10, and '1F' gives 31. Characters are not checked to be hex digits, and of a long number
        // the last eight count.
        const std::uint32_t digit = static_cast<std::uint32_t>(v & 0x0F) + ((v & 0x40) ? 9u : 0u);
        result = result * 16u + digit;
    }
    return result;
}

// ---- text fields ---------------------------------------------------------------

int trim_field(char* s) {
    // The cut at the first tab comes before the trimming, so that blanks in front of the tab go
    // too: 'AB \tC' becomes 'AB' and returns 2. Leading blanks stay.
    if (char* tab = std::strchr(s, '\t')) *tab = '\0';
    std::size_t len = std::strlen(s);
    while (len > 0 && static_cast<unsigned char>(s[len - 1]) <= 0x20) --len;
    s[len] = '\0';
    return static_cast<int>(len);
}

std::int32_t file_size(const char* path) {
    const std::vector<plat_dirent> found = plat_find(path);
    // -1 stands for a path that the listing does not find; an empty file gives 0.
    if (found.empty()) return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(found.front().size));
}

// ---- FidoNet addresses -----------------------------------------------------------

namespace {

std::uint16_t low16_at(std::string_view s, std::size_t pos) {
    // A position past the end reads as 0, where substr would throw. The low 16 bits are kept, so
    // 65537 becomes 1.
    return static_cast<std::uint16_t>(decimal_read(pos <= s.size() ? s.substr(pos) : std::string_view()));
}

}  // namespace

// Each number ends at the mark after it, so the parts can be read without cutting the text.
// '2:5020/400.3' gives all four parts, '104/36' means 1:104/36.0 and '36' means 1:1/36.0.
vel_netaddr parse_fido_addr(std::string_view s) {
    vel_netaddr a;
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
        a.zone = low16_at(s, 0);
        a.net = low16_at(s, colon + 1);
    } else {
        a.zone = 1;
        a.net = low16_at(s, 0);
    }
    // Catches a zone written as 0 as well as one with no digits before the colon.
    if (a.zone == 0) a.zone = 1;
    const std::size_t slash = s.find('/');
    if (slash != std::string_view::npos) {
        a.node = low16_at(s, slash + 1);
    } else {
        // Replaces the net read above: a number without a slash is a node in net 1.
        a.net = 1;
        a.node = low16_at(s, 0);
    }
    const std::size_t dot = s.find('.');
    a.point = (dot != std::string_view::npos) ? low16_at(s, dot + 1) : 0;
    return a;
}

vel_netaddr parse_fido_addr(const char* s) { return parse_fido_addr(std::string_view(s)); }

std::string fido_addr_text(const vel_netaddr& a) {
    char buf[32];  // four numbers of up to five digits and three marks
    // The point is written even when it is 0, so every address has the same four-part form.
    std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
    return buf;
}

std::string fido_addr_text(const std::uint8_t* stored) {
    vel_netaddr a;
    vel_decode_netaddr(stored, a);
    return fido_addr_text(a);
}

// Only the first three letters count, in either case: 'March' gives 3. December has no entry,
// because 12 is also the answer for short or unknown names.
int month_from_name(std::string_view name) {
    static constexpr std::string_view names[11] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov"};
    if (name.size() < 3) return 12;
    name = name.substr(0, 3);
    for (int i = 0; i < 11; ++i)
        if (ascii_iequal(name, names[i])) return i + 1;
    return 12;
}
