// The messages of a round read again and converted ahead on worker threads,
// a bounded number of them in flight, while the program's own thread stores
// them in their order: the body's conversion costs more than the store.

#include <algorithm>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "pktimport/pkt.h"

namespace {

// The jobs go to the workers, and back, in chunks: a hand-over a message
// would cost more than the conversion. At most CHUNKS of them are in flight.
// One worker converts faster than the program's thread stores; more only
// add wake-ups and memory areas (100,000 messages: 0.50 s with three, 0.43 s
// with one).
constexpr std::size_t CHUNK = 32;
constexpr std::size_t CHUNKS = 4;
constexpr unsigned MOST_WORKERS = 1;

// A chunk's messages read again and converted into two buffers of its own,
// reused from chunk to chunk: a buffer a message would keep the room of the
// largest it ever held.
struct chunk {
    pkt_ready ready[CHUNK];
    uninit_bytes bytes, out;
};

}  // namespace

void pkt_make_ready(const pkt_job& j, std::uint8_t* room, std::uint8_t* out, pkt_ready& r) {
    r.state = pkt_ready::READY;
    r.err = 0;
    r.made_ok = false;
    r.area_field.clear();
    const std::uint8_t* at = j.memory;
    if (j.fd >= 0) {
        std::size_t have = 0;
        while (have < j.len) {
            const long got = plat_pread(j.fd, room + have, j.len - have, static_cast<std::int64_t>(j.offset + have));
            if (got <= 0) {
                r.state = pkt_ready::UNREADABLE;
                r.err = got < 0 ? plat_last_failure().err : 0;
                return;
            }
            have += static_cast<std::size_t>(got);
        }
        at = room;
    }
    pkt_message m;
    if (!pkt_message_of({at, j.len}, m)) {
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
    unsigned workers = 0;
    chunk* current = nullptr;  // the caller's
    bool failed = false;       // a worker threw: nothing more comes

    // Last: the workers are joined before the rest goes.
    std::unique_ptr<plat_handover<chunk>> handover;

    // Worker k makes the chunks k, k + workers, ... (its stripe).
    void work(unsigned k) {
        plat_handover<chunk>& h = *handover;
        for (std::uint64_t n = k; n < total; n += workers) {
            chunk* c = h.claim(k, n);
            if (!c) return;
            const std::size_t first = static_cast<std::size_t>(n * CHUNK);
            const std::size_t end = std::min(first + CHUNK, jobs.size());
            std::size_t read = 0, made = 0;
            for (std::size_t q = first; q < end; ++q) {
                read += pkt_read_room(jobs[q]);
                made += pkt_convert_room(jobs[q]);
            }
            if (!uninit_resize(c->bytes, read) || !uninit_resize(c->out, made)) throw std::bad_alloc();
            read = made = 0;
            for (std::size_t q = first; q < end; ++q) {
                pkt_make_ready(jobs[q], c->bytes.data() + read, c->out.data() + made, c->ready[q - first]);
                read += pkt_read_room(jobs[q]);
                made += pkt_convert_room(jobs[q]);
            }
            h.publish(k, n);
        }
    }
};

pkt_converter* pkt_convert_start(std::span<const pkt_job> jobs) {
    if (jobs.empty() || !plat_threads_allowed()) return nullptr;
    auto* c = new (std::nothrow) pkt_converter;
    if (!c) return nullptr;
    c->jobs = jobs;
    c->total = (jobs.size() + CHUNK - 1) / CHUNK;
    c->workers = static_cast<unsigned>(
        std::min<std::uint64_t>(std::min(MOST_WORKERS, plat_processors()), c->total));
    try {
        plat_handover_core::shape shape;
        shape.slots = CHUNKS;
        shape.batch = 1;  // a chunk is many messages
        shape.producers = c->workers;
        c->handover = std::make_unique<plat_handover<chunk>>(shape);
        plat_threads_tune_memory();
        if (c->handover->start([c](unsigned k) { c->work(k); })) return c;
    } catch (const std::exception&) {
    }
    // No room or no thread: the caller converts as without it.
    delete c;
    return nullptr;
}

pkt_ready* pkt_convert_next(pkt_converter* c, std::size_t k) {
    // The chunk before is given back as the next is taken.
    if (k % CHUNK == 0 && !c->failed) {
        c->current = c->handover->take(k / CHUNK);
        c->failed = c->current == nullptr;
    }
    if (c->failed) return nullptr;
    return &c->current->ready[k % CHUNK];
}

void pkt_convert_stop(pkt_converter* c) { delete c; }
