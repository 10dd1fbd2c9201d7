// An mbox read and parsed ahead: one worker at a time takes the reader and
// copies the next chunk of messages out of its window, then parses that chunk
// while another worker reads the next; the caller takes the chunks from the
// hand-over in order and stores them.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "mboximport/mbox.h"
#include "platform/platform.h"

namespace {

// The caller's own share of a message is a fraction of a worker's (the
// parsing and decoding): a worker for each processor keeps it busy, up to
// where six more buy little and each costs the memory of its chunks.
constexpr unsigned MOST_WORKERS = 6;
// A chunk holds at most this many bytes of messages (or one message larger)
// and this many messages. A worker's parsed messages wait in memory until
// the caller is done with their chunk: small chunks keep that memory small
// (chunks of 256 messages took 4.5 MiB a worker), and a hand-over of a chunk
// costs little beside parsing 32 messages.
constexpr std::size_t CHUNK_BYTES = 1u << 17;
constexpr std::size_t CHUNK_MESSAGES = 32;

struct chunk {
    uninit_bytes bytes;  // the messages, one after another
    uninit_bytes big;    // or the one message larger than the window
    std::vector<mbox_item>* items = nullptr;  // parsed by the worker that read it, in its own memory
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // of each item's message in `bytes`
};

// A worker's parsed messages, freed on the worker that made them: a block
// freed on another thread goes back to its maker's memory area under that
// area's lock, where the maker waits for it. Its n-th chunk takes the
// vector n % sets; the one before in that vector was its chunk n - sets,
// `chunks` (sets - 1) or more places earlier, which the caller has given
// back by the time a slot for this one is had.
constexpr std::uint64_t NO_CHUNK = std::numeric_limits<std::uint64_t>::max();
struct worker_items {
    std::vector<std::vector<mbox_item>> set;
    std::vector<std::uint64_t> seq;  // of the chunk each holds (NO_CHUNK: none)
    std::size_t next = 0;
};

}  // namespace

struct mbox_ahead {
    mbox_reader* r = nullptr;
    std::mutex read_m;           // the reader is one worker's at a time
    std::uint64_t next_seq = 0;  // GUARDED_BY(read_m): of the chunk read next
    bool read_done = false;      // GUARDED_BY(read_m): the reading ended
    // A message mbox_next gave that begins the next chunk.
    std::span<const std::uint8_t> pending;  // GUARDED_BY(read_m)
    std::uint64_t pending_number = 0;       // GUARDED_BY(read_m)
    bool pending_set = false;               // GUARDED_BY(read_m)
    unsigned workers = 0;
    std::size_t chunks = 0;  // in flight: each worker's, and the one the caller stores from
    worker_items own[MOST_WORKERS];  // each worker's

    chunk* current = nullptr;  // the caller's
    std::size_t at = 0;        // its next item
    std::uint64_t want = 0;    // the seq the caller takes next
    mbox_item last;            // what ended the reading, once taken
    bool ended = false;        // and it was

    // Last: the workers are joined before the rest goes.
    std::unique_ptr<plat_handover<chunk>> handover;

