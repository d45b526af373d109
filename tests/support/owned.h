// SPDX-License-Identifier: MIT
// What a test owns of the library and the engines: one owner template for
// every handle, result, statement, pool and connection that a test must
// give back, named once for each kind here, so that no suite writes its
// own class for a different free call.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <string>
#include <utility>

#include "dravdb.h"

namespace dravdb_test {

// A pointer that Free gives back when the owner goes (or is reset).  Free
// is called only for a pointer that is not null: the library's release
// calls take null, the engines' own need not.
template <class T, auto Free> class Owned {
public:
    Owned() = default;
    explicit Owned(T *p) noexcept : p_(p) {}
    Owned(Owned &&other) noexcept : p_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Owned() { reset(); }

    T *get() const noexcept { return p_; }
    T *release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) noexcept {
        if (p_) Free(p_);
        p_ = p;
    }
    // For a call that hands its product out through a T **: whatever was
    // held is given back first.
    T **out() noexcept {
        reset();
        return &p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const Owned &owned, std::nullptr_t) noexcept { return owned.p_ == nullptr; }

private:
    T *p_ = nullptr;
};

// A result handle (a stream too), a prepared statement, a pool, a
// notification, a batch.
using Res = Owned<DRAVDBResult, DRAVDBFreeResult>;
using Stmt = Owned<DRAVDBStatement, DRAVDBStatementFree>;
using OwnedPool = Owned<DRAVDBPool, DRAVDBPoolDestroy>;
using Notification = Owned<DRAVDBNotification, DRAVDBNotificationFree>;
using Batch = Owned<DRAVDBBatch, DRAVDBBatchFree>;
// A libpq connection of the test's own.
using PgConnPtr = Owned<PGconn, PQfinish>;

// A database handle, closed with DRAVDBClose, and the two things tests
// read of it.
class Db : public Owned<DRAVDBHandle, DRAVDBClose> {
public:
    using Owned::Owned;
    // The libpq connection of a PostgreSQL handle.
    PGconn *pg() const { return static_cast<PGconn *>(DRAVDBInternalDBHdlGet(get())); }
    std::string error() const { return DRAVDBErrorGet(get()); }
};

}  // namespace dravdb_test
