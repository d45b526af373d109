// Shared pieces of the reliability tests: the figure lines that a run
// prints for the README, connection parameters of both engines, a few
// query helpers that read results through the library itself; the
// figures and the allocation-failure sweep come from the test support.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <functional>
#include <string>

#include "capture.h"
#include "owned.h"
#include "pgconn.h"
#include "dravdb.h"
#include "env.h"
#include "pgserver.h"
#include "sweep.h"
#include "tempdir.h"

namespace rel {

namespace alloc = dravdb_test::alloc;
using dravdb_test::Armed;
using dravdb_test::figure;
using dravdb_test::ScopedEnv;
using dravdb_test::sweep;

inline dravdb_test::PgServer &pg() { return dravdb_test::PgServer::instance(); }

using dravdb_test::Db;

// Connection arguments of one engine: an SQLite file path, or the test
// role on the throwaway server over its socket folder (the host that the
// persistent reuse test compares, as libpq reports it back).
struct Target {
    std::string host, user, password, dbname;
    const char *h() const { return host.empty() ? nullptr : host.c_str(); }
    const char *u() const { return user.empty() ? nullptr : user.c_str(); }
    const char *p() const { return password.empty() ? nullptr : password.c_str(); }
    const char *d() const { return dbname.c_str(); }
    DRAVDBHandle *connect() const { return DRAVDBConnect(h(), u(), p(), d()); }
    DRAVDBHandle *pconnect() const { return DRAVDBPConnect(h(), u(), p(), d()); }
};

inline Target sqlite_target(const std::string &path) { return {"", "", "", path}; }
inline Target pg_target(const std::string &dbname = "") {
    return {pg().socket_dir(), pg().user(), pg().password(), dbname.empty() ? pg().dbname() : dbname};
}

// The first column of the first row of sql, read through the library; a
// text starting with "ERROR: " when the statement fails.
inline std::string scalar(DRAVDBHandle *db, const std::string &sql) {
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &r) != 0) return std::string("ERROR: ") + DRAVDBErrorGet(db);
    const char *v = DRAVDBNumRows(r) > 0 ? DRAVDBFetchFieldByIndex(r, 0, 0) : nullptr;
    std::string out = v ? v : "(no row)";
    DRAVDBFreeResult(r);
    return out;
}

inline long long count_rows(DRAVDBHandle *db, const std::string &table, const std::string &where = "") {
    std::string v = scalar(db, "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    return v.rfind("ERROR: ", 0) == 0 ? -1 : std::stoll(v);
}

inline bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace rel
