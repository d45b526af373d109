// SPDX-License-Identifier: MIT
// Connections to the test server for the PostgreSQL tests: the library's
// connection of the test role, a libpq connection of the test's own beside
// it (the side that terminates backends, runs statements as the superuser
// and looks at what the library's connection left), and the fixtures that
// start every test from a running server with an empty persistent slot,
// and from an open connection of the library.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "dravdb.h"
#include "owned.h"

namespace dravdb_test {

// The test role over the socket, through the front: a new handle (close
// it), or NULL.
DRAVDBHandle *connect_db();
DRAVDBHandle *pconnect_db();

// text with every byte outside [A-Za-z0-9] percent-encoded: a part of a
// postgresql:// URI (a socket folder, a user, a password).
std::string uri_encoded(const std::string &text);

// A libpq connection of the test's own to the test server, to the port of
// the server itself (not to a pooler that PGPORT may name): as its trusted
// superuser where the server has one, else as the test role.  Notices are
// dropped.  Note that any libpq connection sets libpq's process-wide
// escaping state (string setting, encoding) to its own; make it before the
// library's connection whose state a test relies on.
class PgSide {
public:
    // To the test database, or to dbname.
    explicit PgSide(const std::string &dbname = "");
    bool ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
    // The first field of the first row, "" without one, or "ERROR: "
    // and libpq's reason (also when the connection failed).
    std::string value(const std::string &sql);
    // Terminates backend pid and waits until it is gone (10 s at most).
    bool kill(int pid);
    bool kill(PGconn *conn) { return kill(PQbackendPID(conn)); }

private:
    PgConnPtr conn_;
};

// Every test starts with a running server (or fails saying why), no stale
// log lines and an empty persistent slot, and leaves the slot empty.
class PgTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// And with db, the library's connection of the test role; its notices
// are dropped.
class PgDbTest : public PgTest {
protected:
    void SetUp() override;
    void TearDown() override;

    Db db;
};

}  // namespace dravdb_test
