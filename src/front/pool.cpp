/* SPDX-License-Identifier: MIT */
/*
 * A pool of connections to one database for any number of threads: at
 * most a set number open, opened on demand, reused, and given back clean,
 * to the threads that wait for one in the order they came.  Before a
 * connection is handed out it is checked: its age (the maximum lifetime),
 * whether it answers (after a rest longer than the idle check), whether
 * its server is still what it was asked for, and the program's validator.
 * It is a client of the uniform calls; what it needs of the engines beyond
 * them (how one of an engine's URIs is opened, where in a server list a
 * connect begins, ending what a lease left on the connection, what a
 * connection was asked for and what its server is now, how far a server
 * has replayed) it asks the engine's descriptor.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "dravdb.h"
#include "engines.h"
#include "handle.h"

namespace {

using Clock = std::chrono::steady_clock;

/* A monotonic clock at the timer tick's resolution (a few ms), read
 * without the hardware counter: what a lease reads for the idle check and
 * the lifetimes, which need no finer one. */
struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CoarseClock>;
    [[maybe_unused]] static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

/*
 * An acquire's deadline, fixed from its timeout by the first step that may
 * take time (a check that asks the server, a connect, a wait, the
 * validator): before that only the pool's bookkeeping has run, and a lease
 * of a resting connection that needs none of them reads no clock for it.
 */
class Deadline {
public:
    explicit Deadline(int timeout_ms) : timeout_(timeout_ms < 0 ? 0 : timeout_ms) {}
    explicit Deadline(Clock::time_point at) : timeout_(0), at_(at) {}
    Clock::time_point get() {
        if (!at_) at_ = Clock::now() + timeout_;
        return *at_;
    }
    void fix() { (void)get(); }

private:
    std::chrono::milliseconds timeout_;
    std::optional<Clock::time_point> at_;
};

constexpr int kDefaultIdleCheckMs = 1000;
/* How often a pool asked for prefer-standby tries to open a connection to
 * a standby in place of one on a primary. */
constexpr auto kStandbyTrialPeriod = std::chrono::seconds(5);
/* The pause after a connection that the validator refused, and between the
 * rounds of an acquire that waits for a server to replay a position. */
constexpr auto kRefusedPause = std::chrono::milliseconds(10);
constexpr auto kReplayPoll = std::chrono::milliseconds(4);

/* A connection of the pool, out or resting. */
struct Held {
    DRAVDBHandle *db = nullptr;
    /* What the connection was asked for (a SessionTarget), for which it
     * is replaced when its server no longer is that. */
    int target = dravdb::kTargetAny;
    CoarseClock::time_point opened{}; /* when it was opened */
    int lifetime_share = 1000;        /* thousandths of the maximum lifetime that it lives: the jitter */
    int statement_cache = 0;          /* the capacity of its statement cache, as last set */
};

/* A connection resting in the pool. */
struct Idle {
    Held conn;
    CoarseClock::time_point since; /* when it was given back */
};

/*
 * A thread waiting in DRAVDBPoolAcquire, in the pool's queue: it lives on
 * that thread's stack.  The queue is first come, first served: a
 * connection given back, or room to open one, goes to the waiter at its
 * head, and the thread that gives it cannot take it back first.
 */
struct Waiter {
    enum class Grant {
        kNone,       /* still waiting */
        kConnection, /* conn is its lease, already counted as out */
        kRoom,       /* it may open a connection, already counted as opening */
        kDestroyed,  /* the pool was destroyed */
    };
    std::condition_variable wake;
    Grant grant = Grant::kNone;
    Held conn;
    Waiter *next = nullptr; /* the one behind it */
};

/* A copy of a connect argument; null stays null.  The password's copy is
 * wiped before its memory is given back. */
class Argument {
public:
    explicit Argument(const char *s) : set_(s != nullptr), text_(s ? s : "") {}
    Argument(const Argument &) = delete;
    Argument &operator=(const Argument &) = delete;
    ~Argument() {
        volatile char *p = text_.data();
        for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
    }
    const char *get() const { return set_ ? text_.c_str() : nullptr; }

private:
    bool set_;
    std::string text_;
};

}  // namespace

