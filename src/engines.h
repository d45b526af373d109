/* SPDX-License-Identifier: MIT */
/*
 * What an engine is to the rest of the library, and where the library
 * finds one.  Each backend describes itself in one constant Engine,
 * defined in its own directory (engine.cpp): its type code, the connect
 * names and URIs it claims, the 23-entry operation table whose layout the
 * ABI fixes, and the tables of the calls beyond it, one for each kind of
 * handle or object it hands out.  The registry (front/engines.cpp) lists
 * the descriptors; the front, the pool, statement completion and the
 * template calls look an engine up there and never name one.
 *
 * A handle carries its own copy of the 23-entry table and one pointer that
 * says what it is: a database handle points at its engine, a result handle
 * at the calls of its kind of result.  A uniform call tests its arguments
 * and makes one indirect call through the table or through that pointer;
 * the registry is asked only where a call is given a database type or a
 * name (the connects, the EX2 and EX3 calls), never per call on a handle.
 */
#ifndef DRAVDB_ENGINES_H
#define DRAVDB_ENGINES_H

#include <cstdarg>
#include <span>
#include <string_view>

#include "dravdb.h"

namespace dravdb {

struct Engine;

/* A notice handler, as DRAVDBSetNoticeHandler takes it. */
using NoticeHandler = void (*)(void *ctx, const char *sqlstate, const char *message);

/* What an engine does with one of its prepared statements. */
struct StatementOps {
    /* Runs it with nparams values (checked against the statement's count),
     * storing a new backend result through res when res is not null; 0 or
     * -1 with the reason on the statement's connection. */
    int (*execute)(DRAVDBStatement *st, int nparams, const char *const *values, const int *lengths, void **res);
    /* Releases the engine's side (when the connection is still open) and
     * the statement itself. */
    void (*free)(DRAVDBStatement *st);
    /* Runs it once per row, all rows or none (DRAVDBStatementExecuteMany):
     * the rows changed, or -1 with the reason on its connection. */
    long long (*execute_many)(DRAVDBStatement *st, int nrows, const char *const *values, const int *lengths);
};

/* The most texts a statement cache keeps (DRAVDBSetStatementCache). */
inline constexpr int kMostCachedStatements = 1 << 20;

/* What an engine does with one of its batches (DRAVDBBatch...).  Add and
 * run give 0, or -1 with the reason on the batch's connection; the front
 * has tested the arguments. */
struct BatchOps {
    int (*add)(DRAVDBBatch *b, const char *sql, int n, const char *const *values, const int *lengths);
    /* st is a statement of the batch's own connection. */
    int (*add_statement)(DRAVDBBatch *b, DRAVDBStatement *st, int n, const char *const *values, const int *lengths);
    /* Runs every statement added, storing statement i's new backend
     * result in results[i] (b->count slots, all set on success, none
     * kept on failure). */
    int (*run)(DRAVDBBatch *b, void **results);
    void (*free)(DRAVDBBatch *b); /* the batch itself, its results not included */
};

/* What an engine does with one of its bulk loads. */
struct BulkOps {
    int (*row)(DRAVDBBulk *b, const char *const *values, const int *lengths); /* 0, or -1 with the reason */
    long long (*end)(DRAVDBBulk *b); /* rows loaded or -1; frees b either way */
    void (*abort)(DRAVDBBulk *b);    /* loads nothing; frees b */
};

}  // namespace dravdb

/* The head of every prepared statement: each engine's statement record
 * begins with it. */
struct DRAVDBStatement {
    const dravdb::Engine *engine; /* the engine: its statement calls, and the kind of result they make */
    int nparams;                  /* the highest $n of the text */
    void *conn;                   /* the backend connection; null once it closed */
};

/* The head of every batch.  The backend keeps its statements; the front
 * keeps the result handles of a run, which the batch lends out. */
struct DRAVDBBatch {
    const dravdb::Engine *engine; /* the engine: its batch calls */
    void *conn;                   /* the backend connection; null once it closed */
    int count;                    /* statements added */
    DRAVDBHandle *results;        /* after a run that succeeded: count result handles, lent out; else null */
};

/* The head of every bulk load. */
struct DRAVDBBulk {
    const dravdb::Engine *engine; /* the engine: its bulk calls */
    void *conn;                   /* the backend connection; null once it closed */
};

