/*
 * dravdb/pool.hpp: Pool, connections shared by any number of threads,
 * leased one at a time, checked before each lease (their age, their
 * server's role, the program's validator), with transactions that run
 * again after a retryable failure and leases on a server that has a
 * commit.
 */
#ifndef DRAVDB_POOL_HPP
#define DRAVDB_POOL_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <algorithm>
#include <chrono>
#include <concepts>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravdb.h"
#include "dravdb/database.hpp"
#include "dravdb/error.hpp"

namespace dravdb {

namespace detail {

/* A duration as the C calls take one: milliseconds, within an int, none
 * below 0. */
inline int milliseconds_of(std::chrono::milliseconds d) noexcept {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, std::numeric_limits<int>::max()));
}

/* A pool's validator: the program's callable, called through the C hook
 * with a view of the connection; what it throws refuses the connection. */
struct Validator {
    std::function<bool(Database &)> fn;

    static int call(DRAVDBHandle *db, void *ctx) noexcept {
        try {
            Database view(db, false);
            return static_cast<Validator *>(ctx)->fn(view) ? 0 : 1;
        } catch (...) {
            return 1;
        }
    }
};

}  // namespace detail

/*
 * A pool of connections for any number of threads (DRAVDBPool): at most
 * max_connections open, opened on demand, reused, handed back clean (the
 * lease's statements and streams ended, its transaction rolled back; see
 * DRAVDBPoolRelease).  Move-only; destroying it closes the resting
 * connections, and leases still out close theirs when they end.
 */
class Pool {
public:
    /* A connection of the pool for one thread, given back when the lease
     * ends.  Move-only. */
    class Lease {
    public:
        Lease(Lease &&o) noexcept : pool_(std::exchange(o.pool_, nullptr)), db_(std::move(o.db_)) {}
        Lease &operator=(Lease &&) = delete;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease() {
            if (!pool_) return;
            /* The release takes the notice handler back too; the handle
             * may be gone after it, so the view lets go of its own first. */
            db_.clear_notice_handler();
            DRAVDBPoolRelease(pool_, db_.native_handle());
        }
        Database &operator*() noexcept { return db_; }
        Database *operator->() noexcept { return &db_; }

    private:
        friend class Pool;
        Lease(DRAVDBPool *pool, DRAVDBHandle *h) noexcept : pool_(pool), db_(h, false) {}
        DRAVDBPool *pool_;
        Database db_; /* a view: the pool owns the connection */
    };

    /* A pool for dbname (a database name, path, connection string or URI);
     * nothing is opened yet.  Throws Error without memory or for
     * max_connections below 1. */
    Pool(const std::string &dbname, int max_connections, const Login &login = {})
        : pool_(DRAVDBPoolCreate(login.host, login.user, login.password,
                                 detail::c_text(dbname, "the database name").c_str(), max_connections)) {
        if (!pool_)
            throw Error(detail::cat({"cannot make a pool of ", std::to_string(max_connections), " connections"}));
    }
    Pool(Pool &&o) noexcept : pool_(std::exchange(o.pool_, nullptr)), validators_(std::move(o.validators_)) {}
    Pool &operator=(Pool &&) = delete;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    ~Pool() { DRAVDBPoolDestroy(pool_); }

    /* A connection within timeout; throws Error with the reason (timeout,
     * or why the connect failed), its SQLSTATE and whether trying again
     * may succeed (HYT00 for the timeout: yes). */
    Lease acquire(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return leased(DRAVDBPoolAcquire(pool_, detail::milliseconds_of(timeout)));
    }

    /* A connection whose server has what was committed up to position
     * (DRAVDBPoolAcquireAfter: a standby that has replayed it, or a
     * primary), within timeout; throws Error as acquire() does, HYT00 when
     * none caught up in time. */
    Lease acquire_after(const CommitPosition &position, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return leased(DRAVDBPoolAcquireAfter(pool_, position.c_str(), detail::milliseconds_of(timeout)));
    }

    /* How long a connection may rest before a lease checks that it
     * answers (DRAVDBPoolSetIdleCheck; 1 s by default). */
    void set_idle_check(std::chrono::milliseconds rest) {
        DRAVDBPoolSetIdleCheck(pool_, detail::milliseconds_of(rest));
    }
    /* How long a connection may live, with jitter (DRAVDBPoolSetMaxLifetime);
     * zero: as long as it works. */
    void set_max_lifetime(std::chrono::milliseconds age) {
        DRAVDBPoolSetMaxLifetime(pool_, detail::milliseconds_of(age));
    }

    /*
     * fn(Database &) -> bool sees each connection before a lease gets it
     * (DRAVDBPoolSetValidator): true takes it, false or an exception
     * refuses it, and another is tried until the acquire's timeout.  It is
     * called in the acquiring thread, without the pool's lock.  The pool
     * keeps every callable it was given until it goes, since an acquire
     * under way may still call the one it began with; set it before the
     * pool is shared rather than often.
     */
    template <class F>
    requires std::invocable<F &, Database &> && std::convertible_to < std::invoke_result_t<F &, Database &>,
    bool > void set_validator(F fn) {
        validators_.push_back(std::make_unique<detail::Validator>(detail::Validator{std::move(fn)}));
        DRAVDBPoolSetValidator(pool_, &detail::Validator::call, validators_.back().get());
    }
    /* No validator from now on. */
    void clear_validator() noexcept { DRAVDBPoolSetValidator(pool_, nullptr, nullptr); }

    /*
     * Runs fn(Database &) in a transaction on a leased connection and
     * commits; returns what fn returns.  When the acquire, fn or the commit
     * fails with a retryable error (a server not reached or restarting, no
     * connection free in time, a serialization failure, a deadlock, a busy
     * SQLite file, a connection lost before the commit was sent), the whole
     * transaction runs again, on a fresh lease, up to `retries` more times;
     * any other failure, and the last retryable one, is thrown.  fn must be
     * safe to run more than once.
     */
    template <class F> auto transaction(F &&fn, int retries = 3) -> std::invoke_result_t<F &, Database &> {
        for (int attempt = 0;; ++attempt) {
            try {
                Lease lease = acquire();
                Transaction tx(*lease);
                if constexpr (std::is_void_v<std::invoke_result_t<F &, Database &>>) {
                    fn(*lease);
                    tx.commit();
                    return;
                } else {
                    auto result = fn(*lease);
                    tx.commit();
                    return result;
                }
            } catch (const Error &e) {
                if (!e.retryable() || attempt >= retries) throw;
            }
        }
    }

    /* The C pool, still owned by this object. */
    DRAVDBPool *native_handle() const noexcept { return pool_; }

private:
    Lease leased(DRAVDBHandle *h) {
        if (!h)
            throw detail::connect_error(
                detail::cat({"no connection from the pool: ", detail::trimmed(DRAVDBConnectErrorGet())}));
        return Lease(pool_, h);
    }

    DRAVDBPool *pool_;
    std::vector<std::unique_ptr<detail::Validator>> validators_; /* every one set: see set_validator */
};

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_POOL_HPP */
