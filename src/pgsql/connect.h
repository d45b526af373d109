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

/*
 * PQsetdbLogin's arguments as a list: the database name first, expanded as
 * PQsetdbLogin expands it, then host, user and password, each of which
 * wins over the string where it is given (not null, not empty).  Defaults
 * of the library's own go before the database name, so that the caller's
 * string, URI and arguments win over them.
 */
ConnectParams login_params(const char *host, const char *user, const char *password, const char *dbname) noexcept;

/* What a connect or a reset gave. */
struct ConnectOutcome {
    PGconn *conn = nullptr; /* the connection; null only without memory for libpq's record */
    bool ok = false;        /* conn is connected; otherwise the caller logs why and finishes it */
    char sqlstate[6] = "";  /* of the failure: the last host's ("" after a success) */
    bool retryable = false; /* a host's failure was one that trying again may mend */
    std::string text;       /* libpq's messages of the failure, every host's, as they came */

    /* The text, or a fixed one when there was no memory to keep it. */
    const char *reason() const noexcept { return text.empty() ? "out of memory" : text.c_str(); }
};

/*
 * Opens a connection from params, as PQconnectdbParams with expand_dbname
 * would, connect_timeout included (each host or address gets that long,
 * then the next host is tried).  Fills *out: on success conn and ok; on
 * failure conn (not connected, for the caller to finish) and the SQLSTATE:
 * the server's own where a server refused (28P01, 3D000, 53300, 57P03 ...),
 * 08001 where libpq reached none that fits (nothing listening, a timeout,
 * target_session_attrs not met), 28P01 for a password that none gave.
 */
void connect_polled(const ConnectParams &params, ConnectOutcome *out) noexcept;

/*
 * Resets conn (PQresetStart), polled and judged the same way; conn stays
 * the same object, connected or not (a timeout ends the reset: the object
 * cannot move on to another host).  true when it is connected again.
 */
bool reset_polled(PGconn *conn, ConnectOutcome *out) noexcept;

}  // namespace dravdb::pgsql

#endif