namespace dravdb {

/*
 * The EX escaping calls, for what a handle's second field is: its
 * connection, or for a result the connection that made it.  SQLite escapes
 * alike everywhere; PostgreSQL for the connection's encoding and string
 * setting.  h is the handle's second field, null for the persistent handle
 * after its close.  The contracts are those of the table's entries 14, 15,
 * 16 and 22.
 */
struct HandleEscaping {
    int (*backslash)(void *h, char *out, int size, const char *in);          /* DRAVDBEscapeBackslashEX */
    int (*string)(void *h, char *out, int size, const char *in, int length); /* DRAVDBEscapeStringEX */
    int (*condition)(void *h, const char *in, char *out);                    /* EscapeConditionEX */
    char *(*str_alloc)(void *h, const char *in);                             /* DRAVDBEscapeStrAllocEX */
};

/*
 * The calls of a database handle beyond the 23-entry table, whose layout
 * is fixed and full.  conn is the handle's backend connection, never null:
 * the front answers for a handle without one.
 */
struct DatabaseCalls {
    HandleEscaping escape; /* for the connection's settings */
    /* A template expanded for the connection, or null with the reason set. */
    char *(*expand_template)(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values);
    /* Makes text the reason that ErrorGet gives until the next call. */
    void (*set_error)(void *conn, const char *text);
    /* The same with the SQLSTATE that ErrorSQLState gives for it (a
     * literal: it may be kept by its address). */
    void (*set_error_state)(void *conn, const char *text, const char *sqlstate);
    /* Whether the connection may run a statement now: 0, its last reason
     * cleared; -1 with the holder's reason (SQLSTATE 55000) while a result
     * stream or a bulk load holds it.  For the calls that decide in the
     * front before they run SQL through the table. */
    int (*take)(void *conn);
    /* 1 inside a transaction (also one that a failed statement aborted), 0
     * outside, -1 when the connection cannot tell (it is broken). */
    int (*in_transaction)(void *conn);
    /* Bound parameters, as DRAVDBExecuteParams: a new backend result through
     * res (which may be null: then none is kept). */
    int (*execute_params)(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                          void **res);
    /* A new statement on the connection, or null with the reason. */
    DRAVDBStatement *(*prepare)(void *conn, const char *sql);
    /* The highest $n of sql as prepare counts it, or -1 with the reason
     * where prepare would refuse the text; nothing reaches a server. */
    int (*param_count)(void *conn, const char *sql);
    /* A new result stream through res (never null), or -1 with the reason;
     * its result handle is of the engine's stream kind. */
    int (*execute_stream)(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                          void **res);
    /* A new bulk load into table, or null with the reason. */
    DRAVDBBulk *(*bulk_begin)(void *conn, const char *table, int ncolumns, const char *const *columns);
    /* The last inserted row's id, or -1 with the reason. */
    long long (*last_insert_id)(void *conn);
    /* name quoted as an identifier for the connection (free it), or null. */
    char *(*quote_identifier)(void *conn, const char *name);
    /* The connection's last failure as an SQLSTATE ("" after a success). */
    const char *(*sqlstate)(void *conn);
    /* Whether running its transaction again may succeed: 1 or 0. */
    int (*retryable)(void *conn);
    /* 1 when the last statement lost the connection while it may have
     * committed (a COMMIT on its way): its outcome is unknown and it must
     * not run again; else 0.  Null for an engine whose commits are never
     * in doubt: then 0. */
    int (*commit_in_doubt)(void *conn);
    /* Begins a transaction in the modes of flags (DRAVDB_TX_..., a
     * combination the front has accepted): 0, or -1 with the reason. */
    int (*begin_with)(void *conn, int flags);
    /* A cancel of its running statement, from any thread: 0 or -1. */
    int (*cancel)(void *conn);
    /* Ends everything that lives on the connection besides it, as closing
     * it would, but with the connection left open, so that a pooled
     * connection is handed on with nothing of its last holder's: result
     * streams (they then report -2; PostgreSQL cancels the statement), bulk
     * loads (they load nothing and every later call fails) and prepared
     * statements (the engine's side released: finalized, deallocated on the
     * server; they can then only be freed), the notice handler (the
     * engine's default again), and on PostgreSQL the notifications not yet
     * taken and, where the holder listened (it waited, or some came), the
     * session's LISTENs.  A transaction may be left failed by it, for the
     * caller to roll back; PostgreSQL rolls a failed one back itself before
     * it deallocates, since the server takes nothing else in it, and an
     * open one before it ends the LISTENs, which would otherwise wait for
     * its commit.  Null when the engine leaves nothing on a connection. */
    void (*end_attached)(void *conn);
    /* Whether end_attached has anything to end on conn: a local look, no
     * round trip, that a pool takes under its lock, so that the release
     * of a lease that left nothing costs no more.  A notification that
     * has come may be moved from the engine's queue to the connection's
     * own for end_attached to find.  Null with end_attached. */
    bool (*lease_left)(void *conn);
    /* What the connection was asked for (PostgreSQL: target_session_attrs,
     * from the string, the URI or the environment, as libpq has it in
     * effect): a SessionTarget; -1 when that cannot be told (no memory).
     * Null for an engine whose connections are never asked for a kind of
     * server (SQLite): then kTargetAny. */
    int (*session_target)(void *conn);
    /* The oldest notification not yet handed out (one block: free it),
     * waiting up to timeout_ms when none is there (0: no wait, below 0: no
     * limit); null with the reason "" when none came in time, else null
     * with the reason (DRAVDBNotificationWait). */
    DRAVDBNotification *(*notification_wait)(void *conn, int timeout_ms);
    /* The connection's socket, or -1.  Null for an engine without one:
     * then -1. */
    int (*socket)(void *conn);
    /* Sends the connection's notices to fn(ctx, sqlstate, message), or back
     * to the engine's default for a null fn: 0, or -1.  Null for an engine
     * that has no notices: then every handler is taken and never called. */
    int (*set_notice_handler)(void *conn, NoticeHandler fn, void *ctx);
    /* The tables and views of the connection's schemas (DRAVDBTables): a
     * new backend result through res (never null), or -1 with the reason. */
    int (*tables)(void *conn, void **res);
    /* The columns of the table that table names unquoted (DRAVDBColumns);
     * as tables, the result without rows for an unknown name. */
    int (*columns)(void *conn, const char *table, void **res);
    /* A new batch on the connection (nothing sent), or null with the
     * reason. */
    DRAVDBBatch *(*batch_begin)(void *conn);
    /* Keeps up to capacity statement texts of execute_params and
     * execute_stream prepared, the least recently run one given up first;
     * 0 gives them all up.  0, or -1 with the reason. */
    int (*set_statement_cache)(void *conn, int capacity);
    /* The role of the connection's server: kRole... bits, or -1 when the
     * connection is broken.  With ask, from a statement (one round trip,
     * which also shows that the connection answers); without, at no cost,
     * from what the server reported with its last answer, or kRoleUnknown
     * where it reports nothing of it.  Null for an engine whose servers
     * have no roles: then 0. */
    int (*server_role)(void *conn, bool ask);
    /* The position of what the connection committed last, as text into
     * buf of size bytes (DRAVDBCommitPosition): 0, or -1 with the reason. */
    int (*commit_position)(void *conn, char *buf, int size);
    /* Whether the connection's server has what was committed up to
     * position, a text the front has checked: 1, 0 not yet, -1 with the
     * reason (the statement that asks failed).  Null for an engine whose
     * every connection sees every commit: then 1. */
    int (*has_replayed)(void *conn, const char *position);
};

/* What a connection was asked for, of the server and the session it
 * reaches (PostgreSQL's target_session_attrs). */
enum SessionTarget : int {
    kTargetAny = 0,
    kTargetReadWrite = 1,     /* a session that takes writes */
    kTargetPrimary = 2,       /* a server that is not in recovery */
    kTargetReadOnly = 3,      /* a session that takes no writes */
    kTargetStandby = 4,       /* a server in recovery */
    kTargetPreferStandby = 5, /* a standby where one is found, else any server */
};

/* The bits of a server's role (DatabaseCalls::server_role). */
constexpr int kRoleStandby = 1;  /* in recovery */
constexpr int kRoleReadOnly = 2; /* a new transaction is read-only (so on every standby) */
constexpr int kRoleUnknown = -2; /* not reported: ask */

/* The calls of a result handle beyond the 23-entry table; res is its
 * backend result, which each call tests for null itself. */
struct ResultCalls {
    HandleEscaping escape;                            /* for the settings of the connection that made it */
    int (*num_fields)(void *res);                     /* columns; 0 for none */
    const char *(*field_name)(void *res, int column); /* borrowed; null out of range */
    /* The field's text (borrowed); "" for SQL NULL; null out of range. */
    const char *(*fetch_field_by_index)(void *res, int row, int column);
    int (*field_is_null)(void *res, int row, int column); /* 1, 0, or -1 out of range */
    int (*field_index)(void *res, const char *name);      /* the column a by-name read finds, or -1 */
    int (*field_length)(void *res, int row, int column);  /* the value's bytes, or -1 out of range */
    int (*field_type)(void *res, int column);             /* the column's DRAVDB_VALUE_ code, or -1 out of range */
    /* The field as a double: the engine's own where it keeps one, else its
     * text read as a number; 0, or -1 (value untouched) for SQL NULL, no
     * number and out of range.  value is not null. */
    int (*field_double)(void *res, int row, int column, double *value);
};

/* A kind of result handle: the table it carries and its calls beyond it. */
struct ResultKind {
    const DRAVDBBackendOps *ops; /* the 23-entry table the handle copies */
    const ResultCalls *calls;    /* its calls beyond the table */
};

/* How a pool opens a connection when its database name is one of the
 * engine's URIs. */
struct UriPooling {
    bool by_uri_alone;        /* through DRAVDBConnectURI: the URI names all the connection needs */
    const char *when_no_user; /* else through DRAVDBConnect, with this user when the pool was given none */
};

/* One engine: everything the rest of the library asks of it. */
struct Engine {
    int type;              /* its database type: the code of include/dravdb.h */
    std::string_view name; /* as people write it */

