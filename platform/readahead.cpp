// Reading ahead: a worker thread reads the sources while the caller's thread
// converts and stores those read before.

#include "platform/internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>

using namespace plat_detail;

// With a thread, the worker reads the files into a ring of bytes, each file's
// bytes in one piece, and the taker uses them where they lie. The two meet
// under the lock once in many files, not once a file: the worker publishes
// what it has read, and the taker gives back the room of the files it is
// done with.
struct plat_read_ahead {
    std::size_t count = 0;
    std::function<std::string(std::size_t)> path_of;
    // Paths found as the reading goes (count is then unknown: SIZE_MAX).
    std::function<bool(std::string*)> next_path;
    std::size_t guess = 0;
    // The step after each read, and the room its output may take after the
    // file's bytes; a piece of the ring holds both.
    plat_read_step step;
    std::size_t step_room = 0;
    std::size_t piece = 0;
    std::size_t next = 0;  // the next file to take

    scratch_buffer scratch;  // for reading on the taker's thread

    struct slot {
        int rc = PLAT_OK;
        bool opened = false;
        std::uint64_t at = 0;  // where its bytes begin, counted through the ring
        std::size_t n = 0;
        std::size_t made = 0;  // the step's bytes, right after the file's
        std::string path;  // paths found as it goes: the one read (and the path of a failure)
        plat_file_info info;
        int err = 0;  // a failure's error number
    };
    static constexpr std::size_t SLOTS = 512;  // files ahead at most
    static constexpr std::size_t GROUP = 64;      // files the worker reads between meetings, at most
    static constexpr std::size_t GIVE_BACK = 16;  // files the taker takes between givings back
    std::unique_ptr<slot[]> slots;
    std::unique_ptr<std::uint8_t[]> ring;
    std::size_t cap = 0;

    std::thread worker;
    std::mutex m;
    std::condition_variable more;  // for the taker
    std::condition_variable room;  // for the worker
    // Under m:
    std::size_t filled = 0;        // files read
    std::uint64_t filled_to = 0;   // ring bytes they take, up to here
    std::size_t consumed = 0;      // files the taker is done with
    std::uint64_t freed_to = 0;    // ring bytes before this may be used again
    std::uint64_t waits_at = 0;    // where the waiting worker reads next
    bool stop = false, taker_waits = false, worker_waits = false;
    bool finished = false;         // filled is the number of files

    std::size_t seen_filled = 0;    // the taker's view of `filled`
    std::size_t consumed_seen = 0;  // and of `consumed`

    // Whether file i can be read into the ring at (aligned) `at`.
    bool fits(std::size_t i, std::uint64_t at, std::size_t done_files, std::uint64_t free_from) const {
        return i - done_files < SLOTS && at + piece - free_from <= cap;
    }
    // The start of the next piece at or after `w`: a piece never wraps round
    // the ring's end.
    std::uint64_t aligned(std::uint64_t w) const {
        const std::size_t pos = static_cast<std::size_t>(w % cap);
        return cap - pos < piece ? w + (cap - pos) : w;
    }
    // The two meet once in many files: a waiting worker goes on once half
    // the ring is free, a waiting taker (at file `consumed`) once half of it
    // or half the slots are read, the worker can read no more, or the files
    // end. Under m.
    bool worker_may_go() const {
        return stop || (filled - consumed < SLOTS / 2 && waits_at + piece - freed_to <= cap / 2);
    }
    bool taker_may_go() const {
        return finished || (filled > consumed && (filled - consumed >= SLOTS / 2 ||
                                                  filled_to - freed_to >= cap / 2 || worker_waits));
    }

    void run() {
        std::size_t my_consumed = 0, published = 0;
        std::uint64_t my_freed = 0, w = 0;
        std::size_t i = 0;
        for (; i < count; ++i) {
            if (!fits(i, aligned(w), my_consumed, my_freed) || i - published >= GROUP) {
                std::unique_lock<std::mutex> lock(m);
                filled = published = i;
                filled_to = w;
                if (!fits(i, aligned(w), consumed, freed_to)) {
                    waits_at = aligned(w);
                    worker_waits = true;
                    if (taker_waits) more.notify_one();
                    while (!worker_may_go()) room.wait(lock);
                    worker_waits = false;
                } else if (taker_waits && taker_may_go()) {
                    more.notify_one();
                }
                if (stop) return;
                my_consumed = consumed;
                my_freed = freed_to;
            }
            w = aligned(w);
            slot& s = slots[i % SLOTS];
            s.at = w;
            s.made = 0;
            if (next_path) {
                bool more_files;
                try {
                    more_files = next_path(&s.path);
                } catch (const std::bad_alloc&) {
                    more_files = false;  // the rest is left to the caller
                }
                if (!more_files) break;
                s.n = 0;
                s.opened = false;
                s.rc = s.path.empty() ? PLAT_MISSING
                                      : read_source(s.path, ring.get() + w % cap, guess, nullptr, &s.n, &s.opened,
                                                    &s.info);
                s.err = last_failure.err;
            } else {
                std::uint8_t* at = ring.get() + w % cap;
                try {
                    s.rc = read_source(path_of(i), at, guess, nullptr, &s.n, &s.opened);
                } catch (const std::bad_alloc&) {
                    s.rc = PLAT_FAILED;  // its path could not be made
                    s.n = 0;
                    last_failure.err = ENOMEM;
                    last_failure.path.clear();
                }
                // What failed is told to the taker with the file's path.
                s.err = last_failure.err;
                if (s.rc == PLAT_FAILED || s.rc == PLAT_REFUSED || s.rc == PLAT_NOT_REGULAR) {
                    try {
                        s.path = last_failure.path;
                    } catch (const std::bad_alloc&) {
                        s.path.clear();
                    }
                }
                if (s.rc == PLAT_OK && step) {
                    try {
                        s.made = step(std::span<const std::uint8_t>(at, s.n), at + s.n, step_room);
                    } catch (const std::exception&) {
                        s.made = 0;  // the taker does the work itself
                    }
                }
            }
            w += s.n + s.made;
        }
        const std::lock_guard<std::mutex> lock(m);
        filled = i;
        finished = true;
        if (taker_waits) more.notify_one();
    }

