/* SPDX-License-Identifier: MIT */
/*
 * dravdb/pool.hpp: Pool, connections shared by any number of threads,
 * leased one at a time, checked before each lease (their age, their
 * server's role, the program's validator), with transactions that run
 * again after a retryable failure until a deadline
 * (DRAVDBPoolTransaction) and leases on a server that has a commit.
 */
#ifndef DRAVDB_POOL_HPP
#define DRAVDB_POOL_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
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

/* What a validator may be: a callable that takes a Database and answers
 * yes or no. */
template <class F>
concept ValidatorFunction = std::is_invocable_r_v<bool, F &, Database &>;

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
    template <detail::ValidatorFunction F> void set_validator(F fn) {
        validators_.push_back(std::make_unique<detail::Validator>(detail::Validator{std::move(fn)}));
        DRAVDBPoolSetValidator(pool_, &detail::Validator::call, validators_.back().get());
    }
    /* No validator from now on. */
    void clear_validator() noexcept { DRAVDBPoolSetValidator(pool_, nullptr, nullptr); }

    /*
     * Runs fn(Database &) in a transaction on a leased connection and
     * commits; returns what fn returns.  DRAVDBPoolTransaction decides
     * what runs again, after a doubling pause (about 10 ms to 1 s, with
     * jitter), until deadline has passed: a failed acquire or connect that
     * may pass (a server not reached or restarting, no connection free in
     * time), and a begin, fn or commit that failed with a retryable Error
     * (a serialization failure, a deadlock, a busy SQLite file, a
     * connection lost before the commit was sent).  Any other failure is
     * thrown at once: the Error fn threw (also any other exception of
     * fn's, which is never retried), or Error with the last failure's
     * reason, SQLSTATE and retry flag (retryable() true: the deadline ran
     * out).  A connection lost while the COMMIT was on its way throws
     * InDoubt: the transaction may have committed and is not run again.
     * fn must be safe to run more than once, and must not keep the
     * Database past its return.  On SQLite the transaction begins
     * IMMEDIATE unless flags hold read_only or exclusive.
     */
    template <class F> auto transaction(F &&fn, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                                        TxFlags flags = TxFlags::none) -> std::invoke_result_t<F &, Database &> {
        return run_transaction(fn, static_cast<int>(flags), deadline);
    }
    template <class F>
    auto transaction(F &&fn, TxFlags flags, std::chrono::milliseconds deadline = std::chrono::seconds(30))
        -> std::invoke_result_t<F &, Database &> {
        return run_transaction(fn, static_cast<int>(flags), deadline);
    }
    /*
     * Deprecated: transaction(fn, deadline) says how long to keep trying,
     * which is what a failover asks for.  This form makes at most
     * retries + 1 runs (a failed acquire counts as one), with the same
     * pauses, within the default deadline of 30 s.
     */
    template <class F> auto transaction(F &&fn, int retries) -> std::invoke_result_t<F &, Database &> {
        const int runs = std::clamp(retries, 0, 254) + 1;
        return run_transaction(fn, DRAVDB_TX_ATTEMPTS(runs), std::chrono::seconds(30));
    }

    /* The C pool, still owned by this object. */
    DRAVDBPool *native_handle() const noexcept { return pool_; }

private:
    /* What fn returned on its last run: a value, a reference's target, or
     * nothing. */
    template <class R> struct Kept {
        std::optional<R> value;
        template <class F> void run(F &fn, Database &db) { value.emplace(fn(db)); }
        R take() { return std::move(*value); }
    };
    template <class R> struct Kept<R &> {
        R *target = nullptr;
        template <class F> void run(F &fn, Database &db) { target = &fn(db); }
        R &take() { return *target; }
    };
    template <class F> struct Call {
        using R = std::invoke_result_t<F &, Database &>;
        F &fn;
        std::conditional_t<std::is_void_v<R>, std::nullptr_t, Kept<R>> kept{};
        std::exception_ptr thrown; /* what fn threw on its last run */

        /* One run of fn on a connection the pool transaction leased.  An
         * Error that may pass on another run is left to the call, which
         * asks the connection's last failure (-1); anything else ends
         * the transaction (1, rolled back), to be thrown again here. */
        static int run(DRAVDBHandle *h, void *ctx) noexcept {
            auto *c = static_cast<Call *>(ctx);
            c->thrown = nullptr;
            try {
                Database db(h, false);
                if constexpr (std::is_void_v<R>) c->fn(db);
                else c->kept.run(c->fn, db);
                return 0;
            } catch (const Error &e) {
                c->thrown = std::current_exception();
                return e.retryable() ? -1 : 1;
            } catch (...) {
                c->thrown = std::current_exception();
                return 1;
            }
        }
    };

    template <class F> auto run_transaction(F &fn, int flags, std::chrono::milliseconds deadline)
        -> std::invoke_result_t<F &, Database &> {
        Call<F> call{fn, {}, nullptr};
        switch (DRAVDBPoolTransaction(pool_, flags, detail::milliseconds_of(deadline), &Call<F>::run, &call)) {
        case 0:
            if constexpr (std::is_void_v<typename Call<F>::R>) return;
            else return call.kept.take();
        case -2:
            throw InDoubt(
                detail::cat({"the transaction may have committed: ", detail::trimmed(DRAVDBConnectErrorGet())}),
                DRAVDBConnectErrorSQLState());
        case 1:
            if (call.thrown) std::rethrow_exception(call.thrown);
            [[fallthrough]];
        default:
            throw detail::connect_error(
                detail::cat({"the transaction failed: ", detail::trimmed(DRAVDBConnectErrorGet())}));
        }
    }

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
