/* SPDX-License-Identifier: MIT */
/*
 * dravdb/batch.hpp: Batch, different statements gathered and run
 * together (DRAVDBBatch...), in order and all or none; on PostgreSQL in
 * one round trip.
 */
#ifndef DRAVDB_BATCH_HPP
#define DRAVDB_BATCH_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dravdb.h"
#include "dravdb/checks.hpp"
#include "dravdb/error.hpp"
#include "dravdb/result.hpp"
#include "dravdb/statement.hpp"

namespace dravdb {

/*
 * Statements to run together, from Database::batch(): each add() takes a
 * statement with its arguments (the types query() takes; a literal text
 * checked against them at compile time, or runtime_sql(), or a Statement
 * prepared on the same Database), copied at once, so that they may go
 * before the run.  Nothing is sent before run(), and the Database takes
 * other calls meanwhile.  run() runs them in order, each seeing the ones
 * before, all or none (a transaction of its own, or a savepoint inside
 * the caller's); a failure throws Error naming the statement ("statement
 * 2: ...", from 1), and nothing of the batch stays.  After the run,
 * result(i) is statement i's Result (from 0), owned by the batch and
 * valid while it lives.  A refused add (a wrong count of arguments, a
 * statement that begins or ends a transaction, COPY) throws Error with
 * the library's reason.  Move-only; a batch runs once.
 *
 *     auto batch = db.batch();
 *     batch.add("INSERT INTO member VALUES ($1, $2)", 7, "Ann");
 *     batch.add("SELECT count(*) FROM member");
 *     batch.run();
 *     auto members = batch.result(1)[0].get<int>(0);
 */
class Batch {
public:
    /* No batch, as after a move. */
    Batch() noexcept = default;
    Batch(Batch &&o) noexcept
        : b_(std::exchange(o.b_, nullptr)), link_(std::move(o.link_)), results_(std::move(o.results_)) {}
    Batch &operator=(Batch &&o) noexcept {
        if (this != &o) {
            free();
            b_ = std::exchange(o.b_, nullptr);
            link_ = std::move(o.link_);
            results_ = std::move(o.results_);
        }
        return *this;
    }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch() { free(); }

    /* Adds one statement text with its arguments bound to $1 ... $n. */
    template <class... Args> Batch &add(Sql<Args...> sql, const Args &...args) {
        DRAVDBHandle *db = detail::linked(link_, "the batch");
        const detail::BoundValues<sizeof...(Args)> bound(args...);
        if (DRAVDBBatchAdd(b_, sql.c_str(), bound.count(), bound.values(), bound.lengths()) < 0) throw Error(db);
        return *this;
    }
    /* Adds a run of a statement prepared on the batch's Database. */
    template <class... Args> Batch &add(const Statement &st, const Args &...args) {
        return add_statement(st.native_handle(), args...);
    }
    /* Adds a run of a typed statement: its arguments convert to the types
     * it was prepared for, implicitly and without narrowing. */
    template <class... Args, class... Given> Batch &add(const TypedStatement<Args...> &st, const Given &...args) {
        if constexpr (sizeof...(Given) != sizeof...(Args)) {
            static_assert(sizeof...(Given) == sizeof...(Args),
                          "add() takes as many arguments as the statement was prepared for");
            return *this;
        } else {
            static_assert((detail::converts_to<Given, Args> && ...),
                          "add() takes arguments that convert to the types the statement was prepared for, without "
                          "narrowing");
            return add_statement(st.native_handle(), static_cast<const Args &>(args)...);
        }
    }

    /* Runs every statement added; Error with the library's reason. */
    void run() {
        DRAVDBHandle *db = detail::linked(link_, "the batch");
        if (DRAVDBBatchRun(b_) < 0) throw Error(db);
        results_.clear();
        for (int i = 0;; ++i) {
            DRAVDBResult *res = DRAVDBBatchResult(b_, i);
            if (!res) break;
            results_.emplace_back(res, DRAVDBAffectedRows(db, res));
        }
    }

    /* The number of results: the statements, once run() has succeeded. */
    int size() const noexcept { return static_cast<int>(results_.size()); }
    /* The result of statement i (from 0) after run(); Error out of range.
     * Rows changed (affected_rows()) are PostgreSQL's per statement; on
     * SQLite the connection's last change, as DRAVDBAffectedRows has it. */
    const Result &result(int i) const & {
        if (i < 0 || i >= size())
            throw Error(detail::cat(
                {"no result ", std::to_string(i), " in the batch (", std::to_string(size()), " after its run)"}));
        return results_[static_cast<std::size_t>(i)];
    }
    // A temporary batch would free the result at the end of the statement.
    const Result &result(int) const && = delete;

    /* Whether the object holds a batch. */
    explicit operator bool() const noexcept { return b_ != nullptr; }
    /* The C batch, still owned by this object. */
    DRAVDBBatch *native_handle() const noexcept { return b_; }

private:
    friend class Database;
    Batch(DRAVDBBatch *b, std::shared_ptr<detail::Link> link) noexcept : b_(b), link_(std::move(link)) {}

    template <class... Args> Batch &add_statement(DRAVDBStatement *st, const Args &...args) {
        DRAVDBHandle *db = detail::linked(link_, "the batch");
        if (!st) throw Error("the statement is empty (moved from or default-made)");
        const detail::BoundValues<sizeof...(Args)> bound(args...);
        if (DRAVDBBatchAddStatement(b_, st, bound.count(), bound.values(), bound.lengths()) < 0) throw Error(db);
        return *this;
    }

    /* The results are the batch's: they go first (their free does
     * nothing), then the batch with them. */
    void free() noexcept {
        results_.clear();
        DRAVDBBatchFree(std::exchange(b_, nullptr));
    }

    DRAVDBBatch *b_ = nullptr;
    std::shared_ptr<detail::Link> link_;
    std::vector<Result> results_;
};

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_BATCH_HPP */
