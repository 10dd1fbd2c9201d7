// The one way work moves between threads: worker threads (producers) fill
// numbered items, the thread that started them (the taker) takes them in
// the order of their numbers. Included through platform.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Items are numbered from 0 ("seq") and live in a ring of `slots` slots,
// item seq in slot seq % slots. Each producer k (from 0) claims its items in
// rising order of seq; together the producers claim every number from 0 up
// to where they end, each once (one producer: 0, 1, 2...; N producers on
// stripes: k, k + N, ...; or a pool that claims under a lock of its own, in
// the order it takes its work). A producer fills the item it claimed and
// publishes it before it claims the next. The taker takes item 0, then 1,
// and so on; taking item seq gives back the slot (and the ring bytes) of
// item seq - 1, which the producers may then fill again.
//
// With `ring` bytes, each producer also has a ring of bytes of its own: a
// claim asks for room (never split round the ring's end), the publish says
// how much of it the item used, and the bytes stay the taker's until it
// takes the next item.
//
// The two sides meet under the lock only when one of them must wait, about
// once a batch: a taker out of items waits until `batch` more are ready (the
// first item at once), a producer waits for room, or every producer has
// ended; a producer out of room waits until `batch` slots are free (its own
// among them) and three quarters of its ring are free besides its claim.
// Everything else is a few atomic loads and stores an item.
//
// A producer told to stop finds out at its next claim or wait, which then
// give nothing. A producer ends when its body returns; what its body throws
// is caught by plat_thread and ends the items with an error: the item it was
// making (or the one after its last) never comes, nor do those after it,
// which no producer may claim from then on; the taker gets every item
// before it, then the error.
class plat_handover_core {
public:
    struct shape {
        std::size_t slots = 512;
        std::size_t ring = 0;  // bytes of each producer's ring; 0: none
        std::size_t batch = 256;
        unsigned producers = 1;
    };

    plat_handover_core(const plat_handover_core&) = delete;
    plat_handover_core& operator=(const plat_handover_core&) = delete;

    // ---- the taker's thread ----

    // Starts the producers, a plat_thread each, in the order of their
    // numbers (so the k-th thread of a run is the same one every run);
    // body(k) runs producer k, once all of them have started. False when a
    // thread could not be had: then no body has run (what they would read
    // is as it was) and the threads that started are joined.
    // REQUIRES: called once, before any take.
    bool start(const std::function<void(unsigned)>& body);
    // Tells the producers to stop and joins them; again does nothing.
    void stop();
    // Why take gave nothing: 0 when every producer ended of itself (the
    // items are all taken), else the error number of what a producer threw
    // (ENOMEM for std::bad_alloc, a std::system_error's own, else EIO).
    int error();

    // ---- producer k's thread ----

    // Waits until the taker has taken every item before `seq` (it takes
    // seq next): for a producer that needs what only one item at a time may
    // hold. False when told to stop meanwhile.
    bool wait_taken(unsigned k, std::uint64_t seq);

    // For plat_thread, on a producer's thread: its body has returned (err 0)
    // or thrown (err the error number it is handed over as).
    void producer_ended(int err);

protected:
    // REQUIRES: shape.slots >= 1, shape.producers >= 1. Throws std::bad_alloc.
    explicit plat_handover_core(const shape& s);
    ~plat_handover_core();

    // Waits for slot room for item seq and, with need > 0, `need` bytes of
    // producer k's ring (*room); false when told to stop.
    // REQUIRES: need <= ring / 4.
    bool claim_slot(unsigned k, std::uint64_t seq, std::size_t need, std::uint8_t** room);
    // Item seq is filled, `used` bytes of its room with it.
    // REQUIRES: k claimed seq last, used <= the need it claimed.
    void publish_slot(unsigned k, std::uint64_t seq, std::size_t used);
    // Waits until item seq is ready; false when it never will be.
    bool take_slot(std::uint64_t seq);

