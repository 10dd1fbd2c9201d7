// The hand-over between worker threads and the thread that takes their
// items in order.
//
// The fast paths are atomics: a producer publishes an item by its mark and
// looks whether the taker waits; the taker takes an item by its mark, gives
// back the one before and looks whether a producer waits. Each side stores
// first and then looks at the other's flag, all sequentially consistent,
// and a side about to wait sets its flag under the lock before it looks
// again: so at least one of the two sees the other, and no wake-up is lost.
// Whoever wakes a waiting side clears its flag, so that it is woken once,
// not by every item published (or taken) until it runs; one that must wait
// on sets it again.

#include "platform/platform.h"

#include <algorithm>
#include <limits>

namespace {

// The producer whose body runs on this thread, for what plat_thread tells
// when it ends (-1: none).
thread_local int this_producer = -1;

}  // namespace

plat_handover_core::plat_handover_core(const shape& s)
    : slots_(s.slots), ring_(s.ring), batch_(std::min(std::max<std::size_t>(s.batch, 1), s.slots)),
      producers_(s.producers), marks_(new mark[s.slots]), producer_(new producer_state[s.producers]) {
    if (ring_ > 0) rings_.reset(new std::uint8_t[ring_ * producers_]);
}

plat_handover_core::~plat_handover_core() { stop(); }

bool plat_handover_core::start(const std::function<void(unsigned)>& body) {
    try {
        threads_.reserve(producers_);
        for (unsigned k = 0; k < producers_; ++k) {
            threads_.push_back(plat_thread(
                [this, body, k] {
                    {
                        // Not before every thread is there: a start that
                        // fails part-way leaves the sources as they were.
                        std::unique_lock<std::mutex> lock(m_);
                        room_.wait(lock, [&] { return go_ || halt_.load(); });
                        if (!go_) return;
                    }
                    this_producer = static_cast<int>(k);
                    body(k);
                },
                this));
        }
    } catch (const std::exception&) {
        stop();
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(m_);
        started_ = producers_;
        go_ = true;
    }
    room_.notify_all();
    return true;
}

