/* SPDX-License-Identifier: MIT */
/*
 * What a pool asks of a PostgreSQL connection about its server: what the
 * connection was asked for (target_session_attrs, as libpq has it in
 * effect), the server's role now, and, for reads that must see a commit,
 * where the connection's last commit stands in the WAL and whether a
 * server has replayed that far.  The role is free where the server
 * reports it: since PostgreSQL 14 a server sends in_hot_standby and
 * default_transaction_read_only with the answer to any statement after
 * they change (on a promotion, the first answer after it), and libpq
 * keeps them; a pooler in between may pass on only those of its first
 * server connection, which the asked form corrects.  The library's own
 * statements here leave the connection's commit record as it was.
 */
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "calls.h"
#include "connection.h"
#include "engines.h"
#include "records.h"

namespace dravdb::pgsql {
namespace {

struct OptionsFree {
    void operator()(PQconninfoOption *o) const noexcept { PQconninfoFree(o); }
};

bool is_on(const char *v) { return v && std::strcmp(v, "on") == 0; }

/* Runs one of the library's statements, its one-row answer given back, the
 * connection's commit record untouched. */
unique_pgresult ask(PGconn *conn, const char *sql) {
    ConnState *s = state_of(conn);
    const bool committed = s && s->committed;
    unique_pgresult r = run_statement(conn, sql);
    if (s) s->committed = committed;
    if (r && PQntuples(r.get()) != 1) r.reset();
    return r;
}

}  // namespace

/* libpq's options of the connection are those in effect, wherever each
 * came from: the string or URI, an argument, the environment
 * (PGTARGETSESSIONATTRS) or the default. */
int session_target(void *conn) {
    std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfo(as_conn(conn)));
    if (!options) return -1;
    for (const PQconninfoOption *o = options.get(); o->keyword; ++o) {
        if (std::strcmp(o->keyword, "target_session_attrs") != 0) continue;
        const std::string_view v = o->val ? o->val : "";
        if (v == "read-write") return kTargetReadWrite;
        if (v == "primary") return kTargetPrimary;
        if (v == "read-only") return kTargetReadOnly;
        if (v == "standby") return kTargetStandby;
        if (v == "prefer-standby") return kTargetPreferStandby;
        return kTargetAny;
    }
    return kTargetAny;
}

/* As libpq's target_session_attrs reads a server: a session is read-only
 * on a standby or where its transactions default to read-only. */
int server_role(void *conn, bool asked) {
    PGconn *c = as_conn(conn);
    if (asked) {
        const unique_pgresult r = ask(c, "SELECT pg_is_in_recovery(), current_setting('transaction_read_only')");
        if (!r) return -1;
        const bool standby = std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
        return (standby ? kRoleStandby : 0) | (standby || is_on(PQgetvalue(r.get(), 0, 1)) ? kRoleReadOnly : 0);
    }
    if (PQstatus(c) != CONNECTION_OK) return -1;
    const char *hot = PQparameterStatus(c, "in_hot_standby");
    const char *read_only = PQparameterStatus(c, "default_transaction_read_only");
    if (!hot || !read_only) return kRoleUnknown;
    const bool standby = is_on(hot);
    return (standby ? kRoleStandby : 0) | (standby || is_on(read_only) ? kRoleReadOnly : 0);
}

int commit_position(void *conn, char *buf, int size) {
    PGconn *c = as_conn(conn);
    const ConnState *s = state_of(c);
    if (!s || !s->committed) {
        set_reason_state(c, "nothing has been committed on this connection yet", "55000");
        return -1;
    }
    if (is_on(PQparameterStatus(c, "in_hot_standby"))) {
        set_reason_state(c, "a standby commits nothing of its own: take the position on the primary", "55000");
        return -1;
    }
    /* Where WAL is inserted, which is past the commit's record; the write
     * position can lie before it (synchronous_commit off leaves the record
     * in the server's buffers), and a standby at that position would not
     * have the commit. */
    const unique_pgresult r = ask(c, "SELECT pg_current_wal_insert_lsn()");
    if (!r) return -1;
    const char *lsn = PQgetvalue(r.get(), 0, 0);
    const std::size_t n = std::strlen(lsn);
    if (n + 1 > static_cast<std::size_t>(size)) {
        set_reason_state(c, "the position does not fit in the room given", "HY090");
        return -1;
    }
    std::memcpy(buf, lsn, n + 1);
    return 0;
}

/* A standby has what it has replayed; a primary has all it wrote. */
int has_replayed(void *conn, const char *position) {
    char sql[160];
    std::snprintf(sql, sizeof sql,
                  "SELECT CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn() ELSE pg_current_wal_insert_lsn() "
                  "END >= '%.40s'::pg_lsn",
                  position);
    const unique_pgresult r = ask(as_conn(conn), sql);
    if (!r) return -1;
    return std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0 ? 1 : 0;
}

}  // namespace dravdb::pgsql
