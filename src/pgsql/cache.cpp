/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's statement cache: the texts that
 * DRAVDBExecuteParams and DRAVDBExecuteStream run again kept as
 * server-side prepared statements of the session, so that the server
 * parses and plans them once.  Kept in the connection's state, not in its
 * list of attachments: a pool that hands the connection on keeps them, and
 * the statements of one lease serve the next.  A reset of the connection
 * (a new session) leaves the names, which are prepared again on their
 * next run; so is a statement the server threw away.
 *
 * Behind a pooler in transaction mode a client's statements reach server
 * sessions that did not prepare them: the cache is off unless the caller
 * turns it on.
 */
#include <libpq-fe.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "calls.h"
#include "common/statement_cache.h"
#include "connection.h"
#include "dravdb.h"
#include "escape.h"
#include "lexer.h"
#include "placeholders.h"
#include "records.h"
#include "results.h"

namespace dravdb::pgsql {

/* A text's server-side statement. */
struct Prepared {
    char name[kStatementNameRoom]; /* its name on the server */
    unsigned generation;           /* the connection's generation it was prepared in */
    int highest;                   /* the text's highest $n, as check_text read it */
    Charset charset;               /* the settings the text was read with */
    bool anew;                     /* the server refused it inside a block: prepared anew on its next run */
    bool held;                     /* and the server still holds the old one (its plan changed) */
};

struct PgCache : StatementCache<Prepared> {};

namespace {

constexpr char kNoMemory[] = "out of memory";

/* A statement given up: deallocated, while it lives in this session. */
void give_up(PGconn *c, const ConnState *s, const Prepared &p) noexcept {
    if (p.generation == s->generation) deallocate_name(c, p.name);
}

/* The types the statement is prepared with: bytea where a value is
 * binary (as DRAVDBExecuteParams binds it), inferred elsewhere. */
bool prepare_for(PGconn *c, Prepared *p, const char *sql, int nparams, std::uint64_t binary) noexcept {
    Oid few[64];
    const int typed = binary ? (nparams < 64 ? nparams : 64) : 0;
    for (int i = 0; i < typed; ++i) few[i] = (binary >> i) & 1 ? kByteaOid : 0;
    return prepare_named(c, p->name, sql, typed, typed ? few : nullptr, true);
}

bool same_charset(const Charset &a, const Charset &b) noexcept {
    return a.encoding == b.encoding && a.standard_strings == b.standard_strings;
}

}  // namespace

const char *cached_statement(PGconn *c, ConnState *s, const char *sql, int nparams, const char *const *values,
                             const int *lengths, int *status) noexcept {
    *status = 0;
    /* A failed block takes nothing but its rollback: the plain way says so. */
    const PGTransactionStatusType t = PQtransactionStatus(c);
    if (t != PQTRANS_IDLE && t != PQTRANS_INTRANS) return nullptr;
    std::uint64_t binary = 0;
    if (!binary_pattern(nparams, values, lengths, &binary)) return nullptr;
    auto *slot = s->cache->newest(sql, binary);
    CacheKey key{};
    if (!slot) {
        key = cache_key(sql, binary);
        slot = s->cache->find(key);
    }
    const Charset cs = charset_of(c);
    if (slot && same_charset(slot->payload.charset, cs)) {
        Prepared &p = slot->payload;
        if (nparams != p.highest) {
            refuse_count(c, p.highest, nparams);
            *status = -1;
            return nullptr;
        }
        if (p.anew || p.generation != s->generation) {
            if (p.anew && p.held) give_up(c, s, p);
            new_statement_name(p.name);
            p.generation = s->generation;
            p.anew = p.held = false;
            if (!prepare_for(c, &p, sql, nparams, binary)) {
                p.anew = true;
                *status = -1;
                return nullptr;
            }
        }
        *status = 1;
        return p.name;
    }
    /* A text run for the first time (or with other settings) is checked as
     * the plain way checks it; COPY is left to the plain way. */
    int highest = 0;
    if (!check_text(c, sql, &highest, Statements::kOne)) {
        *status = -1;
        return nullptr;
    }
    if (highest != nparams) {
        refuse_count(c, highest, nparams);
        *status = -1;
        return nullptr;
    }
    if (sql::lex::word_is(sql::pg_first_word(sql, cs.standard_strings, scan_chars(cs)), "copy")) return nullptr;
    if (!key.text) key = cache_key(sql, binary);
    if (auto *old = s->cache->find(key)) {
        /* The same text read with other settings: replaced. */
        give_up(c, s, old->payload);
        s->cache->remove(old);
    }
    slot = s->cache->insert(key, [&](const Prepared &p) { give_up(c, s, p); });
    if (!slot) {
        set_reason(c, kNoMemory);
        *status = -1;
        return nullptr;
    }
    Prepared &p = slot->payload;
    new_statement_name(p.name);
    p.generation = s->generation;
    p.highest = highest;
    p.charset = cs;
    p.anew = p.held = false;
    if (!prepare_for(c, &p, sql, nparams, binary)) {
        s->cache->remove(slot);
        *status = -1;
        return nullptr;
    }
    *status = 1;
    return p.name;
}

bool cached_refused(PGconn *c, ConnState *s, const char *sql, int nparams, const char *const *values,
                    const int *lengths, const PGresult *result) noexcept {
    const char *code = result_sqlstate(result);
    const bool plan_changed = std::strcmp(code, "0A000") == 0;
    if (!plan_changed && std::strcmp(code, "26000") != 0) return false;
    std::uint64_t binary = 0;
    if (!binary_pattern(nparams, values, lengths, &binary)) return false;
    auto *slot = s->cache->find(cache_key(sql, binary));
    if (!slot) return false;
    Prepared &p = slot->payload;
    if (PQtransactionStatus(c) != PQTRANS_IDLE) {
        /* The server has failed the block: the caller sees its error, and
         * the next run prepares the text anew (a plan that changed is
         * deallocated then, once the block has ended). */
        p.anew = true;
        p.held = plan_changed;
        return false;
    }
    if (plan_changed) deallocate_name(c, p.name);
    new_statement_name(p.name);
    return prepare_for(c, &p, sql, nparams, binary);
}

void drop_cache(PGconn *c, ConnState *s, bool on_server) noexcept {
    (void)set_capacity(s->cache, 0, [&](const Prepared &p) {
        if (on_server) give_up(c, s, p);
    });
}

int set_statement_cache(void *conn, int capacity) {
    PGconn *c = as_conn(conn);
    ConnState *s = nullptr;
    if (!take_connection(c, &s)) return -1;
    if (!s) return -1; /* not a connection of the library's */
    if (set_capacity(s->cache, capacity, [&](const Prepared &p) { give_up(c, s, p); })) return 0;
    set_reason(c, kNoMemory);
    return -1;
}

}  // namespace dravdb::pgsql