    // Its ring and its thread, where threads may be used. Without room or a
    // thread to be had, each file is read when it is taken.
    void start(std::size_t ahead_bytes) {
        if (!plat_threads_allowed()) return;
        try {
            cap = std::max(ahead_bytes, 4 * piece);  // half of it holds a piece and its padding
            ring.reset(new std::uint8_t[cap]);
            slots.reset(new slot[SLOTS]);
            worker = plat_thread([this] { run(); });
        } catch (const std::exception&) {
        }
    }

    // Waits (the taker) until file i is read or the files end before it;
    // whether it is there.
    bool wait_for(std::size_t i) {
        // The room of the files taken is given back every few files (a
        // lock no one else holds, as a rule), so that a worker out of room
        // goes on as soon as half of it is free.
        if (i < seen_filled && i - consumed_seen < GIVE_BACK) return true;
        std::unique_lock<std::mutex> lock(m);
        // The files before this one are done with.
        consumed = consumed_seen = i;
        if (i > 0) {
            const slot& done = slots[(i - 1) % SLOTS];
            freed_to = done.at + done.n + done.made;
        }
        if (worker_waits && worker_may_go()) room.notify_one();
        if (i >= filled) {
            while (!taker_may_go()) {
                taker_waits = true;
                more.wait(lock);
                taker_waits = false;
            }
        }
        seen_filled = filled;
        return i < filled;
    }
};

plat_read_ahead* plat_read_ahead_start(std::size_t count, std::function<std::string(std::size_t)> path_of,
                                       std::size_t guess, std::size_t ahead_bytes, plat_read_step step,
                                       std::size_t step_room) {
    auto* r = new plat_read_ahead;
    r->count = count;
    r->path_of = std::move(path_of);
    r->guess = guess == 0 ? 1 : guess;
    if (step) {
        r->step = std::move(step);
        r->step_room = step_room;
    }
    r->piece = r->guess + r->step_room;
    if (r->count > 1) r->start(ahead_bytes);
    return r;
}

int plat_read_ahead_next(plat_read_ahead* r, std::span<const std::uint8_t>* bytes, bool* opened,
                         std::span<const std::uint8_t>* made) {
    *bytes = {};
    if (made) *made = {};
    if (r->next >= r->count) {
        if (opened) *opened = false;
        return PLAT_MISSING;
    }
    const std::size_t i = r->next++;
    if (!r->worker.joinable()) {
        std::uint8_t* first;
        try {
            first = r->scratch.room(r->guess);
        } catch (const std::bad_alloc&) {
            if (opened) *opened = false;
            return PLAT_LONGER;  // the caller reads it its own way
        }
        std::size_t n = 0;
        const int rc = read_source(r->path_of(i), first, r->guess, nullptr, &n, opened);
        *bytes = std::span<const std::uint8_t>(first, n);
        return rc;
    }
    (void)r->wait_for(i);  // every one of the count is read
    const plat_read_ahead::slot& s = r->slots[i % plat_read_ahead::SLOTS];
    if (s.rc == PLAT_FAILED || s.rc == PLAT_REFUSED || s.rc == PLAT_NOT_REGULAR) (void)noted(0, s.err, s.path);
    if (opened) *opened = s.opened;
    *bytes = std::span<const std::uint8_t>(r->ring.get() + s.at % r->cap, s.n);
    if (made && s.made > 0) *made = std::span<const std::uint8_t>(bytes->data() + s.n, s.made);
    return s.rc;
}

plat_read_ahead* plat_read_ahead_start_found(std::function<bool(std::string*)> next_path, std::size_t guess,
                                             std::size_t ahead_bytes) {
    auto* r = new plat_read_ahead;
    r->count = SIZE_MAX;
    r->next_path = std::move(next_path);
    r->guess = guess == 0 ? 1 : guess;
    r->piece = r->guess;
    r->start(ahead_bytes);
    return r;
}

int plat_read_ahead_next_found(plat_read_ahead* r, std::span<const std::uint8_t>* bytes, const std::string** path,
                               plat_file_info* info) {
    static const std::string none;
    *bytes = {};
    *path = &none;
    if (!r->worker.joinable()) return PLAT_LONGER;
    const std::size_t i = r->next;
    if (!r->wait_for(i)) return PLAT_MISSING;
    ++r->next;
    const plat_read_ahead::slot& s = r->slots[i % plat_read_ahead::SLOTS];
    *path = &s.path;
    if (s.rc != PLAT_OK && s.rc != PLAT_LONGER && s.rc != PLAT_MISSING) (void)noted(0, s.err, s.path);
    if (s.rc != PLAT_OK) return s.rc;
    *info = s.info;
    *bytes = std::span<const std::uint8_t>(r->ring.get() + s.at % r->cap, s.n);
    return PLAT_OK;
}

void plat_read_ahead_stop(plat_read_ahead* r) {
    if (!r) return;
    if (r->worker.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(r->m);
            r->stop = true;
        }
        r->room.notify_one();
        r->worker.join();
    }
    delete r;
}
