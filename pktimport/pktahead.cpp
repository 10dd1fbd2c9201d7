// The messages of a round converted ahead on worker threads, a bounded
// number of them in flight, while the program's own thread stores them in
// their order: the body's conversion costs more than the store.

#include <algorithm>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "pktimport/pkt.h"

namespace {

// The jobs go to the workers, and back, in chunks: a hand-over a message
// would cost more than the conversion. At most CHUNKS of them are in flight.
constexpr std::size_t CHUNK = 32;
constexpr std::size_t CHUNKS = 6;
constexpr unsigned WORKERS = 3;

struct chunk {
    fido_toss_ahead made[CHUNK];
    bool ok[CHUNK] = {};
};

}  // namespace

struct pkt_converter {
    std::span<const pkt_job> jobs;
    std::uint64_t total = 0;     // chunks of the jobs
    unsigned workers = 0;
    const chunk* current = nullptr;  // the caller's
    bool failed = false;             // a worker threw: nothing more comes

    // Last: the workers are joined before the rest goes.
    std::unique_ptr<plat_handover<chunk>> handover;

    // Worker k converts the chunks k, k + workers, ... (its stripe).
    void work(unsigned k) {
        plat_handover<chunk>& h = *handover;
        for (std::uint64_t n = k; n < total; n += workers) {
            chunk* c = h.claim(k, n);
            if (!c) return;
            for (std::size_t i = 0; i < CHUNK && n * CHUNK + i < jobs.size(); ++i) {
                const pkt_job& j = jobs[n * CHUNK + i];
                c->ok[i] = fido_toss_convert(j.hdr, j.body, j.area_len, c->made[i]);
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
    c->workers = static_cast<unsigned>(std::min<std::uint64_t>(WORKERS, c->total));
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

const fido_toss_ahead* pkt_convert_next(pkt_converter* c, std::size_t k) {
    // The chunk before is given back as the next is taken.
    if (k % CHUNK == 0 && !c->failed) {
        c->current = c->handover->take(k / CHUNK);
        c->failed = c->current == nullptr;
    }
    // A worker that threw (no memory): this job and those after it are the
    // caller's to convert.
    if (c->failed) return nullptr;
    const std::size_t i = k % CHUNK;
    return c->current->ok[i] ? &c->current->made[i] : nullptr;
}

void pkt_convert_stop(pkt_converter* c) { delete c; }
