/*
 * The SQLite backend: connection records and the persistent connection
 * slot, statements run into in-memory result tables, and SQLite-flavoured
 * escaping: everything the SQLite operation table points at, and the only
 * code of the library that talks to the engine.
 *
 * A connection is a small record holding a copy of the path (only the
 * persistent reuse test reads it) and the engine's connection.  A result is
 * the whole answer of a statement text as sqlite3_get_table lays it out,
 * plus a row cursor: once made it needs neither the connection nor any
 * further engine call.  The table is built here rather than by
 * sqlite3_get_table, which makes one heap block per value: the values go
 * into a few large blocks instead, which is faster and smaller, with the
 * same table in every other respect.
 */
#include <ctype.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "dravdb.h"
#include "internal.h"

/* One open SQLite database; handed to callers as the backend connection. */
struct SQLITEConnection {
    char path[1024];     /* the path given at open, cut to 1022 bytes; last byte never written */
    sqlite3 *database;   /* the engine's connection; open in every record a caller sees */
};

static_assert(std::is_standard_layout_v<SQLITEConnection>);
static_assert(offsetof(SQLITEConnection, database) == 1024, "path comes first, then the engine handle");

namespace {

/*
 * A block of value texts.  Texts never move once copied, so the table can
 * point at them straight away; the blocks of one result form a list, newest
 * first, that the result owns.
 */
struct TextChunk {
    TextChunk *next;  /* the block made before this one */
    /* the texts follow */
};

/* One statement text's answer, with the cursor that FetchRow walks. */
struct SqliteResult {
    char **table;      /* header row, then the data rows; null when there are no entries */
    int cursor;        /* the row the next FetchRow hands out */
    int rows;          /* data rows, header excluded */
    int columns;       /* columns; 0 when the engine saw no row */
    int index_mask;    /* slots of the by-name index less one; -1: no room for an index */
    TextChunk *texts;  /* the blocks the table's texts live in */
    int *index;        /* by-name index (column + 1, 0 free), in the table's block after the entries */
    int *last_of;      /* per column: the last column of the same name; after the index */
    const std::int32_t *index_fold; /* the case folding the index was built with; null: not built */
    int guess;         /* the column the next by-name read most likely asks for */
};

static_assert(std::is_standard_layout_v<SqliteResult>);
static_assert(offsetof(SqliteResult, table) == 0 && offsetof(SqliteResult, cursor) == sizeof(char **) &&
                  offsetof(SqliteResult, columns) == sizeof(char **) + 2 * sizeof(int),
              "table, cursor, row count, column count, in that order");

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE;  /* never CREATE: a missing file is an error */
constexpr int kBusyTimeoutMs = 300000;
/* The copy limit, terminator included: one less than the array, so at most
 * 1022 path bytes are kept and the array's last byte stays untouched. */
constexpr std::size_t kPathLimit = sizeof(SQLITEConnection::path) - 1;
constexpr std::size_t kClauseSize = 28;  /* " OFFSET -2147483648" and its terminator fit */

/* Returned for SQL NULL, so that callers always get a readable text. */
constexpr char kEmpty[] = "";

struct EngineTextFree {
    void operator()(char *p) const noexcept { sqlite3_free(p); }
};
using engine_text = std::unique_ptr<char, EngineTextFree>;

/* A record and its engine connection always go together. */
struct RecordRelease {
    void operator()(SQLITEConnection *c) const noexcept {
        if (c->database) sqlite3_close(c->database);
        std::free(c);
    }
};
using owned_record = std::unique_ptr<SQLITEConnection, RecordRelease>;

void free_chunks(TextChunk *c) {
    while (c) {
        TextChunk *next = c->next;
        std::free(c);
        c = next;
    }
}

struct ResultRelease {
    void operator()(SqliteResult *r) const noexcept {
        std::free(r->table);
        free_chunks(r->texts);
        std::free(r);
    }
};
using owned_result = std::unique_ptr<SqliteResult, ResultRelease>;

SqliteResult *as_result(void *res) { return static_cast<SqliteResult *>(res); }

/* Why the table builder stopped the engine early. */
enum class Stop { kNone, kIncompatible, kNoMemory };

/*
 * Builds the result table as sqlite3_get_table does, from the callbacks of
 * sqlite3_exec, which runs every statement of the text exactly as
 * sqlite3_get_table has it run (including empty-result callbacks, when the
 * connection asks for them).  The bookkeeping follows sqlite3_get_table's
 * step for step: the column names come with the first callback while no
 * row has been kept, so the rows of later statements join under the names
 * of the first statement that gave a row; a later callback with another
 * column count stops the text.  Values are copied up to their first NUL,
 * NULL becomes a null entry.
 *
 * Storage: the entries (pointers) in one array that grows by half; the
 * texts in blocks, each new one getting a sixteenth of the text so far, and
 * a value larger than an eighth of that its own block.  So only the newest
 * block has room left, never more than a sixteenth of the text, and
 * finish() cuts it, and the array, to what they hold.
 */
class TableBuilder {
public:
    /* keep: false when the caller drops the rows; then only the checks run. */
    explicit TableBuilder(bool keep) : keep_(keep) {}
    ~TableBuilder() {
        std::free(slots_);
        free_chunks(chunks_);
    }
    TableBuilder(const TableBuilder &) = delete;
    TableBuilder &operator=(const TableBuilder &) = delete;

