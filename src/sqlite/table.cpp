/* SPDX-License-Identifier: MIT */
/*
 * The SQLite result-table builder.  A result is the whole answer of a
 * statement text laid out exactly as sqlite3_get_table lays it out: a
 * header row of column names, then the rows, every value as text, NULL as a
 * null entry.  sqlite3_get_table itself makes one heap block per value and
 * grows its pointer array one step at a time, which made a 100 000 x 16
 * result cost 1.44 million blocks.  This builder keeps the values in a few
 * large blocks instead (about 0.65 x sqlite3_get_table's peak memory, 194
 * blocks for that result, and the query cycle about half the time), and the
 * by-name index in the same block as the entries.
 *
 * The text runs through the loop that sqlite3_exec runs for
 * sqlite3_get_table, statement by statement, so that the builder has each
 * engine statement in hand (sqlite3_exec hands its callback texts and
 * names only).  The table is equal to sqlite3_get_table's entry for entry,
 * with the same results and error states; tests/sqlite/table_diff_test.cpp
 * compares the two byte for byte over a corpus of texts and every
 * allocation failure.  The one visible difference: when the builder itself
 * runs out of memory the caller is told so (kBuilderNoMemory) and the
 * engine's own state is that of the statement it stopped.
 *
 * The same builder has a second way in, for the results of bound
 * parameters and prepared statements: one prepared statement stepped to
 * its end.  Those results keep every entry's byte count beside the table,
 * because a BLOB may hold NULs, and name their columns also when no row
 * came.
 */
#include "table.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/column_index.h"
#include "records.h"
#include "types.h"

namespace dravdb::sqlite {
namespace {

void free_chunks(TextChunk *c) {
    while (c) {
        TextChunk *next = c->next;
        std::free(c);
        c = next;
    }
}

/* Why the table builder stopped the text early. */
enum class Stop {
    kNone,
    kIncompatible,   /* a later answer had another column count */
    kNoMemory,       /* the builder's own allocation failed */
    kEngineNoMemory, /* the engine had no memory to write a value or a name as text */
};

/* The blanks that sqlite3_exec skips after a statement, before it asks
 * whether any text is left. */
constexpr bool exec_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/*
 * Builds the result table as sqlite3_get_table does, from the answers that
 * sqlite3_exec would hand its callback, taken from each statement of the
 * text as sqlite3_exec takes them (including the empty-result answers,
 * when the connection asks for them).  The bookkeeping follows
 * sqlite3_get_table's callback step for step: the column names come with
 * the first answer while no row has been kept, so the rows of later
 * statements join under the names of the first statement that gave a row;
 * a later answer with another column count stops the text.  Values are
 * copied up to their first NUL, NULL becomes a null entry.
 *
 * Storage: the entries (pointers) in one array that grows by half; the
 * texts in blocks, each new one getting a sixteenth of the text so far, and
 * a value larger than an eighth of that its own block.  So only the newest
 * block has room left, never more than a sixteenth of the text, and
 * finish() cuts it, and the array, to what they hold.  The exception is
 * the first block, of a few hundred bytes: the result of a point query
 * fits in it, and a block that small comes from the allocator's per-thread
 * cache, where the 16 KiB of the next one cost a search of its bins each
 * time (the cycle of a one-row prepared SELECT took about a tenth longer).
 * It is never cut, and keeps less than its own size unused.
 */
class TableBuilder {
public:
    /* keep: false when the caller drops the rows; then only the checks run.
     * counted: every entry's byte count is kept (the stepped way in). */
    explicit TableBuilder(bool keep, bool counted = false) : keep_(keep), counted_(counted) {}
    ~TableBuilder() {
        std::free(slots_);
        std::free(lengths_);
        free_chunks(chunks_);
    }
    TableBuilder(const TableBuilder &) = delete;
    TableBuilder &operator=(const TableBuilder &) = delete;

    /* The answers of a statement of the text, as sqlite3_exec would hand
     * them to sqlite3_get_table's callback: begin_answers() with its first
     * (the row st stands on, or when row is false the empty-result answer
     * of a statement that gave none), then add_values() for each row.
     * false stops the text; stop() says why. */
    bool begin_answers(sqlite3_stmt *st, int count, bool row);
    bool add_values(sqlite3_stmt *st);
    /* Whether an empty-result answer of a statement of count columns would
     * change the table; when it would not, the connection's setting for
     * them need not be read. */
    bool empty_answer_matters(int count) const { return rows_ == 0 ? count != 0 || columns_ != 0 : count != columns_; }