struct DRAVDBPool {
    Argument host, user, password, dbname;
    const dravdb::Engine *uri;    /* the engine whose URI dbname is, or null */
    const dravdb::Engine *engine; /* the engine that opens its connections */
    int max_connections;          /* at most this many open */
    std::mutex lock;
    std::vector<Idle> idle;  /* resting connections, the most recent last; none while anyone waits */
    std::vector<Held> out;   /* connections handed out */
    Waiter *first = nullptr; /* the queue of waiting threads, longest waiting first */
    Waiter *last = nullptr;  /* its tail */
    int opening = 0;         /* connects under way (and closes), counted as open */
    int waiting = 0;         /* threads inside DRAVDBPoolAcquire */
    bool destroyed = false;  /* DRAVDBPoolDestroy has run: the last release frees the pool */
    int idle_check_ms = kDefaultIdleCheckMs;
    int statement_cache = 0; /* DRAVDBPoolSetStatementCache's capacity, set on each connection as it goes out */
    int max_lifetime_ms = 0; /* 0: unlimited */
    int (*validator)(DRAVDBHandle *, void *ctx) = nullptr; /* the program's check before a hand-out */
    void *validator_ctx = nullptr;
    int place = -1;        /* where in the name's server list the next connect begins (Engine::pool_connect) */
    bool spreads = false;  /* its connections go round the servers of the list */
    unsigned connects = 0; /* connects begun: the last one begun sets the place */
    std::optional<Clock::time_point> last_trial; /* the last look for a standby (prefer-standby) */

    DRAVDBPool(const char *h, const char *u, const char *p, const char *d, int max)
        : host(h), user(u), password(p), dbname(d), uri(dravdb::engine_for_uri(d)),
          engine(uri ? uri : &dravdb::engine_for_name(d)), max_connections(max) {}

    int open() const { return static_cast<int>(idle.size() + out.size()) + opening; }
    /* Takes the waiter at the head of the queue out of it, or null. */
    Waiter *next_waiter() {
        Waiter *w = first;
        if (w) {
            first = w->next;
            if (!first) last = nullptr;
        }
        return w;
    }
    void enqueue(Waiter *w) {
        w->next = nullptr;
        (last ? last->next : first) = w;
        last = w;
    }
    /* Takes w out of the queue, wherever it stands (a wait that timed out). */
    void dequeue(Waiter *w) {
        Waiter *before = nullptr;
        for (Waiter *p = first; p; before = p, p = p->next) {
            if (p != w) continue;
            (before ? before->next : first) = p->next;
            if (last == p) last = before;
            return;
        }
    }
    /* Destroyed, and nothing of it is in use any more: it may be freed. */
    bool finished() const { return destroyed && out.empty() && opening == 0 && waiting == 0; }
};

