// APR-util DBD: apr_dbd_select in sequential mode, then apr_dbd_get_row and
// apr_dbd_get_entry on every field; the result lives in a pool that is
// cleared after each cycle, which is how APR releases it.
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>

#include "peers.h"

namespace dravdb_bench {

struct AprPeer::State {
    apr_pool_t *root = nullptr;   // the driver and the connection
    apr_pool_t *query = nullptr;  // one cycle's result, cleared after it
    const apr_dbd_driver_t *driver = nullptr;
    apr_dbd_t *handle = nullptr;
    apr_dbd_prepared_t *insert = nullptr;  // allocated in root
    apr_dbd_prepared_t *point = nullptr;
};

AprPeer::AprPeer() : state_(std::make_unique<State>()) {
    static const bool initialised = [] {
        apr_initialize();
        return true;
    }();
    (void)initialised;
}

AprPeer::~AprPeer() {
    if (state_->handle) apr_dbd_close(state_->driver, state_->handle);
    if (state_->root) apr_pool_destroy(state_->root);
}

namespace {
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

bool AprPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    apr_dbd_results_t *res = nullptr;
    if (apr_dbd_select(state_->driver, state_->query, state_->handle, &res, sql.c_str(), 0) != 0) {
        error = std::string("apr_dbd_select: ") + apr_dbd_error(state_->driver, state_->handle, 1);
        apr_pool_clear(state_->query);
        return false;
    }
    const int columns = apr_dbd_num_cols(state_->driver, res);
    apr_dbd_row_t *row = nullptr;
    while (apr_dbd_get_row(state_->driver, state_->query, res, &row, -1) == 0)
        for (int k = 0; k < columns; ++k) touch(apr_dbd_get_entry(state_->driver, row, k), sum);
    apr_pool_clear(state_->query);
    return true;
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
    while (apr_dbd_get_row(state_->driver, state_->query, res, &row, -1) == 0)
        for (int k = 0; k < 4; ++k) touch(apr_dbd_get_entry(state_->driver, row, k), sum);
    apr_pool_clear(state_->query);
    return true;
}

}  // namespace dravdb_bench
