// Reading ahead: worker threads read the sources while the caller's thread
// converts and stores those read before.

#include "platform/internal.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>

using namespace plat_detail;

// With a thread, each reader reads its files into a ring of bytes of its
// own, each file's bytes in one piece, and the taker uses them where they
// lie; the hand-over gives them back when the taker takes the next file.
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
    unsigned readers = 1;
    std::size_t next = 0;  // the next file to take

    scratch_buffer scratch;  // for reading on the taker's thread

    struct slot {
        int rc = PLAT_OK;
        bool opened = false;
        const std::uint8_t* at = nullptr;  // its bytes, in its reader's ring
        std::size_t n = 0;
        std::size_t made = 0;  // the step's bytes, right after the file's
        std::string path;  // paths found as it goes: the one read (and the path of a failure)
        plat_file_info info;
        int err = 0;  // a failure's error number
    };
    static constexpr std::size_t SLOTS = 512;  // files ahead at most
    // nullptr: every file is read on the taker's thread.
    std::unique_ptr<plat_handover<slot>> handover;

    // Reader k's files, up to the last or until told to stop.
    void run(unsigned k) {
        plat_handover<slot>& h = *handover;
        for (std::size_t i = k; i < count; i += readers) {
            std::uint8_t* at = nullptr;
            slot* s = h.claim(k, i, piece, &at);
            if (!s) return;
            s->at = at;
            s->made = 0;
            if (next_path) {
                // Out of memory for a path, the rest is left to the caller:
                // the throw ends the files here.
                if (!next_path(&s->path)) return;
                s->n = 0;
                s->opened = false;
                s->rc = s->path.empty() ? PLAT_MISSING
                                        : read_source(s->path, at, guess, nullptr, &s->n, &s->opened, &s->info);
                s->err = last_failure.err;
            } else {
                // A path that cannot be made (no memory) is thrown, and told
                // to the taker at this file.
                s->rc = read_source(path_of(i), at, guess, nullptr, &s->n, &s->opened);
                // What failed is told to the taker with the file's path.
                s->err = last_failure.err;
                if (s->rc == PLAT_FAILED || s->rc == PLAT_REFUSED || s->rc == PLAT_NOT_REGULAR) {
                    try {
                        s->path = last_failure.path;
                    } catch (const std::bad_alloc&) {
                        s->path.clear();
                    }
                }
                if (s->rc == PLAT_OK && step) {
                    try {
                        s->made = step(std::span<const std::uint8_t>(at, s->n), at + s->n, step_room);
                    } catch (const std::exception&) {
                        s->made = 0;  // the taker does the work itself
                    }
                }
            }
            h.publish(k, i, s->n + s->made);
        }
    }

    // Its rings and its threads, where threads may be used. Without room or
    // a thread to be had, each file is read when it is taken.
    void start(std::size_t ahead_bytes) {
        if (!plat_threads_allowed()) return;
        try {
            plat_handover_core::shape shape;
            shape.slots = SLOTS;
            shape.ring = std::max(ahead_bytes, 4 * piece);  // half of it holds a piece and its padding
            shape.batch = SLOTS / 2;
            shape.producers = readers;
            handover = std::make_unique<plat_handover<slot>>(shape);
            if (!handover->start([this](unsigned k) { run(k); })) handover.reset();
        } catch (const std::bad_alloc&) {
            handover.reset();
        }
    }

    // The slot of file i, taken; a reader that threw gives the file as
    // failed.
    const slot* take(std::size_t i) { return handover->take(i); }
};

plat_read_ahead* plat_read_ahead_start(std::size_t count, std::function<std::string(std::size_t)> path_of,
                                       std::size_t guess, std::size_t ahead_bytes, plat_read_step step,
                                       std::size_t step_room, unsigned readers) {
    auto* r = new plat_read_ahead;
    r->count = count;
    r->path_of = std::move(path_of);
    r->guess = guess == 0 ? 1 : guess;
    if (step) {
        r->step = std::move(step);
        r->step_room = step_room;
    }
    r->piece = r->guess + r->step_room;
    r->readers = readers == 0 ? 1 : readers;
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
    if (!r->handover) {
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
    const plat_read_ahead::slot* s = r->take(i);
    if (!s) {
        // Every one of the count is read, unless its reader threw.
        if (opened) *opened = false;
        return noted(PLAT_FAILED, r->handover->error());
    }
    if (s->rc == PLAT_FAILED || s->rc == PLAT_REFUSED || s->rc == PLAT_NOT_REGULAR) (void)noted(0, s->err, s->path);
    if (opened) *opened = s->opened;
    *bytes = std::span<const std::uint8_t>(s->at, s->n);
    if (made && s->made > 0) *made = std::span<const std::uint8_t>(s->at + s->n, s->made);
    return s->rc;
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
    if (!r->handover) return PLAT_LONGER;
    const std::size_t i = r->next;
    // Past the last, or a path that could not be had: the rest is the caller's.
    const plat_read_ahead::slot* s = r->take(i);
    if (!s) return PLAT_MISSING;
    ++r->next;
    *path = &s->path;
    if (s->rc != PLAT_OK && s->rc != PLAT_LONGER && s->rc != PLAT_MISSING) (void)noted(0, s->err, s->path);
    if (s->rc != PLAT_OK) return s->rc;
    *info = s->info;
    *bytes = std::span<const std::uint8_t>(s->at, s->n);
    return PLAT_OK;
}

void plat_read_ahead_stop(plat_read_ahead* r) {
    if (!r) return;
    if (r->handover) r->handover->stop();
    delete r;
}