namespace {

/* A random number below n, from the calling thread's own generator. */
int random_below(int n) {
    thread_local std::minstd_rand rng(std::random_device{}());
    return static_cast<int>(rng() % static_cast<unsigned>(n));
}

/* A URI that names everything the connection needs is opened by itself.
 * Any other goes to the engine's connect for pools (or DRAVDBConnect),
 * which takes it in place of a database name and honours host, user and
 * password beside it, with the engine's user for a pool given none (the
 * URI may name one itself); it begins at *place of the server list that
 * they name and writes there the entry it reached. */
DRAVDBHandle *open_connection(const DRAVDBPool &p, int *place, bool standby_only) {
    if (p.uri && p.uri->pooling.by_uri_alone) return DRAVDBConnectURI(p.dbname.get());
    const char *user = p.user.get();
    if (p.uri && !user) user = p.uri->pooling.when_no_user;
    if (!p.engine->pool_connect) return DRAVDBConnect(p.host.get(), user, p.password.get(), p.dbname.get());
    dravdb::clear_connect_error();
    void *conn = p.engine->pool_connect(p.host.get(), user, p.password.get(), p.dbname.get(), place, standby_only);
    return conn ? dravdb::adopt_connection(*p.engine, conn) : nullptr;
}

/* A connection's record in the books, from now on, for what it was asked. */
Held fresh_held(DRAVDBHandle *db, int target) { return {db, target, CoarseClock::now(), 900 + random_below(101)}; }

/* Takes a connection just opened into the pool's books, with what the
 * engine says it was asked for; a null db when that cannot be told (the
 * connection is then closed). */
Held admit(DRAVDBHandle *db) {
    const dravdb::Engine *e = db->engine;
    const int target = e && e->database.session_target ? e->database.session_target(db->conn) : dravdb::kTargetAny;
    if (target < 0) {
        /* Not known: no connection rather than one that is checked less. */
        DRAVDBClose(db);
        dravdb::set_connect_error("out of memory", "HY001", false);
        return {};
    }
    return fresh_held(db, target);
}

/* Where the pool's next connect begins after one that reached entry
 * `reached` of the server list for target: where several servers may fit,
 * at the entry after it, so that the connections go round the servers;
 * where one fits (the primary), at the same entry, where it is found first
 * again; otherwise where a plain connect begins. */
int next_place(int target, int reached) {
    if (reached < 0) return -1;
    switch (target) {
    case dravdb::kTargetReadOnly:
    case dravdb::kTargetStandby:
    case dravdb::kTargetPreferStandby: return reached + 1;
    case dravdb::kTargetReadWrite:
    case dravdb::kTargetPrimary: return reached;
    default: return -1;
    }
}

/* Whether connections asked for target go round the servers of a list. */
bool spreads(int target) { return next_place(target, 0) > 0; }

/* Whether a connection has lived longer than the pool's maximum lifetime,
 * cut by its jitter, so that connections opened together do not all go
 * together. */
bool expired(const Held &c, int max_ms, CoarseClock::time_point now) {
    return max_ms > 0 &&
           now - c.opened >= std::chrono::milliseconds(static_cast<long long>(max_ms) * c.lifetime_share / 1000);
}

/* A connection fit to hand out: it answers a trivial statement. */
bool answers(DRAVDBHandle *db) { return DRAVDBExecute(db, "SELECT 1", nullptr) == 0; }

/* What becomes of a connection about to be handed out. */
enum class Fit {
    kFits,
    kReplace,   /* closed, and another one opened */
    kOnPrimary, /* kept, but a standby is looked for in its place (prefer-standby) */
};

/* A server's role against what its connection was asked for, as libpq's
 * target_session_attrs reads a server at the connect: read-write, a
 * session that takes writes; primary, a server not in recovery;
 * read-only, a session that takes none; standby, a server in recovery. */
Fit fit_of(int target, int role) {
    if (role == dravdb::kRoleUnknown) return Fit::kFits; /* as at its last check */
    if (role < 0) return Fit::kReplace;
    const bool standby = role & dravdb::kRoleStandby, read_only = role & dravdb::kRoleReadOnly;
    switch (target) {
    case dravdb::kTargetReadWrite: return read_only ? Fit::kReplace : Fit::kFits;
    case dravdb::kTargetPrimary: return standby ? Fit::kReplace : Fit::kFits;
    case dravdb::kTargetReadOnly: return read_only ? Fit::kFits : Fit::kReplace;
    case dravdb::kTargetStandby: return standby ? Fit::kFits : Fit::kReplace;
    case dravdb::kTargetPreferStandby: return standby ? Fit::kFits : Fit::kOnPrimary;
    default: return Fit::kFits;
    }
}

/*
 * Checks a connection before it is handed out; without the pool's lock
 * when it asks the server.  After a rest longer than the idle check it
 * must answer, outside a transaction: a connection asked for a kind of
 * server is asked its server's role, which is the answer too; any other
 * runs a trivial statement.  Otherwise only its role is read, as its
 * server reported it with its last answer, which costs nothing: a
 * connection in steady use learns of a promotion with the first answer
 * after it.
 */
Fit check(const Held &c, bool rested) {
    DRAVDBHandle *db = c.db;
    const auto role_of = db->engine ? db->engine->database.server_role : nullptr;
    if (c.target == dravdb::kTargetAny || !role_of) {
        if (!rested) return Fit::kFits;
        return answers(db) && DRAVDBTransActive(db) == 0 ? Fit::kFits : Fit::kReplace;
    }
    const int role = role_of(db->conn, rested);
    if (rested && (role < 0 || DRAVDBTransActive(db) != 0)) return Fit::kReplace;
    return fit_of(c.target, role);
}

/* Makes a returned connection clean for the next lease, or says it must go:
 * what the lease left on it (streams, bulk loads, prepared statements) is
 * ended, then an open or failed transaction rolled back; a broken
 * connection is not kept. */
bool clean(const Held &c) {
    DRAVDBHandle *db = c.db;
    if (db->engine && db->engine->database.end_attached) db->engine->database.end_attached(db->conn);
    switch (DRAVDBTransActive(db)) {
    case 0: return true;
    case 1: return DRAVDBTransRollback(db) == 0;
    default: return false;
    }
}

/* Whether a returned connection is clean already: the engine sees nothing
 * of the lease left on it, without a round trip, and no transaction. */
bool left_clean(DRAVDBHandle *db) {
    const auto left = db->engine ? db->engine->database.lease_left : nullptr;
    return left && !left(db->conn) && DRAVDBTransActive(db) == 0;
}

/* Frees a pool that the lock shows finished; the lock is given up first. */
void free_if_finished(DRAVDBPool *pool, std::unique_lock<std::mutex> &g) {
    if (!pool->finished()) return;
    g.unlock();
    pool->~DRAVDBPool();
    std::free(pool);
}

void erase(std::vector<Held> &v, DRAVDBHandle *db) {
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->db == db) {
            *it = v.back();
            v.pop_back();
            return;
        }
}

