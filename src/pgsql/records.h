/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's records, private to the library: the result
 * record that a result handle of the PostgreSQL engine carries, the escaping
 * settings of a connection, and the library's own state of a connection it
 * opened.  The tests include this header rather than mirror the layouts.
 */
#ifndef DRAVDB_PGSQL_RECORDS_H
#define DRAVDB_PGSQL_RECORDS_H

#include <libpq-fe.h>

#include <cstddef>
#include <type_traits>

#include "common/attachments.h"
#include "common/column_index.h"
#include "common/holding.h"
#include "engines.h"

namespace dravdb::pgsql {

/* How text is escaped for one connection: its client encoding (libpq's
 * encoding id) and whether its string literals are standard (backslash is
 * an ordinary character). */
struct Charset {
    int encoding;
    bool standard_strings;
};

/* The by-name index of a result, in memory PQresultAlloc takes from the
 * result, so that PQclear releases it. */
struct NameIndex {
    ColumnIndex index;
    const char **name; /* per column: PQfname */
    bool *plain;       /* per column: the name is its own folding (no capital, no '"', ASCII) */
};

/* A connection's statement cache (cache.cpp). */
struct PgCache;

/*
 * The library's state of a connection it opened: the reason for a failure
 * that the library itself found (shown by ErrorGet in place of libpq's
 * text until the next call on the connection), what lives on the
 * connection, and what holds it.  Kept in a registry by connection, so
 * that calls given only the PGconn find it; a connection made elsewhere has
 * none and behaves as libpq has it.  All zero is a fresh state.
 */
struct ConnState {
    char *error;          /* the library's reason, or null */
    char sqlstate[6];     /* the last statement's SQLSTATE when it failed; "" after a success */
    bool commit_in_doubt; /* the connection was lost while a commit was on its way */
    bool in_block;        /* inside a transaction block after the last statement that came back */
    bool lost;            /* the last statement failed with the connection gone */
    bool committed;       /* a statement of the caller's ended outside a transaction block, not rolled back */
    PGcancel *cancel;     /* for DRAVDBCancel from another thread; remade after a reset */
    /* Bumped by every reset (PGSQLPConnect's, the only one the
     * library makes): a statement prepared under another generation no
     * longer exists on the server. */
    unsigned generation;
    /* The prepared statements, streams and bulk loads made on the
     * connection; released before it is finished. */
    AttachmentList attachments;
    /* The result stream or bulk load in the middle of its statement, if
     * any (common/holding.h).  Its give_up cancels or ends the statement,
     * the holder then failing; a transaction block it was in may be left
     * failed, for the caller to roll back. */
    Hold hold;
    /* Notifications and notices (notify.cpp).  A notification that libpq
     * handed over but that could not be copied out (no memory) waits here
     * for the next wait, ahead of libpq's queue. */
    PGnotify *unsent;
    bool listens; /* the session may be listening: a wait was made on it, or a notification came */
    /* The caller's notice handler, or null; and the receiver that was in
     * place before the first one was set (libpq's default), put back when
     * it is removed. */
    void (*notice_fn)(void *ctx, const char *sqlstate, const char *message);
    void *notice_ctx;
    PQnoticeReceiver default_receiver;
    /* The statement cache (cache.cpp), or null while it is off. */
    PgCache *cache;
};

/* The room of a server-side statement name of the library's. */
constexpr std::size_t kStatementNameRoom = 64;

/*
 * A prepared statement of the library's.  Its server-side name is unique
 * in the process and across processes, since behind a pooler server
 * sessions are shared by several clients and outlive them: the pid tells
 * a forked child from its parent, a random number drawn once per process
 * tells it from an earlier process that had the same pid (every container
 * restart), and a counter the statements of one process apart.  The text is
 * kept to prepare it again: after a reset of the connection, and where the
 * server session it was prepared on is not the one an execute reaches.
 */
struct PgStatement {
    DRAVDBStatement head;
    Attachment link;
    ConnState *state;    /* the connection's state; null once it closed */
    unsigned generation; /* the connection's generation it was prepared in */
    int fields;          /* the columns its rows have (0: it returns none); -1 until described */
    char name[kStatementNameRoom];
    char *sql; /* in the same block, after the record */
};

}  // namespace dravdb::pgsql

/* A backend result: what PGSQLExecute hands out through its result pointer. */
struct PGSQLResult {
    PGresult *result;                /* the statement's libpq result, owned */
    int cursor;                      /* row the next PGSQLFetchRow hands out */
    int rows;                        /* PQntuples, kept: the result never changes */
    int columns;                     /* PQnfields */
    dravdb::pgsql::NameIndex *names; /* by-name index; null until the first by-name read */
    bool no_index;                   /* the index could not be had: PQfnumber answers */
    dravdb::pgsql::Charset charset;  /* the connection's escaping settings when it was made */
    /* Results of bound parameters, prepared statements and streams hold
     * their bytea fields decoded to the bytes, in place, each followed by a
     * NUL.  bytea_slot: per column, its place among the bytea columns or
     * -1; null when the result holds nothing decoded.  bytea_length: the
     * byte counts, bytea_columns per row. */
    const int *bytea_slot;
    const int *bytea_length;
    int bytea_columns;
};
static_assert(std::is_standard_layout_v<PGSQLResult>);
static_assert(offsetof(PGSQLResult, result) == 0 && offsetof(PGSQLResult, cursor) == sizeof(PGresult *),
              "the libpq result, then the row cursor");

#endif
