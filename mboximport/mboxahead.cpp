// An mbox read and parsed ahead: one worker at a time takes the reader and
// copies the next chunk of messages out of its window, then parses that chunk
// while another worker reads the next; the caller stores the chunks in order.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "mboximport/mbox.h"
#include "platform/platform.h"

namespace {

// With two, the caller waited for parsed chunks for up to a third of a run;
// with three it waits a few milliseconds, and a fourth adds only memory.
constexpr unsigned WORKERS = 3;
// Chunks in flight: each worker's, and the one the caller stores from.
constexpr std::size_t CHUNKS = WORKERS + 2;
// A chunk holds at most this many bytes of messages (or one message larger)
// and this many messages.
constexpr std::size_t CHUNK_BYTES = 1u << 20;
constexpr std::size_t CHUNK_MESSAGES = 256;

struct chunk {
    std::uint64_t seq = 0;
    uninit_bytes bytes;  // the messages, one after another
    uninit_bytes big;    // or the one message larger than the window
    std::vector<mbox_item> items;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // of each item's message in `bytes`
};

}  // namespace

struct mbox_ahead {
    mbox_reader* r = nullptr;
    std::mutex read_m;          // the reader is one worker's at a time
    std::uint64_t next_seq = 0;  // of the chunk read next (under read_m)
    bool read_done = false;      // the reading ended (under read_m)
    // A message mbox_next gave that begins the next chunk (under read_m).
    std::span<const std::uint8_t> pending;
    std::uint64_t pending_number = 0;
    bool pending_set = false;

    std::mutex m;  // everything below
    std::condition_variable to_worker, to_caller;
    std::vector<std::unique_ptr<chunk>> free_chunks;
    std::vector<std::unique_ptr<chunk>> ready;  // parsed, waiting for their turn
    std::uint64_t taken = 0;     // chunks the caller has finished with
    bool stop = false;

    std::unique_ptr<chunk> current;  // the caller's
    std::size_t at = 0;              // its next item
    std::uint64_t want = 0;          // the seq the caller takes next
    mbox_item last;                  // what ended the reading, once taken
    bool ended = false;              // and it was
    std::vector<std::thread> workers;

    std::unique_ptr<chunk> free_chunk() {
        std::unique_lock<std::mutex> lock(m);
        to_worker.wait(lock, [&] { return stop || !free_chunks.empty(); });
        if (stop) return nullptr;
        std::unique_ptr<chunk> c = std::move(free_chunks.back());
        free_chunks.pop_back();
        return c;
    }

    // Reads the next chunk into `c` (REQUIRES: read_m held). False when the
    // reading had already ended.
    bool read_chunk(chunk& c) {
        if (read_done) return false;
        c.seq = next_seq++;
        c.bytes.clear();
        uninit_bytes().swap(c.big);
        c.items.clear();
        c.spans.clear();
        for (;;) {
            mbox_result got = MBOX_MESSAGE;
            std::span<const std::uint8_t> message;
            std::uint64_t number = pending_number;
            if (pending_set) {
                message = pending;
                pending_set = false;
            } else {
                got = mbox_next(*r, &message);
                number = r->number;
            }
            // One that would make the chunk larger, or one read on its own,
            // begins the next: it stays where it is until mbox_next is called
            // again.
            if (got == MBOX_MESSAGE && !c.items.empty() &&
                (!r->big.empty() || c.bytes.size() + message.size() > CHUNK_BYTES)) {
                pending = message;
                pending_number = number;
                pending_set = true;
                return true;
            }
            mbox_item& item = c.items.emplace_back();  // within the room reserved
            item.kind = got;
            item.number = number;
            // The error number of this worker's failed read, for the caller.
            if (got == MBOX_READ_ERROR) item.err = plat_last_failure().err;
            if (got == MBOX_LARGE) {
                // Its reading waits until the caller, told to release the
                // base, has stored everything before: one large message in
                // memory at most.
                std::unique_lock<std::mutex> lock(m);
                to_worker.wait(lock, [&] { return stop || taken == c.seq; });
                return true;
            }
            if (got != MBOX_MESSAGE) {
                read_done = true;
                return true;
            }
            if (!r->big.empty()) {
                // Read on its own: it moves into the chunk, which holds it alone.
                c.big.swap(r->big);
                c.spans.emplace_back(0, message.size());
                return true;
            }
            try {
                if (!plat_alloc_ok()) throw std::bad_alloc();
                if (c.bytes.capacity() < std::max(CHUNK_BYTES, message.size()))
                    c.bytes.reserve(std::max(CHUNK_BYTES, message.size()));
                const std::size_t off = c.bytes.size();
                c.bytes.insert(c.bytes.end(), message.begin(), message.end());
                c.spans.emplace_back(off, message.size());
            } catch (const std::bad_alloc&) {
                item.kind = MBOX_NO_MEMORY;
                read_done = true;
                return true;
            }
            if (c.bytes.size() >= CHUNK_BYTES || c.items.size() >= CHUNK_MESSAGES) return true;
        }
    }

