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

// Messages converted ahead of the one being stored, at most.
constexpr std::size_t SLOTS = 64;
constexpr unsigned WORKERS = 3;

}  // namespace

struct pkt_converter {
    std::span<const pkt_job> jobs;
    struct slot {
        fido_toss_ahead made;
        std::size_t job = SIZE_MAX;  // the job it holds, once converted
        bool ok = false;
    };
    std::vector<slot> slots;
    std::mutex m;
    std::condition_variable to_worker, to_caller;
    std::size_t next = 0;   // the next job a worker takes
    std::size_t taken = 0;  // jobs the caller is done with
    bool stop = false;
    std::vector<std::thread> workers;

    void work() {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock<std::mutex> lock(m);
                // A job's slot is free once the caller is done with the job
                // SLOTS before it.
                to_worker.wait(lock, [&] { return stop || (next < jobs.size() && next < taken + SLOTS); });
                if (stop) return;
                k = next++;
            }
            slot& s = slots[k % SLOTS];
            const pkt_job& j = jobs[k];
            const bool ok = fido_toss_convert(j.hdr, j.body, j.area_len, s.made);
            const std::lock_guard<std::mutex> lock(m);
            s.ok = ok;
            s.job = k;
            to_caller.notify_all();
        }
    }
};

pkt_converter* pkt_convert_start(std::span<const pkt_job> jobs) {
    if (jobs.empty() || !plat_threads_allowed()) return nullptr;
    auto* c = new (std::nothrow) pkt_converter;
    if (!c) return nullptr;
    c->jobs = jobs;
    try {
        c->slots.resize(SLOTS);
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
    std::unique_lock<std::mutex> lock(c->m);
    // The job before is done with: its slot goes to the job SLOTS after it.
    if (k > 0 && c->taken < k) {
        c->taken = k;
        c->to_worker.notify_all();
    }
    pkt_converter::slot& s = c->slots[k % SLOTS];
    c->to_caller.wait(lock, [&] { return s.job == k; });
    return s.ok ? &s.made : nullptr;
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