    /* The sqlite3_exec callback; non-zero stops the text. */
    static int collect(void *self, int count, char **values, char **names) {
        return static_cast<TableBuilder *>(self)->add(count, values, names) ? 0 : 1;
    }

    Stop stop() const { return stop_; }

    /* Hands the table over to r, cut to size, with room for the by-name
     * index when that can be had. */
    void finish(SqliteResult *r);

private:
    static constexpr std::size_t kFirstChunk = 16384 - sizeof(TextChunk);
    static constexpr std::size_t kFirstSlots = 32;
    static constexpr std::size_t kWorthCutting = 64;

    bool add(int count, char **values, char **names);
    bool reserve(std::size_t more);
    bool push(const char *text);
    char *place_in_new_chunk(std::size_t n);
    void cut_current_chunk();
    bool fail(Stop why) {
        stop_ = why;
        return false;
    }

    bool keep_;
    char **slots_ = nullptr;      /* the entries so far */
    std::size_t used_ = 0;        /* entries in slots_ */
    std::size_t room_ = 0;        /* entries slots_ has room for */
    TextChunk *chunks_ = nullptr; /* every text block, newest first */
    char *free_ = nullptr;        /* room left in the current block: free_ to end_ */
    char *end_ = nullptr;
    std::size_t current_size_ = 0;  /* text bytes of the current block (the head of chunks_); 0: none */
    std::size_t chunk_bytes_ = 0;   /* text bytes of every block */
    std::size_t current_first_ = 0; /* the first entry that may point into the current block */
    int rows_ = 0;
    int columns_ = 0;
    Stop stop_ = Stop::kNone;
};

bool TableBuilder::add(int count, char **values, char **names) {
    const auto n = static_cast<std::size_t>(count);
    if (keep_ && !reserve(rows_ == 0 && values ? 2 * n : n)) return fail(Stop::kNoMemory);
    if (rows_ == 0) {
        columns_ = count;
        if (keep_)
            for (std::size_t k = 0; k < n; ++k)
                if (!push(names[k])) return fail(Stop::kNoMemory);
    } else if (columns_ != count) {
        return fail(Stop::kIncompatible);
    }
    if (values) {
        if (keep_)
            for (std::size_t k = 0; k < n; ++k) {
                if (!values[k])
                    slots_[used_++] = nullptr;
                else if (!push(values[k]))
                    return fail(Stop::kNoMemory);
            }
        ++rows_;
    }
    return true;
}

bool TableBuilder::reserve(std::size_t more) {
    if (room_ - used_ >= more) return true;
    std::size_t room = std::max({room_ + room_ / 2, used_ + more, kFirstSlots});
    auto *grown = static_cast<char **>(std::realloc(slots_, room * sizeof(char *)));
    if (!grown) return false;
    slots_ = grown;
    room_ = room;
    return true;
}

bool TableBuilder::push(const char *text) {
    const std::size_t n = std::strlen(text) + 1;
    char *to = free_;
    if (static_cast<std::size_t>(end_ - free_) >= n)
        free_ += n;
    else if (!(to = place_in_new_chunk(n)))
        return false;
    std::memcpy(to, text, n);
    slots_[used_++] = to;
    return true;
}

char *TableBuilder::place_in_new_chunk(std::size_t n) {
    const std::size_t share = std::max(kFirstChunk, chunk_bytes_ / 16);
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
    if (current_size_ == 0) return;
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
    for (std::size_t i = current_first_; i < used_; ++i) {
        const auto at = reinterpret_cast<std::uintptr_t>(slots_[i]);
        if (slots_[i] && at >= old_base && at < old_base + used)
            slots_[i] = reinterpret_cast<char *>(cut + 1) + (at - old_base);
    }
}

void TableBuilder::finish(SqliteResult *r) {
    cut_current_chunk();
    r->rows = rows_;
    r->columns = columns_;
    r->index_mask = -1;
    /* The by-name index lives behind the entries: at least twice as many
     * slots as columns, so that every probe sequence ends at a free slot,
     * then the last column of each name. */
    std::size_t index_slots = 0;
    std::size_t index_ints = 0;
    if (rows_ > 0 && columns_ > 0) {
        index_slots = 8;
        while (index_slots < 2 * static_cast<std::size_t>(columns_)) index_slots *= 2;
        index_ints = index_slots + static_cast<std::size_t>(columns_);
    }
    const std::size_t bytes = used_ * sizeof(char *) + index_ints * sizeof(int);
    static_assert(alignof(int) <= alignof(char *));
    if (bytes == 0) {
        std::free(slots_);
        slots_ = nullptr;
    } else if (bytes != room_ * sizeof(char *)) {
        /* A failure leaves the block as it was: then there is an index only
         * if the room was there already. */
        if (auto *sized = static_cast<char **>(std::realloc(slots_, bytes))) {
            slots_ = sized;
            room_ = bytes / sizeof(char *);
        }
    }
    if (index_slots != 0 && room_ * sizeof(char *) >= bytes) {
        r->index = reinterpret_cast<int *>(slots_ + used_);
        r->last_of = r->index + index_slots;
        r->index_mask = static_cast<int>(index_slots - 1);
    }
    r->table = slots_;
    r->texts = chunks_;
    slots_ = nullptr;
    chunks_ = nullptr;
}

/* Fills a zeroed record: copies the path (cut) and opens the caller's full
 * path.  On failure logs the one connect-failure line and leaves whatever
 * engine handle the open made in the record, for its release to close. */
bool open_record(SQLITEConnection *rec, const char *host, const char *user, const char *path) {
    std::size_t n = strnlen(path, kPathLimit - 1);
    std::memcpy(rec->path, path, n);
    rec->path[n] = '\0';

    if (sqlite3_open_v2(path, &rec->database, kOpenFlags, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(rec->database, kBusyTimeoutMs);
        return true;
    }
    /* sqlite3_errmsg copes with the null handle an early out-of-memory leaves. */
    DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)", dravdb::or_null(host),
               dravdb::or_null(user), path, sqlite3_errmsg(rec->database));
    return false;
}

