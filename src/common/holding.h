/* SPDX-License-Identifier: MIT */
/*
 * What holds a connection, and the one rule that follows: while a result
 * stream whose rows are still coming or an open bulk load is in the middle
 * of its statement on a connection, every other call that would run SQL
 * there fails at once, with SQLSTATE 55000 and a reason that names the
 * holder.  On PostgreSQL the protocol has room for one statement at a
 * time (a statement sent in the middle would end a COPY, or only get a
 * protocol error); on SQLite a load is a savepoint that a statement run
 * beside it could end or commit, and a stream is held alike so that a text
 * behaves the same on both engines.  Each backend keeps one Hold in its
 * connection record and asks it at the start of every such call; calls
 * that only read what the connection keeps (its reason, its SQLSTATE,
 * whether a transaction is open), count placeholders, quote, cancel or
 * close go on.  Nothing here allocates.
 */
#ifndef DRAVDB_COMMON_HOLDING_H
#define DRAVDB_COMMON_HOLDING_H

#include "common/attachments.h"

namespace dravdb {

/* The SQLSTATE of a call refused while the connection is held:
 * object_not_in_prerequisite_state. */
inline constexpr char kHeldState[] = "55000";

/* What can hold a connection. */
enum class Holder { kStream, kBulk };

/* The reason every other call is given while a holder of the kind is open. */
constexpr const char *held_reason(Holder kind) noexcept {
    switch (kind) {
    case Holder::kStream: return "a result stream is open on this connection: read it to its end or free it first";
    case Holder::kBulk: return "a bulk load is open on this connection: end or abort it first";
    }
    return "the connection is in use";
}

/* A connection's holder; all zero while nothing holds it, so that it may
 * live in calloc'd records. */
struct Hold {
    Attachment *holder; /* the stream or load (in the connection's list too), or null */
    const char *reason; /* held_reason of its kind; null while free */
    void (*give_up)(
        Attachment *holder) noexcept; /* ends its statement at once (a pool wants the connection), or null */

    /* The reason a call that would run SQL is refused with, or null when
     * the connection may take it. */
    const char *refusal() const noexcept { return reason; }
    void take(Attachment *a, Holder kind, void (*end_now)(Attachment *) noexcept) noexcept {
        holder = a;
        reason = held_reason(kind);
        give_up = end_now;
    }
    /* a no longer holds the connection (nothing when it does not). */
    void let_go(const Attachment *a) noexcept {
        if (holder == a) *this = Hold{};
    }
};

}  // namespace dravdb

#endif