    /* Which connect names are its (DRAVDBConnect, DRAVDBPConnect): those
     * that begin with one of name_prefixes; and when claims_other_names,
     * every name that no engine's prefixes claim (one engine does). */
    std::span<const std::string_view> name_prefixes;
    bool claims_other_names;
    /* The beginnings of its URIs (DRAVDBConnectURI), and how it opens one:
     * a new backend connection, or null with the reason in the thread's
     * connect error; the front has checked the scheme. */
    std::span<const std::string_view> uri_schemes;
    void *(*connect_uri)(const char *uri);
    UriPooling pooling;
    /* A pool's connect: the plain connect of host, user, password and
     * dbname, begun at entry *place of the server list that they name
     * (any number, taken modulo the list's length; -1 where a plain
     * connect begins), the entry reached written into *place; with
     * standby_only only a standby is taken, whatever the name asks.  A new
     * backend connection, or null with the reason in the thread's connect
     * error.  Null for an engine without server lists: the pool connects
     * as DRAVDBConnect does. */
    void *(*pool_connect)(const char *host, const char *user, const char *password, const char *dbname, int *place,
                          bool standby_only);

    const DRAVDBBackendOps *ops; /* the 23-entry table: what its initialiser copies into a handle */
    DatabaseCalls database;      /* its database handles' calls beyond the table */
    /* The modes that a transaction the library opens for writes (a pool
     * transaction not asked to be read-only) adds to the caller's, so
     * that a busy engine is met at the begin, where it can be waited
     * out, rather than at a write half-way (SQLite: IMMEDIATE); 0 for
     * none. */
    int write_begin_flags;
    /* The calls of the results its database handles and statements make;
     * their table is the engine's (a database handle's result copies the
     * handle's own). */
    const ResultCalls *results;
    ResultKind streams;      /* result streams: a table and calls of their own */
    StatementOps statements; /* its prepared statements' calls */
    BulkOps bulk;            /* its bulk loads' calls */
    BatchOps batches;        /* its batches' calls */

