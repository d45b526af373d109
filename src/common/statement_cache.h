/* SPDX-License-Identifier: MIT */
/*
 * The statement cache of a connection, as both backends keep it: the
 * texts last run through DRAVDBExecuteParams and DRAVDBExecuteStream, each
 * with the engine's prepared form of it (the Payload: a server-side
 * statement's name, a compiled statement), at most a capacity of them,
 * the least recently run one given up first.  A text is found by a hash
 * of its bytes and the pattern of binary values it runs with, compared
 * whole; a lookup that finds it allocates nothing.  The slots, the hash
 * buckets and the recency list are three arrays made when the capacity
 * is set; only a text taken in is copied.
 */
#ifndef DRAVDB_COMMON_STATEMENT_CACHE_H
#define DRAVDB_COMMON_STATEMENT_CACHE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace dravdb {

/* A text as the cache looks it up: its bytes, their hash and the binary
 * values' pattern (bit i: value i is binary). */
struct CacheKey {
    const char *text;
    std::size_t length;
    std::uint32_t hash;
    std::uint64_t binary;
};

/* A hash of n bytes, eight at a time: the lookup of a text run again is
 * on the path of every call, and a byte at a time would cost more than
 * the rest of the lookup together. */
inline std::uint32_t text_hash(const char *p, std::size_t n) noexcept {
    constexpr std::uint64_t kMix = 0xff51afd7ed558ccdULL, kFold = 0xc4ceb9fe1a85ec53ULL;
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMix;
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ tail) * kMix;
    /* Multiplying moves bits only upwards: the high ones are folded down,
     * where the bucket index is taken. */
    h = (h ^ (h >> 32)) * kFold;
    return static_cast<std::uint32_t>(h ^ (h >> 29));
}

/* The pattern of binary values of a call (bit i: value i is binary);
 * false when the text cannot be cached by it (a binary value past the
 * 64th). */
inline bool binary_pattern(int nparams, const char *const *values, const int *lengths, std::uint64_t *binary) noexcept {
    *binary = 0;
    if (!lengths || !values) return true;
    for (int i = 0; i < nparams; ++i) {
        if (!values[i] || lengths[i] < 0) continue;
        if (i >= 64) return false;
        *binary |= std::uint64_t{1} << i;
    }
    return true;
}

/* The key of sql run with values of that pattern. */
inline CacheKey cache_key(const char *sql, std::uint64_t binary) noexcept {
    const std::size_t length = std::strlen(sql);
    return {sql, length, text_hash(sql, length), binary};
}

