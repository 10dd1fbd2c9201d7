// The index keys (recipient, sender, subject) of a base's messages by index
// position, for the duplicate test of a message whose CRC has left the
// history: only the messages with the same keys are read, and each of them
// once for its text length, so that a rerun over a large source reads every
// stored message at most once more.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

namespace vel_detail {

// An index record's three keys as one number.
inline std::uint64_t index_key(std::uint16_t to, std::uint16_t from, std::uint16_t subj) {
    return std::uint64_t{to} | std::uint64_t{from} << 16 | std::uint64_t{subj} << 32;
}
inline std::uint64_t index_key(const vel_index& ix) { return index_key(ix.to_key, ix.from_key, ix.subj_crc); }
// Of an encoded index record: its first 6 bytes, the keys in little-endian
// order (on a little-endian processor one load, for the start-up's pass).
inline std::uint64_t index_key(const std::uint8_t* rec) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, rec, sizeof v);
        return v & 0xFFFFFFFFFFFFull;
    } else {
        return index_key(vel_get16(rec), vel_get16(rec + 2), vel_get16(rec + 4));
    }
}

// A text length no message has (a data field's length, lead word included,
// is a u32): what a record whose text cannot be had is measured with.
constexpr std::uint32_t KEYS_NO_TEXT = 0xFFFFFFFFu;

// Positions 0 to count() - 1. A position is unmeasured until its text length
// is entered; the unmeasured ones are found by key, newest first, in chains
// by a bucket of the key, the measured ones in chains by a bucket of key and
// length. Every position is in one chain at most (one without a text in
// none). A position keeps 32 bits of its key's hash (the bucket is part of
// them) and 16 bits of its length (the length itself below 48 KiB): 12 bytes
// a position with the heads, in pages, so that a table that grows never
// holds itself twice. A walk may therefore give a position of another key or
// length: the caller checks the record it reads.
class key_table {
public:
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    // The 32 bits of a key's hash a position keeps: two keys alike in them
    // are one to the table.
    static std::uint32_t tag(std::uint64_t key) {
        return static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
    }

    std::uint32_t count() const { return count_; }
    // The hash a position keeps of its key (see tag). REQUIRES: pos < count().
    std::uint32_t tag_at(std::uint32_t pos) const { return at(pos).tag; }
    void clear();
    // Room for `n` positions. Throws std::bad_alloc.
    void reserve(std::uint32_t n);
    // Enters the next position, unmeasured, or with the length of its text
    // when it is known. Throws std::bad_alloc.
    void add(std::uint64_t key) { push(key, UNMEASURED); }
    void add_measured(std::uint64_t key, std::uint32_t len) { push(key, len_tag(len)); }
    // Enters the next `n` positions from `n` encoded index records, one
    // after another, unmeasured. Throws std::bad_alloc.
    void add_records(const std::uint8_t* records, std::size_t n);
    // Forgets positions `n` and after.
    void cut(std::uint32_t n);

