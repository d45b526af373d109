// SPDX-License-Identifier: MIT
// APR-util DBD: apr_dbd_select in sequential mode, then apr_dbd_get_row and
// apr_dbd_get_entry on every field; the result lives in a pool that is
// cleared after each cycle, which is how APR releases it.  Prepared
// statements through apr_dbd_prepare, apr_dbd_pquery and apr_dbd_pselect.
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_reslist.h>

#include "peers.h"

namespace dravdb_bench {

// What each pooled connection opens.
struct AprPoolTarget {
    // Filled in by open_pool and read through a pointer by construct and destruct, so both
    // callbacks open and close with the same driver.
    const apr_dbd_driver_t *driver = nullptr;
    std::string params;
};

// Two lifetimes are kept apart here: whatever must last as long as the connection goes into root,
// and whatever one statement allocates goes into query. As query is created as a child of root,
// destroying root frees both.
struct AprPeer::State {
    apr_pool_t *root = nullptr;   // the driver and the connection
    apr_pool_t *query = nullptr;  // one cycle's result, cleared after it
    const apr_dbd_driver_t *driver = nullptr;
    apr_dbd_t *handle = nullptr;
    apr_dbd_prepared_t *insert = nullptr;  // allocated in root
    apr_dbd_prepared_t *point = nullptr;
    apr_dbd_prepared_t *load = nullptr;  // INSERT INTO load4, prepared by the first load
    apr_reslist_t *pool = nullptr;       // open_pool's connections, allocated in root
    // The reslist keeps only the address of this member, so it has to stay in place until root is
    // destroyed; living in the heap-allocated State gives it that.
    AprPoolTarget pool_target;           // what each of them opens
};

AprPeer::AprPeer() : state_(std::make_unique<State>()) {
    // A function-local static runs its initialiser once per process, so several peers can be
    // constructed and apr_initialize is still called a single time.
    static const bool initialised = [] {
        apr_initialize();
        return true;
    }();
    (void)initialised;
}

AprPeer::~AprPeer() {
    // The connection is closed first because its handle was allocated in root. After open_pool
    // alone handle is null, and destroying root makes the reslist close its connections through
    // destruct, which still finds pool_target since state_ outlives this body.
    if (state_->handle) apr_dbd_close(state_->driver, state_->handle);
    if (state_->root) apr_pool_destroy(state_->root);
}

namespace {
// The references are State's own fields, so a failure halfway still leaves root where the
// destructor finds and frees it.
bool open(apr_pool_t *&root, apr_pool_t *&query, const apr_dbd_driver_t *&driver, apr_dbd_t *&handle, const char *name,
          const std::string &params, std::string &error) {
    if (apr_pool_create(&root, nullptr) != APR_SUCCESS || apr_pool_create(&query, root) != APR_SUCCESS ||
        apr_dbd_init(root) != APR_SUCCESS) {
        error = "apr: pool";
        return false;
    }
    if (apr_dbd_get_driver(root, name, &driver) != APR_SUCCESS) {
        error = std::string("apr_dbd: no ") + name + " driver";
        return false;
    }
    const char *msg = nullptr;
    if (apr_dbd_open_ex(driver, root, params.c_str(), &handle, &msg) != APR_SUCCESS) {
        error = std::string("apr_dbd_open: ") + (msg ? msg : "?");
        // Cleared so that the destructor does not try to close a connection that never opened.
        handle = nullptr;
        return false;
    }
    return true;
}
}  // namespace

bool AprPeer::open_sqlite(const std::string &dir, const std::string &file, std::string &error) {
    return open(state_->root, state_->query, state_->driver, state_->handle, "sqlite3", dir + "/" + file, error);
}

bool AprPeer::open_pgsql(const PgParams &p, std::string &error) {
    return open(state_->root, state_->query, state_->driver, state_->handle, "pgsql", pg_conninfo(p), error);
}

// The returned pointer still belongs to the APR handle and is good only until the destructor
// closes that.
void *AprPeer::native_connection() { return apr_dbd_native_handle(state_->driver, state_->handle); }

namespace {
// The rows of sql walked in sequential mode, the result in pool, which is
// cleared after it; false with the reason.
bool walk(const apr_dbd_driver_t *driver, apr_pool_t *pool, apr_dbd_t *handle, const std::string &sql, long long &rows,
          std::uint64_t &sum, std::string &error) {
    apr_dbd_results_t *res = nullptr;
    // The final 0 asks for sequential rather than random access, which is why the rows below are
    // fetched with -1, meaning the next one.
    if (apr_dbd_select(driver, pool, handle, &res, sql.c_str(), 0) != 0) {
        // The message is copied into error before the pool is cleared, so it does not matter where
        // the driver keeps its text.
        error = std::string("apr_dbd_select: ") + apr_dbd_error(driver, handle, 1);
        apr_pool_clear(pool);
        return false;
    }
    const int columns = apr_dbd_num_cols(driver, res);
    apr_dbd_row_t *row = nullptr;
    long long n = 0;
    while (apr_dbd_get_row(driver, pool, res, &row, -1) == 0) {
        ++n;
        for (int k = 0; k < columns; ++k) touch(apr_dbd_get_entry(driver, row, k), sum);
    }
    apr_pool_clear(pool);
    // Written only on success; a failed select leaves the caller's count untouched.
    rows = n;
    return true;
}
}  // namespace

bool AprPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    long long rows = 0;
    return walk(state_->driver, state_->query, state_->handle, sql, rows, sum, error);
}