    // Reads chunk `seq` into `c` as worker k (REQUIRES: read_m held).
    void read_chunk(unsigned k, std::uint64_t seq, chunk& c) {
        c.bytes.clear();
        uninit_bytes().swap(c.big);
        c.spans.clear();
        std::vector<mbox_item>& items = *c.items;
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
            if (got == MBOX_MESSAGE && !items.empty() &&
                (!r->big.empty() || r->large.n > 0 || c.bytes.size() + message.size() > CHUNK_BYTES)) {
                pending = message;
                pending_number = number;
                pending_set = true;
                return;
            }
            mbox_item& item = items.emplace_back();  // within the room reserved
            item.kind = got;
            item.number = number;
            item.large = got == MBOX_MESSAGE ? r->large : mbox_in_file();
            // The error number of this worker's failed read, for the caller.
            if (got == MBOX_READ_ERROR) item.err = plat_last_failure().err;
            if (got == MBOX_LARGE) {
                // Its reading waits until the caller, told to release the
                // base, has stored everything before: one large message in
                // memory at most.
                (void)handover->wait_taken(k, seq);
                return;
            }
            if (got != MBOX_MESSAGE) {
                read_done = true;
                return;
            }
            if (!r->big.empty() || item.large.n > 0) {
                // Read on its own: it moves into the chunk, which holds it
                // alone (left in the file, it is the caller's to read).
                c.big.swap(r->big);
                c.spans.emplace_back(0, message.size());
                return;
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
                return;
            }
            if (c.bytes.size() >= CHUNK_BYTES || items.size() >= CHUNK_MESSAGES) return;
        }
    }

    // Worker k: one chunk after another, until the reading ends or the
    // caller stops it.
    void work(unsigned k) {
        plat_handover<chunk>& h = *handover;
        worker_items& mine = own[k];
        for (;;) {
            std::uint64_t seq;
            chunk* c;
            {
                const std::lock_guard<std::mutex> lock(read_m);
                if (read_done) return;
                seq = next_seq++;
                c = h.claim(k, seq);
                if (!c) return;
                // Emptied at this worker's claim before (see worker_items).
                c->items = &mine.set[mine.next];
                mine.seq[mine.next] = seq;
                mine.next = (mine.next + 1) % mine.set.size();
                read_chunk(k, seq, *c);
            }
            // The caller is done with every chunk `chunks` places before
            // this one: their messages are freed here, outside the reading.
            for (std::size_t i = 0; i < mine.set.size(); ++i)
                if (mine.seq[i] != NO_CHUNK && mine.seq[i] + chunks <= seq) {
                    mine.set[i].clear();
                    mine.seq[i] = NO_CHUNK;
                }
            const uninit_bytes& from = c->big.empty() ? c->bytes : c->big;
            std::size_t s = 0;
            for (mbox_item& item : *c->items) {
                if (item.kind != MBOX_MESSAGE) continue;
                const auto [off, n] = c->spans[s++];
                if (item.large.n > 0) continue;
                inet_message_prepare(std::span<const std::uint8_t>(from.data() + off, n), INET_CHECK_HISTORY,
                                     item.message);
                // Released here, when the chunk is read again.
                item.message.keep_fields = true;
            }
            h.publish(k, seq);
        }
    }
};

mbox_ahead* mbox_ahead_start(mbox_reader& r) {
    if (!plat_threads_allowed()) return nullptr;
    auto* a = new (std::nothrow) mbox_ahead;
    if (!a) return nullptr;
    a->r = &r;
    a->workers = std::min(plat_processors(), MOST_WORKERS);
    a->chunks = a->workers + 2;
    try {
        plat_handover_core::shape shape;
        shape.slots = a->chunks;
        shape.batch = 1;  // a chunk is many messages
        shape.producers = a->workers;
        a->handover = std::make_unique<plat_handover<chunk>>(shape);
        // The workers fill no container beyond this room, so that memory that
        // runs out on a worker is told in order, never thrown there.
        for (std::size_t i = 0; i < a->chunks; ++i) a->handover->slot(i).spans.reserve(CHUNK_MESSAGES);
        for (unsigned k = 0; k < a->workers; ++k) {
            worker_items& own = a->own[k];
            own.set.resize(a->chunks + 1);
            own.seq.assign(a->chunks + 1, NO_CHUNK);
            for (std::vector<mbox_item>& v : own.set) v.reserve(CHUNK_MESSAGES);
        }
        if (a->handover->start([a](unsigned k) { a->work(k); })) return a;
    } catch (const std::exception&) {
    }
    // No room or no thread: the caller reads as without it, from where the
    // reader stands, which no worker has moved.
    delete a;
    return nullptr;
}

mbox_item& mbox_ahead_next(mbox_ahead* a) {
    for (;;) {
        if (a->ended) return a->last;
        if (a->current && a->at < a->current->items->size()) {
            mbox_item& item = (*a->current->items)[a->at++];
            if (item.kind == MBOX_MESSAGE || item.kind == MBOX_LARGE) return item;
            a->last.kind = item.kind;
            a->last.number = item.number;
            a->last.err = item.err;
            a->ended = true;
            continue;
        }
        // The chunk before is given back; a message larger than the window
        // goes at once, so that no more than the one being stored waits.
        if (a->current) uninit_bytes().swap(a->current->big);
        a->current = a->handover->take(a->want);
        if (!a->current) {
            // A worker threw: nothing follows.
            const int err = a->handover->error();
            a->last.kind = err == ENOMEM ? MBOX_NO_MEMORY : MBOX_READ_ERROR;
            a->last.err = err;
            a->ended = true;
            continue;
        }
        ++a->want;
        a->at = 0;
    }
}

void mbox_ahead_stop(mbox_ahead* a) {
    if (!a) return;
    a->handover->stop();
    delete a;
}
