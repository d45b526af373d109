/*
 * A pool of connections to one database for any number of threads: at
 * most a set number open, opened on demand, reused, and given back clean,
 * to the threads that wait for one in the order they came.  It is a client
 * of the uniform calls; what it needs of the engines beyond them (how one
 * of an engine's URIs is opened, ending what a lease left on the
 * connection, whether a connection was asked for a server that takes
 * writes) it asks the engine's descriptor.
 */
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dravdb.h"
#include "engines.h"
#include "handle.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultIdleCheckMs = 1000;

/* A connection of the pool, out or resting. */
struct Held {
    DRAVDBHandle *db;
    /* What the connection was asked for, and is replaced when it no longer
     * is: 0 any server, 1 one whose sessions take writes (read-write), 2 a
     * server that is not a standby (primary). */
    int asked;
    int statement_cache; /* the capacity of its statement cache, as last set */
};

/* A connection resting in the pool. */
struct Idle {
    Held conn;
    Clock::time_point since; /* when it was given back */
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
    Held conn{nullptr, 0, 0};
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
    const dravdb::Engine *uri; /* the engine whose URI dbname is, or null */
    int max_connections;       /* at most this many open */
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

    DRAVDBPool(const char *h, const char *u, const char *p, const char *d, int max)
        : host(h), user(u), password(p), dbname(d), uri(dravdb::engine_for_uri(d)), max_connections(max) {}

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

/* A URI that names everything the connection needs is opened by itself.
 * Any other goes to DRAVDBConnect, which takes it in place of a database
 * name and honours host, user and password beside it, with the engine's
 * user for a pool given none (the URI may name one itself). */
DRAVDBHandle *open_connection(const DRAVDBPool &p) {
    if (p.uri && p.uri->pooling.by_uri_alone) return DRAVDBConnectURI(p.dbname.get());
    const char *user = p.user.get();
    if (p.uri && !user) user = p.uri->pooling.when_no_user;
    return DRAVDBConnect(p.host.get(), user, p.password.get(), p.dbname.get());
}

/* Takes a connection just opened into the pool's books, with what the
 * engine says it was asked for; a null db when that cannot be told (the
 * connection is then closed). */
Held admit(DRAVDBHandle *db) {
    const dravdb::Engine *e = db->engine;
    const int asked = e && e->database.wants_writes ? e->database.wants_writes(db->conn) : 0;
    if (asked < 0) {
        /* Not known: no connection rather than one that is checked less. */
        DRAVDBClose(db);
        dravdb::set_connect_error("out of memory", "HY001", false);
        return {nullptr, 0, 0};
    }
    return {db, asked, 0};
}

/* A connection fit to hand out: it answers a trivial statement. */
bool answers(DRAVDBHandle *db) { return DRAVDBExecute(db, "SELECT 1", nullptr) == 0; }

/* The first field of a one-row answer to sql is "on" or "t"; a failure
 * counts as yes (the connection is then replaced). */
bool answers_yes(DRAVDBHandle *db, const char *sql) {
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql, &r) != 0) return true;
    const char *v = DRAVDBFetchFieldByIndex(r, 0, 0);
    const bool yes = v && (std::strcmp(v, "on") == 0 || std::strcmp(v, "t") == 0);
    DRAVDBFreeResult(r);
    return yes;
}

/* Whether a PostgreSQL connection no longer reaches what it was asked for,
 * as libpq tells it at connect: for read-write, a server whose sessions are
 * read-only (a primary that became a standby, or default read-only); for
 * primary, a server in recovery (a standby). */
bool no_longer_fits(const Held &c) {
    switch (c.asked) {
    case 1: return answers_yes(c.db, "SHOW transaction_read_only");
    case 2: return answers_yes(c.db, "SELECT pg_is_in_recovery()");
    default: return false;
    }
}

/* Makes a returned connection clean for the next lease, or says it must go:
 * what the lease left on it (streams, bulk loads, prepared statements) is
 * ended, then an open or failed transaction rolled back; a broken
 * connection, or one that no longer reaches what it was asked for, is not
 * kept. */