// Sequential mode is also APR's way through a large result: the rows are
// taken one at a time.
bool AprPeer::stream(Shape s, long long &rows, std::uint64_t &sum, std::string &error) {
    return walk(state_->driver, state_->query, state_->handle, select_all(s), rows, sum, error);
}

}  // namespace dravdb_bench

namespace dravdb_bench {

bool AprPeer::exec(const std::string &sql, std::string &error) {
    int rows = 0;
    if (apr_dbd_query(state_->driver, state_->handle, &rows, sql.c_str()) != 0) {
        error = std::string("apr_dbd_query: ") + apr_dbd_error(state_->driver, state_->handle, 1);
        return false;
    }
    return true;
}

namespace {
// The statement is allocated in the pool passed in. Callers pass root, because query is cleared
// after every execution and would take the statement with it.
bool prepare(apr_pool_t *pool, const apr_dbd_driver_t *driver, apr_dbd_t *handle, const char *sql, const char *label,
             apr_dbd_prepared_t **out, std::string &error) {
    if (apr_dbd_prepare(driver, pool, handle, sql, label, out) != 0) {
        error = std::string("apr_dbd_prepare: ") + apr_dbd_error(driver, handle, 1);
        return false;
    }
    return true;
}
}  // namespace

// APR's placeholders: %d for the integer id, %s for text.
bool AprPeer::prepare_insert(std::string &error) {
    return prepare(state_->root, state_->driver, state_->handle, "INSERT INTO inserts VALUES (%d, %s, %s, %s)",
                   "bench_insert", &state_->insert, error);
}

bool AprPeer::insert(int, const char *id_text, const char *const *texts, std::string &error) {
    // APR binds text, even for %d, so the id goes in as id_text and the int parameter stays
    // unnamed. The order follows the placeholders of prepare_insert.
    const char *args[4] = {id_text, texts[0], texts[1], texts[2]};
    int rows = 0;
    const int rc = apr_dbd_pquery(state_->driver, state_->query, state_->handle, &rows, state_->insert, 4, args);
    if (rc != 0) error = std::string("apr_dbd_pquery: ") + apr_dbd_error(state_->driver, state_->handle, rc);
    apr_pool_clear(state_->query);
    return rc == 0;
}

bool AprPeer::prepare_point(std::string &error) {
    return prepare(state_->root, state_->driver, state_->handle, "SELECT c0, c1, c2, c3 FROM points WHERE id = %d",
                   "bench_point", &state_->point, error);
}

bool AprPeer::point(int, const char *id_text, std::uint64_t &sum, std::string &error) {
    apr_dbd_results_t *res = nullptr;
    const char *args[1] = {id_text};
    const int rc = apr_dbd_pselect(state_->driver, state_->query, state_->handle, &res, state_->point, 0, 1, args);
    if (rc != 0) {
        error = std::string("apr_dbd_pselect: ") + apr_dbd_error(state_->driver, state_->handle, rc);
        apr_pool_clear(state_->query);
        return false;
    }
    apr_dbd_row_t *row = nullptr;
    // Fetching goes on until no row is left, so the end of the sequential result is consumed
    // before the connection is used again. The 4 matches the columns c0 to c3 in prepare_point.
    while (apr_dbd_get_row(state_->driver, state_->query, res, &row, -1) == 0)
        for (int k = 0; k < 4; ++k) touch(apr_dbd_get_entry(state_->driver, row, k), sum);
    apr_pool_clear(state_->query);
    return true;
}

// APR-util has no bulk call: a load is the prepared INSERT run for every
// row inside apr_dbd_transaction_start and _end (which commits).  A null
// pointer among the values binds SQL NULL.
bool AprPeer::load(const std::vector<Row4> &rows, std::string &error) {
    State &s = *state_;
    // The statement is prepared on the first call and kept in root, so later loads skip this step.
    if (!s.load &&
        !prepare(s.root, s.driver, s.handle, "INSERT INTO load4 VALUES (%s, %s, %s, %s)", "bench_load", &s.load, error))
        return false;
    // It cannot be s.query, which is cleared after each row while the transaction object must last
    // until the end call.
    apr_pool_t *pool = nullptr;  // the transaction's
    if (apr_pool_create(&pool, s.root) != APR_SUCCESS) {
        error = "apr: pool";
        return false;
    }
    apr_dbd_transaction_t *transaction = nullptr;
    bool ok = apr_dbd_transaction_start(s.driver, pool, s.handle, &transaction) == 0;
    if (!ok) error = std::string("apr_dbd_transaction_start: ") + apr_dbd_error(s.driver, s.handle, 1);
    // The first failing row stops the loop through ok. With no rows, the transaction is started
    // and ended with nothing in between.
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        const char *args[4] = {rows[i][0], rows[i][1], rows[i][2], rows[i][3]};
        int changed = 0;
        const int rc = apr_dbd_pquery(s.driver, s.query, s.handle, &changed, s.load, 4, args);
        if (rc != 0) {
            ok = false;
            error = std::string("apr_dbd_pquery: ") + apr_dbd_error(s.driver, s.handle, rc);
        }
        // Clearing per row keeps memory flat however many rows are loaded.
        apr_pool_clear(s.query);
    }
    // The end call runs even after a failed row, since an open transaction would otherwise stay on
    // the connection. Testing ok last keeps the row's error from being overwritten by a later one.
    if (transaction && apr_dbd_transaction_end(s.driver, pool, transaction) != 0 && ok) {
        ok = false;
        error = std::string("apr_dbd_transaction_end: ") + apr_dbd_error(s.driver, s.handle, 1);
    }
    apr_pool_destroy(pool);
    return ok;
}