    Stop stop() const { return stop_; }

    /* The stepped way in: the header row of a statement's column names,
     * then its rows, one per call.  false without memory. */
    bool add_header(sqlite3_stmt *st, int count, const unsigned char *declared);
    bool add_row(sqlite3_stmt *st);
    /* The header and the one row of a result laid out in one block
     * (build_stepped), to go on with the rows after it.  false without
     * memory. */
    bool adopt(const SqliteResult *one);

    /* Hands the table over to r, cut to size, with room for the by-name
     * index when that can be had. */
    void finish(SqliteResult *r);

private:
    static constexpr std::size_t kFirstChunk = 16384 - sizeof(TextChunk);
    static constexpr std::size_t kSmallFirst = 512 - sizeof(TextChunk);
    static constexpr std::size_t kFirstSlots = 32;
    static constexpr std::size_t kWorthCutting = 64;

    bool reserve(std::size_t more);
    bool place_types(sqlite3_stmt *st, int count, const unsigned char *declared = nullptr);
    void first_row_types(sqlite3_stmt *st);
    bool push(const char *text);
    bool push_bytes(const void *bytes, std::size_t n);
    bool push_value(const void *bytes, std::size_t n, const double *real);
    /* Room for n bytes of text, in the current block or a new one. */
    [[gnu::always_inline]] char *place(std::size_t n) {
        char *to = free_;
        if (static_cast<std::size_t>(end_ - free_) >= n) {
            free_ += n;
            return to;
        }
        return place_in_new_chunk(n);
    }
    char *place_in_new_chunk(std::size_t n);
    void cut_current_chunk();
    bool fail(Stop why) {
        stop_ = why;
        return false;
    }

