// SPDX-License-Identifier: MIT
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
#include "engine.h"
#include "env.h"
#include "pgserver.h"
#include "reads.h"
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
using dravdb_test::Login;

inline Login sqlite_target(const std::string &path) { return {"", "", "", path}; }
inline Login pg_target(const std::string &dbname = "") {
    return {pg().socket_dir(), pg().user(), pg().password(), dbname.empty() ? pg().dbname() : dbname};
}

using dravdb_test::contains;
using dravdb_test::scalar;

inline long long count_rows(DRAVDBHandle *db, const std::string &table, const std::string &where = "") {
    std::string v = scalar(db, "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    return v.rfind("ERROR: ", 0) == 0 ? -1 : std::stoll(v);
}

}  // namespace rel