// A pooled connection, in a pool of its own that its destructor destroys,
// as mod_dbd keeps them.
struct AprPooled {
    // The struct itself is allocated in this pool, so destroying the pool frees the struct too.
    apr_pool_t *pool;
    apr_dbd_t *handle;
};

namespace {
// Called by the reslist when it needs a new connection; params is the address of
// State::pool_target.
apr_status_t construct(void **resource, void *params, apr_pool_t *pool) {
    const auto *target = static_cast<const AprPoolTarget *>(params);
    apr_pool_t *own = nullptr;
    if (apr_pool_create(&own, pool) != APR_SUCCESS) return APR_EGENERAL;
    apr_dbd_t *handle = nullptr;
    const char *msg = nullptr;
    if (apr_dbd_open_ex(target->driver, own, target->params.c_str(), &handle, &msg) != APR_SUCCESS) {
        // Frees whatever the failed open had allocated, which would otherwise pile up in the
        // parent pool with each attempt.
        apr_pool_destroy(own);
        return APR_EGENERAL;
    }
    auto *c = static_cast<AprPooled *>(apr_palloc(own, sizeof(AprPooled)));
    c->pool = own;
    c->handle = handle;
    *resource = c;
    return APR_SUCCESS;
}

apr_status_t destruct(void *resource, void *params, apr_pool_t *) {
    auto *c = static_cast<AprPooled *>(resource);
    // Close comes before the destroy, as both the handle and c lie in the pool that goes away
    // next.
    apr_dbd_close(static_cast<const AprPoolTarget *>(params)->driver, c->handle);
    apr_pool_destroy(c->pool);
    return APR_SUCCESS;
}
}  // namespace

// Sets up root, driver and the reslist but neither handle nor query, so after it pool_cycle is
// usable while the statement methods still need one of the other open calls.
bool AprPeer::open_pool(bool pg, int size, std::string &error) {
    State &s = *state_;
    if (apr_pool_create(&s.root, nullptr) != APR_SUCCESS || apr_dbd_init(s.root) != APR_SUCCESS) {
        error = "apr: pool";
        return false;
    }
    const char *name = pg ? "pgsql" : "sqlite3";
    if (apr_dbd_get_driver(s.root, name, &s.driver) != APR_SUCCESS) {
        error = std::string("apr_dbd: no ") + name + " driver";
        return false;
    }
    s.pool_target = {s.driver, pg ? pg_conninfo(pg_params()) : sqlite_wal_path()};
    // Minimum 0, soft and hard maximum both size, no time limit: with size 8, nothing is opened
    // here, up to 8 connections appear on demand, and idle ones are kept rather than trimmed.
    if (apr_reslist_create(&s.pool, 0, size, size, 0, construct, destruct, &s.pool_target, s.root) != APR_SUCCESS) {
        error = "apr_reslist_create failed";
        return false;
    }
    // Each connection's pool is a child of root, and APR destroys child pools before it runs
    // ordinary cleanups. Cleaning up the reslist first lets destruct see its AprPooled while that
    // memory still exists.
    apr_reslist_cleanup_order_set(s.pool, APR_RESLIST_CLEANUP_FIRST);
    // One trial cycle opens the first connection, so bad parameters show up here and not in a
    // later call.
    return pool_cycle(error);
}

// Measures only borrowing and returning: no statement is run, and release puts the connection back
// for the next acquire instead of closing it.
bool AprPeer::pool_cycle(std::string &error) {
    void *c = nullptr;
    if (apr_reslist_acquire(state_->pool, &c) != APR_SUCCESS) {
        error = "apr_reslist_acquire failed";
        return false;
    }
    if (apr_reslist_release(state_->pool, c) != APR_SUCCESS) {
        error = "apr_reslist_release failed";
        return false;
    }
    return true;
}

}  // namespace dravdb_bench