    bool keep_;
    bool counted_;                /* lengths_ follows slots_ */
    char **slots_ = nullptr;      /* the entries so far */
    int *lengths_ = nullptr;      /* per entry its byte count, room_ of them; only when counted_ */
    std::size_t used_ = 0;        /* entries in slots_ */
    std::size_t room_ = 0;        /* entries slots_ has room for */
    TextChunk *chunks_ = nullptr; /* every text block, newest first */
    char *free_ = nullptr;        /* room left in the current block: free_ to end_ */
    char *end_ = nullptr;
    std::size_t current_size_ = 0;   /* text bytes of the current block (the head of chunks_); 0: none */
    std::size_t chunk_bytes_ = 0;    /* text bytes of every block */
    std::size_t current_first_ = 0;  /* the first entry that may point into the current block */
    unsigned char *types_ = nullptr; /* per column its value type, in a text block; null until a header */
    int rows_ = 0;
    int columns_ = 0;
    Stop stop_ = Stop::kNone;
};

bool TableBuilder::begin_answers(sqlite3_stmt *st, int count, bool row) {
    const auto n = static_cast<std::size_t>(count);
    if (rows_ != 0) return columns_ == count || fail(Stop::kIncompatible);
    columns_ = count;
    if (!keep_) return true;
    if (!reserve(row ? 2 * n : n)) return fail(Stop::kNoMemory);
    for (int k = 0; k < count; ++k) {
        const char *name = sqlite3_column_name(st, k);
        if (!name) return fail(Stop::kEngineNoMemory);
        if (!push(name)) return fail(Stop::kNoMemory);
    }
    return place_types(st, count);
}

/* The values are read as sqlite3_exec reads them for its callback: as
 * text, a NULL as no text. */
bool TableBuilder::add_values(sqlite3_stmt *st) {
    if (keep_) {
        if (rows_ == 0) first_row_types(st);
        if (!reserve(static_cast<std::size_t>(columns_))) return fail(Stop::kNoMemory);
        /* The engine's texts first, as sqlite3_exec takes them, then the
         * copies: each loop stays in its own code. */
        char **row = slots_ + used_;
        for (int k = 0; k < columns_; ++k) {
            auto *text = reinterpret_cast<char *>(const_cast<unsigned char *>(sqlite3_column_text(st, k)));
            if (!text && sqlite3_column_type(st, k) != SQLITE_NULL) return fail(Stop::kEngineNoMemory);
            row[k] = text;
        }
        for (int k = 0; k < columns_; ++k) {
            if (!row[k]) continue;
            const std::size_t n = std::strlen(row[k]) + 1;
            char *to = place(n);
            if (!to) return fail(Stop::kNoMemory);
            std::memcpy(to, row[k], n);
            row[k] = to;
        }
        used_ += static_cast<std::size_t>(columns_);
    }
    ++rows_;
    return true;
}

/*
 * The header's value types, for the statement whose names it holds: by
 * each column's declared type (read here, or as the caller keeps them in
 * declared), or (kByValue, as a byte) left to its value in the first row.
 * In the text blocks, with the texts.
 */
bool TableBuilder::place_types(sqlite3_stmt *st, int count, const unsigned char *declared) {
    if (count == 0) return true;
    auto *types = reinterpret_cast<unsigned char *>(place(static_cast<std::size_t>(count)));
    if (!types) return fail(Stop::kNoMemory);
    if (declared) std::memcpy(types, declared, static_cast<std::size_t>(count));
    else read_declared(st, count, types);
    types_ = types;
    return true;
}

/* The columns left to their value take its storage class, asked before
 * any read converts the value. */
void TableBuilder::first_row_types(sqlite3_stmt *st) {
    for (int k = 0; k < columns_; ++k)
        if (types_[k] == static_cast<unsigned char>(kByValue))
            types_[k] = static_cast<unsigned char>(value_of_storage(sqlite3_column_type(st, k)));
}

bool TableBuilder::reserve(std::size_t more) {
    if (room_ - used_ >= more) return true;
    std::size_t room = std::max({room_ + room_ / 2, used_ + more, kFirstSlots});
    if (counted_) {
        /* Grown first: room_ stays what both arrays hold. */
        auto *lengths = static_cast<int *>(std::realloc(lengths_, room * sizeof(int)));
        if (!lengths) return false;
        lengths_ = lengths;
    }
    auto *grown = static_cast<char **>(std::realloc(slots_, room * sizeof(char *)));
    if (!grown) return false;
    slots_ = grown;
    room_ = room;
    return true;
}

/* Room for n bytes of text, in the current block or a new one. */
bool TableBuilder::push(const char *text) {
    const std::size_t n = std::strlen(text) + 1;
    char *to = place(n);
    if (!to) return false;
    std::memcpy(to, text, n);
    slots_[used_++] = to;
    return true;
}

/* n bytes, which may hold NULs, and one NUL after them. */
bool TableBuilder::push_bytes(const void *bytes, std::size_t n) {
    char *to = place(n + 1);
    if (!to) return false;
    if (n) std::memcpy(to, bytes, n);
    to[n] = '\0';
    lengths_[used_] = static_cast<int>(n);
    slots_[used_++] = to;
    return true;
}

/* A value of the stepped way in: its bytes, a NUL, and what follows them
 * (kValueEnds, or kRealFollows and the engine's double). */
bool TableBuilder::push_value(const void *bytes, std::size_t n, const double *real) {
    char *to = place(n + 2 + (real ? sizeof(double) : 0));
    if (!to) return false;
    if (n) std::memcpy(to, bytes, n);
    to[n] = '\0';
    to[n + 1] = real ? kRealFollows : kValueEnds;
    if (real) std::memcpy(to + n + 2, real, sizeof(double));
    lengths_[used_] = static_cast<int>(n);
    slots_[used_++] = to;
    return true;
}

bool TableBuilder::add_header(sqlite3_stmt *st, int count, const unsigned char *declared) {
    columns_ = count;
    if (!keep_ || count == 0) return true;
    if (!reserve(static_cast<std::size_t>(count))) return fail(Stop::kNoMemory);
    for (int k = 0; k < count; ++k) {
        const char *name = sqlite3_column_name(st, k);
        if (!name || !push_bytes(name, std::strlen(name))) return fail(Stop::kNoMemory);
    }
    return place_types(st, count, declared);
}

/*
 * One row of the statement, which stands on it.  The type is asked first,
 * before any read converts the value.  Text comes as the engine holds it,
 * with its byte count (a text may hold NULs too); a BLOB as its bytes, an
 * empty one as "" (a value, not NULL); numbers as the engine writes them
 * as text, as sqlite3_exec hands them out, and a REAL also as the double
 * it is (its text has 15 significant digits).
 */
bool TableBuilder::add_row(sqlite3_stmt *st) {
    if (keep_ && rows_ == 0 && columns_ != 0) first_row_types(st);
    ++rows_;
    if (!keep_ || columns_ == 0) return true;
    if (!reserve(static_cast<std::size_t>(columns_))) return fail(Stop::kNoMemory);
    for (int k = 0; k < columns_; ++k) {
        const int type = sqlite3_column_type(st, k);
        if (type == SQLITE_NULL) {
            lengths_[used_] = 0;
            slots_[used_++] = nullptr;
            continue;
        }
        const double real = type == SQLITE_FLOAT ? sqlite3_column_double(st, k) : 0.0;
        const void *bytes = type == SQLITE_BLOB ? sqlite3_column_blob(st, k) : sqlite3_column_text(st, k);
        const int n = sqlite3_column_bytes(st, k);
        /* Only a value the engine could not convert (no memory) comes back
         * null with bytes to it; an empty BLOB comes back null and empty. */
        if ((!bytes && (n > 0 || type != SQLITE_BLOB)) ||
            !push_value(bytes, static_cast<std::size_t>(n), type == SQLITE_FLOAT ? &real : nullptr))
            return fail(Stop::kNoMemory);
    }
    return true;
}

bool TableBuilder::adopt(const SqliteResult *one) {
    const int count = one->columns;
    columns_ = count;
    if (!reserve(2 * static_cast<std::size_t>(count))) return fail(Stop::kNoMemory);
    for (int k = 0; k < count; ++k)
        if (!push_bytes(one->table[k], static_cast<std::size_t>(one->lengths[k]))) return fail(Stop::kNoMemory);
    auto *types = reinterpret_cast<unsigned char *>(place(static_cast<std::size_t>(count)));
    if (!types) return fail(Stop::kNoMemory);
    std::memcpy(types, one->types, static_cast<std::size_t>(count));
    types_ = types;
    for (int k = count; k < 2 * count; ++k) {
        const char *value = one->table[k];
        if (!value) {
            lengths_[used_] = 0;
            slots_[used_++] = nullptr;
            continue;
        }
        const auto n = static_cast<std::size_t>(one->lengths[k]);
        double real = 0.0;
        if (value[n + 1] == kRealFollows) std::memcpy(&real, value + n + 2, sizeof(double));
        if (!push_value(value, n, value[n + 1] == kRealFollows ? &real : nullptr)) return fail(Stop::kNoMemory);
    }
    rows_ = 1;
    return true;
}

char *TableBuilder::place_in_new_chunk(std::size_t n) {
    const std::size_t share = chunks_ ? std::max(kFirstChunk, chunk_bytes_ / 16) : kSmallFirst;
    /* A large value gets a block of its own, behind the current one, which
     * goes on taking the small values: so the tail a block is left with
     * when the next value does not fit stays below an eighth of it. */
    const bool own = current_size_ != 0 && n > share / 8;
    const std::size_t size = own ? n : std::max(n, share);
    auto *chunk = static_cast<TextChunk *>(std::malloc(sizeof(TextChunk) + size));
    if (!chunk) return nullptr;
    chunk_bytes_ += size;
    auto *at = reinterpret_cast<char *>(chunk + 1);
    if (own) {
        chunk->next = chunks_->next;
        chunks_->next = chunk;
        return at;
    }
    chunk->next = chunks_;
    chunks_ = chunk;
    current_size_ = size;
    current_first_ = used_;
    free_ = at + n;
    end_ = at + size;
    return at;
}

/* Gives the unused tail of the current block back.  realloc may move even a
 * shrinking block, so the entries that point into it are moved along. */
void TableBuilder::cut_current_chunk() {
    if (current_size_ <= kSmallFirst) return;
    auto *base = reinterpret_cast<char *>(chunks_ + 1);
    const auto used = static_cast<std::size_t>(free_ - base);
    if (current_size_ - used < kWorthCutting) return;
    const auto old_base = reinterpret_cast<std::uintptr_t>(base);
    auto *cut = static_cast<TextChunk *>(std::realloc(chunks_, sizeof(TextChunk) + used));
    if (!cut) return; /* the block stays as it was, still valid */
    chunks_ = cut;
    current_size_ = used;
    const auto new_base = reinterpret_cast<std::uintptr_t>(cut + 1);
    if (new_base == old_base) return;
    auto moved = [&](auto *p) {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return p && at >= old_base && at < old_base + used ? reinterpret_cast<decltype(p)>(new_base + (at - old_base))
                                                           : p;
    };
    for (std::size_t i = current_first_; i < used_; ++i) slots_[i] = moved(slots_[i]);
    types_ = moved(types_);
}

void TableBuilder::finish(SqliteResult *r) {
    cut_current_chunk();
    r->rows = rows_;
    r->columns = columns_;
    /* Without a row, what was left to the value has none to tell. */
    if (rows_ == 0)
        for (int k = 0; k < columns_; ++k)
            if (types_[k] == static_cast<unsigned char>(kByValue)) types_[k] = DRAVDB_VALUE_NULL;
    r->types = columns_ > 0 ? types_ : nullptr;
    /* The by-name index lives behind the entries, in the same block.  A
     * stepped result has its names also without rows. */
    const bool named = rows_ > 0 || counted_;
    const std::size_t index_ints = named && columns_ > 0 ? ColumnIndex::ints(columns_) : 0;
    const std::size_t bytes = used_ * sizeof(char *) + index_ints * sizeof(int);
    static_assert(alignof(int) <= alignof(char *));
    if (bytes == 0) {
        std::free(slots_);
        slots_ = nullptr;
    } else if (bytes > room_ * sizeof(char *) || (bytes != room_ * sizeof(char *) && room_ > kFirstSlots)) {
        /* A failure leaves the block as it was: then there is an index only
         * if the room was there already.  The first, small block is kept
         * when it holds everything, as it is for the lengths below. */
        if (auto *sized = static_cast<char **>(std::realloc(slots_, bytes))) {
            slots_ = sized;
            room_ = bytes / sizeof(char *);
        }
    }
    if (index_ints != 0 && room_ * sizeof(char *) >= bytes) r->index_room = reinterpret_cast<int *>(slots_ + used_);
    r->table = slots_;
    r->texts = chunks_;
    slots_ = nullptr;
    chunks_ = nullptr;
    if (counted_) {
        if (used_ == 0) {
            std::free(lengths_);
            lengths_ = nullptr;
        } else if (used_ < room_ && room_ > kFirstSlots) {
            /* A failure keeps the larger block, which is as good. */
            if (auto *sized = static_cast<int *>(std::realloc(lengths_, used_ * sizeof(int)))) lengths_ = sized;
        }
        r->lengths = lengths_;
        lengths_ = nullptr;
    }
}

/*
 * sqlite3_get_table's state after it stopped a text whose column count
 * changed: SQLITE_ERROR with no message of its own ("SQL logic error").
 * No engine call sets an error code alone, so sqlite3_get_table itself is
 * made to end the same way, on two statements that read nothing.
 */
void report_incompatible(sqlite3 *db) {
    char **table = nullptr;
    sqlite3_get_table(db, "SELECT 0; SELECT 0, 0", &table, nullptr, nullptr, nullptr);
    sqlite3_free_table(table);
}

/* Lower-case ASCII, as the engine folds keywords and PRAGMA names. */
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

/* Whether text begins with word (lower case), letter case ignored. */
bool begins_with(const char *text, std::string_view word) {
    for (char c : word)
        if (ascii_lower(*text++) != c) return false;
    return true;
}

/* The first byte of text past blanks and comments. */
const char *past_blanks(const char *p) {
    for (;;) {
        while (exec_blank(*p)) ++p;
        if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char *end = std::strstr(p + 2, "*/");
            p = end ? end + 2 : p + std::strlen(p);
        } else {
            return p;
        }
    }
}

/* A PRAGMA statement that names empty_result_callbacks (as the pragma
 * itself, or for a schema: main.empty_result_callbacks). */
bool names_setting(const char *text) {
    text = past_blanks(text);
    if (!begins_with(text, "pragma")) return false;
    for (const char *p = text + 6; *p; ++p)
        if (begins_with(p, "empty_result_callbacks")) return true;
    return false;
}

/*
 * Whether the connection asks for empty-result answers, read now: a
 * statement of the text may just have set it.  Only once a statement that
 * names the setting was prepared on the connection can it be on.  When its
 * reader cannot be made the setting reads as off.
 */
bool wants_empty_answers(sqlite3 *db, EmptyAnswers *setting) {
    if (!setting->named) return false;
    if (!setting->reader && sqlite3_prepare_v3(db, "PRAGMA empty_result_callbacks", -1, SQLITE_PREPARE_PERSISTENT,
                                               &setting->reader, nullptr) != SQLITE_OK)
        return false;
    const bool on = sqlite3_step(setting->reader) == SQLITE_ROW && sqlite3_column_int(setting->reader, 0) != 0;
    sqlite3_reset(setting->reader);
    return on;
}

/*
 * Steps one statement of the text as sqlite3_exec does and gives the
 * builder its answers: each row, and after none the empty-result answer
 * when the connection asks for it.  The step's last code, or SQLITE_ABORT
 * when the builder stopped the text.
 */
int run_statement(sqlite3 *db, EmptyAnswers *setting, sqlite3_stmt *st, TableBuilder &table) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        if (!table.begin_answers(st, sqlite3_column_count(st), true)) return SQLITE_ABORT;
        do {
            if (!table.add_values(st)) return SQLITE_ABORT;
        } while ((rc = sqlite3_step(st)) == SQLITE_ROW);
        return rc;
    }
    if (rc == SQLITE_DONE) {
        const int count = sqlite3_column_count(st);
        if (table.empty_answer_matters(count) && wants_empty_answers(db, setting) &&
            !table.begin_answers(st, count, false))
            return SQLITE_ABORT;
    }
    return rc;
}

}  // namespace

