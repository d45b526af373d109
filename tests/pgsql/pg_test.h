// SPDX-License-Identifier: MIT
// Helpers for the PostgreSQL backend tests: connection parameters of the
// test server, owners of the backend's connections and results, and
// reading the server's statement log.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "env.h"
#include "owned.h"
#include "pgconn.h"
#include "pgserver.h"

namespace pgtest {

// Under AddressSanitizer libpq's strdup() and the like allocate without
// passing through the counting allocator, so live-block counts only add up
// in a plain build; in a sanitizer build the leak checker does that job.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLiveBlocksCounted = false;
#else
inline constexpr bool kLiveBlocksCounted = true;
#endif

inline dravdb_test::PgServer &server() { return dravdb_test::PgServer::instance(); }

using dravdb_test::Db;
using dravdb_test::PgTest;
using dravdb_test::Res;
using dravdb_test::ScopedEnv;
using dravdb_test::Stmt;

// host, user, password, database name; an empty optional is a null pointer.
struct Params {
    std::optional<std::string> host, user, password, db;

    static const char *c(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }
    void *connect() const { return PGSQLConnect(c(host), c(user), c(password), c(db)); }
    void *pconnect() const { return PGSQLPConnect(c(host), c(user), c(password), c(db)); }
};

// The test role over the socket.
inline Params socket_params(const std::string &db = server().dbname()) {
    return {server().socket_dir(), server().user(), server().password(), db};
}
inline Params tcp_params() { return {server().tcp_host(), server().user(), server().password(), server().dbname()}; }

// A connection the test owns, closed with PGSQLClose, and a result record,
// released with PGSQLFreeResult.
class Conn : public dravdb_test::Owned<void, PGSQLClose> {
public:
    using Owned::Owned;
    PGconn *pg() const { return static_cast<PGconn *>(get()); }
};
class Result : public dravdb_test::Owned<void, PGSQLFreeResult> {
public:
    using Owned::Owned;
    // The libpq result inside the record (its first member).
    PGresult *pg() const { return get() ? *static_cast<PGresult **>(get()) : nullptr; }
};

// Runs sql on conn and returns the result, failing the test on error.
inline void exec_ok(void *conn, const std::string &sql) {
    ASSERT_EQ(PGSQLExecute(conn, sql.c_str(), nullptr), 0) << sql << ": " << PGSQLErrorGet(conn);
}

inline int backend_pid(void *conn) { return conn ? PQbackendPID(static_cast<PGconn *>(conn)) : 0; }

// The server log from a position on; log_mark() is the position now.
inline std::size_t log_mark() { return server().server_log().size(); }
inline std::string log_since(std::size_t mark) {
    std::string log = server().server_log();
    return mark < log.size() ? log.substr(mark) : "";
}

// The log line of a statement that a backend received.
inline std::string statement_line(int pid, const std::string &sql) {
    std::string line = "[";
    line += std::to_string(pid) + "] LOG:  statement: " + sql + "\n";
    return line;
}

inline int occurrences(const std::string &haystack, const std::string &needle) {
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// A backend logs its disconnection only after the client has gone, so
// wait for it.
inline bool disconnected(int pid) {
    const std::string needle = "[" + std::to_string(pid) + "] LOG:  disconnection";
    for (int i = 0; i < 100; ++i) {
        if (server().server_log().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Matches a whole log text.  libpq's messages end in a newline, which
// [\s\S] spans where '.' does not.
inline bool log_matches(const std::string &text, const std::string &pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// text as a regular expression that matches only itself.
inline std::string re_escape(const std::string &text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// For tests that read the statement log, use the admin role or stop and
// start the server: only a server that the tests started has those.
#define NEEDS_OWN_SERVER()                                                                                             \
    do {                                                                                                               \
        if (!::pgtest::server().managed())                                                                             \
            GTEST_SKIP() << "needs a server of its own (statement log, admin, stop/start)";                            \
    } while (0)

}  // namespace pgtest