SQLITEConnection *new_record() {
    return static_cast<SQLITEConnection *>(std::calloc(1, sizeof(SQLITEConnection)));
}

/* The range test shared by every positional read. */
bool in_range(const SqliteResult *r, int row, int column) {
    return row >= 0 && row < r->rows && column >= 0 && column < r->columns;
}

/* The table entry of data row `row`, column `column`; both in range. */
const char *cell(const SqliteResult *r, int row, int column) {
    std::size_t at = (static_cast<std::size_t>(row) + 1) * static_cast<std::size_t>(r->columns) +
                     static_cast<std::size_t>(column);
    return r->table[at];
}

/* Length of the longest prefix of `escaped` (%q output: every quote doubled)
 * that fits in `limit` bytes and does not end on the first quote of a pair.
 * Quotes in %q output come in aligned pairs, so a kept run of quotes with odd
 * length means the cut fell inside a pair. */
std::size_t whole_cut(std::string_view escaped, std::size_t limit) {
    if (escaped.size() <= limit) return escaped.size();
    std::size_t run = 0;
    while (run < limit && escaped[limit - 1 - run] == '\'') ++run;
    return (run % 2) ? limit - 1 : limit;
}

/*
 * sqlite3_get_table's state after it stopped a text whose column count
 * changed: SQLITE_ERROR with no message of its own ("SQL logic error").
 * sqlite3_exec leaves SQLITE_ABORT there instead, and no engine call sets
 * an error code alone, so sqlite3_get_table itself is made to end the same
 * way, on two statements that read nothing.
 */