void plat_handover_core::stop() {
    if (threads_.empty()) return;
    {
        const std::lock_guard<std::mutex> lock(m_);
        halt_.store(true);
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

int plat_handover_core::error() {
    const std::lock_guard<std::mutex> lock(m_);
    return error_;
}

void plat_handover_core::producer_ended(int err) {
    bool wake;
    {
        const std::lock_guard<std::mutex> lock(m_);
        ++ended_;
        if (err != 0 && error_ == 0 && this_producer >= 0) {
            // The item it was making never comes, nor any after it: the
            // others make those before it and stop there.
            const producer_state& p = producer_[this_producer];
            error_ = err;
            limit_.store(p.open ? p.last_claim : p.claims > 0 ? p.last_claim + 1 : 0);
            room_.notify_all();
        }
        wake = taker_waits_.exchange(false);
    }
    if (wake) more_.notify_one();
}

bool plat_handover_core::ready(std::uint64_t seq) const {
    return marks_[seq % slots_].ready.load() == seq + 1;
}

bool plat_handover_core::fits(std::uint64_t seq, std::uint64_t end, std::uint64_t taken,
                              std::uint64_t freed) const {
    return seq - taken < slots_ && end - freed <= ring_;
}

bool plat_handover_core::taker_has_reason(std::uint64_t seq) const {
    if (!ready(seq)) return false;
    if (seq == 0 || batch_ == 1) return true;
    for (unsigned k = 0; k < producers_; ++k)
        if (producer_[k].waiting.load()) return true;
    // A batch is ready when its last `producers_` items are: each producer
    // publishes its items in order, so with one producer or on stripes the
    // items before them are ready too.
    for (std::size_t j = 0; j < std::min<std::size_t>(producers_, batch_); ++j)
        if (!ready(seq + batch_ - 1 - j)) return false;
    return true;
}

bool plat_handover_core::taker_may_go(std::uint64_t seq) const {
    return taker_has_reason(seq) || (ready(seq) && ended_ == started_);
}

bool plat_handover_core::producer_may_go(const producer_state& p) const {
    const std::uint64_t taken = taken_.load();
    if (p.alone) return taken >= p.want_seq;
    // Beyond its claim (and the padding before it, less than the claim) a
    // quarter of the ring in use at most: always so once the taker has
    // given back everything before it.
    return p.want_seq - taken <= slots_ - batch_ &&
           (ring_ == 0 || p.want_end - p.freed.load() <= ring_ / 4 + 2 * p.want_need.load());
}

bool plat_handover_core::wait_as_producer(std::unique_lock<std::mutex>& lock, producer_state& p) {
    for (;;) {
        p.waiting.store(true);
        if (halt_.load() || p.want_seq.load() >= limit_.load() || producer_may_go(p)) break;
        // A producer that waits is a reason for a waiting taker to go on.
        if (taker_waits_.load() && taker_may_go(taker_at_.load()) && taker_waits_.exchange(false))
            more_.notify_one();
        room_.wait(lock);
    }
    p.waiting.store(false);
    p.seen_taken = taken_.load();
    p.seen_freed = p.freed.load();
    return !halt_.load() && p.want_seq.load() < limit_.load();
}

bool plat_handover_core::claim_slot(unsigned k, std::uint64_t seq, std::size_t need, std::uint8_t** room) {
    if (halt_.load() || seq >= limit_.load()) return false;
    producer_state& p = producer_[k];
    p.last_claim = seq;
    ++p.claims;
    p.open = true;
    std::uint64_t at = p.w;
    // Room is never split round the ring's end.
    if (need > 0 && at % ring_ + need > ring_) at += ring_ - at % ring_;
    const std::uint64_t end = need > 0 ? at + need : at;
    if (!fits(seq, end, p.seen_taken, p.seen_freed)) {
        p.seen_taken = taken_.load();
        p.seen_freed = p.freed.load();
        if (!fits(seq, end, p.seen_taken, p.seen_freed)) {
            std::unique_lock<std::mutex> lock(m_);
            p.want_seq.store(seq);
            p.want_end.store(end);
            p.want_need.store(need);
            p.alone.store(false);
            if (!wait_as_producer(lock, p)) return false;
        }
    }
    p.claimed = at;
    if (room) *room = need > 0 ? rings_.get() + k * ring_ + at % ring_ : nullptr;
    return true;
}

void plat_handover_core::publish_slot(unsigned k, std::uint64_t seq, std::size_t used) {
    producer_state& p = producer_[k];
    mark& mk = marks_[seq % slots_];
    p.open = false;
    if (used > 0) p.w = p.claimed + used;
    mk.end = p.w;
    mk.producer = k;
    mk.ready.store(seq + 1);
    // Of the producers whose items give the taker its reason, the last to
    // publish sees the others' marks.
    if (!taker_waits_.load() || !taker_has_reason(taker_at_.load()) || !taker_waits_.exchange(false)) return;
    {
        // The taker that looked before is waiting by the time this holds.
        const std::lock_guard<std::mutex> lock(m_);
    }
    // Outside the lock, so that the taker does not wake to wait for it.
    more_.notify_one();
}

bool plat_handover_core::wait_taken(unsigned k, std::uint64_t seq) {
    if (halt_.load() || seq >= limit_.load()) return false;
    if (taken_.load() >= seq) return true;
    producer_state& p = producer_[k];
    std::unique_lock<std::mutex> lock(m_);
    p.want_seq.store(seq);
    p.alone.store(true);
    const bool went = wait_as_producer(lock, p);
    p.alone.store(false);
    return went;
}

bool plat_handover_core::take_slot(std::uint64_t seq) {
    if (seq > 0) {
        // Done with the item before: its slot and its bytes may be filled again.
        const mark& done = marks_[(seq - 1) % slots_];
        if (ring_ > 0) producer_[done.producer].freed.store(done.end);
        taken_.store(seq);
        {
            bool wake = false;
            for (unsigned k = 0; k < producers_; ++k) {
                producer_state& p = producer_[k];
                if (p.waiting.load() && producer_may_go(p) && p.waiting.exchange(false)) wake = true;
            }
            if (wake) {
                // A producer that looked before is waiting by the time this holds.
                { const std::lock_guard<std::mutex> lock(m_); }
                room_.notify_all();
            }
        }
    }
    if (ready(seq)) return true;
    std::unique_lock<std::mutex> lock(m_);
    taker_at_.store(seq);
    for (;;) {
        taker_waits_.store(true);
        if (taker_may_go(seq)) break;
        if (ended_ == started_ && !ready(seq)) {
            taker_waits_.store(false);
            return false;
        }
        more_.wait(lock);
    }
    taker_waits_.store(false);
    return true;
}