/* Room that a closed connection or a failed connect left goes to the
 * longest waiter, counted as opening on its behalf; under the lock. */
void hand_on_room(DRAVDBPool *pool) {
    if (pool->destroyed) return;
    if (Waiter *w = pool->next_waiter()) {
        ++pool->opening;
        w->grant = Waiter::Grant::kRoom;
        w->wake.notify_one();
    }
}

/* Closes a connection counted as out, without the lock, and takes it off
 * the books: the room it leaves is the calling thread's (the lock is held
 * on entry and on return, as in the calls below). */
void drop(DRAVDBPool *pool, DRAVDBHandle *db, std::unique_lock<std::mutex> &g) {
    g.unlock();
    DRAVDBClose(db);
    g.lock();
    erase(pool->out, db);
}

/* Where a connect of the pool begins, under the lock.  While it runs, one
 * begun after it begins at the next entry where connections spread, so
 * that connects at the same time do not all reach the same server. */
int begin_connect(DRAVDBPool *pool) {
    const int place = pool->place;
    if (pool->spreads && place >= 0) pool->place = place + 1;
    ++pool->connects;
    return place;
}

/* After the connect that was the pool's connects-th reached entry `reached`
 * for target: the place of the next one, unless a later one has begun. */
void connected(DRAVDBPool *pool, unsigned connects, int target, int reached) {
    pool->spreads = spreads(target);
    if (pool->connects == connects) pool->place = next_place(target, reached);
}

/* Opens a connection for the calling thread in room already counted as
 * opening, the lock given up while the connect runs.  When the connect
 * fails (its reason is the thread's), the room goes on to the next
 * waiter. */
DRAVDBHandle *open_in_room(DRAVDBPool *pool, std::unique_lock<std::mutex> &g) {
    int place = begin_connect(pool);
    const unsigned mine = pool->connects;
    g.unlock();
    DRAVDBHandle *db = open_connection(*pool, &place, false);
    const Held fresh = db ? admit(db) : Held{};
    g.lock();
    --pool->opening;
    if (fresh.db) {
        connected(pool, mine, fresh.target, place);
        /* libpq looked for a standby first: no trial of the pool's soon. */
        if (fresh.target == dravdb::kTargetPreferStandby) pool->last_trial = Clock::now();
        pool->out.push_back(fresh);
        return fresh.db;
    }
    hand_on_room(pool);
    return nullptr;
}