void report_incompatible(sqlite3 *db) {
    char **table = nullptr;
    sqlite3_get_table(db, "SELECT 0; SELECT 0, 0", &table, nullptr, nullptr, nullptr);
    sqlite3_free_table(table);
}

/* An engine call that runs nothing and leaves SQLITE_OK behind. */
void clear_error(sqlite3 *db) { sqlite3_exec(db, "", nullptr, nullptr, nullptr); }

/*
 * The case folding that strcasecmp applies: the current locale's tolower
 * table, indexed by byte.  glibc keeps a pointer to it per thread and
 * changes the pointer with the locale, so comparing pointers tells whether
 * an index built earlier still folds as strcasecmp does now.  Elsewhere
 * there is no index and names are scanned.
 */
const std::int32_t *current_fold() {
#if defined(__GLIBC__)
    return *__ctype_tolower_loc();
#else
    return nullptr;
#endif
}

std::uint32_t folded_hash(const std::int32_t *fold, const char *name) {
    std::uint32_t h = 2166136261u; /* FNV-1a */
    for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        h = (h ^ static_cast<std::uint32_t>(fold[*p])) * 16777619u;
    return h;
}

/* strcasecmp(a, b) == 0 under the folding `fold`.  Equal bytes need no
 * folding, and callers mostly spell names as the result does. */
bool folded_equal(const std::int32_t *fold, const char *a, const char *b) {
    auto *p = reinterpret_cast<const unsigned char *>(a);
    auto *q = reinterpret_cast<const unsigned char *>(b);
    for (;; ++p, ++q) {
        if (*p == *q) {
            if (*p == 0) return true;
        } else if (fold[*p] != fold[*q]) {
            return false;
        }
    }
}

/* Fills the index: open addressing on the folded name, one slot per
 * distinct name holding its last column + 1, as the scan answers; and for
 * every column the last column of its name. */
void build_index(SqliteResult *r, const std::int32_t *fold) {
    const auto mask = static_cast<std::uint32_t>(r->index_mask);
    std::fill(r->index, r->index + mask + 1, 0);
    for (int k = 0; k < r->columns; ++k) {
        std::uint32_t at = folded_hash(fold, r->table[k]) & mask;
        while (r->index[at] != 0 && !folded_equal(fold, r->table[r->index[at] - 1], r->table[k]))
            at = (at + 1) & mask;
        r->index[at] = k + 1;
    }
    for (int k = 0; k < r->columns; ++k) {
        std::uint32_t at = folded_hash(fold, r->table[k]) & mask;
        while (!folded_equal(fold, r->table[r->index[at] - 1], r->table[k])) at = (at + 1) & mask;
        r->last_of[k] = r->index[at] - 1;
    }
    r->index_fold = fold;
    r->guess = 0;
}

/* The answer once name is known to equal column k's name: that column's
 * last namesake (a name equal to one column's is equal to exactly the names
 * that one is equal to).  The next read most likely asks for column k + 1. */
int found_at(SqliteResult *r, int k) {
    r->guess = k + 1 < r->columns ? k + 1 : 0;
    return r->last_of[k];
}

/* find_column() past its first guess: build the index if needed, look the
 * name up in it, or scan where there is no index. */