void watch_setting(EmptyAnswers *setting, sqlite3_stmt *st) {
    if (!setting->named && names_setting(sqlite3_sql(st))) setting->named = true;
}

namespace {

int run_text(sqlite3 *db, EmptyAnswers *setting, const char *sql, SqliteResult *result) {
    TableBuilder table(result != nullptr);
    if (sql[0] == '\0') {
        /* sqlite3_exec clears the connection's error state before it looks
         * at the text; a prepare of nothing does the same. */
        sqlite3_stmt *none = nullptr;
        sqlite3_prepare_v2(db, "", -1, &none, nullptr);
        sqlite3_finalize(none);
    }
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK && sql[0] != '\0') {
        sqlite3_stmt *st = nullptr;
        const char *tail = nullptr;
        rc = sqlite3_prepare_v2(db, sql, -1, &st, &tail);
        if (rc != SQLITE_OK) break;
        if (!st) { /* only a comment or blanks were left */
            sql = tail;
            continue;
        }
        watch_setting(setting, st);
        if (run_statement(db, setting, st, table) == SQLITE_ABORT && table.stop() != Stop::kNone) {
            sqlite3_finalize(st);
            switch (table.stop()) {
            case Stop::kIncompatible: report_incompatible(db); return kEngineFailed;
            case Stop::kNoMemory: return kBuilderNoMemory;
            default: return kEngineFailed; /* the engine's own lack of memory, in its state */
            }
        }
        /* The statement's outcome as sqlite3_exec takes it: what its
         * finalize reports (the step's failure, or none). */
        rc = sqlite3_finalize(st);
        sql = tail;
        while (exec_blank(sql[0])) ++sql;
    }
    if (rc != SQLITE_OK) return kEngineFailed;
    if (result) table.finish(result);
    return 0;
}

}  // namespace

