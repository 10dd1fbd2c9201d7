// MESSAGES.DAT read and converted ahead of the store, on a thread of its own:
// everything that depends on the packet's bytes alone is done there, while
// the caller's thread stores the messages before.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/convhelp.h"
#include "platform/platform.h"
#include "qwkimport/qwk.h"

long (*qwk_packet_pread)(int fd, void* buf, std::size_t n, std::int64_t off) = plat_pread_once;

namespace {

constexpr std::size_t WINDOW = std::size_t{1} << 20;  // bytes of the packet one read takes
constexpr std::size_t RING = std::size_t{2} << 20;    // converted texts waiting to be stored
constexpr std::uint64_t SLOTS = 512;                  // messages waiting at most
// The taker, once out of messages, waits for this many (or the end): each
// wait is a system call or two.
constexpr std::uint64_t TAKE = 64;

struct slot {
    qwk_item item;
    std::uint64_t end = 0;                // ring position after its text
    std::unique_ptr<std::uint8_t[]> own;  // a text too large for the ring
};

}  // namespace

struct qwk_reader {
    qwk_packet_source src;
    std::unique_ptr<std::uint8_t[]> window;  // for a file: the bytes of the last read
    std::int64_t win_off = 0;
    std::size_t win_len = 0;
    bool read_failed = false;
    int read_err = 0;  // its error number, for the taker
    std::unique_ptr<std::uint8_t[]> ring;
    std::unique_ptr<slot[]> slots;

    std::mutex m;
    std::condition_variable more, room;
    // Under m. The taker publishes what it is done with only when it runs
    // out or the reader waits for room, and the reader waits for three
    // quarters of the room: the two then meet once in hundreds of messages.
    std::uint64_t produced = 0;  // items ready
    std::uint64_t consumed = 0;  // items the taker is done with
    std::uint64_t freed_to = 0;  // ring bytes before this position are free
    std::uint64_t taker_at = 0;  // the item the taker waits for
    bool taker_waits = false, stop = false, finished = false;
    std::atomic<bool> reader_waits{false};
    // What the waiting reader needs: room for item want_item, its text
    // ending at ring position want_end (want_need bytes), or, for a text too
    // large for the ring, every item before it taken.
    std::uint64_t want_item = 0, want_end = 0, want_need = 0;
    bool want_all = false;

    // The reader's own.
    std::uint64_t w = 0;  // ring position of the next text
    std::uint64_t seen_consumed = 0, seen_freed = 0;
    // The taker's own.
    std::uint64_t next = 0, seen_produced = 0;

    std::thread worker;

    bool fits(std::uint64_t done, std::uint64_t freed) const {
        if (want_all) return done == want_item;
        return want_item - done < SLOTS && want_end - freed <= RING;
    }
    bool roomy() const {
        if (want_all) return consumed == want_item;
        return want_item - consumed <= SLOTS / 4 && want_end - freed_to <= RING / 4 + want_need;
    }
    bool taker_may_go() const {
        // The first message at once: the taker opens its base meanwhile.
        return produced > taker_at && (taker_at == 0 || produced - taker_at >= TAKE || finished || reader_waits);
    }

    // Up to n bytes of the packet at `off`, from the last read or a new one;
    // empty at the end of the packet, and on a failed read (read_failed).
    std::span<const std::uint8_t> view(std::int64_t off, std::size_t n) {
        if (off >= src.length) return {};
        if (src.fd < 0) {
            const std::size_t at = static_cast<std::size_t>(off);
            return src.memory.subspan(at, std::min(n, src.memory.size() - at));
        }
        if (off >= win_off && off < win_off + static_cast<std::int64_t>(win_len)) {
            const std::size_t at = static_cast<std::size_t>(off - win_off);
            return {window.get() + at, std::min(n, win_len - at)};
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(WINDOW, src.length - off));
        long r = src.pread(src.fd, window.get(), want, off);
        // Again for the bytes needed now alone: the messages before the
        // damage are still stored.
        if (r < 0 && n < want) r = src.pread(src.fd, window.get(), n, off);
        win_len = 0;
        if (r < 0) {
            read_failed = true;
            read_err = plat_last_failure().err;
            return {};
        }
        win_off = off;
        win_len = static_cast<std::size_t>(r);
        return {window.get(), std::min(n, win_len)};
    }

    // The slot of item j with room for `need` text bytes (*text), waiting for
    // the taker when there is none; nullptr when stopped.
    slot* claim(std::uint64_t j, std::size_t need, std::uint8_t** text) {
        slot& s = slots[j % SLOTS];
        const bool big = need > RING / 4;
        std::uint64_t at = w;
        if (!big && at % RING + need > RING) at += RING - at % RING;  // a text is never split
        want_item = j;
        want_need = big ? 0 : need;
        want_end = at + want_need;
        want_all = big;
        if (!fits(seen_consumed, seen_freed)) {
            std::unique_lock<std::mutex> lock(m);
            if (!fits(consumed, freed_to)) {
                reader_waits = true;
                if (taker_waits && taker_may_go()) more.notify_one();
                room.wait(lock, [&] { return stop || roomy(); });
                reader_waits = false;
            }
            if (stop) return nullptr;
            seen_consumed = consumed;
            seen_freed = freed_to;
        }
        s.item = qwk_item();
        s.end = at;
        *text = nullptr;
        if (need == 0) return &s;
        if (big) {
            // Its own buffer, freed when the taker is done with it.
            try {
                s.own.reset(new std::uint8_t[need]);
            } catch (const std::bad_alloc&) {
                s.item.kind = qwk_item::NO_MEMORY;
                return &s;
            }
            *text = s.own.get();
        } else {
            *text = ring.get() + at % RING;
            w = at;
        }
        return &s;
    }