[[gnu::noinline]] int find_column_in_full(SqliteResult *r, const char *name, const std::int32_t *fold) {
    if (fold && r->index_mask >= 0) {
        if (r->index_fold != fold) build_index(r, fold);
        const auto mask = static_cast<std::uint32_t>(r->index_mask);
        for (std::uint32_t at = folded_hash(fold, name) & mask; r->index[at] != 0; at = (at + 1) & mask)
            if (folded_equal(fold, r->table[r->index[at] - 1], name)) return found_at(r, r->index[at] - 1);
        return -1;
    }
    int found = -1;
    for (int k = 0; k < r->columns; ++k)
        if (strcasecmp(r->table[k], name) == 0) found = k;
    return found;
}

/*
 * The last column whose name equals name, letter case ignored as strcasecmp
 * does, or -1.  Through the index when the result has room for one, built on
 * the first call (and again if the locale's folding has changed since);
 * otherwise by scanning every name.  Callers mostly read a row's fields in
 * column order, so the column after the one found last is tried first.
 */
int find_column(SqliteResult *r, const char *name) {
    const std::int32_t *fold = current_fold();
    if (fold && fold == r->index_fold && folded_equal(fold, r->table[r->guess], name)) return found_at(r, r->guess);
    return find_column_in_full(r, name, fold);
}

int run_statement(void *conn, const char *sql) { return SQLITEExecute(conn, sql, nullptr) < 0 ? -1 : 0; }

}  // namespace

extern "C" {

SQLITEConnection *gpSQLITEDBConnect = nullptr;

/* ---- Connections ------------------------------------------------------ */

/*
 * Opens the existing database file at path, read-write, with a busy timeout
 * of 300000 ms.  host and user only appear in the failure log line; the
 * password is never read.  Returns a new record for SQLITEClose, or NULL:
 * for a null path (logged), without memory (not logged), or when the engine
 * cannot open the file (logged with the engine's reason).  A missing file is
 * not created.
 */
void *SQLITEConnect(const char *host, const char *user, const char * /*password*/, const char *path) {
    if (!path) {
        DRAVDB_LOG("Bad parameter.");
        return nullptr;
    }
    owned_record rec(new_record());
    if (!rec) return nullptr;
    if (!open_record(rec.get(), host, user, path)) return nullptr;
    return rec.release();
}

/*
 * Returns the library's persistent record, opening it as SQLITEConnect
 * does.  The stored record is reused, with no engine call, while its stored
 * path equals path byte for byte; a stored path is cut to 1022 bytes, so a
 * longer path reopens every time.  Any other path closes the stored record
 * first.  The slot is empty after every failure, so a stored record always
 * holds an open connection.  The caller does not own the result; SQLITEClose
 * closes it and empties the slot.  NULL for a null path (logged, slot
 * untouched), without memory, or when the open fails (logged).
 */
void *SQLITEPConnect(const char *host, const char *user, const char * /*password*/, const char *path) {
    if (!path) {
        DRAVDB_LOG("Bad parameter.");
        return nullptr;
    }
    if (gpSQLITEDBConnect) {
        if (std::strcmp(gpSQLITEDBConnect->path, path) == 0) return gpSQLITEDBConnect;
        RecordRelease{}(gpSQLITEDBConnect);
        gpSQLITEDBConnect = nullptr;
    }
    gpSQLITEDBConnect = new_record();
    if (!gpSQLITEDBConnect) return nullptr;
    if (!open_record(gpSQLITEDBConnect, host, user, path)) {
        RecordRelease{}(gpSQLITEDBConnect);
        gpSQLITEDBConnect = nullptr;
        return nullptr;
    }
    return gpSQLITEDBConnect;
}

/*
 * Closes the engine connection and frees the record.  Closing the persistent
 * record also empties the slot; NULL does nothing.
 */
void SQLITEClose(void *conn) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    if (!rec) return;
    /* Compared before the free: a freed pointer's value is not to be used. */
    if (rec == gpSQLITEDBConnect) gpSQLITEDBConnect = nullptr;
    RecordRelease{}(rec);
}

