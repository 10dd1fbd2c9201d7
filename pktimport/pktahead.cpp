// The messages of a round read again and converted ahead on a worker thread,
// a bounded number of them in flight, while the program's own thread stores
// them in their order: the body's conversion costs more than the store.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "pktimport/pkt.h"

namespace {

// The jobs go to the worker, and back, in chunks: a hand-over a message
// would cost more than the conversion. At most CHUNKS of them are in flight.
// One worker converts faster than the program's thread stores; more only
// add wake-ups and memory areas (100,000 messages: 0.50 s with three, 0.43 s
// with one).
constexpr std::size_t CHUNK = 32;
constexpr std::size_t CHUNKS = 4;
constexpr unsigned WORKERS = 1;
// Messages of one packet file near each other are read with one call, the
// bytes between them too while these are at most this share of the call's.
constexpr std::size_t SPAN_SLACK = 2;

// A chunk's messages read again into a buffer of its own, reused from chunk
// to chunk (a buffer a message would keep the room of the largest it ever
// held), and converted into one made for the chunk alone, the texts back to
// back and the room left over given back: the batch keeps that one, and
// writes the texts from it, until the batch is written.
struct chunk {
    pkt_ready ready[CHUNK];
    uninit_bytes bytes;
    std::shared_ptr<std::uint8_t> out;
    // Where each message's bytes are in `bytes` (a file's).
    std::size_t at[CHUNK] = {};
};

struct free_bytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// A run of jobs [first, end) of one file read with one call.
struct span {
    std::size_t first = 0, end = 0;
    std::uint64_t offset = 0;
    std::size_t len = 0;
};

// Reads jobs [first, end) again into c (converted when `convert`), the
// messages of one packet file that lie close together with one call.
// Throws std::bad_alloc.
void make_chunk(std::span<const pkt_job> jobs, std::size_t first, std::size_t end, bool convert, chunk& c) {
    span spans[CHUNK];
    std::size_t n = 0, read = 0, made = 0;
    for (std::size_t q = first; q < end; ++q) {
        const pkt_job& j = jobs[q];
        made += pkt_convert_room(j);
        if (j.fd < 0) continue;
        span* s = n ? &spans[n - 1] : nullptr;
        std::size_t useful = j.len;
        if (s && s->end == q) {
            for (std::size_t p = s->first; p < s->end; ++p) useful += jobs[p].len;
        }
        const bool joins = s && s->end == q && jobs[q - 1].fd == j.fd && j.offset >= s->offset + s->len &&
                           (j.offset + j.len - s->offset) <= SPAN_SLACK * useful;
        if (joins) {
            read -= s->len;
            s->len = static_cast<std::size_t>(j.offset + j.len - s->offset);
            s->end = q + 1;
        } else {
            s = &spans[n++];
            s->first = q;
            s->end = q + 1;
            s->offset = j.offset;
            s->len = j.len;
        }
        read += s->len;
    }
    if (!uninit_resize(c.bytes, read)) throw std::bad_alloc();
    // A new one each chunk: the batch may still hold the last.
    c.out.reset();
    std::unique_ptr<std::uint8_t, free_bytes> out;
    if (convert && made > 0) {
        out.reset(static_cast<std::uint8_t*>(std::malloc(made)));
        if (!out) throw std::bad_alloc();
    }
    // Each message is converted where the one before ended: the room of the
    // messages after it is still there.
    std::size_t used = 0;
    std::size_t text_at[CHUNK] = {};
    std::size_t k = 0, have_at = 0;
    for (std::size_t q = first; q < end; ++q) {
        pkt_ready& r = c.ready[q - first];
        r.texts.reset();
        const pkt_job& j = jobs[q];
        const std::uint8_t* bytes = j.memory;
        if (j.fd >= 0) {
            const span& s = spans[k];
            if (q == s.first) {
                // The span's one read: a failure is each of its messages',
                // a file shorter now those past its end.
                int err = 0;
                std::size_t have = 0;
                while (have < s.len) {
                    const long got = plat_pread(j.fd, c.bytes.data() + have_at + have, s.len - have,
                                                static_cast<std::int64_t>(s.offset + have));
                    if (got <= 0) {
                        err = got < 0 ? plat_last_failure().err : 0;
                        break;
                    }
                    have += static_cast<std::size_t>(got);
                }
                for (std::size_t p = s.first; p < s.end; ++p) {
                    pkt_ready& rp = c.ready[p - first];
                    const auto at = static_cast<std::size_t>(jobs[p].offset - s.offset);
                    const bool read = err == 0 && at + jobs[p].len <= have;
                    rp.state = read ? pkt_ready::READY : pkt_ready::UNREADABLE;
                    rp.err = read ? 0 : err;
                    c.at[p - first] = have_at + at;
                }
            }
            bytes = c.bytes.data() + c.at[q - first];
            if (q + 1 == s.end) {
                have_at += s.len;
                ++k;
            }
            if (r.state != pkt_ready::READY) continue;
        }
        pkt_make_ready(j, bytes, out ? out.get() + used : nullptr, r);
        text_at[q - first] = used;
        if (r.made_ok) used += r.made.made.text_len + r.made.made.tail_len;
    }
    if (!out) return;
    // The room no text took is given back (in place, where the allocator can).
    if (void* less = used > 0 ? std::realloc(out.get(), used) : nullptr) {
        (void)out.release();
        out.reset(static_cast<std::uint8_t*>(less));
    }
    c.out = std::move(out);
    for (std::size_t q = first; q < end; ++q) {
        pkt_ready& r = c.ready[q - first];
        if (r.state != pkt_ready::READY || !r.made_ok) continue;
        r.made.text = c.out.get() + text_at[q - first];  // it may have moved
        r.texts = std::shared_ptr<const void>(c.out, c.out.get());
    }
}

}  // namespace

