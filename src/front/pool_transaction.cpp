/* SPDX-License-Identifier: MIT */
/*
 * The pool's transactions that wait out what may pass (DRAVDBPoolTransaction):
 * a failover, a server restarting, a serialization failure, a deadlock, a
 * busy SQLite file.  One run is a lease, a begin, the caller's function
 * and a commit; a run that failed in a way that another may mend is made
 * again after a pause, until the deadline, and one whose commit may have
 * been applied never is.  The rule of what may be tried again is the
 * connections' own (DRAVDBConnectErrorRetryable, DRAVDBErrorRetryable, an
 * engine's commit in doubt); this file only follows it, so that the C++
 * layer, a client of this call, has no copy of it.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "dravdb.h"
#include "engines.h"
#include "handle.h"
#include "transactions.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/* DRAVDB_TX_ATTEMPTS(n): the bits that hold n, beside the modes. */
constexpr int kAttemptsShift = 16;
constexpr int kAttemptsMask = 0xff << kAttemptsShift;

/* The pauses between runs: doubling from kFirstPause up to kLongestPause,
 * each one drawn between its half and its whole, so that writers that
 * failed together do not come back together. */
constexpr milliseconds kFirstPause{10};
constexpr milliseconds kLongestPause{1000};

class Backoff {
public:
    milliseconds next() noexcept {
        const auto whole = step_;
        if (step_ < kLongestPause) step_ = std::min(step_ * 2, kLongestPause);
        const auto half = whole.count() / 2;
        return milliseconds(half +
                            static_cast<long long>(draw() % static_cast<std::uint64_t>(whole.count() - half + 1)));
    }

private:
    /* xorshift64*, a state per thread seeded from the clock and the
     * thread's own address: jitter, not secrecy. */
    static std::uint64_t draw() noexcept {
        thread_local std::uint64_t state = 0;
        if (state == 0)
            state = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                    reinterpret_cast<std::uintptr_t>(&state) ^ 0x9E3779B97F4A7C15ULL;
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
    milliseconds step_ = kFirstPause;
};

/* What a run came to. */
enum class Outcome {
    kCommitted,  /* 0 */
    kRolledBack, /* fn asked for it: 1 */
    kRetry,      /* failed in a way that another run may mend */
    kFailed,     /* failed for good: -1 */
    kInDoubt,    /* the commit may have been applied: -2 */
};

/* The connection's last failure, made the thread's connect failure, and
 * what it means for the transaction.  Read before the lease goes back:
 * its release runs statements of its own. */
Outcome judge(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls &x = db->engine->database;
    const bool doubt = x.commit_in_doubt && x.commit_in_doubt(db->conn) == 1;
    const bool again = !doubt && DRAVDBErrorRetryable(db) == 1;
    const char *why = DRAVDBErrorGet(db);
    dravdb::set_connect_error(why && *why ? why
                                          : "the transaction's function failed without a reason on the connection",
                              DRAVDBErrorSQLState(db), again);
    return doubt ? Outcome::kInDoubt : again ? Outcome::kRetry : Outcome::kFailed;
}

/* One run on a leased connection.  What it leaves open (a rollback asked
 * for, a failure) the lease's release rolls back. */
Outcome run(DRAVDBHandle *db, int flags, int (*fn)(DRAVDBHandle *, void *), void *ctx) {
    /* A transaction that may write takes the engine's write lock at its
     * begin, where a busy engine is waited out, not half-way. */
    if (!(flags & (DRAVDB_TX_READ_ONLY | DRAVDB_TX_EXCLUSIVE))) flags |= db->engine->write_begin_flags;
    if (DRAVDBTransBeginWith(db, flags) != 0) return judge(db);
    const int asked = fn(db, ctx);
    if (asked == 1) return Outcome::kRolledBack;
    if (asked != 0) return judge(db);
    if (DRAVDBTransCommit(db) != 0) return judge(db);
    return Outcome::kCommitted;
}

int left_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

extern "C" {

int DRAVDBPoolTransaction(DRAVDBPool *pool, int flags, int deadline_ms, int (*fn)(DRAVDBHandle *db, void *ctx),
                          void *ctx) {
    dravdb::clear_connect_error();
    if (!pool || !fn || deadline_ms < 0) {
        dravdb::set_connect_error("a pool transaction needs a pool, a function and a deadline of 0 ms or more", "HY009",
                                  false);
        return -1;
    }
    const int most = (flags & kAttemptsMask) >> kAttemptsShift; /* 0: as many as the deadline allows */
    const int modes = flags & ~kAttemptsMask;
    if (const char *why = dravdb::transaction_flags_refusal(modes)) {
        dravdb::set_connect_error(why, dravdb::kFlagsRefused, false);
        return -1;
    }
    const Clock::time_point end = Clock::now() + milliseconds(deadline_ms);
    Backoff pause;
    for (int attempts = 1;; ++attempts) {
        Outcome got = Outcome::kRetry;
        if (DRAVDBHandle *db = DRAVDBPoolAcquire(pool, left_ms(end))) {
            got = run(db, modes, fn, ctx);
            DRAVDBPoolRelease(pool, db);
        } else if (DRAVDBConnectErrorRetryable() != 1) {
            return -1; /* the acquire's failure is in the thread's slot */
        }
        switch (got) {
        case Outcome::kCommitted: dravdb::clear_connect_error(); return 0;
        case Outcome::kRolledBack: dravdb::clear_connect_error(); return 1;
        case Outcome::kFailed: return -1;
        case Outcome::kInDoubt: return -2;
        case Outcome::kRetry: break;
        }
        if (most && attempts >= most) return -1;
        /* A pause that would end past the deadline leaves no run to make. */
        const milliseconds wait = pause.next();
        if (Clock::now() + wait >= end) return -1;
        std::this_thread::sleep_for(wait);
    }
}

}  // extern "C"