int build_table(sqlite3 *db, EmptyAnswers *setting, const char *sql, SqliteResult *result) {
    const HeldMutex held(db);
    return run_text(db, setting, sql, result);
}

void read_declared(sqlite3_stmt *st, int count, unsigned char *out) {
    for (int k = 0; k < count; ++k)
        out[k] = static_cast<unsigned char>(value_of_declared(sqlite3_column_decltype(st, k)));
}

int build_from_statement(sqlite3_stmt *st, SqliteResult *result, const unsigned char *declared) {
    const HeldMutex held(sqlite3_db_handle(st));
    TableBuilder table(result != nullptr, true);
    if (!table.add_header(st, sqlite3_column_count(st), declared)) return kBuilderNoMemory;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return kEngineFailed;
        if (!table.add_row(st)) return kBuilderNoMemory;
    }
    if (result) table.finish(result);
    return 0;
}

namespace {

/* Rows of more columns than this go through the builder from the start. */
constexpr int kOneBlockColumns = 64;

/* A field of a row as the engine holds it, read once. */
struct Field {
    const void *bytes; /* null for SQL NULL */
    int n;             /* byte count */
    int type;          /* storage class */
    double real;       /* the value of a REAL */
};

/* The bytes a value takes in a result's texts (push_value's layout). */
std::size_t value_bytes(const Field &f) {
    return static_cast<std::size_t>(f.n) + 2 + (f.type == SQLITE_FLOAT ? sizeof(double) : 0);
}

/* Reads field k of the row st stands on through its value, so that the
 * type, the text and the count cost one engine call between them.  false
 * when the engine had no memory to write it as text. */
bool read_field(sqlite3_stmt *st, int k, Field *f) {
    sqlite3_value *v = sqlite3_column_value(st, k);
    f->type = sqlite3_value_type(v);
    if (f->type == SQLITE_NULL) {
        f->bytes = nullptr;
        f->n = 0;
        return true;
    }
    if (f->type == SQLITE_FLOAT) f->real = sqlite3_value_double(v);
    f->bytes = f->type == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
    f->n = sqlite3_value_bytes(v);
    if (f->bytes) return true;
    /* An empty BLOB comes back null and empty: "" (a value, not NULL). */
    f->bytes = "";
    return f->n == 0 && f->type == SQLITE_BLOB;
}

/* The rows of st from the one it stands on (rc is its step's code) to
 * its end, through table, into a new record. */
int rows_into(TableBuilder &table, sqlite3_stmt *st, int rc, SqliteResult **out) {
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st))
        if (!table.add_row(st)) return kBuilderNoMemory;
    if (rc != SQLITE_DONE) return kEngineFailed;
    auto *r = static_cast<SqliteResult *>(std::calloc(1, sizeof(SqliteResult)));
    if (!r) return kBuilderNoMemory;
    table.finish(r);
    *out = r;
    return 0;
}