/* A connection of a prefer-standby pool on a primary: at most every
 * kStandbyTrialPeriod the pool opens one connection that takes only a
 * standby, counted as opening, and when that succeeds the new connection
 * takes the old one's place.  Where the pool has no room for one more,
 * the old one makes way first (closed, its room the trial's), and a plain
 * connect takes that room when no standby answers; otherwise the old one
 * is handed out then. */
DRAVDBHandle *try_standby(DRAVDBPool *pool, const Held &c, std::unique_lock<std::mutex> &g) {
    const auto now = Clock::now();
    if (pool->destroyed || (pool->last_trial && now - *pool->last_trial < kStandbyTrialPeriod)) return c.db;
    pool->last_trial = now;
    const Held old = c;
    const bool room = pool->open() < pool->max_connections;
    if (!room) erase(pool->out, old.db);
    ++pool->opening;
    int place = begin_connect(pool);
    const unsigned mine = pool->connects;
    g.unlock();
    if (!room) DRAVDBClose(old.db);
    DRAVDBHandle *standby = open_connection(*pool, &place, true);
    dravdb::clear_connect_error(); /* a trial that found none is no failure */
    g.lock();
    if (!standby) {
        if (!room) return open_in_room(pool, g); /* still counted as opening */
        --pool->opening;
        return old.db;
    }
    --pool->opening;
    connected(pool, mine, old.target, place);
    const Held fresh = fresh_held(standby, old.target);
    if (!room) {
        pool->out.push_back(fresh);
        return standby;
    }
    for (Held &h : pool->out)
        if (h.db == old.db) h = fresh;
    g.unlock();
    DRAVDBClose(old.db);
    g.lock();
    return standby;
}

/* A connection taken from its rest or handed over by a release, already
 * counted as out, after its checks: the same one, or the standby that
 * took its place; null when it failed them (closed, and its room is the
 * thread's). */
DRAVDBHandle *ready(DRAVDBPool *pool, const Held &c, bool rested, std::unique_lock<std::mutex> &g, Deadline &deadline) {
    Fit fit = Fit::kReplace;
    if (pool->max_lifetime_ms > 0 && expired(c, pool->max_lifetime_ms, CoarseClock::now())) {
        /* too old */
    } else if (!rested) {
        fit = check(c, false); /* no round trip: the lock may stay */
    } else {
        deadline.fix();
        g.unlock();
        fit = check(c, true);
        g.lock();
    }
    switch (fit) {
    case Fit::kFits: return c.db;
    case Fit::kOnPrimary: deadline.fix(); return try_standby(pool, c, g);
    case Fit::kReplace: break;
    }
    deadline.fix();
    drop(pool, c.db, g);
    return nullptr;
}

/* The resting connection for the next lease: the one given back last,
 * which keeps the fewest connections busy, except where connections are
 * spread over several servers (Engine::pool_connect): then the one that
 * rested longest, so that the leases, and the reads, go round the servers
 * with the connections. */
Idle take_rest(std::vector<Idle> &idle) {
    Idle rest = idle.back();
    if (spreads(rest.conn.target)) {
        rest = idle.front();
        idle.erase(idle.begin());
    } else {
        idle.pop_back();
    }
    return rest;
}

void destroyed_error() { dravdb::set_connect_error("the pool has been destroyed", "HY010", false); }

/* A connection for the calling thread, counted as out and checked, or null
 * with the thread's connect error: a resting one, a new one while there is
 * room, or, first come first served, one given back or room left before
 * the deadline. */
