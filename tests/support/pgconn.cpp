// SPDX-License-Identifier: MIT
#include "pgconn.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "capture.h"
#include "pgserver.h"

namespace dravdb_test {

namespace {

PgServer &server() { return PgServer::instance(); }

void quiet(void *, const char *) {}

}  // namespace

std::string uri_encoded(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

DRAVDBHandle *connect_db() {
    return DRAVDBConnect(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                         server().dbname().c_str());
}

DRAVDBHandle *pconnect_db() {
    return DRAVDBPConnect(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                          server().dbname().c_str());
}

PgSide::PgSide(const std::string &dbname) {
    const std::string port = std::to_string(server().port());
    const bool trusted = !server().admin_user().empty();
    conn_.reset(PQsetdbLogin(server().socket_dir().c_str(), port.c_str(), nullptr, nullptr,
                             dbname.empty() ? server().dbname().c_str() : dbname.c_str(),
                             trusted ? server().admin_user().c_str() : server().user().c_str(),
                             trusted ? nullptr : server().password().c_str()));
    PQsetNoticeProcessor(conn_.get(), quiet, nullptr);
}

std::string PgSide::value(const std::string &sql) {
    PGresult *r = PQexec(conn_.get(), sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    std::string v = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                    : st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK
                        ? ""
                        : "ERROR: " + std::string(PQerrorMessage(conn_.get()));
    PQclear(r);
    return v;
}

// pg_terminate_backend's own wait looks again only every 100 ms; the
// allocation sweeps kill a backend at each of a hundred failure points.
bool PgSide::kill(int pid) {
    const std::string p = std::to_string(pid);
    if (value("SELECT pg_terminate_backend(" + p + ")") != "t") return false;
    const std::string gone = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + p;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value(gone) != "0") {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PgTest::SetUp() {
    PG_REQUIRE();
    if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
    clear_logs();
}

void PgTest::TearDown() {
    if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
}

void PgDbTest::SetUp() {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    db.reset(connect_db());
    ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
    PQsetNoticeProcessor(db.pg(), quiet, nullptr);
    clear_logs();
}

void PgDbTest::TearDown() {
    db.reset();
    PgTest::TearDown();
}

}  // namespace dravdb_test