bool clean(const Held &c) {
    DRAVDBHandle *db = c.db;
    if (db->engine && db->engine->database.end_attached) db->engine->database.end_attached(db->conn);
    switch (DRAVDBTransActive(db)) {
    case 0: break;
    case 1:
        if (DRAVDBTransRollback(db) != 0) return false;
        break;
    default: return false;
    }
    if (no_longer_fits(c)) return false;
    return true;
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

/* Opens a connection for the calling thread in room already counted as
 * opening: the lock is held on entry and on return, and given up while the
 * connect runs.  When the connect fails (its reason is the thread's), the
 * room goes on to the next waiter. */
DRAVDBHandle *open_in_room(DRAVDBPool *pool, std::unique_lock<std::mutex> &g) {
    g.unlock();
    DRAVDBHandle *db = open_connection(*pool);
    const Held fresh = db ? admit(db) : Held{nullptr, 0, 0};
    g.lock();
    --pool->opening;
    if (fresh.db) {
        pool->out.push_back(fresh);
        return fresh.db;
    }
    hand_on_room(pool);
    return nullptr;
}

/* Whether a connection taken from its rest, already counted as out, may be
 * handed out: at once after a short rest, else only when it answers a
 * trivial statement outside a transaction (checked without the lock).  A
 * connection that fails is closed and no longer counted. */
bool fit_after_rest(DRAVDBPool *pool, const Idle &rest, std::unique_lock<std::mutex> &g) {
    if (Clock::now() - rest.since <= std::chrono::milliseconds(pool->idle_check_ms)) return true;
    DRAVDBHandle *db = rest.conn.db;
    g.unlock();
    const bool good = answers(db) && DRAVDBTransActive(db) == 0;
    if (!good) DRAVDBClose(db);
    g.lock();
    if (!good) erase(pool->out, db);
    return good;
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

DRAVDBHandle *DRAVDBPoolAcquire(DRAVDBPool *pool, int timeout_ms) {
    if (!pool) return nullptr;
    dravdb::clear_connect_error();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::unique_lock<std::mutex> g(pool->lock);
    ++pool->waiting;
    DRAVDBHandle *got = nullptr;
    int cache = 0;          /* the pool's statement cache capacity */
    bool set_cache = false; /* the connection handed out has another */
    for (;;) {
        if (pool->destroyed) {
            dravdb::set_connect_error("the pool has been destroyed", "HY010", false);
            break;
        }
        /* A resting connection means that nobody waits. */
        if (!pool->idle.empty()) {
            const Idle rest = pool->idle.back();
            pool->idle.pop_back();
            pool->out.push_back(rest.conn);
            if (fit_after_rest(pool, rest, g)) {
                got = rest.conn.db;
                break;
            }
            if (!pool->idle.empty()) continue;
            /* The room of the broken one is this thread's. */
            ++pool->opening;
            got = open_in_room(pool, g);
            break;
        }
        if (!pool->first && pool->open() < pool->max_connections) {
            ++pool->opening;
            got = open_in_room(pool, g);
            break;
        }
        Waiter me;
        pool->enqueue(&me);
        while (me.grant == Waiter::Grant::kNone)
            if (me.wake.wait_until(g, deadline) == std::cv_status::timeout) break;
        if (me.grant == Waiter::Grant::kConnection) {
            got = me.conn.db;
        } else if (me.grant == Waiter::Grant::kRoom && !pool->destroyed) {
            got = open_in_room(pool, g);
        } else if (me.grant == Waiter::Grant::kNone) {
            pool->dequeue(&me);
            dravdb::set_connect_error("no connection of the pool became free in time", "HYT00", true);
        } else {
            if (me.grant == Waiter::Grant::kRoom) --pool->opening;
            dravdb::set_connect_error("the pool has been destroyed", "HY010", false);
        }
        break;
    }
    /* The pool's statement cache capacity on the connection handed out,
     * set where the connection has another (a fresh one, or one rested
     * since a change). */
    if (got)
        for (Held &h : pool->out)
            if (h.db == got) {
                cache = pool->statement_cache;
                set_cache = h.statement_cache != cache;
                h.statement_cache = cache;
                break;
            }
    --pool->waiting;
    free_if_finished(pool, g);
    if (got && set_cache) {
        if (g.owns_lock()) g.unlock();
        (void)DRAVDBSetStatementCache(got, cache);
    }
    return got;
}

void DRAVDBPoolRelease(DRAVDBPool *pool, DRAVDBHandle *db) {
    if (!pool || !db) return;
    Held lent{nullptr, 0, 0};
    {
        std::lock_guard<std::mutex> g(pool->lock);
        for (const Held &h : pool->out)
            if (h.db == db) lent = h;
        if (!lent.db) return; /* not a lease of this pool */
    }
    bool keep = clean(lent);
    std::unique_lock<std::mutex> g(pool->lock);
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
                pool->idle.push_back({lent, Clock::now()});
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
