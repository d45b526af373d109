// SPDX-License-Identifier: MIT
// Shared pieces of the failover tests: the pair, a PgBouncer in front of
// it, figure lines, handles the test owns and reads through the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "capture.h"
#include "owned.h"
#include "dravdb.h"
#include "env.h"
#include "pgbouncer.h"
#include "reads.h"
#include "pgcluster.h"
#include "sweep.h"

namespace failover {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline dravdb_test::PgCluster &pair() { return dravdb_test::PgCluster::instance(); }

using dravdb_test::PgBouncer;

// A PgBouncer in transaction pooling in front of the pair's server on
// port (over the pair's socket folder): the test database, as the test
// role.
inline PgBouncer::Options bouncer_at(int port) {
    PgBouncer::Options o;
    o.host = pair().socket_dir();
    o.port = port;
    o.user = pair().user();
    o.password = pair().password();
    o.databases = {pair().dbname()};
    o.pool_mode = "transaction";
    return o;
}

inline long long ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Lines of the figures the README quotes; CI collects the "figure:" lines.
using dravdb_test::figure;

using dravdb_test::Db;
using dravdb_test::OwnedPool;

using dravdb_test::contains;
using dravdb_test::scalar;

using dravdb_test::ScopedEnv;

}  // namespace failover
