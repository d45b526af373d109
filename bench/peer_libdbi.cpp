// SPDX-License-Identifier: MIT
// libdbi: dbi_conn_query, then dbi_result_next_row and
// dbi_result_get_string_idx (fields count from 1) on every field.
#include <dbi/dbi.h>

#include "peers.h"

namespace dravdb_bench {

// The connection is created from inst, so inst has to outlive it.
struct LibdbiPeer::State {
    dbi_inst inst = nullptr;
    dbi_conn conn = nullptr;
};

LibdbiPeer::LibdbiPeer() : state_(std::make_unique<State>()) {}

LibdbiPeer::~LibdbiPeer() {
    // Closed before the instance that supplied its driver is shut down. A connection whose connect
    // failed is still set and is released here too.
    if (state_->conn) dbi_conn_close(state_->conn);
    if (state_->inst) dbi_shutdown_r(state_->inst);
}

namespace {
bool connect(dbi_conn conn, std::string &error) {
    if (dbi_conn_connect(conn) >= 0) return true;
    const char *msg = nullptr;
    dbi_conn_error(conn, &msg);
    error = std::string("libdbi connect: ") + (msg ? msg : "?");
    return false;
}
}  // namespace

bool LibdbiPeer::open_sqlite(const std::string &dir, const std::string &file, std::string &error) {
    // The initialise call returns the number of drivers loaded, so below 1 covers both an error
    // and an empty driver directory. The short circuit keeps dbi_conn_new_r from running without a
    // usable instance.
    if (dbi_initialize_r(nullptr, &state_->inst) < 1 || !(state_->conn = dbi_conn_new_r("sqlite3", state_->inst))) {
        error = "libdbi: no sqlite3 driver (libdbd-sqlite3)";
        return false;
    }
    // This driver takes the directory and the file name as two options, not as one joined path.
    dbi_conn_set_option(state_->conn, "sqlite3_dbdir", dir.c_str());
    dbi_conn_set_option(state_->conn, "dbname", file.c_str());
    return connect(state_->conn, error);
}

bool LibdbiPeer::open_pgsql(const PgParams &p, std::string &error) {
    if (dbi_initialize_r(nullptr, &state_->inst) < 1 || !(state_->conn = dbi_conn_new_r("pgsql", state_->inst))) {
        error = "libdbi: no pgsql driver (libdbd-pgsql)";
        return false;
    }
    dbi_conn_set_option(state_->conn, "host", p.host.c_str());
    // The port is set as a number, the other options as strings.
    dbi_conn_set_option_numeric(state_->conn, "port", p.port);
    dbi_conn_set_option(state_->conn, "username", p.user.c_str());
    dbi_conn_set_option(state_->conn, "password", p.password.c_str());
    dbi_conn_set_option(state_->conn, "dbname", p.dbname.c_str());
    return connect(state_->conn, error);
}

bool LibdbiPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    dbi_result res = dbi_conn_query(state_->conn, sql.c_str());
    if (!res) {
        const char *msg = nullptr;
        dbi_conn_error(state_->conn, &msg);
        error = std::string("libdbi query: ") + (msg ? msg : "?");
        return false;
    }
    const unsigned columns = dbi_result_get_numfields(res);
    // The cursor starts before the first row, so this call is needed even to reach row one; an
    // empty result skips the loop.
    while (dbi_result_next_row(res))
        for (unsigned k = 1; k <= columns; ++k)
            if (!dbi_result_field_is_null_idx(res, k)) touch(dbi_result_get_string_idx(res, k), sum);
    // The strings read above belong to the result, so it is freed only after the last touch.
    dbi_result_free(res);
    return true;
}

}  // namespace dravdb_bench