DRAVDBHandle *take_one(DRAVDBPool *pool, std::unique_lock<std::mutex> &g, Deadline &deadline) {
    for (;;) {
        if (pool->destroyed) {
            destroyed_error();
            return nullptr;
        }
        /* A resting connection means that nobody waits. */
        if (!pool->idle.empty()) {
            const Idle rest = take_rest(pool->idle);
            pool->out.push_back(rest.conn);
            const bool rested = pool->idle_check_ms == 0 ||
                                CoarseClock::now() - rest.since > std::chrono::milliseconds(pool->idle_check_ms);
            if (DRAVDBHandle *db = ready(pool, rest.conn, rested, g, deadline)) return db;
            /* The room of the one that went is this thread's: it takes
             * another resting one, except where connections spread over
             * the servers, whose number it keeps, so that the leases go
             * round as many servers as before. */
            if (!pool->idle.empty() && !spreads(rest.conn.target)) continue;
            ++pool->opening;
            if (DRAVDBHandle *db = open_in_room(pool, g)) return db;
            if (pool->idle.empty()) return nullptr;
            dravdb::clear_connect_error(); /* no replacement now: a resting one will do */
            continue;
        }
        deadline.fix();
        if (!pool->first && pool->open() < pool->max_connections) {
            ++pool->opening;
            return open_in_room(pool, g);
        }
        Waiter me;
        pool->enqueue(&me);
        while (me.grant == Waiter::Grant::kNone)
            if (me.wake.wait_until(g, deadline.get()) == std::cv_status::timeout) break;
        switch (me.grant) {
        case Waiter::Grant::kConnection:
            if (DRAVDBHandle *db = ready(pool, me.conn, false, g, deadline)) return db;
            if (pool->destroyed) {
                destroyed_error();
                return nullptr;
            }
            ++pool->opening;
            return open_in_room(pool, g);
        case Waiter::Grant::kRoom:
            if (!pool->destroyed) return open_in_room(pool, g);
            --pool->opening;
            destroyed_error();
            return nullptr;
        case Waiter::Grant::kNone:
            pool->dequeue(&me);
            dravdb::set_connect_error("no connection of the pool became free in time", "HYT00", true);
            return nullptr;
        case Waiter::Grant::kDestroyed: break;
        }
        destroyed_error();
        return nullptr;
    }
}

/* take_one, and then the program's validator, without the lock: a
 * connection that it refuses is closed and another one taken, after a
 * short pause, until the deadline. */
DRAVDBHandle *acquire_until(DRAVDBPool *pool, std::unique_lock<std::mutex> &g, Deadline &deadline) {
    for (;;) {
        DRAVDBHandle *db = take_one(pool, g, deadline);
        if (!db || !pool->validator) return db;
        int (*const validator)(DRAVDBHandle *, void *) = pool->validator;
        void *const ctx = pool->validator_ctx;
        deadline.fix();
        g.unlock();
        const bool accepted = validator(db, ctx) == 0;
        g.lock();
        if (accepted) return db;
        drop(pool, db, g);
        hand_on_room(pool);
        const auto now = Clock::now();
        if (now >= deadline.get()) {
            dravdb::set_connect_error("the pool's validator refused the connections it was given in time", "08001",
                                      true);
            return nullptr;
        }
        g.unlock();
        std::this_thread::sleep_for(std::min<Clock::duration>(kRefusedPause, deadline.get() - now));
        g.lock();
    }
}

/* "X/Y" with X and Y of one to eight hexadecimal digits: a position as
 * DRAVDBCommitPosition writes it. */
bool is_position(const char *p) {
    if (!p) return false;
    auto digits = [&p] {
        int n = 0;
        for (; std::isxdigit(static_cast<unsigned char>(*p)) && n <= 8; ++p) ++n;
        return n >= 1 && n <= 8;
    };
    if (!digits() || *p++ != '/') return false;
    return digits() && *p == '\0';
}

/* What a connection that is out was asked for; under the lock. */
int target_of(const DRAVDBPool *pool, const DRAVDBHandle *db) {
    for (const Held &h : pool->out)
        if (h.db == db) return h.target;
    return dravdb::kTargetAny;
}

/* Whether db's server has replayed position, without the pool's lock: 1,
 * 0 not yet, -1 the question failed.  The answer also tells the server's
 * role afresh: one that is no longer what the pool was asked for (a
 * standby promoted) counts as not yet, and goes at its next acquire. */
