/* SPDX-License-Identifier: MIT */
/*
 * The by-name column lookup that both engines' results use: an open
 * addressing table over the column names, built once per result in memory
 * the result owns, and a first guess (the column after the one found last,
 * since callers mostly read a row's fields in column order).  What differs
 * between the engines, how a name is folded and whether the first or the
 * last of several equal names wins, comes from a small traits type:
 *
 *   struct Traits {
 *       static constexpr bool kLastWins;            // else the first wins
 *       std::uint32_t hash(int column) const;      // of the column's name
 *       bool same(int a, int b) const;             // columns a and b have equal names
 *       bool quick(const char *name, int column) const;  // cheap test, may say false wrongly
 *       bool query_hash(const char *name, std::uint32_t *h) const;  // false: ask fallback()
 *       bool matches(const char *name, int column) const;
 *       int fallback(const char *name) const;       // the engine's own answer
 *   };
 *
 * A query's hash must equal the hash of every column it matches.
 */
#ifndef DRAVDB_COMMON_COLUMN_INDEX_H
#define DRAVDB_COMMON_COLUMN_INDEX_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace dravdb {

/* FNV-1a over bytes as the traits fold them. */
constexpr std::uint32_t kFnvBasis = 2166136261u;
constexpr std::uint32_t fnv_step(std::uint32_t h, std::uint32_t byte) { return (h ^ byte) * 16777619u; }

/* The index of one result, in memory the result owns. */
struct ColumnIndex {
    int columns = 0;       /* columns of the result */
    int mask = -1;         /* slots - 1; -1: no index */
    int guess = 0;         /* the column the next lookup most likely asks for */
    int *slots = nullptr;  /* column + 1 of each distinct name; 0 free */
    int *winner = nullptr; /* per column: the column a name equal to its name finds */

    /* Slots for a result of `columns` columns: at least twice as many, so
     * that every probe sequence ends at a free slot. */
    static std::size_t slot_count(int columns) {
        std::size_t slots = 8;
        while (slots < 2 * static_cast<std::size_t>(columns)) slots *= 2;
        return slots;
    }
    /* The ints an index needs: the slots, then one per column. */
    static std::size_t ints(int columns) { return slot_count(columns) + static_cast<std::size_t>(columns); }

    /* Lays the index out in `memory` (ints(columns) ints) and fills it. */
    template <class Traits> void build(int *memory, int ncolumns, const Traits &t) {
        columns = ncolumns;
        const std::size_t n = slot_count(ncolumns);
        mask = static_cast<int>(n - 1);
        slots = memory;
        winner = memory + n;
        guess = 0;
        std::fill(slots, slots + n, 0);
        const auto m = static_cast<std::uint32_t>(mask);
        for (int k = 0; k < columns; ++k) {
            std::uint32_t at = t.hash(k) & m;
            while (slots[at] != 0 && !t.same(slots[at] - 1, k)) at = (at + 1) & m;
            if (slots[at] == 0 || Traits::kLastWins) slots[at] = k + 1;
        }
        for (int k = 0; k < columns; ++k) {
            std::uint32_t at = t.hash(k) & m;
            while (!t.same(slots[at] - 1, k)) at = (at + 1) & m;
            winner[k] = slots[at] - 1;
        }
    }

    bool built() const { return mask >= 0; }

    /* The column that `name` finds, or -1; the index must be built. */
    template <class Traits> int find(const char *name, const Traits &t) {
        if (columns == 0) return -1;
        if (t.quick(name, guess)) return found(guess);
        std::uint32_t h;
        if (!t.query_hash(name, &h)) return t.fallback(name);
        const auto m = static_cast<std::uint32_t>(mask);
        for (std::uint32_t at = h & m; slots[at] != 0; at = (at + 1) & m)
            if (t.matches(name, slots[at] - 1)) return found(slots[at] - 1);
        return -1;
    }

private:
    /* A name equal to column k's name is equal to exactly the names that
     * one is equal to, so it finds k's winner. */
    int found(int k) {
        guess = k + 1 < columns ? k + 1 : 0;
        return winner[k];
    }
};

}  // namespace dravdb

#endif
