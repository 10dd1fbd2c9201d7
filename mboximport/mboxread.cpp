// An mbox file read message by message through a window of fixed size, so
// that a mailbox of any length takes the same memory.

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "common/bytescan.h"
#include "mboximport/mbox.h"
#include "platform/platform.h"
#include "rfc822/mime.h"

namespace {

constexpr std::string_view SEPARATOR = "\nFrom ";

// Bytes read ahead of a message too large to hold, to find where its body
// begins: more than any header block a record can take.
constexpr std::size_t HEADER_PEEK = 1 << 20;

// Moves the window to begin at `keep` (inside it) and reads on behind what
// it holds. False on a read error.
bool refill(mbox_reader& r, std::int64_t keep) {
    const auto drop = static_cast<std::size_t>(keep - r.base);
    if (drop > 0) {
        std::memmove(r.buf.data(), r.buf.data() + drop, r.have - drop);
        r.have -= drop;
        r.base = keep;
    }
    const std::int64_t unread = r.length - (r.base + static_cast<std::int64_t>(r.have));
    const std::size_t want = std::min(r.window - r.have, static_cast<std::size_t>(std::max<std::int64_t>(unread, 0)));
    if (want > 0) {
        const long got = plat_pread(r.fd, r.buf.data() + r.have, want, r.base + static_cast<std::int64_t>(r.have));
        if (got < 0) return false;
        r.have += static_cast<std::size_t>(got);
        // Shorter than it was: the mailbox ends where the file does now.
        if (static_cast<std::size_t>(got) < want) r.at_end = true;
    }
    if (r.base + static_cast<std::int64_t>(r.have) >= r.length) r.at_end = true;
    return true;
}

// Where `pat` (of two bytes or more, or one) first begins in b[0, n); n when
// it does not. Lines are short and most begin otherwise: the scan stops only
// where a line begins with the pattern's second byte.
std::size_t search(const std::uint8_t* b, std::size_t n, std::string_view pat) {
    if (pat.size() == 1) {
        const void* hit = std::memchr(b, pat[0], n);
        return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b) : n;
    }
    const auto c0 = static_cast<std::uint8_t>(pat[0]), c1 = static_cast<std::uint8_t>(pat[1]);
    for (std::size_t p = 0;; ++p) {
        p = scan_pair(b, p, n, c0, c1);
        if (p + pat.size() > n) return n;
        if (std::memcmp(b + p, pat.data(), pat.size()) == 0) return p;
    }
}

// Where the first `pat` at or after `from` begins; -1 when the mailbox ends
// first, -2 on a read error. `from` moves on as the search does. The window
// keeps the bytes from `keep` on while they fit; once they do not, *kept
// turns false (with `tell`, -3 is returned then, and a call with the same
// arguments goes on) and the window keeps only what the search needs.
std::int64_t find(mbox_reader& r, std::string_view pat, std::int64_t& from, std::int64_t keep, bool* kept, bool tell) {
    for (;;) {
        const std::int64_t end = r.base + static_cast<std::int64_t>(r.have);
        if (from < end) {
            const std::uint8_t* in = r.buf.data() + (from - r.base);
            const auto n = static_cast<std::size_t>(end - from);
            if (const std::size_t at = search(in, n, pat); at != n) return from + static_cast<std::int64_t>(at);
            // A match may begin in the last bytes, its rest not read yet.
            from = std::max(from, end - static_cast<std::int64_t>(pat.size() - 1));
        }
        if (r.at_end) return -1;
        std::int64_t k = from;
        if (*kept) {
            k = std::min(keep, from);
            if (end - k >= static_cast<std::int64_t>(r.window)) {
                *kept = false;
                k = from;
                if (tell) return -3;
            }
        }
        if (!refill(r, k)) return -2;
    }
}

// The length of a message without the empty line ("\n" or "\r\n") it ends
// with, if it ends with one.
std::size_t without_empty_line(const std::uint8_t* b, std::size_t n) {
    if (n == 0 || b[n - 1] != '\n') return n;
    if (n == 1 || b[n - 2] == '\n') return n - 1;
    if (b[n - 2] == '\r' && (n == 2 || b[n - 3] == '\n')) return n - 2;
    return n;
}

}  // namespace

mbox_result mbox_start(mbox_reader& r, int fd, std::int64_t length, std::size_t window) {
    r.fd = fd;
    r.length = length;
    r.window = std::max(window, MBOX_MIN_WINDOW);
    r.base = 0;
    r.have = 0;
    r.at_end = false;
    r.next_from = 0;
    r.start = -1;
    r.number = 0;
    if (!uninit_resize(r.buf, r.window)) return MBOX_NO_MEMORY;
    return refill(r, 0) ? MBOX_MESSAGE : MBOX_READ_ERROR;
}

