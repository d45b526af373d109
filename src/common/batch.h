/* SPDX-License-Identifier: MIT */
/*
 * What the backends' batches share: the statements of a batch as they
 * are added (the text or the prepared statement, the values copied, since
 * nothing runs before the batch does and the caller's arrays may be gone
 * by then), and the rule of which statements a batch refuses at once:
 * those that end or begin transactions, which would break the batch's own
 * transaction or savepoint, and COPY, whose data no batch carries.  The
 * words are found by each engine's first-word scan (dravdb_lexer.hpp).
 */
#ifndef DRAVDB_COMMON_BATCH_H
#define DRAVDB_COMMON_BATCH_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dravdb.h"
#include "dravdb_lexer.hpp"

namespace dravdb {

/* Why a batch refuses a statement by its first two words (as they stand
 * in the text), or null when it takes it. */
constexpr const char *batch_refusal(std::string_view first, std::string_view second) noexcept {
    using sql::lex::word_is;
    constexpr std::string_view kControl[] = {"begin",    "start", "commit",    "end",
                                             "rollback", "abort", "savepoint", "release"};
    for (std::string_view w : kControl)
        if (word_is(first, w))
            return "a batch runs in a transaction (or a savepoint) of its own: it takes no statement that begins or "
                   "ends a transaction or a savepoint";
    if (word_is(first, "prepare") && word_is(second, "transaction"))
        return "a batch runs in a transaction (or a savepoint) of its own: it takes no PREPARE TRANSACTION";
    if (word_is(first, "copy")) return "a batch cannot carry the data of a COPY: load rows with DRAVDBBulkBegin";
    return nullptr;
}

/* One statement of a batch: its text (for a statement added as text) or
 * its prepared statement, and its values, all in one block. */
struct BatchEntry {
    DRAVDBStatement *statement; /* DRAVDBBatchAddStatement's, or null */
    const char *sql;            /* DRAVDBBatchAdd's text, in the block; null for a statement */
    void *compiled;             /* the engine's own form of the text made at the add, or null */
    int n;                      /* values */
    const char *const *values;  /* n copies (null for SQL NULL), in the block; null when n is 0 */
    const int *lengths;         /* n lengths, in the block; null when every value is text */
};

/*
 * The statements of a batch, in order, each entry one allocation: the
 * entry, its value pointers and lengths, the value bytes, the text.
 */
class BatchEntries {
public:
    BatchEntries() = default;
    BatchEntries(const BatchEntries &) = delete;
    BatchEntries &operator=(const BatchEntries &) = delete;
    ~BatchEntries() { clear(); }

    int size() const noexcept { return count_; }
    BatchEntry &operator[](int i) noexcept { return *entries_[i]; }
    const BatchEntry &operator[](int i) const noexcept { return *entries_[i]; }

    /* Appends a copy of the statement; the new entry, or null without
     * memory (nothing appended). */
    BatchEntry *add(DRAVDBStatement *st, const char *sql, int n, const char *const *values,
                    const int *lengths) noexcept {
        if (count_ == room_ && !grow()) return nullptr;
        const auto count = static_cast<std::size_t>(n);
        bool binary = false;
        std::size_t bytes = 0;
        for (std::size_t i = 0; values && i < count; ++i) {
            if (!values[i]) continue;
            const bool is_binary = lengths && lengths[i] >= 0;
            binary = binary || is_binary;
            bytes += is_binary ? static_cast<std::size_t>(lengths[i]) + 1 : std::strlen(values[i]) + 1;
        }
        const std::size_t text = sql ? std::strlen(sql) + 1 : 0;
        const std::size_t head = sizeof(BatchEntry) + count * sizeof(const char *) + (binary ? count * sizeof(int) : 0);
        auto *block = static_cast<char *>(std::malloc(head + bytes + text));
        if (!block) return nullptr;
        auto *e = reinterpret_cast<BatchEntry *>(block);
        auto **copies = reinterpret_cast<const char **>(e + 1);
        int *copied_lengths = binary ? reinterpret_cast<int *>(copies + count) : nullptr;
        char *o = block + head;
        for (std::size_t i = 0; i < count; ++i) {
            const char *v = values ? values[i] : nullptr;
            const bool is_binary = v && lengths && lengths[i] >= 0;
            const std::size_t size = !v ? 0 : is_binary ? static_cast<std::size_t>(lengths[i]) : std::strlen(v);
            if (copied_lengths) copied_lengths[i] = is_binary ? lengths[i] : -1;
            copies[i] = v ? o : nullptr;
            if (!v) continue;
            std::memcpy(o, v, size);
            o[size] = '\0';
            o += size + 1;
        }
        if (sql) std::memcpy(o, sql, text);
        *e = {st, sql ? o : nullptr, nullptr, n, count ? copies : nullptr, copied_lengths};
        entries_[count_++] = e;
        return e;
    }

    /* Frees every entry (their compiled forms are the caller's to release
     * first). */
    void clear() noexcept {
        for (int i = 0; i < count_; ++i) std::free(entries_[i]);
        std::free(entries_);
        entries_ = nullptr;
        count_ = room_ = 0;
    }

private:
    bool grow() noexcept {
        const int room = room_ ? 2 * room_ : 16;
        void *more = std::realloc(entries_, static_cast<std::size_t>(room) * sizeof(BatchEntry *));
        if (!more) return false;
        entries_ = static_cast<BatchEntry **>(more);
        room_ = room;
        return true;
    }

    BatchEntry **entries_ = nullptr;
    int count_ = 0;
    int room_ = 0;
};

}  // namespace dravdb

#endif