/*
 * The engine's text for the most recent engine call on the connection,
 * owned by the engine and valid until its next call there.  A null record
 * gets the engine's own answer for a missing connection.
 */
const char *SQLITEErrorGet(void *conn) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    return sqlite3_errmsg(rec ? rec->database : nullptr);
}

/* The record's sqlite3 handle, for direct engine calls; NULL for NULL. */
void *SQLITEInternalHandleGet(void *conn) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    return rec ? rec->database : nullptr;
}

/* ---- Statements and results ------------------------------------------- */

/*
 * Runs every statement in sql and keeps their rows, all as text, in a new
 * result record stored through res (released with SQLITEFreeResult).
 * With a null res the rows are dropped.  Returns 0, or -1: for a null
 * connection or sql, or a connection without database (logged), without
 * memory, or when the engine rejects a statement (not logged; see
 * SQLITEErrorGet).  *res is written only on success.
 */
int SQLITEExecute(void *conn, const char *sql, void **res) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    if (!rec || !sql) {
        DRAVDB_LOG("Bad parameter.");
        return -1;
    }
    if (!rec->database) {
        DRAVDB_LOG("Bad parameter.");
        return -1;
    }
    owned_result result(static_cast<SqliteResult *>(std::calloc(1, sizeof(SqliteResult))));
    if (!result) return -1;
    result->index_mask = -1;
    TableBuilder table(res != nullptr);
    const int rc = sqlite3_exec(rec->database, sql, TableBuilder::collect, &table, nullptr);
    /* sqlite3_get_table's answers when the text was stopped (or a statement
     * aborted): a column count that changed is SQLITE_ERROR with the
     * engine's plain text for it; an abort that the table did not ask for
     * ends the text with an empty result, success, and no error. */
    if ((rc & 0xff) == SQLITE_ABORT) {
        if (table.stop() == Stop::kIncompatible) report_incompatible(rec->database);
        if (table.stop() != Stop::kNone) return -1;
        clear_error(rec->database);
    } else if (rc != SQLITE_OK) {
        return -1;
    } else {
        table.finish(result.get());
    }
    if (res) {
        result->cursor = 0;
        *res = result.release();
    }
    return 0;
}

/*
 * Runs sql with " LIMIT n" (limit > 0; " LIMIT -1" when there is no limit
 * but an offset) and " OFFSET n" (offset >= 0) appended, in that order, as
 * SQLITEExecute does.  sql must end where a LIMIT clause may follow.
 * Returns SQLITEExecute's result, or -1 for a null connection or sql
 * (logged) or without memory for the joined text (nothing run).
 */
int SQLITESelectLimit(void *conn, const char *sql, int limit, int offset, void **res) {
    if (!conn || !sql) {
        DRAVDB_LOG("Bad parameters.");
        return -1;
    }
    char offset_clause[kClauseSize] = "";
    char limit_clause[kClauseSize] = "";
    if (offset >= 0) std::snprintf(offset_clause, sizeof offset_clause, " OFFSET %d", offset);
    /* The engine takes an OFFSET only after a LIMIT; -1 is its "no limit". */
    if (limit > 0)
        std::snprintf(limit_clause, sizeof limit_clause, " LIMIT %d", limit);
    else if (offset >= 0)
        std::snprintf(limit_clause, sizeof limit_clause, " LIMIT -1");

    std::size_t size = std::strlen(sql) + std::strlen(limit_clause) + std::strlen(offset_clause) + 1;
    dravdb::unique_malloc<char> joined(static_cast<char *>(std::malloc(size)));
    if (!joined) return -1;
    std::snprintf(joined.get(), size, "%s%s%s", sql, limit_clause, offset_clause);
    return SQLITEExecute(conn, joined.get(), res);
}

/* "BEGIN", "END" and "ROLLBACK" through SQLITEExecute; 0 or -1. */
int SQLITETransBegin(void *conn) { return run_statement(conn, "BEGIN"); }
int SQLITETransCommit(void *conn) { return run_statement(conn, "END"); }
int SQLITETransRollback(void *conn) { return run_statement(conn, "ROLLBACK"); }

