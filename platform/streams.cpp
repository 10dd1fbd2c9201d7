// Buffered streams over a handle: reading ahead and gathering writes.

#include "platform/internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

using namespace plat_detail;

struct plat_stream {
    int fd = -1;
    bool writable = false;
    bool source = false;     // see plat_sopen_source
    std::int64_t end = -1;   // a source's end, once a short read showed it
    std::size_t cap = PLAT_STREAM_BUFSIZE;  // buffer size
    std::int64_t pos = 0;  // where the next read or write happens
    std::unique_ptr<std::uint8_t[]> buf;
    std::int64_t buf_off = 0;  // file offset of buf[0]
    std::size_t buf_len = 0;   // bytes held (read-ahead or pending writes)
    enum { IDLE, READING, WRITING } mode = IDLE;
    bool eof = false;
    bool err = false;
};

namespace {

// Whether read-ahead holds the byte at `pos`.
bool buffered(const plat_stream* s, std::int64_t pos) {
    return s->mode == plat_stream::READING && pos >= s->buf_off &&
           pos < s->buf_off + static_cast<std::int64_t>(s->buf_len);
}

int stream_flush(plat_stream* s) {
    if (s->mode == plat_stream::WRITING && s->buf_len > 0) {
        std::size_t n = s->buf_len;
        s->buf_len = 0;
        s->mode = plat_stream::IDLE;
        if (inject(PLAT_CALL_FLUSH)) {
            s->err = true;
            return noted(-1, errno);
        }
        if (plat_pwrite(s->fd, s->buf.get(), n, s->buf_off) != static_cast<long>(n)) {
            s->err = true;
            return -1;
        }
        return 0;
    }
    s->buf_len = 0;
    s->mode = plat_stream::IDLE;
    return 0;
}

// Makes the buffer hold read-ahead at s->pos; false at end of file or error.
bool stream_fill(plat_stream* s) {
    if (buffered(s, s->pos)) return true;
    if (stream_flush(s) != 0) return false;
    if (s->end >= 0 && s->pos >= s->end) {
        s->eof = true;
        return false;
    }
    // One read: a short one is what the file has now, and the next fill
    // finds the end (a source's is known from it).
    long r = read_once(s->fd, s->buf.get(), s->cap, s->pos);
    if (r < 0) {
        s->err = true;
        return false;
    }
    if (s->source && static_cast<std::size_t>(r) < s->cap) s->end = s->pos + r;
    if (r == 0) {
        s->eof = true;
        return false;
    }
    s->mode = plat_stream::READING;
    s->buf_off = s->pos;
    s->buf_len = static_cast<std::size_t>(r);
    return true;
}

}  // namespace

plat_stream* plat_sopen(int fd, bool writable, std::size_t bufsize) {
    if (!plat_alloc_ok()) return nullptr;
    auto* s = new (std::nothrow) plat_stream;
    if (!s) return noted(nullptr, ENOMEM);
    s->cap = bufsize < 16 ? 16 : bufsize;
    s->buf.reset(new (std::nothrow) std::uint8_t[s->cap]);
    if (!s->buf) {
        delete s;
        return noted(nullptr, ENOMEM);
    }
    s->fd = fd;
    s->writable = writable;
    return s;
}

plat_stream* plat_sopen_source(int fd, std::size_t bufsize) {
    plat_stream* s = plat_sopen(fd, false, bufsize);
    if (s) s->source = true;
    return s;
}

int plat_sclose(plat_stream* s) {
    if (!s) return -1;
    int rc = stream_flush(s);
    if (plat_close(s->fd) != 0) rc = -1;
    delete s;
    return rc;
}

int plat_sfd(const plat_stream* s) { return s->fd; }

int plat_sseek(plat_stream* s, std::int64_t off, int whence) {
    if (inject(PLAT_CALL_SEEK)) return noted(-1, errno);
    // A source opened for reading only keeps what it read ahead when the
    // new position lies in it: no other program writes a source.
    if (!s->writable && whence == PLAT_SEEK_SET && buffered(s, off)) {
        s->pos = off;
        s->eof = false;
        return 0;
    }
    if (stream_flush(s) != 0) return -1;
    std::int64_t base = 0;
    if (whence == PLAT_SEEK_CUR) {
        base = s->pos;
    } else if (whence == PLAT_SEEK_END) {
        base = plat_length(s->fd);
        if (base < 0) return -1;
    }
    if (base + off < 0) return noted(-1, EINVAL);
    s->pos = base + off;
    s->eof = false;
    return 0;
}

