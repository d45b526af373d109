/* SPDX-License-Identifier: MIT */
/*
 * How the PostgreSQL backend opens and resets its connections: one worker
 * that hands libpq a keyword/value list (PQconnectStartParams), polls the
 * connect to its end with the server's errors in libpq's verbose form, and
 * tells from what libpq reported of each host it tried the SQLSTATE of a
 * failure and whether trying again may succeed.  Every connect of the
 * backend goes through it: the plain and the persistent connects (and the
 * persistent connection's reset), the URI's, and so a pool's.  Nothing
 * here logs; the connection file (pgsql.cpp) does.
 */
#ifndef DRAVDB_PGSQL_CONNECT_H
#define DRAVDB_PGSQL_CONNECT_H

#include <libpq-fe.h>

#include <string>
#include <vector>

namespace dravdb::pgsql {

/*
 * The keywords and values of one connect, in the order libpq reads them: a
 * later value wins over an earlier one, a null or empty value counts as
 * none, and the first "dbname" is expanded when it is a connection string
 * or a URI, so that what the string says wins over what comes before it
 * and loses to what comes after it.  The PG... variables of the
 * environment fill in only what no keyword gave.  The strings are the
 * caller's and must outlive the connect.
 */
class ConnectParams {
public:
    static constexpr int kMax = 24; /* pairs */

    /* false, with nothing added, when the list is full. */
    bool add(const char *keyword, const char *value) noexcept;
    const char *const *keywords() const noexcept { return keywords_; }
    const char *const *values() const noexcept { return values_; }

private:
    const char *keywords_[kMax + 1] = {};
    const char *values_[kMax + 1] = {};
    int n_ = 0;
};

/* What a pool asks of one of its connects beyond the name. */
struct PoolAsk {
    int place;         /* the entry of the name's server list to begin at (modulo its length); -1: the first */
    bool standby_only; /* a standby only, whatever the name asks (prefer-standby's trial) */
};

/*
 * The keyword list of one connect, and the texts it points into.  In
 * libpq's order, where a later value wins:
 *   1. the library's defaults (kDefaults in connect.cpp: keepalives,
 *      tcp_user_timeout, connect_timeout), each only where the environment
 *      gives it no value of its own, since a keyword wins over a PG...
 *      variable;
 *   2. the database name, expanded as PQsetdbLogin expands it, without
 *      its load_balance_hosts, which libpq 15 would refuse;
 *   3. host, user and password, each where it is given (not null, not
 *      empty);
 *   4. for a connection asked for a standby (target_session_attrs from the
 *      string or PGTARGETSESSIONATTRS), options that make its session
 *      read-only, so that it takes no writes once its server is promoted;
 *   5. the host, hostaddr and port lists in effect (from the string, the
 *      host argument or PGHOST, PGHOSTADDR, PGPORT) reordered together:
 *      shuffled for load_balance_hosts=random (from the string or
 *      PGLOADBALANCEHOSTS), or for a pool begun at its place;
 *   6. for a pool's standby trial, target_session_attrs=standby.
 */
class ConnectSpec {
public:
    ConnectSpec(const char *host, const char *user, const char *password, const char *dbname,
                const PoolAsk *pool = nullptr) noexcept;
    ConnectSpec(const ConnectSpec &) = delete;
    ConnectSpec &operator=(const ConnectSpec &) = delete;

    /* Null when the connect may go ahead; else libpq's kind of text on why
     * not (a load_balance_hosts that is neither disable nor random), or
     * "out of memory". */
    const char *refusal() const noexcept { return refusal_; }
    const ConnectParams &params() const noexcept { return params_; }
    /* The entry of the server list in effect that entry `reached` of the
     * reordered list is; -1 for -1. */
    int entry_of(int reached) const noexcept;

private:
    void build(const char *host, const char *user, const char *password, const char *dbname, const PoolAsk *pool);
    bool reorder(const char *host, const char *string_host, const char *string_addr, const char *string_port,
                 bool random, const PoolAsk *pool);

    ConnectParams params_;
    std::string dbname_;     /* the name as libpq gets it */
    std::string options_;    /* the session made read-only */
    std::string lists_[3];   /* host, hostaddr, port, reordered */
    std::vector<int> order_; /* entry k of the reordered list is entry order_[k]; empty: not reordered */
    std::string refusal_text_;
    const char *refusal_ = nullptr;
};

/* What a connect or a reset gave. */
struct ConnectOutcome {
    PGconn *conn = nullptr; /* the connection; null only without memory for libpq's record */
    bool ok = false;        /* conn is connected; otherwise the caller logs why and finishes it */
    char sqlstate[6] = "";  /* of the failure: the last host's ("" after a success) */
    bool retryable = false; /* a host's failure was one that trying again may mend */
    int entry = -1;         /* after a success, the entry of the server list it reached (ConnectSpec::entry_of) */
    std::string text;       /* libpq's messages of the failure, every host's, as they came */

    /* The text, or a fixed one when there was no memory to keep it. */
    const char *reason() const noexcept { return text.empty() ? "out of memory" : text.c_str(); }
};

/*
 * Opens a connection from request, as PQconnectdbParams with expand_dbname
 * would, connect_timeout included (each host or address gets that long,
 * then the next host is tried).  Fills *out: on success conn and ok; on
 * failure conn (not connected, for the caller to finish) and the SQLSTATE:
 * the server's own where a server refused (28P01, 3D000, 53300, 57P03 ...),
 * 08001 where libpq reached none that fits (nothing listening, a timeout,
 * target_session_attrs not met), 28P01 for a password that none gave;
 * for a request that refuses, conn null and 08001.
 */
void connect_polled(const ConnectSpec &request, ConnectOutcome *out) noexcept;

/*
 * Resets conn (PQresetStart), polled and judged the same way; conn stays
 * the same object, connected or not (a timeout ends the reset: the object
 * cannot move on to another host).  true when it is connected again.
 */
bool reset_polled(PGconn *conn, ConnectOutcome *out) noexcept;

}  // namespace dravdb::pgsql

#endif
