/* SPDX-License-Identifier: MIT */
/*
 * What the PostgreSQL server says to a session outside the results of its
 * statements: notifications (NOTIFY, for the channels it LISTENs to) and
 * notices (NOTICE, WARNING and the like).  libpq queues the notifications
 * that arrive while any statement runs, and nothing in the library takes
 * them from that queue but the wait here, so none is dropped before it is
 * waited for; a pool's release drops what its lease left (end_listening).  A
 * notice goes to the caller's handler while one is set, else to libpq's
 * default receiver, which stays in place until a handler is first set.
 * Nothing here logs but through the one path of pgsql.cpp.
 */
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "connection.h"
#include "dravdb.h"
#include "engines.h"
#include "records.h"

namespace dravdb::pgsql {
namespace {

using Clock = std::chrono::steady_clock;

/* The next notification to hand out: one kept back by a wait that could
 * not copy it, then libpq's queue. */
PGnotify *next_notification(PGconn *conn, ConnState *s) {
    if (s && s->unsent) {
        PGnotify *n = s->unsent;
        s->unsent = nullptr;
        return n;
    }
    return PQnotifies(conn);
}

/* n copied into one block of the caller's; n is freed, or kept for the
 * next wait when there is no memory for the copy. */
DRAVDBNotification *handed_out(PGconn *conn, ConnState *s, PGnotify *n) {
    const std::size_t channel = std::strlen(n->relname) + 1, payload = std::strlen(n->extra) + 1;
    auto *out = static_cast<DRAVDBNotification *>(std::malloc(sizeof(DRAVDBNotification) + channel + payload));
    if (!out) {
        if (s) s->unsent = n;
        else PQfreemem(n);
        set_reason(conn, "out of memory (the notification is kept for the next wait)");
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(out + 1);
    std::memcpy(text, n->relname, channel);
    std::memcpy(text + channel, n->extra, payload);
    out->channel = text;
    out->payload = text + channel;
    out->pid = n->be_pid;
    PQfreemem(n);
    return out;
}

/* The wait ends with the connection gone: libpq's text and 08006, as a
 * statement that lost it; nothing was sent, so nothing is in doubt. */
DRAVDBNotification *lost(PGconn *conn) {
    note_outcome(conn, nullptr, true, nullptr);
    note_unsent(conn);
    return nullptr;
}

/* Milliseconds left until deadline, for poll(): at least 1 while any is
 * left, so that a wait is never cut short by rounding; 0 once it passed. */
int left_until(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

/* Where a notice goes while the caller's handler is set: to it, with the
 * notice's SQLSTATE and primary message.  A result keeps the receiver that
 * was in place when it was made, and libpq may raise a notice of its own on
 * one later; s (the connection's state) then decides, so that a removed
 * handler is never called.  The library reads its results only within
 * their bounds, so libpq raises none once the connection is gone. */
void deliver_notice(void *arg, const PGresult *res) {
    const ConnState *s = static_cast<const ConnState *>(arg);
    if (!s->notice_fn) {
        if (s->default_receiver) s->default_receiver(nullptr, res);
        return;
    }
    const char *code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char *message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    s->notice_fn(s->notice_ctx, code ? code : "", message ? message : "");
}

/* Drops every notification that has come; whether there was any. */
bool drop_notifications(PGconn *conn, ConnState *s) {
    bool any = false;
    while (PGnotify *n = next_notification(conn, s)) {
        PQfreemem(n);
        any = true;
    }
    return any;
}

}  // namespace

/*
 * The oldest notification: first what has come (kept back, queued by
 * libpq, or waiting in the socket), then, while time is left, whatever
 * arrives, reading the socket as it becomes readable.  Refused while a
 * stream or a bulk load holds the connection, whose reads would take its
 * statement's answer.  An interrupted poll goes on with the time left.
 */
DRAVDBNotification *notification_wait(void *c, int timeout_ms) {
    PGconn *conn = as_conn(c);
    if (!take_connection(conn)) return nullptr;
    ConnState *s = state_of(conn);
    if (s) s->listens = true;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        if (PGnotify *n = next_notification(conn, s)) return handed_out(conn, s, n);
        if (!PQconsumeInput(conn)) return lost(conn);
        if (PGnotify *n = next_notification(conn, s)) return handed_out(conn, s, n);
        const int wait_ms = timeout_ms < 0 ? -1 : left_until(deadline);
        if (wait_ms == 0) {
            set_no_reason(conn);
            return nullptr;
        }
        pollfd p{PQsocket(conn), POLLIN, 0};
        if (p.fd < 0) return lost(conn);
        if (poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
            char why[128];
            std::snprintf(why, sizeof why, "cannot wait for the connection's socket: %s", std::strerror(errno));
            set_reason(conn, why);
            return nullptr;
        }
    }
}

int connection_socket(void *conn) { return PQsocket(as_conn(conn)); }

int set_notice_handler(void *c, NoticeHandler fn, void *ctx) {
    PGconn *conn = as_conn(c);
    ConnState *s = state_of(conn);
    if (!s) return -1;
    if (!s->default_receiver) s->default_receiver = PQsetNoticeReceiver(conn, nullptr, nullptr);
    s->notice_fn = fn;
    s->notice_ctx = ctx;
    if (fn) PQsetNoticeReceiver(conn, deliver_notice, s);
    else PQsetNoticeReceiver(conn, s->default_receiver, nullptr);
    return 0;
}

/*
 * The next holder gets neither this one's notice handler nor its
 * notifications.  LISTENs are the session's, and nothing says cheaply
 * whether there are any, so they end (a round trip) only where the holder
 * showed that it listened: it waited, or notifications came.  An UNLISTEN
 * inside a transaction block would wait for its commit: the block, which
 * the pool would roll back next anyway, is rolled back first.  Any
 * notification that came before the UNLISTEN took effect goes too.  A
 * failure leaves the connection for the pool's own checks to judge.
 */
void end_listening(PGconn *conn, ConnState *s) noexcept {
    if (s->notice_fn) set_notice_handler(conn, nullptr, nullptr);
    const bool listened = drop_notifications(conn, s) || s->listens;
    if (!listened) return;
    s->listens = false;
    if (PQtransactionStatus(conn) != PQTRANS_IDLE && !run_statement(conn, "ROLLBACK")) return;
    if (run_statement(conn, "UNLISTEN *")) drop_notifications(conn, s);
}

}  // namespace dravdb::pgsql
