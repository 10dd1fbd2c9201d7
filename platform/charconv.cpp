// Character-set conversion to UTF-8 with the C library's iconv.
#include <iconv.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/platform.h"

struct plat_charconv {
    iconv_t cd;
};

plat_charconv* plat_charconv_open(const char* charset) {
    const iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto* c = new (std::nothrow) plat_charconv{cd};
    if (!c) iconv_close(cd);
    return c;
}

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
    char buf[1024];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        const std::size_t rc = iconv(c->cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        // E2BIG: the buffer is full, go on; EILSEQ, EINVAL: stop at that byte.
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) break;
    }
    return n - left;
}

plat_charconv* plat_charconv_open_from_utf8(const char* charset) {
    const iconv_t cd = iconv_open((std::string(charset) + "//TRANSLIT").c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto* c = new (std::nothrow) plat_charconv{cd};
    if (!c) iconv_close(cd);
    return c;
}

void plat_charconv_from_utf8(plat_charconv* c, const std::uint8_t* in, std::size_t n, std::string& out) {
    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
    std::size_t left = n;
    char buf[1024];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        const std::size_t rc = iconv(c->cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // A byte that begins no character, or a character cut short at the
        // end, or one not even a likeness exists for: '?' and on.
        out += '?';
        std::size_t skip = 1;
        while (skip < left && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
        src += skip;
        left -= skip;
    }
    // The shift state's end, for sets that have one.
    char* dst = buf;
    std::size_t room = sizeof buf;
    iconv(c->cd, nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
}
