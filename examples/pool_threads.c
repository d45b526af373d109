/* SPDX-License-Identifier: MIT */
/*
 * pool_threads: threads that share a pool of connections.  Eight threads
 * write 100 rows each, in transactions of ten rows, through a pool of four
 * connections: each transaction leases a connection, and gives it back
 * when it is done.  A transaction that the engine refused for a reason
 * that may pass (DRAVDBErrorRetryable: a serialization failure, a
 * deadlock, a busy SQLite file, a connection lost before anything
 * committed) runs again on a fresh lease.  The same code runs on both
 * engines.
 *
 *   pool_threads 'file:/tmp/demo.db?mode=rwc'
 *   pool_threads postgresql://app@db1/app     (the password from PGPASSWORD or ~/.pgpass)
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dravdb.h"

enum {
    THREADS = 8,
    CONNECTIONS = 4,
    ROWS = 100,     /* per thread */
    BATCH = 10,     /* rows per transaction */
    ATTEMPTS = 20,  /* runs of one transaction at most */
    WAIT_MS = 10000 /* for a free connection */
};

static DRAVDBPool *pool;

struct worker {
    pthread_t thread;
    int id;            /* 1 ... THREADS, stored with each row */
    int retries;       /* transactions run again */
    char failure[256]; /* why the thread gave up; "" while it has not */
};

/* One transaction of BATCH rows.  0, or -1 with the reason in w->failure
 * and *retryable telling whether running it again may succeed. */
static int write_batch(DRAVDBHandle *db, struct worker *w, int first, int *retryable) {
    char worker[16], n[16];
    const char *values[] = {worker, n};
    snprintf(worker, sizeof worker, "%d", w->id);
    int rc = DRAVDBTransBegin(db);
    for (int i = first; rc == 0 && i < first + BATCH; i++) {
        snprintf(n, sizeof n, "%d", i);
        rc = DRAVDBExecuteParams(db, "INSERT INTO pool_example (worker, n) VALUES ($1, $2)", 2, values, NULL, NULL);
    }
    if (rc == 0) rc = DRAVDBTransCommit(db);
    if (rc != 0) {
        /* Read before the release: the handle is the next holder's after it. */
        *retryable = DRAVDBErrorRetryable(db);
        snprintf(w->failure, sizeof w->failure, "%s", DRAVDBErrorGet(db));
    }
    return rc; /* the release rolls back a transaction left open */
}

static void *work(void *arg) {
    struct worker *w = arg;
    for (int first = 1; first <= ROWS; first += BATCH) {
        for (int attempt = 1;; attempt++) {
            DRAVDBHandle *db = DRAVDBPoolAcquire(pool, WAIT_MS);
            if (!db) {
                snprintf(w->failure, sizeof w->failure, "no connection: %s", DRAVDBConnectErrorGet());
                return NULL;
            }
            int retryable = 0;
            int rc = write_batch(db, w, first, &retryable);
            DRAVDBPoolRelease(pool, db);
            if (rc == 0) break;
            if (!retryable || attempt == ATTEMPTS) return NULL;
            w->failure[0] = '\0';
            w->retries++;
            /* A short pause, longer for each attempt, so that the threads
             * that collided do not collide again at once. */
            struct timespec pause = {0, 1000000L * attempt * (w->id % 4 + 1)};
            nanosleep(&pause, NULL);
        }
    }
    return NULL;
}

/* Runs sql on a leased connection; 0, or -1 with the reason printed. */
static int run(const char *sql, DRAVDBResult **res) {
    DRAVDBHandle *db = DRAVDBPoolAcquire(pool, WAIT_MS);
    if (!db) {
        fprintf(stderr, "pool_threads: %s\n", DRAVDBConnectErrorGet());
        return -1;
    }
    int rc = DRAVDBExecute(db, sql, res);
    if (rc != 0) fprintf(stderr, "pool_threads: %s\n", DRAVDBErrorGet(db));
    DRAVDBPoolRelease(pool, db); /* a result outlives its lease */
    return rc;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: pool_threads DATABASE\n");
        return 2;
    }
    pool = DRAVDBPoolCreate(NULL, NULL, NULL, argv[1], CONNECTIONS);
    if (!pool) {
        /* The name and the size are good: only memory can be missing. */
        fprintf(stderr, "pool_threads: out of memory\n");
        return 1;
    }
    if (run("DROP TABLE IF EXISTS pool_example", NULL) != 0 ||
        run("CREATE TABLE pool_example (worker INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (worker, n))", NULL) !=
            0) {
        DRAVDBPoolDestroy(pool);
        return 1;
    }

    static struct worker workers[THREADS];
    int started = 0;
    for (; started < THREADS; started++) {
        workers[started].id = started + 1;
        if (pthread_create(&workers[started].thread, NULL, work, &workers[started]) != 0) {
            fprintf(stderr, "pool_threads: cannot start thread %d\n", started + 1);
            break;
        }
    }
    int failed = started < THREADS, retries = 0;
    for (int i = 0; i < started; i++) {
        pthread_join(workers[i].thread, NULL);
        retries += workers[i].retries;
        if (workers[i].failure[0]) {
            fprintf(stderr, "pool_threads: thread %d: %s\n", workers[i].id, workers[i].failure);
            failed = 1;
        }
    }

    DRAVDBResult *res = NULL;
    if (run("SELECT count(*) AS n, count(DISTINCT worker) AS workers FROM pool_example", &res) == 0) {
        printf("pool_threads: %s rows from %s threads over %d connections (%d transactions run again)\n",
               DRAVDBFetchField(res, 0, "n"), DRAVDBFetchField(res, 0, "workers"), CONNECTIONS, retries);
        DRAVDBFreeResult(res);
    } else {
        failed = 1;
    }
    DRAVDBPoolDestroy(pool);
    return failed;
}
