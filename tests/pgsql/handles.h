// SPDX-License-Identifier: MIT
// Helpers for the PostgreSQL tests of the calls on database handles: bound
// parameters, prepared statements, streams and bulk loads.  The bound
// values, the side connection and the connected fixture are the test
// support's.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "bound.h"
#include "pg_test.h"
#include "pgconn.h"
#include "reads.h"

namespace pgtest {

using dravdb_test::blob;
using dravdb_test::Bound;
using dravdb_test::connect_db;
using dravdb_test::contains;
using dravdb_test::field;
using dravdb_test::null;
using dravdb_test::null_blob;
using dravdb_test::pconnect_db;
using dravdb_test::PgDbTest;
using dravdb_test::PgSide;
using dravdb_test::scalar;
using dravdb_test::text;

inline void run_ok(DRAVDBHandle *db, const std::string &sql) {
    ASSERT_EQ(DRAVDBExecute(db, sql.c_str(), nullptr), 0) << sql << ": " << DRAVDBErrorGet(db);
}

// Every byte value once, 0 first.
inline std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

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
