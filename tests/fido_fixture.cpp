/*
 * Builds FidoNet stored messages in memory for the tests. The fixture's fields go to fixed offsets
 * in a zeroed 190-byte header and the body follows it; the body-only form fills a default fixture
 * and takes the same path.
 */
#include "tests/fido_fixture.h"

#include <algorithm>
#include <cstring>

bytes_t fido_msg(const fido_fixture& f) {
    bytes_t h(190, 0);
    // Longer text is cut at `width` and then has no closing NUL; shorter text is followed by the
    // header's zeros.
    auto put_text = [&](std::size_t off, std::size_t width, const std::string& s) {
        std::memcpy(h.data() + off, s.data(), std::min(width, s.size()));
    };
    put_text(0, 36, f.from);
    put_text(36, 36, f.to);
    put_text(72, 72, f.subject);
    put_text(144, 20, f.date);
    vel_put16(&h[166], f.dest.node);
    vel_put16(&h[168], f.orig.node);
    vel_put16(&h[172], f.orig.net);
    vel_put16(&h[174], f.dest.net);
    vel_put16(&h[176], f.dest.zone);
    vel_put16(&h[178], f.orig.zone);
    vel_put16(&h[180], f.dest.point);
    vel_put16(&h[182], f.orig.point);
    vel_put16(&h[186], f.attr);
    // resize + memcpy rather than insert: GCC 12 misreads the insert's bounds.
    h.resize(190 + f.body.size());
    if (!f.body.empty()) std::memcpy(h.data() + 190, f.body.data(), f.body.size());
    return h;
}

bytes_t fido_msg_body(const std::string& body) {
    fido_fixture f;
    f.body = body;
    return fido_msg(f);
}