/*
 * Rows changed by the connection's most recent INSERT, UPDATE or DELETE,
 * whichever statement res came from (the engine keeps one count per
 * connection).  conn must not be NULL.
 */
long long SQLITEAffectedRows(void *conn, void * /*res*/) {
    return static_cast<long long>(sqlite3_changes(static_cast<SQLITEConnection *>(conn)->database));
}

/* Releases a result record and its table; NULL does nothing. */
void SQLITEFreeResult(void *res) {
    if (res) ResultRelease{}(as_result(res));
}

/* Data rows of the result; 0 for NULL. */
int SQLITENumRows(void *res) { return res ? as_result(res)->rows : 0; }

/*
 * Stores the cursor's row in *row and moves the cursor on: 0, or -1 when
 * the cursor is negative or past the last row (then nothing changes).
 */
int SQLITEFetchRow(void *res, int *row) {
    SqliteResult *r = as_result(res);
    if (!r || !row) return -1;
    if (r->cursor < 0 || r->cursor >= r->rows) return -1;
    *row = r->cursor++;
    return 0;
}

/* Puts the cursor at row, any value; 0 rewinds.  res must not be NULL. */
void SQLITESetRowCursor(void *res, int row) { as_result(res)->cursor = row; }

/*
 * The text of row in the column called name, letter case ignored; with
 * several such columns the last one counts.  SQL NULL reads as "".  The text
 * is borrowed from the result.  NULL for a null result or name, a row out of
 * range, or no such column (an empty result has no column names).
 */
const char *SQLITEFetchField(void *res, int row, const char *name) {
    SqliteResult *r = as_result(res);
    if (!r || !name || r->columns < 1) return nullptr;
    if (row < 0 || row >= r->rows) return nullptr;
    const int found = find_column(r, name);
    if (found < 0) return nullptr;
    const char *value = cell(r, row, found);
    return value ? value : kEmpty;
}

/* ---- Column access ---------------------------------------------------- */

/* Columns of the result; 0 for NULL and for a result without rows. */
int SQLITENumFields(void *res) { return res ? as_result(res)->columns : 0; }

/* The header-row name of column (borrowed); NULL for NULL or out of range. */
const char *SQLITEFieldName(void *res, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || column < 0 || column >= r->columns) return nullptr;
    return r->table[column];
}

/* The text at row, column (borrowed), SQL NULL as ""; NULL out of range. */
const char *SQLITEFetchFieldByIndex(void *res, int row, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || !in_range(r, row, column)) return nullptr;
    const char *value = cell(r, row, column);
    return value ? value : kEmpty;
}

/* 1 when row, column holds SQL NULL, 0 for a value, -1 out of range. */
int SQLITEFieldIsNull(void *res, int row, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || !in_range(r, row, column)) return -1;
    return cell(r, row, column) == nullptr ? 1 : 0;
}

/* ---- Escaping --------------------------------------------------------- */

/*
 * Writes in with every single quote doubled (the engine's %q) into out,
 * which holds size bytes, size at least 1; length is ignored, the whole
 * string is escaped.  Text that does not fit is cut to at most size - 1
 * bytes, never between the two quotes of a pair, so out always holds a
 * complete escaped text, terminated.  Room for 2 * strlen(in) + 1 bytes
 * always suffices.  Returns the bytes written without the terminator, or -1
 * without memory (out untouched).  A size below 1 writes nothing and gives 0.
 */