    // Item j is ready. False when stopped.
    bool publish(std::uint64_t j, bool last) {
        bool wake, go;
        {
            const std::lock_guard<std::mutex> lock(m);
            produced = j + 1;
            finished = last;
            seen_consumed = consumed;
            seen_freed = freed_to;
            wake = taker_waits && taker_may_go();
            go = !stop;
        }
        // Outside the lock, so that the taker does not wake to wait for it.
        if (wake) more.notify_one();
        return go;
    }

    // The driver's loop over the header records, up to the end or the first
    // failure, each message an item.
    void run() {
        std::int64_t offset = static_cast<std::int64_t>(QWK_RECORD);
        std::uint64_t j = 0;
        std::uint8_t* text = nullptr;
        while (offset < src.length) {
            // A record cut short at the end of the file reads as zeros beyond
            // the bytes it has.
            std::uint8_t rec[QWK_RECORD] = {};
            std::size_t got = 0;
            while (got < QWK_RECORD) {
                const std::span<const std::uint8_t> v = view(offset + static_cast<std::int64_t>(got), QWK_RECORD - got);
                if (v.empty()) break;
                std::memcpy(rec + got, v.data(), v.size());
                got += v.size();
            }
            if (read_failed) {
                slot* s = claim(j, 0, &text);
                if (s) {
                    s->item.kind = qwk_item::HEADER_UNREAD;
                    s->item.err = read_err;
                    publish(j, true);
                }
                return;
            }
            if (got == 0) break;
            const std::uint16_t blocks = qwk_block_count(qwk_record(rec, QWK_RECORD));
            if (blocks >= 2 && !message(j++, rec, offset, blocks)) return;
            offset += static_cast<std::int64_t>(std::max<std::uint16_t>(blocks, 1)) *
                      static_cast<std::int64_t>(QWK_RECORD);
        }
        if (slot* s = claim(j, 0, &text)) {
            s->item.kind = qwk_item::END;
            publish(j, true);
        }
    }

    // Item j, the message whose header record `rec` lies at `offset`. False
    // when the reading ends with it.
    bool message(std::uint64_t j, const std::uint8_t* rec, std::int64_t offset, std::uint16_t blocks) {
        const std::int64_t first = offset + static_cast<std::int64_t>(QWK_RECORD);
        const std::int64_t wanted = static_cast<std::int64_t>(blocks - 1) * static_cast<std::int64_t>(QWK_RECORD);
        const std::int64_t present = std::clamp<std::int64_t>(src.length - first, 0, wanted);
        // Room for every byte becoming CR LF.
        std::uint8_t* text = nullptr;
        slot* s = claim(j, static_cast<std::size_t>(2 * present), &text);
        if (!s) return false;
        qwk_item& it = s->item;
        const qwk_record r(rec, QWK_RECORD);
        it.conference = qwk_conference(r);
        it.fields_failed = !qwk_begin_message(it.msg, r);
        if (it.kind == qwk_item::NO_MEMORY) {
            publish(j, true);
            return false;
        }
        it.kind = qwk_item::MESSAGE;
        std::size_t n = 0;
        for (std::int64_t at = first, left = present; left > 0;) {
            const std::span<const std::uint8_t> v = view(at, static_cast<std::size_t>(left));
            if (v.empty()) break;
            n += qwk_convert_text(v, text + n);
            at += static_cast<std::int64_t>(v.size());
            left -= static_cast<std::int64_t>(v.size());
        }
        if (read_failed) {
            it.kind = qwk_item::TEXT_UNREAD;
            it.err = read_err;
            publish(j, true);
            return false;
        }
        it.text = text;
        it.length = qwk_trimmed_length(text, n);
        it.crc = crc32_text(text, it.length);
        if (!s->own) {
            s->end += n;
            w = s->end;
        }
        return publish(j, false);
    }
};

qwk_reader* qwk_reader_start(const qwk_packet_source& source) {
    std::unique_ptr<qwk_reader> r;
    try {
        r.reset(new qwk_reader);
        r->src = source;
        if (!r->src.pread) r->src.pread = qwk_packet_pread;
        if (r->src.fd >= 0) r->window.reset(new std::uint8_t[WINDOW]);
        r->ring.reset(new std::uint8_t[RING]);
        r->slots.reset(new slot[SLOTS]);
        qwk_reader* self = r.get();
        r->worker = plat_thread([self] { self->run(); });
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
    return r.release();
}

qwk_item& qwk_reader_next(qwk_reader* r) {
    const std::uint64_t i = r->next++;
    if (i > 0) r->slots[(i - 1) % SLOTS].own.reset();
    const bool out = i >= r->seen_produced;
    if (out || r->reader_waits.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(r->m);
        // The items before this one are done with.
        r->consumed = i;
        if (i > 0) r->freed_to = r->slots[(i - 1) % SLOTS].end;
        if (r->reader_waits && r->roomy()) {
            // Outside the lock, so that the reader does not wake to wait for it.
            lock.unlock();
            r->room.notify_one();
            if (!out) return r->slots[i % SLOTS].item;
            lock.lock();
        }
        if (out) {
            r->taker_at = i;
            while (!r->taker_may_go()) {
                r->taker_waits = true;
                r->more.wait(lock);
                r->taker_waits = false;
            }
            r->seen_produced = r->produced;
        }
    }
    return r->slots[i % SLOTS].item;
}

void qwk_reader_stop(qwk_reader* r) {
    if (!r) return;
    {
        const std::lock_guard<std::mutex> lock(r->m);
        r->stop = true;
    }
    r->room.notify_one();
    r->worker.join();
    delete r;
}
