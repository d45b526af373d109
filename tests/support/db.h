// A database handle a test owns, closed with DRAVDBClose when it goes.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "dravdb.h"

namespace dravdb_test {

class Db {
public:
    explicit Db(DRAVDBHandle *h = nullptr) : h_(h) {}
    ~Db() { reset(); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    void reset(DRAVDBHandle *h = nullptr) {
        if (h_) DRAVDBClose(h_);
        h_ = h;
    }
    DRAVDBHandle *get() const { return h_; }
    DRAVDBHandle *release() {
        DRAVDBHandle *h = h_;
        h_ = nullptr;
        return h;
    }
    // The libpq connection of a PostgreSQL handle.
    PGconn *pg() const { return static_cast<PGconn *>(DRAVDBInternalDBHdlGet(h_)); }
    explicit operator bool() const { return h_ != nullptr; }
    std::string error() const { return DRAVDBErrorGet(h_); }

private:
    DRAVDBHandle *h_;
};

}  // namespace dravdb_test