std::int64_t plat_stell(const plat_stream* s) { return s->pos; }

std::size_t plat_sread(plat_stream* s, void* buf, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < n) {
        if (buffered(s, s->pos)) {
            std::size_t at = static_cast<std::size_t>(s->pos - s->buf_off);
            std::size_t take = std::min(n - got, s->buf_len - at);
            std::memcpy(out + got, s->buf.get() + at, take);
            got += take;
            s->pos += static_cast<std::int64_t>(take);
            continue;
        }
        if (n - got >= s->cap) {
            // Large reads go straight to the caller.
            if (stream_flush(s) != 0) break;
            long r = plat_pread(s->fd, out + got, n - got, s->pos);
            if (r < 0) {
                s->err = true;
                break;
            }
            got += static_cast<std::size_t>(r);
            s->pos += r;
            if (got < n) s->eof = true;
            break;
        }
        if (!stream_fill(s)) break;
    }
    return got;
}

std::size_t plat_swrite(plat_stream* s, const void* buf, std::size_t n) {
    if (n == 0) return 0;
    if (!s->writable) {
        s->err = true;
        return 0;
    }
    const auto* in = static_cast<const std::uint8_t*>(buf);
    if (s->mode != plat_stream::WRITING ||
        s->buf_off + static_cast<std::int64_t>(s->buf_len) != s->pos) {
        if (stream_flush(s) != 0) return 0;
        s->mode = plat_stream::WRITING;
        s->buf_off = s->pos;
        s->buf_len = 0;
    }
    if (s->buf_len + n <= s->cap) {
        std::memcpy(s->buf.get() + s->buf_len, in, n);
        s->buf_len += n;
        s->pos += static_cast<std::int64_t>(n);
        return n;
    }
    // Fill the buffer, write it out, then either write the rest directly or
    // start a new buffer with it.
    std::size_t done = s->cap - s->buf_len;
    std::memcpy(s->buf.get() + s->buf_len, in, done);
    s->buf_len = s->cap;
    s->pos += static_cast<std::int64_t>(done);
    if (stream_flush(s) != 0) return 0;
    std::size_t rest = n - done;
    if (rest >= s->cap) {
        long w = plat_pwrite(s->fd, in + done, rest, s->pos);
        if (w < 0) w = 0;
        s->pos += w;
        if (static_cast<std::size_t>(w) != rest) s->err = true;
        return done + static_cast<std::size_t>(w);
    }
    s->mode = plat_stream::WRITING;
    s->buf_off = s->pos;
    std::memcpy(s->buf.get(), in + done, rest);
    s->buf_len = rest;
    s->pos += static_cast<std::int64_t>(rest);
    return n;
}

char* plat_sgets(plat_stream* s, char* buf, int n) {
    if (n <= 0) return nullptr;
    std::size_t room = static_cast<std::size_t>(n - 1);
    std::size_t got = 0;
    bool line_end = false;
    while (got < room && !line_end) {
        if (!stream_fill(s)) break;
        std::size_t at = static_cast<std::size_t>(s->pos - s->buf_off);
        std::size_t avail = std::min(room - got, s->buf_len - at);
        const std::uint8_t* src = s->buf.get() + at;
        const void* lf = std::memchr(src, '\n', avail);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - src) + 1 : avail;
        std::memcpy(buf + got, src, take);
        got += take;
        s->pos += static_cast<std::int64_t>(take);
        line_end = lf != nullptr;
    }
    if (got == 0) return nullptr;
    buf[got] = '\0';
    return buf;
}

int plat_sflush(plat_stream* s) { return stream_flush(s); }
void plat_sclearerr(plat_stream* s) {
    s->eof = false;
    s->err = false;
}
bool plat_seof(const plat_stream* s) { return s->eof; }
bool plat_serror(const plat_stream* s) { return s->err; }

std::int64_t plat_slength(plat_stream* s) {
    // A source has no pending writes, and its read-ahead stays good.
    if (!s->source && stream_flush(s) != 0) return -1;
    return plat_length(s->fd);
}