/* The rest of a statement's rows after the first, which one holds (and
 * which goes): all through the builder. */
int build_rest(sqlite3_stmt *st, SqliteResult *one, SqliteResult **out) {
    TableBuilder table(true, true);
    const bool adopted = table.adopt(one);
    std::free(one);
    return adopted ? rows_into(table, st, SQLITE_ROW, out) : kBuilderNoMemory;
}

/* A statement of more columns than build_stepped lays out in one block,
 * its first step (rc) taken: all through the builder. */
int build_on(sqlite3_stmt *st, int rc, SqliteResult **out) {
    TableBuilder table(true, true);
    if (!table.add_header(st, sqlite3_column_count(st), nullptr)) return kBuilderNoMemory;
    return rows_into(table, st, rc, out);
}

}  // namespace

bool kept_columns_room(sqlite3_stmt *st, std::size_t *room) {
    const int columns = sqlite3_column_count(st);
    std::size_t bytes = static_cast<std::size_t>(columns) * (sizeof(int) + 1);
    for (int k = 0; k < columns; ++k) {
        const char *name = sqlite3_column_name(st, k);
        if (!name) return false;
        bytes += std::strlen(name) + 1;
    }
    *room = bytes;
    return true;
}

KeptColumns keep_columns(sqlite3_stmt *st, void *at) {
    const int columns = sqlite3_column_count(st);
    auto *lengths = static_cast<int *>(at);
    auto *declared = reinterpret_cast<unsigned char *>(lengths + columns);
    read_declared(st, columns, declared);
    char *texts = reinterpret_cast<char *>(declared + columns);
    char *to = texts;
    for (int k = 0; k < columns; ++k) {
        const char *name = sqlite3_column_name(st, k); /* kept by the engine since kept_columns_room() */
        lengths[k] = static_cast<int>(std::strlen(name));
        std::memcpy(to, name, static_cast<std::size_t>(lengths[k]) + 1);
        to += lengths[k] + 1;
    }
    return {.declared = declared,
            .columns = columns,
            .reprepares = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0),
            .names = {.texts = texts, .lengths = lengths, .bytes = static_cast<std::size_t>(to - texts)}};
}