    const std::size_t slots_;

private:
    // An item's readiness and what its taking gives back; written by the
    // producer before the item is published, read by the taker after.
    struct alignas(64) mark {
        std::atomic<std::uint64_t> ready{0};  // seq + 1 once item seq is published
        std::uint64_t end = 0;                // its producer's ring position after its bytes
        unsigned producer = 0;
    };
    struct alignas(64) producer_state {
        // The producer's own.
        std::uint64_t w = 0;         // ring position of its next bytes
        std::uint64_t claimed = 0;   // where the room of its open claim begins
        std::uint64_t seen_taken = 0, seen_freed = 0;
        std::uint64_t last_claim = 0, claims = 0;
        bool open = false;  // last_claim is claimed and not yet published
        // The taker's: ring bytes before this may be filled again.
        std::atomic<std::uint64_t> freed{0};
        // What the waiting producer waits for: room for item want_seq, want_need
        // bytes ending at ring position want_end, or (alone) every item
        // before it taken.
        // Set by the producer under m_ before it waits (waiting last); the
        // taker looks at them without the lock, clears `waiting` and takes
        // the lock to wake it.
        std::atomic<std::uint64_t> want_seq{0};
        std::atomic<std::uint64_t> want_end{0};
        std::atomic<std::uint64_t> want_need{0};
        std::atomic<bool> alone{false};
        std::atomic<bool> waiting{false};
    };

    bool ready(std::uint64_t seq) const;
    bool fits(std::uint64_t seq, std::uint64_t end, std::uint64_t taken, std::uint64_t freed) const;
    // Whether a taker waiting for item seq has a reason to go on, but for
    // every producer having ended (m_ is needed to tell that).
    bool taker_has_reason(std::uint64_t seq) const;
    // The same with that, with m_ held.
    bool taker_may_go(std::uint64_t seq) const;
    bool producer_may_go(const producer_state& p) const;
    // Waits on room_ as producer p; false when told to stop. REQUIRES: m_ held.
    bool wait_as_producer(std::unique_lock<std::mutex>& lock, producer_state& p);

    const std::size_t ring_, batch_;
    const unsigned producers_;
    std::unique_ptr<mark[]> marks_;
    std::unique_ptr<producer_state[]> producer_;
    std::unique_ptr<std::uint8_t[]> rings_;  // producer k's at k * ring_
    std::vector<std::thread> threads_;       // the taker's

    std::atomic<std::uint64_t> taken_{0};  // the taker's: items before this are done with
    std::atomic<bool> halt_{false};
    // Items from here on are not to be made: a producer threw while making
    // (or after) the item before.
    std::atomic<std::uint64_t> limit_{std::numeric_limits<std::uint64_t>::max()};
    // Set by the taker under m_ before it waits, for item taker_at_.
    std::atomic<bool> taker_waits_{false};
    std::atomic<std::uint64_t> taker_at_{0};

    std::mutex m_;
    std::condition_variable more_;  // for the taker
    std::condition_variable room_;  // for the producers
    bool go_ = false;               // GUARDED_BY(m_): every producer has started
    unsigned started_ = 0;          // GUARDED_BY(m_)
    unsigned ended_ = 0;            // GUARDED_BY(m_)
    int error_ = 0;                 // GUARDED_BY(m_)
};

// The hand-over of items of type T, default-constructed in their slots and
// reused from item to item (a producer overwrites what it needs).
template <class T>
class plat_handover : public plat_handover_core {
public:
    // Throws std::bad_alloc.
    explicit plat_handover(const shape& s) : plat_handover_core(s), items_(new T[s.slots]) {}
    // The producers are joined before the items go.
    ~plat_handover() { stop(); }

    // The slot of item seq for producer k to fill, with `need` bytes of its
    // ring at *room; nullptr when told to stop.
    T* claim(unsigned k, std::uint64_t seq, std::size_t need = 0, std::uint8_t** room = nullptr) {
        return claim_slot(k, seq, need, room) ? &items_[seq % slots_] : nullptr;
    }
    void publish(unsigned k, std::uint64_t seq, std::size_t used = 0) { publish_slot(k, seq, used); }
    // Item seq, good until the next take; nullptr when it never comes (see
    // error()). REQUIRES: seq is 0 or one past the item taken last.
    T* take(std::uint64_t seq) { return take_slot(seq) ? &items_[seq % slots_] : nullptr; }
    // Slot i, for setting the slots up before start.
    T& slot(std::size_t i) { return items_[i]; }

private:
    std::unique_ptr<T[]> items_;
};

// The one stop-and-join guard: owns what a reader's start function gave
// (nullptr: nothing) and hands it to its stop function, which tells its
// threads to stop and joins them, on every way out of the caller.
template <class T, void (*Stop)(T*)>
struct plat_stop_call {
    void operator()(T* p) const { Stop(p); }
};
template <class T, void (*Stop)(T*)>
using plat_stop_guard = std::unique_ptr<T, plat_stop_call<T, Stop>>;