template <class Payload> class StatementCache {
public:
    /* One text and its prepared form. */
    struct Slot {
        char *text;           /* the copy of the text (NUL-terminated); null for a free slot */
        std::size_t length;   /* its bytes */
        std::uint32_t hash;   /* of the text */
        std::uint64_t binary; /* the binary values' pattern it runs with */
        int next;             /* the next slot of its bucket, or of the free list; -1 for none */
        int newer, older;     /* its neighbours in recency; -1 at either end */
        Payload payload;      /* the engine's prepared form */
    };

    /* More than any program runs texts: room for them would be memory
     * that no lookup gains from (the front refuses more). */
    static constexpr int kMostSlots = 1 << 20;

    StatementCache() = default;
    StatementCache(const StatementCache &) = delete;
    StatementCache &operator=(const StatementCache &) = delete;
    ~StatementCache() { std::free(block_); }

    int capacity() const noexcept { return capacity_; }
    int size() const noexcept { return size_; }

    /*
     * Makes room for capacity texts (at least 1), keeping the most recent
     * ones that fit; give_up(payload) releases each one that does not.
     * False without memory, or for a capacity above kMostSlots: then
     * nothing changed.
     */
    template <class GiveUp> bool resize(int capacity, GiveUp give_up) noexcept {
        if (capacity < 1 || capacity > kMostSlots) return false;
        int buckets = 1;
        while (buckets < 2 * capacity) buckets *= 2;
        const auto n = static_cast<std::size_t>(capacity);
        void *block = std::malloc(n * sizeof(Slot) + static_cast<std::size_t>(buckets) * sizeof(int));
        if (!block) return false;
        StatementCache fresh;
        fresh.block_ = block;
        fresh.slots_ = static_cast<Slot *>(block);
        fresh.bucket_ = reinterpret_cast<int *>(fresh.slots_ + n);
        fresh.capacity_ = capacity;
        fresh.buckets_ = buckets;
        fresh.reset();
        /* The most recent ones first, until the new room is full. */
        for (int i = newest_; i >= 0; i = slots_[i].older) {
            Slot &s = slots_[i];
            if (fresh.size_ < capacity) {
                Slot *moved = fresh.take_slot();
                *moved = s;
                fresh.link(moved, /*as_oldest=*/true);
            } else {
                give_up(s.payload);
                std::free(s.text);
            }
        }
        std::free(block_);
        *this = std::move(fresh);
        return true;
    }

    /* Releases every text (give_up on each payload) and the room. */
    template <class GiveUp> void clear(GiveUp give_up) noexcept {
        for (int i = newest_; i >= 0; i = slots_[i].older) {
            give_up(slots_[i].payload);
            std::free(slots_[i].text);
        }
        std::free(block_);
        block_ = nullptr;
        slots_ = nullptr;
        bucket_ = nullptr;
        capacity_ = buckets_ = size_ = 0;
        newest_ = oldest_ = free_ = -1;
    }

    /* The most recent slot when it holds sql with that pattern, else
     * null: a text run again and again is found without its hash. */
    Slot *newest(const char *sql, std::uint64_t binary) noexcept {
        if (newest_ < 0) return nullptr;
        Slot &s = slots_[newest_];
        return s.binary == binary && std::strcmp(s.text, sql) == 0 ? &s : nullptr;
    }

    /* The slot of key, made the most recent; null when it is not kept. */
    Slot *find(const CacheKey &key) noexcept {
        if (!capacity_) return nullptr;
        for (int i = bucket_[key.hash & static_cast<std::uint32_t>(buckets_ - 1)]; i >= 0; i = slots_[i].next) {
            Slot &s = slots_[i];
            if (s.hash != key.hash || s.binary != key.binary || s.length != key.length ||
                std::memcmp(s.text, key.text, key.length) != 0)
                continue;
            if (i != newest_) {
                unlink_recency(&s);
                link_recency(&s, false);
            }
            return &s;
        }
        return nullptr;
    }

    /*
     * A new slot for key, the most recent, its payload for the caller to
     * fill; when the cache is full the least recent text goes first
     * (give_up(payload)).  Null without memory for the copy of the text:
     * then nothing changed.
     */
    template <class GiveUp> Slot *insert(const CacheKey &key, GiveUp give_up) noexcept {
        auto *text = static_cast<char *>(std::malloc(key.length + 1));
        if (!text) return nullptr;
        std::memcpy(text, key.text, key.length);
        text[key.length] = '\0';
        if (size_ == capacity_) {
            Slot &old = slots_[oldest_];
            give_up(old.payload);
            remove(&old);
        }
        Slot *s = take_slot();
        s->text = text;
        s->length = key.length;
        s->hash = key.hash;
        s->binary = key.binary;
        link(s, false);
        return s;
    }

    /* Drops one slot (its payload already released by the caller). */
    void remove(Slot *s) noexcept {
        unlink_recency(s);
        int *at = &bucket_[s->hash & static_cast<std::uint32_t>(buckets_ - 1)];
        const int index = static_cast<int>(s - slots_);
        while (*at != index) at = &slots_[*at].next;
        *at = s->next;
        std::free(s->text);
        s->text = nullptr;
        s->next = free_;
        free_ = index;
        --size_;
    }

    /* Calls fn(payload) on every text kept. */
    template <class Fn> void each(Fn fn) noexcept {
        for (int i = newest_; i >= 0; i = slots_[i].older) fn(slots_[i].payload);
    }

private:
    StatementCache &operator=(StatementCache &&o) noexcept {
        block_ = o.block_;
        slots_ = o.slots_;
        bucket_ = o.bucket_;
        capacity_ = o.capacity_;
        buckets_ = o.buckets_;
        size_ = o.size_;
        newest_ = o.newest_;
        oldest_ = o.oldest_;
        free_ = o.free_;
        o.block_ = nullptr;
        return *this;
    }

    void reset() noexcept {
        for (int i = 0; i < buckets_; ++i) bucket_[i] = -1;
        for (int i = 0; i < capacity_; ++i) {
            slots_[i].text = nullptr;
            slots_[i].next = i + 1 < capacity_ ? i + 1 : -1;
        }
        free_ = capacity_ ? 0 : -1;
        newest_ = oldest_ = -1;
        size_ = 0;
    }

    Slot *take_slot() noexcept {
        Slot *s = &slots_[free_];
        free_ = s->next;
        ++size_;
        return s;
    }

    /* Into its bucket and the recency list (at the newest end, or the
     * oldest). */
    void link(Slot *s, bool as_oldest) noexcept {
        int &head = bucket_[s->hash & static_cast<std::uint32_t>(buckets_ - 1)];
        s->next = head;
        head = static_cast<int>(s - slots_);
        link_recency(s, as_oldest);
    }

    void link_recency(Slot *s, bool as_oldest) noexcept {
        const int index = static_cast<int>(s - slots_);
        if (as_oldest) {
            s->older = -1;
            s->newer = oldest_;
            if (oldest_ >= 0) slots_[oldest_].older = index;
            oldest_ = index;
            if (newest_ < 0) newest_ = index;
        } else {
            s->newer = -1;
            s->older = newest_;
            if (newest_ >= 0) slots_[newest_].newer = index;
            newest_ = index;
            if (oldest_ < 0) oldest_ = index;
        }
    }

    void unlink_recency(Slot *s) noexcept {
        if (s->newer >= 0) slots_[s->newer].older = s->older;
        else newest_ = s->older;
        if (s->older >= 0) slots_[s->older].newer = s->newer;
        else oldest_ = s->newer;
        s->newer = s->older = -1;
    }

    void *block_ = nullptr;
    Slot *slots_ = nullptr;
    int *bucket_ = nullptr;
    int capacity_ = 0;
    int buckets_ = 0;
    int size_ = 0;
    int newest_ = -1, oldest_ = -1, free_ = -1;
};

/*
 * Sets a connection's cache (a Cache derived from StatementCache, or
 * null while it is off) to capacity: 0 ends it, give_up(payload) on each
 * text; otherwise it is made or resized.  False without memory (or for a
 * capacity above kMostSlots): then it is as it was.
 */
template <class Cache, class GiveUp> bool set_capacity(Cache *&cache, int capacity, GiveUp give_up) noexcept {
    if (capacity == 0) {
        if (!cache) return true;
        cache->clear(give_up);
        cache->~Cache();
        std::free(cache);
        cache = nullptr;
        return true;
    }
    if (cache && cache->capacity() == capacity) return true;
    Cache *made = nullptr;
    if (!cache) {
        void *room = std::malloc(sizeof(Cache));
        if (!room) return false;
        made = cache = new (room) Cache();
    }
    if (cache->resize(capacity, give_up)) return true;
    if (made) {
        made->~Cache();
        std::free(made);
        cache = nullptr;
    }
    return false;
}

}  // namespace dravdb

#endif