int replayed(DRAVDBHandle *db, int target, const char *position) {
    const dravdb::DatabaseCalls &x = db->engine->database;
    if (!x.has_replayed) return 1;
    const int r = x.has_replayed(db->conn, position);
    if (r != 1 || !x.server_role) return r;
    return fit_of(target, x.server_role(db->conn, false)) == Fit::kReplace ? 0 : 1;
}

/* The end of an acquire that counted itself waiting: got (or null) handed
 * out, with the pool's statement cache capacity set on it where it has
 * another (a fresh connection, or one rested since a change), without
 * the lock. */
DRAVDBHandle *handed_out(DRAVDBPool *pool, DRAVDBHandle *got, std::unique_lock<std::mutex> &g) {
    int cache = -1; /* the capacity to set; -1: none */
    if (got)
        for (Held &h : pool->out)
            if (h.db == got) {
                if (h.statement_cache != pool->statement_cache) cache = h.statement_cache = pool->statement_cache;
                break;
            }
    --pool->waiting;
    free_if_finished(pool, g);
    if (cache >= 0) {
        if (g.owns_lock()) g.unlock();
        if (DRAVDBSetStatementCache(got, cache) != 0) {
            /* Set again at the next lease. */
            std::lock_guard<std::mutex> again(pool->lock);
            for (Held &h : pool->out)
                if (h.db == got) h.statement_cache = -1;
        }
    }
    return got;
}

}  // namespace

