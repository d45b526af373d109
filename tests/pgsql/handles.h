// Guards and helpers for the PostgreSQL tests of the calls on database
// handles: bound parameters, prepared statements, streams and bulk loads.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "bound.h"
#include "pg_test.h"

namespace pgtest {

using dravdb_test::blob;
using dravdb_test::Bound;
using dravdb_test::field;
using dravdb_test::null;
using dravdb_test::null_blob;
using dravdb_test::text;

// The test role over the socket, through the front.
inline DRAVDBHandle *connect_db() {
    return DRAVDBConnect(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                         server().dbname().c_str());
}
inline DRAVDBHandle *pconnect_db() {
    return DRAVDBPConnect(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                          server().dbname().c_str());
}

inline void run_ok(DRAVDBHandle *db, const std::string &sql) {
    ASSERT_EQ(DRAVDBExecute(db, sql.c_str(), nullptr), 0) << sql << ": " << DRAVDBErrorGet(db);
}

// The first field of the first row through DRAVDBExecute, or "ERROR: ...".
inline std::string value_of(DRAVDBHandle *db, const std::string &sql) {
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &r) != 0) return "ERROR: " + std::string(DRAVDBErrorGet(db));
    std::string v = DRAVDBNumRows(r) > 0 ? DRAVDBFetchFieldByIndex(r, 0, 0) : "(no row)";
    DRAVDBFreeResult(r);
    return v;
}

// Every byte value once, 0 first.
inline std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

inline bool has(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// A libpq connection of the test's own to the test server (not through a
// pooler that PGPORT may name), for killing backends.
class Side {
public:
    Side() {
        const std::string port = std::to_string(server().port());
        const bool trusted = !server().admin_user().empty();
        conn_ = PQsetdbLogin(server().socket_dir().c_str(), port.c_str(), nullptr, nullptr, server().dbname().c_str(),
                             trusted ? server().admin_user().c_str() : server().user().c_str(),
                             trusted ? nullptr : server().password().c_str());
        PQsetNoticeProcessor(
            conn_, [](void *, const char *) {}, nullptr);
    }
    ~Side() { PQfinish(conn_); }
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;
    bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    // The first field of the first row, "" without one, or "ERROR: ...".
    std::string value(const std::string &sql) {
        PGresult *r = PQexec(conn_, sql.c_str());
        const ExecStatusType st = PQresultStatus(r);
        std::string v = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                        : st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK
                            ? ""
                            : "ERROR: " + std::string(PQerrorMessage(conn_));
        PQclear(r);
        return v;
    }
    // Ends backend pid and waits until it is gone.
    bool kill(int pid) {
        const std::string p = std::to_string(pid);
        return value("SELECT pg_terminate_backend(" + p + ", 10000)") == "t";
    }

private:
    PGconn *conn_;
};

// The names of the statements prepared in the connection's session.
inline std::vector<std::string> prepared_names(DRAVDBHandle *db) {
    std::vector<std::string> names;
    PGresult *r = PQexec(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db)),
                         "SELECT name FROM pg_prepared_statements ORDER BY prepare_time");
    for (int i = 0; i < PQntuples(r); ++i) names.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return names;
}

}  // namespace pgtest