int SQLITEEscapeString(char *out, int size, const char *in, int /*length*/) {
    if (size < 1) return 0;
    engine_text escaped(sqlite3_mprintf("%q", in));
    if (!escaped) return -1;
    std::size_t n = whole_cut(escaped.get(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, escaped.get(), n);
    out[n] = '\0';
    return static_cast<int>(n);
}

/*
 * A new zero-filled buffer of 2 * strlen(in) + 1 bytes holding in escaped
 * as SQLITEEscapeString does; the caller frees it with free().  NULL for a
 * null in or without memory for the buffer; when only the escaping runs out
 * of memory the buffer comes back as an empty string.
 */
char *SQLITEEscapeStrAlloc(const char *in) {
    if (!in) return nullptr;
    std::size_t n = std::strlen(in);
    auto *out = static_cast<char *>(std::calloc(2 * n + 1, 1));
    if (!out) return nullptr;
    SQLITEEscapeString(out, static_cast<int>(2 * n + 1), in, static_cast<int>(n));
    return out;
}

/*
 * Copies a condition to out, escaping as one literal everything strictly
 * between its first and its last single quote; out must hold
 * 2 * strlen(in) + 1 bytes.  Returns 0 after escaping; strlen(in) when there
 * is nothing to escape (no quote, or the literal '' is empty) and in is
 * copied unchanged; -1 for a lone quote (logged, out untouched), without
 * memory for the copy of the literal (out untouched), or when the escaping
 * runs out of memory (out left an empty string).
 */
int SQLITEEscapeCondition(const char *in, char *out) {
    std::string_view text(in);
    std::size_t first = text.find('\'');
    if (first == std::string_view::npos) {
        std::memcpy(out, in, text.size() + 1);
        return static_cast<int>(text.size());
    }
    std::size_t last = text.rfind('\'');
    if (last == first) {
        DRAVDB_LOG(" missing terminating ' character");
        return -1;
    }
    if (last == first + 1) {
        std::memcpy(out, in, text.size() + 1);
        return static_cast<int>(text.size());
    }

    /* The escaper takes a terminated string, so the literal needs its own copy. */
    std::string_view inner = text.substr(first + 1, last - first - 1);
    dravdb::unique_malloc<char> literal(static_cast<char *>(std::malloc(inner.size() + 1)));
    if (!literal) return -1;
    std::memcpy(literal.get(), inner.data(), inner.size());
    literal.get()[inner.size()] = '\0';

    std::size_t head = first + 1;
    std::memcpy(out, in, head);
    /* The room left always holds the escaped literal, so nothing is cut. */
    int room = static_cast<int>(2 * text.size() + 1 - head);
    int written = SQLITEEscapeString(out + head, room, literal.get(), static_cast<int>(inner.size()));
    if (written < 0) {
        out[0] = '\0';
        return -1;
    }
    std::string_view tail = text.substr(last);
    std::memcpy(out + head + static_cast<std::size_t>(written), tail.data(), tail.size() + 1);
    return 0;
}

/*
 * Escapes in for a LIKE pattern whose escape character is the backslash:
 * '\' becomes "\\", '%' and '_' get one '\' before them.  size must be at
 * least 2 * strlen(in) + 1 taken as unsigned, which always holds the whole
 * output; otherwise, or for a null out or in, nothing is written, the call
 * is logged and 0 returned.  Returns the count: input bytes plus one for
 * each '%' and '_' (not the output length, which also counts the extra '\'
 * of each backslash).  A size negative as an int writes the empty string.
 */
int SQLITEEscapeBackslash(char *out, int size, const char *in) {
    if (!out || !in || static_cast<unsigned>(size) < 2 * std::strlen(in) + 1) {
        DRAVDB_LOG(" Bad parameters.");
        return 0;
    }
    int count = 0;
    std::size_t w = 0;
    for (const char *p = in; *p && count < size; ++p) {
        switch (*p) {
        case '\\':
            out[w++] = '\\';
            out[w++] = '\\';
            count += 1;
            break;
        case '%':
        case '_':
            out[w++] = '\\';
            out[w++] = *p;
            count += 2;
            break;
        default:
            out[w++] = *p;
            count += 1;
            break;
        }
    }
    out[w] = '\0';
    return count;
}

/* SQLite keeps blobs as they are; there is no bytea text form to make. */
unsigned char *SQLITEBlogEncode(const unsigned char * /*from*/, size_t /*length*/, size_t * /*outlength*/) {
    return nullptr;
}

unsigned char *SQLITEBlogDecode(const unsigned char * /*text*/, size_t * /*outlength*/) { return nullptr; }

/* Nothing of this backend needs freeing this way: returns ptr, frees nothing. */
void *SQLITEFreemem(void *ptr) { return ptr; }

}  // extern "C"