    // Calls f(pos) for the measured positions that may be of `key` with a
    // text `len` bytes long while it gives true.
    template <class F>
    void each_measured(std::uint64_t key, std::uint32_t len, F f) const {
        const std::uint32_t t = tag(key);
        const std::uint16_t l = len_tag(len);
        for (std::uint32_t pos = mhead_[mbucket(t, l)]; pos != NONE; pos = at(pos).next)
            if (at(pos).tag == t && len_at(pos) == l && !f(pos)) return;
    }
    // Walks the unmeasured positions that may be of `key`, newest first:
    // `visit(pos)` gives false to stop the walk there. A visit may call
    // measured() on the position it is given (and on no other).
    template <class F>
    void each_unmeasured(std::uint64_t key, F visit) {
        const std::uint32_t t = tag(key);
        std::uint32_t* link = &head_[t & mask_];
        while (*link != NONE) {
            const std::uint32_t pos = *link;
            if (at(pos).tag != t) {
                link = &at(pos).next;
                continue;
            }
            visiting_ = link;
            const bool go_on = visit(pos);
            // measured() took it out of the chain: *link now holds the next one.
            if (visiting_ != nullptr) link = &at(pos).next;
            visiting_ = nullptr;
            if (!go_on) return;
        }
    }
    // REQUIRES: inside each_unmeasured's visit of `pos`. Enters its text
    // length (KEYS_NO_TEXT: it has none that could be a twin's).
    void measured(std::uint32_t pos, std::uint32_t len);

private:
    static constexpr std::uint16_t UNMEASURED = 0xFFFF;
    static constexpr std::uint16_t NO_TEXT = 0xFFFE;
    static constexpr std::uint32_t EXACT_LENGTHS = 0xC000;  // below, a length is its own tag
    static constexpr unsigned PAGE_BITS = 12;
    static constexpr std::uint32_t PAGE = 1u << PAGE_BITS;
    struct entry {
        std::uint32_t tag;   // the key's hash
        std::uint32_t next;  // the next one of its chain
    };
    static std::uint16_t len_tag(std::uint32_t len) {
        if (len == KEYS_NO_TEXT) return NO_TEXT;
        if (len < EXACT_LENGTHS) return static_cast<std::uint16_t>(len);
        return static_cast<std::uint16_t>(EXACT_LENGTHS +
                                          ((std::uint64_t{len} * 0x9E3779B97F4A7C15ull) >> 40) % (NO_TEXT - EXACT_LENGTHS));
    }
    std::uint32_t mbucket(std::uint32_t t, std::uint16_t l) const {
        return static_cast<std::uint32_t>(((std::uint64_t{t} << 16 ^ l) * 0xC2B2AE3D27D4EB4Full) >> 32) & mask_;
    }
    entry& at(std::uint32_t pos) { return pages_[pos >> PAGE_BITS][pos & (PAGE - 1)]; }
    const entry& at(std::uint32_t pos) const { return pages_[pos >> PAGE_BITS][pos & (PAGE - 1)]; }
    std::uint16_t& len_at(std::uint32_t pos) { return len_pages_[pos >> PAGE_BITS][pos & (PAGE - 1)]; }
    std::uint16_t len_at(std::uint32_t pos) const { return len_pages_[pos >> PAGE_BITS][pos & (PAGE - 1)]; }
    void push(std::uint64_t key, std::uint16_t len);
    // Pages for positions up to `n`. Throws std::bad_alloc.
    void room(std::uint64_t n);
    // Puts `pos` at the head of the chain its length says.
    void link(std::uint32_t pos);
    void rehash(std::uint32_t buckets);

    std::uint32_t count_ = 0;
    std::vector<std::unique_ptr<entry[]>> pages_;              // by position
    std::vector<std::unique_ptr<std::uint16_t[]>> len_pages_;  // by position: its length's tag, UNMEASURED or NO_TEXT
    std::vector<std::uint32_t> head_{std::vector<std::uint32_t>(1, NONE)};   // unmeasured, by bucket
    std::vector<std::uint32_t> mhead_{std::vector<std::uint32_t>(1, NONE)};  // measured, by bucket
    std::uint32_t mask_ = 0;
    std::uint32_t* visiting_ = nullptr;
};

