/* SPDX-License-Identifier: MIT */
/*
 * listen_notify: listens on a PostgreSQL channel and prints every
 * notification as it arrives (its channel, its payload and the server
 * process that sent it), until none has come for SECONDS (10 by default).
 * The channel's name is quoted as an identifier, so it may hold capitals,
 * blanks and any other character.  Notifications that come while the
 * program runs other statements would be kept for the next wait just the
 * same; a program with an event loop waits on DRAVDBSocket(db) instead and
 * calls DRAVDBNotificationWait(db, 0) when it is readable.  SQLite has no
 * notifications: the program says so and fails.
 *
 *   listen_notify DATABASE CHANNEL [SECONDS]
 *   listen_notify postgresql://app@db1/app orders 60
 *   psql app -c "NOTIFY orders, 'order 17 shipped'"     (from anywhere else)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravdb.h"

/* The library's reason on one line: libpq's texts end with a line end,
 * the library's own and SQLite's do not. */
static void say(const char *why) {
    size_t n = strlen(why);
    fprintf(stderr, "listen_notify: %s%s", why, n && why[n - 1] == '\n' ? "" : "\n");
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: listen_notify DATABASE CHANNEL [SECONDS]\n");
        return 2;
    }
    const char *channel = argv[2];
    const int seconds = argc == 4 ? atoi(argv[3]) : 10;
    if (seconds < 1 || seconds > 86400) {
        fprintf(stderr, "listen_notify: SECONDS must be 1 to 86400\n");
        return 2;
    }
    DRAVDBHandle *db = DRAVDBConnectURI(argv[1]);
    if (!db) {
        fprintf(stderr, "listen_notify: %s\n", DRAVDBConnectErrorGet());
        return 1;
    }
    int status = 1;
    char *listen = NULL, *quoted = NULL;
    /* A first look, before anything is listened to: it finds nothing, or
     * says why the connection can have no notifications (SQLite). */
    DRAVDBNotification *n = DRAVDBNotificationWait(db, 0);
    if (!n && *DRAVDBErrorGet(db)) {
        say(DRAVDBErrorGet(db));
        goto out;
    }
    DRAVDBNotificationFree(n);

    quoted = DRAVDBQuoteIdentifierEX(db, channel);
    if (quoted) listen = malloc(strlen("LISTEN ") + strlen(quoted) + 1);
    if (!listen) {
        fprintf(stderr, "listen_notify: the channel's name cannot be quoted\n");
        goto out;
    }
    strcpy(listen, "LISTEN ");
    strcat(listen, quoted);
    if (DRAVDBExecute(db, listen, NULL) != 0) {
        say(DRAVDBErrorGet(db));
        goto out;
    }
    /* Whoever reads the output knows from here on that nothing sent is missed. */
    printf("listening on %s\n", channel);
    fflush(stdout);

    long count = 0;
    for (;;) {
        n = DRAVDBNotificationWait(db, seconds * 1000);
        if (!n) {
            /* No reason: the time ran out.  A reason: the wait failed
             * (the connection was lost, or the engine has none). */
            const char *why = DRAVDBErrorGet(db);
            if (*why) {
                say(why);
                goto out;
            }
            break;
        }
        printf("%s: %s (from server process %d)\n", n->channel, n->payload, n->pid);
        fflush(stdout);
        DRAVDBNotificationFree(n);
        ++count;
    }
    printf("(%ld notification%s; none for %d s)\n", count, count == 1 ? "" : "s", seconds);
    status = 0;
out:
    free(listen);
    free(quoted);
    DRAVDBClose(db);
    return status;
}