extern "C" {

DRAVDBPool *DRAVDBPoolCreate(const char *host, const char *user, const char *password, const char *dbname,
                             int max_connections) {
    if (!dbname || max_connections < 1) return nullptr;
    void *room = std::malloc(sizeof(DRAVDBPool));
    if (!room) return nullptr;
    DRAVDBPool *p = nullptr;
    try {
        p = new (room) DRAVDBPool(host, user, password, dbname, max_connections);
        p->idle.reserve(static_cast<std::size_t>(max_connections));
        p->out.reserve(static_cast<std::size_t>(max_connections));
        return p;
    } catch (...) {
        /* A reservation failed after the arguments were copied. */
        if (p) p->~DRAVDBPool();
        std::free(room);
        return nullptr;
    }
}

int DRAVDBPoolSetStatementCache(DRAVDBPool *pool, int capacity) {
    if (!pool || capacity < 0 || capacity > dravdb::kMostCachedStatements) return -1;
    std::lock_guard<std::mutex> g(pool->lock);
    pool->statement_cache = capacity;
    return 0;
}

int DRAVDBPoolSetIdleCheck(DRAVDBPool *pool, int ms) {
    if (!pool || ms < 0) return -1;
    std::lock_guard<std::mutex> g(pool->lock);
    pool->idle_check_ms = ms;
    return 0;
}

int DRAVDBPoolSetMaxLifetime(DRAVDBPool *pool, int ms) {
    if (!pool || ms < 0) return -1;
    std::lock_guard<std::mutex> g(pool->lock);
    pool->max_lifetime_ms = ms;
    return 0;
}

int DRAVDBPoolSetValidator(DRAVDBPool *pool, int (*check)(DRAVDBHandle *db, void *ctx), void *ctx) {
    if (!pool) return -1;
    std::lock_guard<std::mutex> g(pool->lock);
    pool->validator = check;
    pool->validator_ctx = check ? ctx : nullptr;
    return 0;
}

DRAVDBHandle *DRAVDBPoolAcquire(DRAVDBPool *pool, int timeout_ms) {
    if (!pool) return nullptr;
    dravdb::clear_connect_error();
    Deadline deadline(timeout_ms);
    std::unique_lock<std::mutex> g(pool->lock);
    ++pool->waiting;
    return handed_out(pool, acquire_until(pool, g, deadline), g);
}

DRAVDBHandle *DRAVDBPoolAcquireAfter(DRAVDBPool *pool, const char *position, int timeout_ms) {
    if (!pool) return nullptr;
    dravdb::clear_connect_error();
    if (!is_position(position)) {
        dravdb::set_connect_error("not a commit position: X/Y in hexadecimal, as DRAVDBCommitPosition gives it",
                                  "22023", false);
        return nullptr;
    }
    Deadline deadline(Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
    std::unique_lock<std::mutex> g(pool->lock);
    ++pool->waiting;
    /* Connections that have not replayed it yet stay out while others are
     * tried, and go back before a pause. */
    std::array<DRAVDBHandle *, 8> behind{};
    std::size_t held = 0;
    auto give_back = [&] {
        g.unlock();
        for (std::size_t k = 0; k < held; ++k) DRAVDBPoolRelease(pool, behind[k]);
        g.lock();
        held = 0;
    };
    DRAVDBHandle *got = nullptr;
    for (;;) {
        const bool another = !pool->idle.empty() || (!pool->first && pool->open() < pool->max_connections);
        if (held > 0 && (held == behind.size() || !another)) {
            give_back();
            const auto now = Clock::now();
            if (now >= deadline.get()) {
                dravdb::set_connect_error("no connection of the pool had replayed the position in time", "HYT00", true);
                break;
            }
            g.unlock();
            std::this_thread::sleep_for(std::min<Clock::duration>(kReplayPoll, deadline.get() - now));
            g.lock();
        }
        DRAVDBHandle *db = acquire_until(pool, g, deadline);
        if (!db) break;
        const int target = target_of(pool, db);
        g.unlock();
        const bool caught_up = replayed(db, target, position) == 1;
        g.lock();
        if (caught_up) {
            got = db;
            break;
        }
        behind[held++] = db;
    }
    give_back();
    if (got) dravdb::clear_connect_error();
    return handed_out(pool, got, g);
}

void DRAVDBPoolRelease(DRAVDBPool *pool, DRAVDBHandle *db) {
    if (!pool || !db) return;
    std::unique_lock<std::mutex> g(pool->lock);
    Held lent;
    for (const Held &h : pool->out)
        if (h.db == db) lent = h;
    if (!lent.db) return; /* not a lease of this pool */
    /* One that spreads over the servers goes for its age at an acquire,
     * which replaces it at once. */
    const bool old =
        pool->max_lifetime_ms > 0 && !spreads(lent.target) && expired(lent, pool->max_lifetime_ms, CoarseClock::now());
    bool keep = !old;
    /* A lease that left nothing to end (the engine looks without a round
     * trip) is put back under this one lock; anything else is ended
     * without it. */
    if (keep && !left_clean(db)) {
        g.unlock();
        keep = clean(lent);
        g.lock();
    }
    erase(pool->out, db);
    if (keep && !pool->destroyed) {
        if (Waiter *w = pool->next_waiter()) {
            /* Straight to the longest waiter: out again, on its behalf. */
            pool->out.push_back(lent);
            w->conn = lent;
            w->grant = Waiter::Grant::kConnection;
            w->wake.notify_one();
        } else {
            try {
                pool->idle.push_back({lent, CoarseClock::now()});
            } catch (...) {
                keep = false;
            }
        }
    }
    if (!keep || pool->destroyed) {
        /* Counted as opening while it closes, so that nobody frees the
         * pool under this thread. */
        ++pool->opening;
        g.unlock();
        DRAVDBClose(db);
        g.lock();
        --pool->opening;
        hand_on_room(pool);
    }
    free_if_finished(pool, g);
}

void DRAVDBPoolDestroy(DRAVDBPool *pool) {
    if (!pool) return;
    std::vector<Idle> idle;
    std::unique_lock<std::mutex> g(pool->lock);
    pool->destroyed = true;
    idle.swap(pool->idle);
    while (Waiter *w = pool->next_waiter()) {
        w->grant = Waiter::Grant::kDestroyed;
        w->wake.notify_one();
    }
    ++pool->opening; /* as in a release: the pool stays while its idle connections close */
    g.unlock();
    for (const Idle &i : idle) DRAVDBClose(i.conn.db);
    g.lock();
    --pool->opening;
    free_if_finished(pool, g);
}

}  // extern "C"