// Which groups of KEYS_GROUP positions may hold a key: a filter of 16 bits
// a position, each group its own (8 KiB, so that filling it stays in the
// processor's cache), a key setting 3 bits of one 64-bit word. A group
// without the key passes about once in 170 tries, so that a key no message
// has costs a reading of the index of about 120 positions in 1,000,000.
constexpr std::uint32_t KEYS_GROUP = 4096;
class key_filter {
public:
    key_filter() = default;
    ~key_filter();
    key_filter(const key_filter&) = delete;
    key_filter& operator=(const key_filter&) = delete;
    void clear();
    // Empty, its memory given back. Never throws.
    void release();
    // Room for `n` positions. Throws std::bad_alloc.
    void reserve(std::uint32_t n) { room(std::size_t{(n + KEYS_GROUP - 1) / KEYS_GROUP} * GROUP_WORDS); }
    // Enters `key` at `pos`. Throws std::bad_alloc.
    void add(std::uint32_t pos, std::uint64_t key) {
        const std::uint64_t h = hash(key);
        group(pos)[word(h)] |= bits(h);
    }
    // `n` encoded index records at positions from `pos` on. Throws std::bad_alloc.
    void add_records(std::uint32_t pos, const std::uint8_t* records, std::size_t n);
    // Calls f(g) for each group g that may hold `key`, in order.
    template <class F>
    void each_group(std::uint64_t key, F f) const {
        const std::uint64_t h = hash(key);
        const std::size_t w = word(h);
        const std::uint64_t b = bits(h);
        const std::size_t groups = size_ / GROUP_WORDS;
        for (std::size_t g = 0; g < groups; ++g)
            if ((words_[g * GROUP_WORDS + w] & b) == b) f(static_cast<std::uint32_t>(g));
    }

private:
    static constexpr std::size_t GROUP_WORDS = KEYS_GROUP * 16 / 64;
    static std::uint64_t hash(std::uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }
    static std::size_t word(std::uint64_t h) { return static_cast<std::size_t>(h >> 54); }  // 10 bits
    static std::uint64_t bits(std::uint64_t h);
    std::uint64_t* group(std::uint32_t pos) {
        const std::size_t end = (std::size_t{pos / KEYS_GROUP} + 1) * GROUP_WORDS;
        if (size_ < end) {
            if (capacity_ < end) room(std::max(end, 2 * capacity_));
            // Zero from the allocation on, but for what an earlier use left.
            if (size_ < dirty_) std::memset(words_ + size_, 0, (std::min(end, dirty_) - size_) * sizeof(std::uint64_t));
            size_ = end;
        }
        return words_ + end - GROUP_WORDS;
    }
    // At least `words` words of zeroed room after the ones in use. Throws std::bad_alloc.
    void room(std::size_t words);
    // The words: in a table of the platform's (plat_alloc_table), which a
    // large base fills with few page faults.
    std::uint64_t* words_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    std::size_t dirty_ = 0;  // words before it may hold bits of an earlier use
};

// The keys of the open base's positions 0 to count - 1: the filter until
// the table is made (the start-up fills only the filter, which costs its
// pass over the index little), the table once the groups read for keys that
// passed the filter add up to the whole index (a rerun over messages the
// base holds). The table answers all the filter did, so that its memory is
// given back then (made_table); a table that is lost takes the filter with
// it, both made again from the index.
struct base_key_state {
    std::uint32_t count = 0;
    key_filter filter;
    std::uint64_t group_records_read = 0;
    bool full = false;  // the table holds them (and the filter is gone)
    key_table table;
    // Empty; the table's memory is kept, the filter's given back (the next
    // base's is made to its size). Never throws.
    void forget() {
        count = 0;
        full = false;
        group_records_read = 0;
        table.clear();
        filter.release();
    }
    // The table holds positions 0 to count - 1: the filter goes. Never throws.
    void made_table() {
        full = true;
        filter.release();
    }
    // Empty, with room for `n` positions. Throws std::bad_alloc.
    void reset(std::uint32_t n) {
        count = 0;
        full = false;
        group_records_read = 0;
        table.clear();
        filter.clear();
        filter.reserve(n);
    }
};

// The keys of the open base: filled by vel_start when asked (vel_start_keys)
// and brought up to the status at each hold that checks the history.
base_key_state& base_keys();
bool start_keys_wanted();

// The tables vel_keep_keys keeps, by the path of their base. park_keys
// moves the open base's table there when it is whole (keys.full); unpark
// takes the one of `path` out, into `out` (false: none). Never throws: a
// table that finds no room is forgotten.
void park_keys(const std::string& path);
bool unpark_keys(const std::string& path, key_table& out);

}  // namespace vel_detail
