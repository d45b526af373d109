/* SPDX-License-Identifier: MIT */
/*
 * The library's own savepoints: the ones it sets inside the caller's
 * transaction so that a step of its own can fail without failing the
 * transaction (a bulk load, lastval(), a DEALLOCATE).  They all carry one
 * reserved prefix, which the caller's savepoint calls refuse, and each use
 * has a name of its own, so that they never meet a caller's savepoint nor
 * each other.  The library runs them directly, not through the caller's
 * savepoint calls and their rules.  Nothing here allocates.
 */
#ifndef DRAVDB_COMMON_SAVEPOINTS_H
#define DRAVDB_COMMON_SAVEPOINTS_H

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace dravdb {

/* The prefix of every savepoint of the library's, reserved to it. */
inline constexpr std::string_view kOwnSavepointPrefix = "dravdb_sp_";

/* Whether name begins with the reserved prefix, letter case ignored (SQLite
 * ignores it in savepoint names). */
constexpr bool is_own_savepoint_name(std::string_view name) noexcept {
    if (name.size() < kOwnSavepointPrefix.size()) return false;
    for (std::size_t i = 0; i < kOwnSavepointPrefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kOwnSavepointPrefix[i]) return false;
    }
    return true;
}

/* One savepoint of the library's: its name and the three statements on it,
 * which need no quoting (the name is a plain lower-case word). */
struct OwnSavepoint {
    char name[32];     /* dravdb_sp_<n> */
    char begin[48];    /* SAVEPOINT <name> */
    char release[64];  /* RELEASE SAVEPOINT <name> */
    char rollback[64]; /* ROLLBACK TO SAVEPOINT <name> */
};

/* A savepoint of a name no other use has had in this process. */
inline OwnSavepoint own_savepoint() noexcept {
    static std::atomic<unsigned long long> uses{0};
    const unsigned long long n = uses.fetch_add(1, std::memory_order_relaxed) + 1;
    OwnSavepoint sp;
    std::snprintf(sp.name, sizeof sp.name, "%.*s%llu", static_cast<int>(kOwnSavepointPrefix.size()),
                  kOwnSavepointPrefix.data(), n);
    std::snprintf(sp.begin, sizeof sp.begin, "SAVEPOINT %s", sp.name);
    std::snprintf(sp.release, sizeof sp.release, "RELEASE SAVEPOINT %s", sp.name);
    std::snprintf(sp.rollback, sizeof sp.rollback, "ROLLBACK TO SAVEPOINT %s", sp.name);
    return sp;
}

}  // namespace dravdb

#endif
