// Character-set conversion to UTF-8 with the C library's iconv.
#include <iconv.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/platform.h"

struct plat_charconv {
    iconv_t cd;
};

namespace {

plat_charconv* open_converter(const char* to, const char* from) {
    const iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto* c = new (std::nothrow) plat_charconv{cd};
    if (!c) iconv_close(cd);
    return c;
}

// Converts from *src on until the input ends or a byte cannot be taken
// (EILSEQ, EINVAL), appending to `out` a kilobyte at a time; whether all of
// it was converted.
bool convert_on(iconv_t cd, char*& src, std::size_t& left, std::string& out) {
    char buf[1024];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        // E2BIG: the buffer is full, go on.
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
}

}  // namespace

plat_charconv* plat_charconv_open(const char* charset) { return open_converter("UTF-8", charset); }

void plat_charconv_close(plat_charconv* c) {
    if (!c) return;
    iconv_close(c->cd);
    delete c;
}

std::size_t plat_charconv_run(plat_charconv* c, const std::uint8_t* in, std::size_t n, std::string& out) {
    // Back to the initial shift state: every call starts afresh.
    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
    std::size_t left = n;
    convert_on(c->cd, src, left, out);
    return n - left;
}

plat_charconv* plat_charconv_open_from_utf8(const char* charset) {
    return open_converter((std::string(charset) + "//TRANSLIT").c_str(), "UTF-8");
}

void plat_charconv_from_utf8(plat_charconv* c, const std::uint8_t* in, std::size_t n, std::string& out) {
    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
    std::size_t left = n;
    while (!convert_on(c->cd, src, left, out)) {
        // A byte that begins no character, or a character cut short at the
        // end, or one not even a likeness exists for: '?' and on.
        out += '?';
        std::size_t skip = 1;
        while (skip < left && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
        src += skip;
        left -= skip;
    }
    // The shift state's end, for sets that have one.
    char buf[64];
    char* dst = buf;
    std::size_t room = sizeof buf;
    iconv(c->cd, nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
}