    void work() {
        for (;;) {
            std::unique_ptr<chunk> c = free_chunk();
            if (!c) return;
            c->items.clear();  // the fields of its messages, freed outside the reading
            {
                const std::lock_guard<std::mutex> lock(read_m);
                if (!read_chunk(*c)) {
                    const std::lock_guard<std::mutex> back(m);
                    free_chunks.push_back(std::move(c));
                    return;
                }
            }
            const uninit_bytes& from = c->big.empty() ? c->bytes : c->big;
            std::size_t s = 0;
            for (mbox_item& item : c->items) {
                if (item.kind != MBOX_MESSAGE) continue;
                const auto [off, n] = c->spans[s++];
                inet_message_prepare(std::span<const std::uint8_t>(from.data() + off, n), INET_CHECK_HISTORY,
                                     item.message);
                // Released here, when the chunk is read again.
                item.message.keep_fields = true;
            }
            const std::lock_guard<std::mutex> lock(m);
            ready.push_back(std::move(c));
            to_caller.notify_one();
        }
    }
};

mbox_ahead* mbox_ahead_start(mbox_reader& r) {
    if (!plat_threads_allowed()) return nullptr;
    auto* a = new (std::nothrow) mbox_ahead;
    if (!a) return nullptr;
    a->r = &r;
    try {
        // The workers fill no container beyond this room, so that memory that
        // runs out on a worker is told in order, never thrown there.
        a->free_chunks.reserve(CHUNKS);
        a->ready.reserve(CHUNKS);
        for (std::size_t i = 0; i < CHUNKS; ++i) {
            auto c = std::make_unique<chunk>();
            c->items.reserve(CHUNK_MESSAGES);
            c->spans.reserve(CHUNK_MESSAGES);
            a->free_chunks.push_back(std::move(c));
        }
        a->workers.reserve(WORKERS);
        for (unsigned i = 0; i < WORKERS; ++i) a->workers.push_back(plat_thread([a] { a->work(); }));
    } catch (const std::exception&) {
        // No room or no thread: the caller reads as without it, from where
        // the reader stands, which no worker has moved yet.
        if (a->workers.empty()) {
            delete a;
            return nullptr;
        }
    }
    return a;
}

mbox_item& mbox_ahead_next(mbox_ahead* a) {
    for (;;) {
        if (a->ended) return a->last;
        if (a->current && a->at < a->current->items.size()) {
            mbox_item& item = a->current->items[a->at++];
            if (item.kind == MBOX_MESSAGE || item.kind == MBOX_LARGE) return item;
            a->last.kind = item.kind;
            a->last.number = item.number;
            a->last.err = item.err;
            a->ended = true;
            continue;
        }
        std::unique_lock<std::mutex> lock(a->m);
        if (a->current) {
            a->free_chunks.push_back(std::move(a->current));
            ++a->taken;
            a->to_worker.notify_all();
        }
        const auto mine = [&] {
            return std::find_if(a->ready.begin(), a->ready.end(), [&](const auto& c) { return c->seq == a->want; });
        };
        a->to_caller.wait(lock, [&] { return mine() != a->ready.end(); });
        const auto it = mine();
        a->current = std::move(*it);
        a->ready.erase(it);
        ++a->want;
        a->at = 0;
    }
}

void mbox_ahead_stop(mbox_ahead* a) {
    if (!a) return;
    {
        const std::lock_guard<std::mutex> lock(a->m);
        a->stop = true;
        a->to_worker.notify_all();
    }
    for (std::thread& t : a->workers) t.join();
    delete a;
}