mbox_result mbox_next(mbox_reader& r, std::span<const std::uint8_t>* message) {
    *message = {};
    r.large = {};
    // The memory of a large message goes back once it is stored.
    if (r.big.size() > 0) uninit_bytes().swap(r.big);
    if (r.start < 0) {
        if (r.next_from < 0) return MBOX_END;
        // The "From " line is no part of the message.
        bool kept = true;
        std::int64_t from = r.next_from;
        const std::int64_t line_end = find(r, "\n", from, r.next_from, &kept, false);
        if (line_end == -2) return MBOX_READ_ERROR;
        ++r.number;
        if (line_end == -1) {
            // The mailbox ends inside the "From " line: an empty message.
            r.next_from = -1;
            return MBOX_MESSAGE;
        }
        r.start = line_end + 1;
        // Searched from that line's end: the message's first line may
        // already be the next "From " line.
        r.search = line_end;
        r.kept = true;
    }
    const std::int64_t sep = find(r, SEPARATOR, r.search, r.start, &r.kept, true);
    if (sep == -3) return MBOX_LARGE;
    if (sep == -2) return MBOX_READ_ERROR;
    const std::int64_t start = r.start;
    r.start = -1;
    const std::int64_t end = sep >= 0 ? sep + 1 : r.base + static_cast<std::int64_t>(r.have);
    r.next_from = sep >= 0 ? sep + 1 : -1;
    const auto n = static_cast<std::uint64_t>(end - start);
    const std::uint8_t* bytes;
    if (r.kept) {
        bytes = r.buf.data() + (start - r.base);
    } else {
        // Larger than the window: read on its own, now that its length is known.
        if (n > INET_MAX_BODY) {
            if (const mbox_result fits = mbox_body_fits(r.fd, start, n); fits != MBOX_MESSAGE) return fits;
        }
        if (r.leave_large) {
            // Its last bytes tell whether an empty line ends it (it is longer
            // than the least window).
            std::uint8_t tail[3];
            const long got = plat_pread(r.fd, tail, sizeof tail, end - static_cast<std::int64_t>(sizeof tail));
            if (got != static_cast<long>(sizeof tail)) return MBOX_READ_ERROR;
            r.large = {r.fd, start, n - sizeof tail + without_empty_line(tail, sizeof tail)};
            return MBOX_MESSAGE;
        }
        if (!uninit_resize(r.big, static_cast<std::size_t>(n))) return MBOX_NO_MEMORY;
        const long got = plat_pread(r.fd, r.big.data(), r.big.size(), start);
        if (got < 0 || static_cast<std::uint64_t>(got) != n) return MBOX_READ_ERROR;
        bytes = r.big.data();
    }
    *message = {bytes, without_empty_line(bytes, static_cast<std::size_t>(n))};
    return MBOX_MESSAGE;
}

mbox_result mbox_body_fits(int fd, std::int64_t offset, std::uint64_t length) {
    uninit_bytes head;
    if (!uninit_resize(head, HEADER_PEEK)) return MBOX_NO_MEMORY;
    const long got = plat_pread(fd, head.data(), head.size(), offset);
    if (got < 0) return MBOX_READ_ERROR;
    head.resize(static_cast<std::size_t>(got));
    vel_message scratch;
    bool cut = false;
    const std::size_t body_start = inet_header_block(head, scratch, &cut);
    if (body_start == INET_NO_MEMORY) return MBOX_NO_MEMORY;
    return length - body_start > INET_MAX_BODY ? MBOX_TOO_LARGE : MBOX_MESSAGE;
}

void mbox_prepare_large(const mbox_in_file& m, inet_history history, uninit_bytes& whole, inet_prepared& out,
                        int* err) {
    *err = 0;
    out.state = inet_prepared::READ_FAILED;
    const bool decode = inet_current_decoding().decode;
    uninit_bytes head;
    const auto first = static_cast<std::size_t>(decode ? std::min<std::uint64_t>(m.n, HEADER_PEEK) : m.n);
    if (!uninit_resize(decode ? head : whole, first)) {
        out.state = inet_prepared::NO_MEMORY;
        return;
    }
    uninit_bytes& in = decode ? head : whole;
    const long got = plat_pread(m.fd, in.data(), in.size(), m.at);
    if (got != static_cast<long>(in.size())) {
        if (got < 0) *err = plat_last_failure().err;
        return;
    }
    if (!decode) {
        inet_message_prepare(whole, history, out);
        return;
    }
    std::uint64_t done = first;
    const inet_more more = [&](std::uint8_t* buf, std::size_t n) -> long {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, m.n - done));
        if (want == 0) return 0;
        const long r = plat_pread(m.fd, buf, want, m.at + static_cast<std::int64_t>(done));
        if (r != static_cast<long>(want)) {
            // Shorter than it was when its end was found: the file was cut.
            *err = r < 0 ? plat_last_failure().err : 0;
            return -1;
        }
        done += want;
        return r;
    };
    inet_message_prepare_read(head, more, history, out);
}