int build_stepped(sqlite3_stmt *st, SqliteResult **out, const KeptColumns *kept) {
    const HeldMutex held(sqlite3_db_handle(st));
    Field row[kOneBlockColumns];
    const char *name_at[kOneBlockColumns];
    int name_length[kOneBlockColumns];
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return kEngineFailed;
    /* Read after the step, which prepares the statement again after a
     * change of the schema: then what the statement kept no longer holds. */
    const int count = sqlite3_column_count(st);
    if (count > kOneBlockColumns) return build_on(st, rc, out);
    if (kept && (count != kept->columns || sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0) != kept->reprepares))
        kept = nullptr;
    const unsigned char *declared = kept ? kept->declared : nullptr;
    const ColumnNames *names = kept ? &kept->names : nullptr;
    const auto columns = static_cast<std::size_t>(count);
    const bool one = rc == SQLITE_ROW;
    std::size_t text_bytes = columns; /* the types */
    if (one)
        for (int k = 0; k < count; ++k) {
            if (!read_field(st, k, &row[k])) return kBuilderNoMemory;
            if (row[k].type != SQLITE_NULL) text_bytes += value_bytes(row[k]);
        }
    if (names) {
        text_bytes += names->bytes;
    } else {
        for (int k = 0; k < count; ++k) {
            name_at[k] = sqlite3_column_name(st, k);
            if (!name_at[k]) return kBuilderNoMemory;
            name_length[k] = static_cast<int>(std::strlen(name_at[k]));
            text_bytes += static_cast<std::size_t>(name_length[k]) + 1;
        }
    }
    /* The record, the entries, the index's room, the counts, the texts. */
    const std::size_t entries = columns * (one ? 2 : 1);
    const std::size_t index_ints = count > 0 ? ColumnIndex::ints(count) : 0;
    static_assert(sizeof(SqliteResult) % alignof(char *) == 0 && alignof(int) <= alignof(char *));
    auto *r = static_cast<SqliteResult *>(std::malloc(sizeof(SqliteResult) + entries * sizeof(char *) +
                                                      (index_ints + entries) * sizeof(int) + text_bytes));
    if (!r) return kBuilderNoMemory;
    std::memset(static_cast<void *>(r), 0, sizeof(SqliteResult));
    auto **table = reinterpret_cast<char **>(r + 1);
    int *index_room = reinterpret_cast<int *>(table + entries);
    int *lengths = index_room + index_ints;
    auto *to = reinterpret_cast<char *>(lengths + entries);
    if (names) {
        std::memcpy(to, names->texts, names->bytes);
        for (int k = 0; k < count; ++k) {
            table[k] = to;
            lengths[k] = names->lengths[k];
            to += names->lengths[k] + 1;
        }
    } else {
        for (int k = 0; k < count; ++k) {
            std::memcpy(to, name_at[k], static_cast<std::size_t>(name_length[k]) + 1);
            table[k] = to;
            lengths[k] = name_length[k];
            to += name_length[k] + 1;
        }
    }
    auto *types = reinterpret_cast<unsigned char *>(to);
    if (declared) std::memcpy(types, declared, columns);
    else read_declared(st, count, types);
    to += count;
    /* Without a row, what was left to the value has none to tell. */
    for (int k = 0; k < count; ++k)
        if (types[k] == static_cast<unsigned char>(kByValue))
            types[k] = static_cast<unsigned char>(one ? value_of_storage(row[k].type) : DRAVDB_VALUE_NULL);
    if (one)
        for (int k = 0; k < count; ++k) {
            const Field &f = row[k];
            if (f.type == SQLITE_NULL) {
                table[count + k] = nullptr;
                lengths[count + k] = 0;
                continue;
            }
            const auto n = static_cast<std::size_t>(f.n);
            if (n) std::memcpy(to, f.bytes, n);
            to[n] = '\0';
            to[n + 1] = f.type == SQLITE_FLOAT ? kRealFollows : kValueEnds;
            if (f.type == SQLITE_FLOAT) std::memcpy(to + n + 2, &f.real, sizeof(double));
            table[count + k] = to;
            lengths[count + k] = f.n;
            to += value_bytes(f);
        }
    r->rows = one ? 1 : 0;
    r->columns = count;
    r->one_block = true;
    if (count > 0) {
        r->table = table;
        r->lengths = lengths;
        r->types = types;
        r->index_room = index_room;
    }
    if (one) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) return build_rest(st, r, out);
        if (rc != SQLITE_DONE) {
            std::free(r);
            return kEngineFailed;
        }
    }
    *out = r;
    return 0;
}

void set_field(SqliteResult *result, int row, int column, const char *text, int n) {
    const std::size_t at = (static_cast<std::size_t>(row) + 1) * static_cast<std::size_t>(result->columns) +
                           static_cast<std::size_t>(column);
    /* Never written through: the entries are char * for the layout's sake. */
    result->table[at] = const_cast<char *>(text);
    result->lengths[at] = n;
}

void release_table(SqliteResult *result) {
    if (result->one_block) {
        result->table = nullptr;
        result->lengths = nullptr;
        return;
    }
    std::free(result->table);
    std::free(result->lengths);
    free_chunks(result->texts);
    result->table = nullptr;
    result->lengths = nullptr;
    result->texts = nullptr;
}

}  // namespace dravdb::sqlite
