/* SPDX-License-Identifier: MIT */
/*
 * dravdb/error.hpp: dravdb::Error, the exception of the C++ layer, which
 * carries the SQLSTATE and the retry hint of a failed statement, its
 * InDoubt for a transaction whose commit may have been applied, and
 * the small helpers that every header uses to write messages, to pass text
 * to the C calls and to own the strings they allocate.
 */
#ifndef DRAVDB_ERROR_HPP
#define DRAVDB_ERROR_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "dravdb.h"

namespace dravdb {

/* Every failure of this API: the engine's message, or what went wrong. */
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /* A failure of a statement on db: the library's reason, with the
     * connection's SQLSTATE and whether a retry of the transaction may
     * succeed. */
    explicit Error(DRAVDBHandle *db);
    /* A failure with its SQLSTATE and retry hint (a failed connect or pool
     * acquire: see detail::connect_error). */
    Error(const std::string &message, std::string sqlstate, bool retryable)
        : std::runtime_error(message), sqlstate_(std::move(sqlstate)), retryable_(retryable) {}

    /* The SQLSTATE of the failure: a statement's (DRAVDBErrorSQLState) or a
     * connect's (DRAVDBConnectErrorSQLState); "" for a refusal of this
     * layer's own. */
    const std::string &sqlstate() const noexcept { return sqlstate_; }
    /* Trying again may succeed: the whole transaction for a statement's
     * failure (DRAVDBErrorRetryable), the connect or acquire for a
     * connect's (DRAVDBConnectErrorRetryable: a server not reached or
     * restarting, no pooled connection free in time). */
    bool retryable() const noexcept { return retryable_; }

private:
    std::string sqlstate_;
    bool retryable_ = false;
};

/*
 * A transaction whose connection was lost while its COMMIT was on its
 * way: it may have committed or not, and it was not run again, which
 * could have applied it twice.  The caller finds out what happened (by a
 * key of its own that the transaction wrote, for example) before it does
 * anything that depends on it.
 */
class InDoubt : public Error {
public:
    InDoubt(const std::string &message, std::string sqlstate) : Error(message, std::move(sqlstate), false) {}
};

namespace detail {

/* The parts joined, for messages.  (Written with append, not operator+ on
 * a literal: GCC 12 reports a false -Wrestrict for that in optimised code,
 * which a program built with -Werror would take from this header.) */
inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (std::string_view p : parts) out.append(p);
    return out;
}

struct FreeChars {
    void operator()(char *p) const noexcept { std::free(p); }
};
/* A string that the C library allocated. */
using CString = std::unique_ptr<char, FreeChars>;

inline std::string trimmed(const char *msg) {
    std::string s = msg && *msg ? msg : "unknown error";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

/* Text bound for a C call as one NUL-terminated string.  A NUL inside
 * would make the library see only the text before it (and, for SQL, run
 * something else than what was written), so it is refused. */
inline std::string c_text(std::string_view text, const char *what) {
    if (text.find('\0') != std::string_view::npos) throw Error(std::string(what) + " holds a NUL byte");
    return std::string(text);
}

/* The failure of the calling thread's last connect or pool acquire, with
 * message: its SQLSTATE and retry flag from the thread's connect slot. */
inline Error connect_error(const std::string &message) {
    return Error(message, DRAVDBConnectErrorSQLState(), DRAVDBConnectErrorRetryable() == 1);
}

}  // namespace detail

inline Error::Error(DRAVDBHandle *db)
    : std::runtime_error(detail::trimmed(DRAVDBErrorGet(db))), sqlstate_(DRAVDBErrorSQLState(db)),
      retryable_(DRAVDBErrorRetryable(db) == 1) {}

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_ERROR_HPP */
