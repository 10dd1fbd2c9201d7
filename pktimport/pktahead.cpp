// The messages of a round converted ahead on worker threads, a bounded
// number of them in flight, while the program's own thread stores them in
// their order: the body's conversion costs more than the store.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "pktimport/pkt.h"

namespace {

// The jobs go to the workers, and back, in chunks: a hand-over a message
// would cost more than the conversion. At most CHUNKS of them are in flight.
constexpr std::size_t CHUNK = 32;
constexpr std::size_t CHUNKS = 6;
constexpr unsigned WORKERS = 3;

}  // namespace

struct pkt_converter {
    std::span<const pkt_job> jobs;
    struct chunk {
        fido_toss_ahead made[CHUNK];
        bool ok[CHUNK] = {};
        std::size_t number = SIZE_MAX;  // the chunk it holds, once converted
    };
    std::vector<std::unique_ptr<chunk>> chunks;
    std::mutex m;
    std::condition_variable to_worker, to_caller;
    std::size_t next = 0;   // the next chunk a worker takes
    std::size_t taken = 0;  // chunks the caller is done with
    std::size_t total = 0;  // chunks of the jobs
    bool caller_waits = false;
    bool stop = false;
    std::vector<std::thread> workers;

    void work() {
        for (;;) {
            std::size_t n;
            {
                std::unique_lock<std::mutex> lock(m);
                // A chunk's room is free once the caller is done with the
                // chunk CHUNKS before it.
                to_worker.wait(lock, [&] { return stop || (next < total && next < taken + CHUNKS); });
                if (stop) return;
                n = next++;
            }
            chunk& c = *chunks[n % CHUNKS];
            for (std::size_t i = 0; i < CHUNK && n * CHUNK + i < jobs.size(); ++i) {
                const pkt_job& j = jobs[n * CHUNK + i];
                c.ok[i] = fido_toss_convert(j.hdr, j.body, j.area_len, c.made[i]);
            }
            const std::lock_guard<std::mutex> lock(m);
            c.number = n;
            if (caller_waits) to_caller.notify_one();
        }
    }
};

pkt_converter* pkt_convert_start(std::span<const pkt_job> jobs) {
    if (jobs.empty() || !plat_threads_allowed()) return nullptr;
    auto* c = new (std::nothrow) pkt_converter;
    if (!c) return nullptr;
    c->jobs = jobs;
    c->total = (jobs.size() + CHUNK - 1) / CHUNK;
    try {
        for (std::size_t i = 0; i < CHUNKS; ++i) c->chunks.push_back(std::make_unique<pkt_converter::chunk>());
        c->workers.reserve(WORKERS);
        for (unsigned i = 0; i < WORKERS; ++i) c->workers.push_back(plat_thread([c] { c->work(); }));
    } catch (const std::exception&) {
        // No room or no thread: the caller converts as without it.
        if (c->workers.empty()) {
            delete c;
            return nullptr;
        }
    }
    return c;
}

const fido_toss_ahead* pkt_convert_next(pkt_converter* c, std::size_t k) {
    const std::size_t n = k / CHUNK;
    pkt_converter::chunk& ch = *c->chunks[n % CHUNKS];
    if (k % CHUNK == 0) {
        std::unique_lock<std::mutex> lock(c->m);
        // The chunk before is done with: its room goes to the chunk CHUNKS after it.
        if (c->taken < n) {
            c->taken = n;
            c->to_worker.notify_all();
        }
        c->caller_waits = true;
        c->to_caller.wait(lock, [&] { return ch.number == n; });
        c->caller_waits = false;
    }
    const std::size_t i = k % CHUNK;
    return ch.ok[i] ? &ch.made[i] : nullptr;
}

void pkt_convert_stop(pkt_converter* c) {
    if (!c) return;
    {
        const std::lock_guard<std::mutex> lock(c->m);
        c->stop = true;
        c->to_worker.notify_all();
    }
    for (std::thread& t : c->workers) t.join();
    delete c;
}
