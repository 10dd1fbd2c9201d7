// MESSAGES.DAT read and converted ahead of the store, on a thread of its own:
// everything that depends on the packet's bytes alone is done there, while
// the caller's thread stores the messages before.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "common/convhelp.h"
#include "platform/platform.h"
#include "qwkimport/qwk.h"

long (*qwk_packet_pread)(int fd, void* buf, std::size_t n, std::int64_t off) = plat_pread_once;

namespace {

constexpr std::size_t WINDOW = std::size_t{1} << 20;  // bytes of the packet one read takes
constexpr std::size_t RING = std::size_t{2} << 20;    // converted texts waiting to be stored
constexpr std::size_t SLOTS = 512;                    // messages waiting at most

struct slot {
    qwk_item item;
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

    // The taker's own.
    std::uint64_t next = 0;
    qwk_item failed;  // what a reader that threw ends with

    // Last: its thread is joined before the rest goes.
    std::unique_ptr<plat_handover<slot>> handover;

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
        // A text too large for the ring is held alone, in memory of its own.
        const bool big = need > RING / 4;
        std::uint8_t* room = nullptr;
        slot* s = handover->claim(0, j, big ? 0 : need, &room);
        if (!s || (big && !handover->wait_taken(0, j))) return nullptr;
        s->item = qwk_item();
        *text = nullptr;
        if (need == 0) return s;
        if (big) {
            // Freed when the taker is done with it.
            try {
                s->own.reset(new std::uint8_t[need]);
            } catch (const std::bad_alloc&) {
                s->item.kind = qwk_item::NO_MEMORY;
                return s;
            }
            *text = s->own.get();
        } else {
            *text = room;
        }
        return s;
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
                if (slot* s = claim(j, 0, &text)) {
                    s->item.kind = qwk_item::HEADER_UNREAD;
                    s->item.err = read_err;
                    handover->publish(0, j);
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
            handover->publish(0, j);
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
            handover->publish(0, j);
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
            handover->publish(0, j);
            return false;
        }
        it.text = text;
        it.length = qwk_trimmed_length(text, n);
        it.crc = crc32_text(text, it.length);
        handover->publish(0, j, s->own ? 0 : n);
        return true;
    }
};

qwk_reader* qwk_reader_start(const qwk_packet_source& source) {
    std::unique_ptr<qwk_reader> r;
    try {
        r.reset(new qwk_reader);
        r->src = source;
        if (!r->src.pread) r->src.pread = qwk_packet_pread;
        if (r->src.fd >= 0) r->window.reset(new std::uint8_t[WINDOW]);
        plat_handover_core::shape shape;
        shape.slots = SLOTS;
        shape.ring = RING;
        shape.batch = SLOTS / 2;
        r->handover = std::make_unique<plat_handover<slot>>(shape);
        qwk_reader* self = r.get();
        if (!r->handover->start([self](unsigned) { self->run(); })) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return r.release();
}

qwk_item& qwk_reader_next(qwk_reader* r) {
    const std::uint64_t i = r->next++;
    if (i > 0) r->handover->slot((i - 1) % SLOTS).own.reset();
    slot* s = r->handover->take(i);
    if (s) return s->item;
    // The reader threw: nothing follows.
    r->failed = qwk_item();
    r->failed.kind = qwk_item::FAILED;
    r->failed.err = r->handover->error();
    return r->failed;
}

void qwk_reader_stop(qwk_reader* r) {
    if (!r) return;
    r->handover->stop();
    delete r;
}
