// The table of index keys by position.

#include "msgbase/keys.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {
// Whether vel_start fills the table in its pass over the index.
bool start_keys = false;

// The tables kept of the bases closed last (vel_keep_keys), the newest
// last. A few: a tosser's round goes through its areas' bases in turn, and
// each table costs 12 bytes a message of its base.
constexpr std::size_t KEPT_TABLES = 8;
struct kept_table {
    std::string path;
    vel_detail::key_table table;
};
bool keep_keys = false;
std::vector<kept_table>& kept() {
    // Never destroyed, as the open base's keys.
    static auto* const k = new std::vector<kept_table>;
    return *k;
}
}  // namespace

namespace vel_detail {

namespace {

// Four positions a bucket on average: the heads take 2 bytes a position,
// and a chain walk stays short.
constexpr std::uint32_t POSITIONS_PER_BUCKET = 4;

std::uint32_t buckets_for(std::uint64_t n) {
    std::uint32_t b = 1;
    while (b < (1u << 30) && std::uint64_t{b} * POSITIONS_PER_BUCKET < n) b <<= 1;
    return b;
}

}  // namespace

void key_table::clear() {
    // The pages stay for the next use.
    count_ = 0;
    head_.assign(1, NONE);
    mhead_.assign(1, NONE);
    mask_ = 0;
}

void key_table::link(std::uint32_t pos) {
    const std::uint16_t l = len_at(pos);
    if (l == NO_TEXT) return;
    entry& e = at(pos);
    std::uint32_t& h = l == UNMEASURED ? head_[e.tag & mask_] : mhead_[mbucket(e.tag, l)];
    e.next = h;
    h = pos;
}

void key_table::rehash(std::uint32_t buckets) {
    std::vector<std::uint32_t> head(buckets, NONE), mhead(buckets, NONE);
    head_.swap(head);
    mhead_.swap(mhead);
    mask_ = buckets - 1;
    for (std::uint32_t pos = 0; pos < count(); ++pos) link(pos);
}

void key_table::room(std::uint64_t n) {
    const std::size_t pages = static_cast<std::size_t>((n + PAGE - 1) / PAGE);
    if (pages_.capacity() < pages) pages_.reserve(std::max(pages, 2 * pages_.capacity()));
    if (len_pages_.capacity() < pages) len_pages_.reserve(std::max(pages, 2 * len_pages_.capacity()));
    while (pages_.size() < pages) pages_.push_back(std::make_unique_for_overwrite<entry[]>(PAGE));
    while (len_pages_.size() < pages) len_pages_.push_back(std::make_unique_for_overwrite<std::uint16_t[]>(PAGE));
}

void key_table::reserve(std::uint32_t n) {
    room(n);
    const std::uint32_t b = buckets_for(n);
    if (b > head_.size()) rehash(b);
}

void key_table::push(std::uint64_t key, std::uint16_t len) {
    const std::uint32_t pos = count();
    if (std::uint64_t{pos} + 1 > std::uint64_t{head_.size()} * POSITIONS_PER_BUCKET * 2)
        rehash(buckets_for(std::uint64_t{pos} + 1));
    room(std::uint64_t{pos} + 1);
    // No allocation from here on.
    at(pos) = {tag(key), NONE};
    len_at(pos) = len;
    ++count_;
    link(pos);
}

void key_table::add_records(const std::uint8_t* records, std::size_t n) {
    const std::uint64_t want = std::uint64_t{count()} + n;
    room(want);
    if (want > std::uint64_t{head_.size()} * POSITIONS_PER_BUCKET * 2) rehash(buckets_for(want));
    std::uint32_t* head = head_.data();
    for (std::size_t i = 0; i < n; ++i, records += VEL_INDEX_SIZE) {
        const std::uint32_t pos = count_++;
        const std::uint32_t t = tag(index_key(records));
        std::uint32_t& h = head[t & mask_];
        at(pos) = {t, h};
        len_at(pos) = UNMEASURED;
        h = pos;
    }
}

void key_table::measured(std::uint32_t pos, std::uint32_t len) {
    *visiting_ = at(pos).next;
    visiting_ = nullptr;
    len_at(pos) = len_tag(len);
    link(pos);
}

void key_table::cut(std::uint32_t n) {
    while (count() > n) {
        const std::uint32_t pos = count() - 1;
        const entry& e = at(pos);
        const std::uint16_t l = len_at(pos);
        if (l == UNMEASURED) {
            // The newest unmeasured position of its bucket heads the chain.
            head_[e.tag & mask_] = e.next;
        } else if (l != NO_TEXT) {
            // Measured ones join their chain at any age: it is walked.
            for (std::uint32_t* link = &mhead_[mbucket(e.tag, l)]; *link != NONE; link = &at(*link).next)
                if (*link == pos) {
                    *link = e.next;
                    break;
                }
        }
        --count_;
    }
}

namespace {

// The 3 bits a key sets in its word, by 12 bits of its hash: one load
// instead of three shifts a position.
struct bit_patterns {
    std::uint64_t p[4096];
    constexpr bit_patterns() : p() {
        std::uint64_t x = 0x2545F4914F6CDD1Dull;
        for (std::uint64_t& v : p) {
            v = 0;
            while (__builtin_popcountll(v) < 3) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v |= std::uint64_t{1} << (x & 63);
            }
        }
    }
};
constexpr bit_patterns PATTERNS;

}  // namespace