void pkt_make_ready(const pkt_job& j, const std::uint8_t* bytes, std::uint8_t* out, pkt_ready& r) {
    r.state = pkt_ready::READY;
    r.err = 0;
    r.made_ok = false;
    r.area_field.clear();
    pkt_message m;
    if (!pkt_message_of({bytes, j.len}, m)) {
        r.state = pkt_ready::CHANGED;
        return;
    }
    pkt_stored_header(*j.header, m, r.hdr);
    std::string_view tag;
    r.body = m.text;
    const bool echomail = pkt_area(m.text, tag, r.body);
    if (echomail && j.keep_tag)
        r.area_field.assign(FIDO_AREA_FIELD).append(tag.substr(0, PKT_AREA_FIELD_MAX - FIDO_AREA_FIELD.size()));
    if (out) r.made_ok = fido_toss_convert(r.hdr, r.body, r.area_field.size(), out, r.made);
}

struct pkt_converter {
    std::span<const pkt_job> jobs;
    std::uint64_t total = 0;  // chunks of the jobs
    chunk* current = nullptr;  // the caller's
    // Without a worker, or once it threw (no memory): the caller makes each
    // chunk ready itself, unconverted.
    bool inline_ = true;
    chunk own;

    // Last: the worker is joined before the rest goes.
    std::unique_ptr<plat_handover<chunk>> handover;

    void work() {
        plat_handover<chunk>& h = *handover;
        for (std::uint64_t n = 0; n < total; ++n) {
            chunk* c = h.claim(0, n);
            if (!c) return;
            const auto first = static_cast<std::size_t>(n * CHUNK);
            make_chunk(jobs, first, std::min(first + CHUNK, jobs.size()), true, *c);
            h.publish(0, n);
        }
    }
};

pkt_converter* pkt_convert_start(std::span<const pkt_job> jobs) {
    auto c = std::make_unique<pkt_converter>();
    c->jobs = jobs;
    c->total = (jobs.size() + CHUNK - 1) / CHUNK;
    if (jobs.empty() || !plat_threads_allowed()) return c.release();
    try {
        plat_handover_core::shape shape;
        shape.slots = CHUNKS;
        // The worker, ahead, is woken once two chunks are free, not for each.
        shape.batch = 2;
        shape.producers = WORKERS;
        c->handover = std::make_unique<plat_handover<chunk>>(shape);
        plat_threads_tune_memory();
        pkt_converter* p = c.get();
        c->inline_ = !c->handover->start([p](unsigned) { p->work(); });
    } catch (const std::bad_alloc&) {
        // No room for the chunks: the caller makes them ready itself.
        c->handover.reset();
    }
    return c.release();
}

pkt_ready* pkt_convert_next(pkt_converter* c, std::size_t k) {
    // The chunk before is given back as the next is taken.
    if (k % CHUNK == 0) {
        if (!c->inline_) {
            c->current = c->handover->take(k / CHUNK);
            c->inline_ = c->current == nullptr;
        }
        if (c->inline_) {
            make_chunk(c->jobs, k, std::min(k + CHUNK, c->jobs.size()), false, c->own);
            c->current = &c->own;
        }
    }
    return &c->current->ready[k % CHUNK];
}

void pkt_convert_stop(pkt_converter* c) { delete c; }
