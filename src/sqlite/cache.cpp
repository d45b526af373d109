/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's statement cache: the texts that
 * DRAVDBExecuteParams and DRAVDBExecuteStream run again kept compiled
 * (SQLITE_PREPARE_PERSISTENT), reset and their bindings cleared after
 * each run, so that a text is parsed and planned once.  Kept in the
 * connection record, not in its list of attachments: a pool that hands
 * the connection on keeps them; the close finalizes them.  A stream that
 * runs a cached statement borrows it while it holds the connection, and
 * nothing else can run it meanwhile.  A PRAGMA, which acts when it is
 * compiled, is never cached, nor is a text holding COPY.
 */
#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>

#include "calls.h"
#include "common/statement_cache.h"
#include "connection.h"
#include "dravdb.h"
#include "dravdb_lexer.hpp"
#include "internal.h"
#include "placeholders.h"
#include "table.h"
#include "records.h"

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";

void finalize(const Kept &k) noexcept {
    sqlite3_finalize(k.stmt);
    std::free(k.numbers);
}

}  // namespace

const Kept *cached_statement(SQLITEConnection *rec, const char *sql, int nparams, int *status) {
    *status = 0;
    /* A compiled statement binds any value: no pattern. */
    auto *slot = rec->cache->newest(sql, 0);
    CacheKey key{};
    if (!slot) {
        key = cache_key(sql, 0);
        slot = rec->cache->find(key);
    }
    if (slot) {
        if (check_count(rec, slot->payload.n, nparams) < 0) {
            *status = -1;
            return nullptr;
        }
        *status = 1;
        return &slot->payload;
    }
    const std::string_view word = sql::sqlite_first_word(sql);
    if (sql::lex::word_is(word, "pragma") || sql::lex::word_is(word, "copy")) return nullptr;
    owned_stmt st;
    int n = 0;
    *status = -1;
    int count = 0;
    std::size_t room = 0;
    if (compile_to_keep(rec, sql, &st, &count, &room) < 0) return nullptr;
    /* The numbers, then the columns, in one block. */
    unique_malloc<int> numbers(
        static_cast<int *>(std::malloc(static_cast<std::size_t>(count) * sizeof(int) + room + 1)));
    if (!numbers) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    if (check_parameters(rec, st.get(), numbers.get(), &n) < 0 || check_count(rec, n, nparams) < 0) return nullptr;
    slot = rec->cache->insert(key, finalize);
    if (!slot) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    const KeptColumns columns = keep_columns(st.get(), numbers.get() + count);
    slot->payload = {st.release(), count, n, numbers.release(), columns};
    *status = 1;
    return &slot->payload;
}

void drop_cache(SQLITEConnection *rec) noexcept { (void)set_capacity(rec->cache, 0, finalize); }

int set_statement_cache(void *conn, int capacity) {
    SQLITEConnection *rec = as_record(conn);
    if (!take_connection(rec)) return -1;
    if (set_capacity(rec->cache, capacity, finalize)) return 0;
    set_reason(rec, kNoMemory);
    return -1;
}

}  // namespace dravdb::sqlite