key_filter::~key_filter() { plat_free_table(words_, capacity_ * sizeof(std::uint64_t)); }

void key_filter::clear() {
    // Zeroed when used again: a program that closes its base at exit never is.
    dirty_ = std::max(dirty_, size_);
    size_ = 0;
}

void key_filter::release() {
    plat_free_table(words_, capacity_ * sizeof(std::uint64_t));
    words_ = nullptr;
    size_ = capacity_ = dirty_ = 0;
}

void key_filter::room(std::size_t words) {
    if (words <= capacity_) return;
    auto* p = static_cast<std::uint64_t*>(plat_alloc_table(words * sizeof(std::uint64_t)));
    if (!p) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(p, words_, size_ * sizeof(std::uint64_t));
    plat_free_table(words_, capacity_ * sizeof(std::uint64_t));
    words_ = p;
    capacity_ = words;
    dirty_ = size_;
}

std::uint64_t key_filter::bits(std::uint64_t h) { return PATTERNS.p[(h >> 30) & 4095]; }

void key_filter::add_records(std::uint32_t pos, const std::uint8_t* records, std::size_t n) {
    while (n > 0) {
        std::uint64_t* w = group(pos);
        const std::size_t in_group = std::min<std::size_t>(n, KEYS_GROUP - pos % KEYS_GROUP);
        for (std::size_t i = 0; i < in_group; ++i, records += VEL_INDEX_SIZE) {
            const std::uint64_t h = hash(index_key(records));
            w[word(h)] |= PATTERNS.p[(h >> 30) & 4095];
        }
        pos += static_cast<std::uint32_t>(in_group);
        n -= in_group;
    }
}

base_key_state& base_keys() {
    // Never destroyed: closing the base at exit still forgets its keys.
    static base_key_state* const keys = new base_key_state;
    return *keys;
}

bool start_keys_wanted() { return start_keys; }

void park_keys(const std::string& path) {
    base_key_state& keys = base_keys();
    if (!keep_keys || !keys.full || keys.table.count() != keys.count) return;
    std::vector<kept_table>& all = kept();
    try {
        const auto same = std::find_if(all.begin(), all.end(), [&](const kept_table& k) { return k.path == path; });
        if (same != all.end()) {
            all.erase(same);
        } else if (all.size() >= KEPT_TABLES) {
            all.erase(all.begin());
        }
        all.reserve(KEPT_TABLES);
        kept_table k;
        k.path = path;
        k.table = std::move(keys.table);
        all.push_back(std::move(k));
    } catch (const std::bad_alloc&) {
    }
    keys.forget();
}

bool unpark_keys(const std::string& path, key_table& out) {
    std::vector<kept_table>& all = kept();
    const auto it = std::find_if(all.begin(), all.end(), [&](const kept_table& k) { return k.path == path; });
    if (it == all.end()) return false;
    out = std::move(it->table);
    all.erase(it);
    return true;
}

}  // namespace vel_detail

void vel_start_keys(bool on) { start_keys = on; }

void vel_keep_keys(bool on) {
    keep_keys = on;
    if (!on) kept().clear();
}
