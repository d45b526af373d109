/* SPDX-License-Identifier: MIT */
/*
 * The rule of which transaction modes go together, for the calls that
 * begin a transaction with flags (DRAVDBTransBeginWith and the pool's
 * transactions): kept in one place, so that both refuse the same
 * combinations before anything reaches an engine.
 */
#ifndef DRAVDB_FRONT_TRANSACTIONS_H
#define DRAVDB_FRONT_TRANSACTIONS_H

#include "dravdb.h"

namespace dravdb {

/* The SQLSTATE of flags refused: an invalid attribute value. */
inline constexpr char kFlagsRefused[] = "HY024";

/* Why flags cannot begin a transaction, or null when they can: a bit
 * that is no mode, two isolation levels, IMMEDIATE with EXCLUSIVE. */
constexpr const char *transaction_flags_refusal(int flags) noexcept {
    constexpr int kLevels = DRAVDB_TX_READ_COMMITTED | DRAVDB_TX_REPEATABLE_READ | DRAVDB_TX_SERIALIZABLE;
    constexpr int kLocks = DRAVDB_TX_IMMEDIATE | DRAVDB_TX_EXCLUSIVE;
    constexpr int kKnown = kLevels | kLocks | DRAVDB_TX_READ_ONLY | DRAVDB_TX_DEFERRABLE;
    if (flags & ~kKnown) return "the transaction flags hold a bit that is no DRAVDB_TX_ mode";
    const int levels = flags & kLevels;
    if (levels & (levels - 1)) return "a transaction takes one isolation level, not two";
    if ((flags & kLocks) == kLocks) return "a transaction begins IMMEDIATE or EXCLUSIVE, not both";
    return nullptr;
}

}  // namespace dravdb

#endif
