/* SPDX-License-Identifier: MIT */
/*
 * dravdb/bulk.hpp: BulkLoad, rows loaded into a table all or none.
 */
#ifndef DRAVDB_BULK_HPP
#define DRAVDB_BULK_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravdb.h"
#include "dravdb/database.hpp"
#include "dravdb/error.hpp"

namespace dravdb {

/*
 * A bulk load into a table (DRAVDBBulkBegin): rows go in one at a time and
 * load all or none.  end() loads them and returns their count; a load that
 * has not ended when the object goes, or whose row was refused, loads
 * nothing (DRAVDBBulkAbort).  Failures throw Error with the library's
 * reason.  Move-only; it must end before its Database closes.
 *
 *     dravdb::BulkLoad load(db, "member", std::vector<std::string>{"id", "name"});
 *     load.row(std::vector<const char *>{"7", "Ann"});
 *     load.end();
 */
class BulkLoad {
public:
    /* Begins a load of the named columns of table (each quoted as an
     * identifier); throws Error when the engine refuses. */
    BulkLoad(Database &db, const std::string &table, std::span<const std::string> columns) : db_(db.native_handle()) {
        if (!db_) throw Error("the database is closed");
        if (columns.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw Error("a bulk load of more columns than a table can have");
        std::vector<std::string> names;
        std::vector<const char *> pointers;
        for (const std::string &c : columns) names.push_back(detail::c_text(c, "a column name"));
        for (const std::string &n : names) pointers.push_back(n.c_str());
        columns_ = static_cast<int>(columns.size());
        bulk_ = DRAVDBBulkBegin(db_, detail::c_text(table, "the table name").c_str(), columns_, pointers.data());
        if (!bulk_) throw Error(db_);
    }
    BulkLoad(BulkLoad &&o) noexcept : db_(o.db_), bulk_(std::exchange(o.bulk_, nullptr)), columns_(o.columns_) {}
    BulkLoad &operator=(BulkLoad &&) = delete;
    BulkLoad(const BulkLoad &) = delete;
    BulkLoad &operator=(const BulkLoad &) = delete;
    ~BulkLoad() { DRAVDBBulkAbort(bulk_); }

    /* Adds a row: one value per column, as DRAVDBBulkRow takes them (null
     * for SQL NULL; with lengths, those of 0 bytes and up bind as binary,
     * -1 as text).  A refused row ends the load: it throws, and so does
     * every later call. */
    void row(std::span<const char *const> values, std::span<const int> lengths = {}) {
        if (values.size() != static_cast<std::size_t>(columns_) ||
            (!lengths.empty() && lengths.size() != values.size()))
            throw Error(detail::cat({"a bulk row takes ", std::to_string(columns_), " values"}));
        if (DRAVDBBulkRow(live(), values.data(), lengths.empty() ? nullptr : lengths.data()) < 0) throw Error(db_);
    }

    /* Loads the rows; their count, or Error when nothing was loaded.  The
     * load is over either way. */
    long long end() {
        DRAVDBBulk *bulk = live();
        bulk_ = nullptr;
        const long long n = DRAVDBBulkEnd(bulk);
        if (n < 0) throw Error(db_);
        return n;
    }

    /* The C load, still owned by this object (null once it has ended). */
    DRAVDBBulk *native_handle() const noexcept { return bulk_; }

private:
    DRAVDBBulk *live() const {
        if (!bulk_) throw Error("the bulk load has ended");
        return bulk_;
    }

    DRAVDBHandle *db_;
    DRAVDBBulk *bulk_ = nullptr;
    int columns_ = 0;
};

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_BULK_HPP */