    /* The escaping that needs no connection: the EX2 calls are its table's
     * entries 14, 15, 16 and 22; DRAVDBQuoteIdentifierEX2 this. */
    char *(*quote_identifier)(const char *name);
    /* 1 when sql ends a statement by the engine's rules, else 0
     * (DRAVDBStatementComplete); sql is not null. */
    int (*statement_complete)(const char *sql);
    /* Template expansion without a connection: values read from a list (its
     * exported ...EscapeStringEX3, behind DRAVDBEscapeStringEX3), and from
     * an array checked against the template (DRAVDBExpandTemplateEX2);
     * with a connection it is database.expand_template. */
    char *(*expand_list)(const char *tmpl, va_list ap);
    char *(*expand_values)(const char *tmpl, int count, const DRAVDBTemplateValue *values);
};

/* ---- The registry (front/engines.cpp) ---------------------------------- */

/* The engine of a database type, or null for a type no engine has. */
const Engine *engine_of_type(int type) noexcept;
/* The engine that the connect calls choose for a connect name (not null). */
const Engine &engine_for_name(const char *name) noexcept;
/* The engine whose URI text is, by its scheme alone, or null. */
const Engine *engine_for_uri(const char *text) noexcept;
/* Why DRAVDBConnectURI refuses a text that is no engine's URI. */
const char *unknown_uri_reason() noexcept;

/* The calling thread's last failed connect, kept by the front for
 * DRAVDBConnectErrorGet, DRAVDBConnectErrorSQLState and
 * DRAVDBConnectErrorRetryable ("", "" and 0 after a success): its reason
 * (never with a password in it), its SQLSTATE and whether trying again may
 * succeed.  The backends and the pool set it where a connect fails. */
void set_connect_error(const char *reason, const char *sqlstate, bool retryable) noexcept;
void clear_connect_error() noexcept;

/* A new database handle of engine e for conn, a backend connection that e
 * opened (front.cpp); null without memory, conn then closed. */
DRAVDBHandle *adopt_connection(const Engine &e, void *conn) noexcept;

}  // namespace dravdb

#endif
