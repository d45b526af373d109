// SPDX-License-Identifier: MIT
// libpqxx (6.4, PostgreSQL only): the query cycle as a pqxx::result walked
// by index (row[k]) and by name (row["c0"]); prepared statements through
// connection::prepare and exec_prepared; the stream as pqxx::stream_from
// into a tuple of std::unique_ptr<std::string>, the load as pqxx::stream_to
// of the rows; and the INSERTs of a transaction through pqxx::pipeline,
// which joins the texts of the queued queries into one.  Statements that
// need no transaction block run in a pqxx::nontransaction, as the raw
// libpq legs run them outside one.
#include <pqxx/pqxx>

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "peers.h"

namespace dravdb_bench {

struct PqxxPeer::State {
    std::optional<pqxx::connection> conn;
    std::optional<pqxx::work> work;  // the transaction that exec("BEGIN") opened; destroyed before conn
};

PqxxPeer::PqxxPeer() : state_(std::make_unique<State>()) {}
PqxxPeer::~PqxxPeer() = default;

bool PqxxPeer::open_sqlite(const std::string &, const std::string &, std::string &error) {
    error = "libpqxx speaks PostgreSQL only";
    return false;
}

bool PqxxPeer::open_pgsql(const PgParams &p, std::string &error) {
    return guarded("libpqxx connect: ", error, [&] { state_->conn.emplace(pg_conninfo(p)); });
}

namespace {
template <bool kByName> void walk_result(pqxx::connection &conn, const std::string &sql,
                                         const std::vector<const char *> *names, std::uint64_t &sum) {
    pqxx::nontransaction t(conn);
    const pqxx::result r = t.exec(sql);
    const pqxx::row::size_type columns = r.columns();
    for (const pqxx::row &row : r)
        for (pqxx::row::size_type k = 0; k < columns; ++k) {
            if constexpr (kByName) touch(row[(*names)[k]].c_str(), sum);
            else touch(row[k].c_str(), sum);
        }
}
}  // namespace

bool PqxxPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    return guarded("libpqxx: ", error, [&] { walk_result<false>(*state_->conn, sql, nullptr, sum); });
}

bool PqxxPeer::cycle_by_name(const std::string &sql, const std::vector<const char *> &names, std::uint64_t &sum,
                             std::string &error) {
    return guarded("libpqxx: ", error, [&] { walk_result<true>(*state_->conn, sql, &names, sum); });
}

// libpqxx keeps track of the transaction itself and runs statements only
// through a transaction object, so BEGIN opens a pqxx::work and ROLLBACK
// aborts it; the prepared statements and the pipeline run in that work.
bool PqxxPeer::exec(const std::string &sql, std::string &error) {
    State &s = *state_;
    return guarded("libpqxx: ", error, [&] {
        if (sql == "BEGIN") {
            s.work.emplace(*s.conn);
        } else if (sql == "ROLLBACK") {
            if (s.work) s.work->abort();
            s.work.reset();
        } else {
            pqxx::nontransaction(*s.conn).exec(sql);
        }
    });
}

bool PqxxPeer::prepare_insert(std::string &error) {
    return guarded("libpqxx prepare: ", error,
                   [&] { state_->conn->prepare("bench_insert", "INSERT INTO inserts VALUES ($1, $2, $3, $4)"); });
}

bool PqxxPeer::insert(int id, const char *, const char *const *texts, std::string &error) {
    return guarded("libpqxx insert: ", error,
                   [&] { state_->work->exec_prepared("bench_insert", id, texts[0], texts[1], texts[2]); });
}

bool PqxxPeer::prepare_point(std::string &error) {
    return guarded("libpqxx prepare: ", error,
                   [&] { state_->conn->prepare("bench_point", "SELECT c0, c1, c2, c3 FROM points WHERE id = $1"); });
}

bool PqxxPeer::point(int id, const char *, std::uint64_t &sum, std::string &error) {
    return guarded("libpqxx select: ", error, [&] {
        const pqxx::result r = state_->work->exec_prepared("bench_point", id);
        if (r.size() != 1) {
            error = "libpqxx: expected one row";
            return false;
        }
        const pqxx::row row = r[0];
        for (pqxx::row::size_type k = 0; k < 4; ++k) touch(row[k].c_str(), sum);
        return true;
    });
}

namespace {
// std::tuple of N std::unique_ptr<std::string>: a row of stream_from, whose
// width is fixed when the program is compiled; a null pointer is SQL NULL.
// (libpqxx 6.4 takes std::optional only where its public configuration
// says the compiler has it, which Debian's does not: a NULL would then be
// assigned to the std::optional<std::string> as a null char pointer.)
template <std::size_t N, typename = std::make_index_sequence<N>> struct TextRow;
template <std::size_t N, std::size_t... I> struct TextRow<N, std::index_sequence<I...>> {
    template <std::size_t> using Field = std::unique_ptr<std::string>;
    using type = std::tuple<Field<I>...>;
};

template <std::size_t N> long long walk_copy(pqxx::stream_from &in, std::uint64_t &sum) {
    typename TextRow<N>::type row;
    long long n = 0;
    while (in >> row) {
        ++n;
        std::apply([&sum](const auto &...field) { (touch(field ? field->c_str() : nullptr, sum), ...); }, row);
    }
    in.complete();
    return n;
}
}  // namespace

bool PqxxPeer::stream(Shape s, long long &rows, std::uint64_t &sum, std::string &error) {
    return guarded("libpqxx stream: ", error, [&] {
        pqxx::nontransaction t(*state_->conn);
        pqxx::stream_from in(t, table_name(s));
        switch (s.columns) {
        case 4: rows = walk_copy<4>(in, sum); return true;
        case 16: rows = walk_copy<16>(in, sum); return true;
        default:
            in.complete();
            error = "libpqxx stream: no row type of " + std::to_string(s.columns) + " columns";
            return false;
        }
    });
}

bool PqxxPeer::load(const std::vector<Row4> &rows, std::string &error) {
    return guarded("libpqxx stream_to: ", error, [&] {
        pqxx::work t(*state_->conn);
        pqxx::stream_to out(t, "load4", std::vector<std::string>{"c0", "c1", "c2", "c3"});
        for (const Row4 &row : rows) out << row;
        out.complete();
        t.commit();
    });
}

bool PqxxPeer::insert_pipeline(const std::vector<Row4> &rows, std::string &error) {
    return guarded("libpqxx pipeline: ", error, [&] {
        pqxx::work &t = *state_->work;
        pqxx::pipeline p(t);
        std::string sql;
        for (const Row4 &row : rows) {
            sql = "INSERT INTO inserts VALUES (";
            sql += row[0];
            for (std::size_t k = 1; k < row.size(); ++k) {
                // t.esc and the quotes by hand, as quote() would: GCC 12
                // at -O3 takes quote()'s "'" + std::string for an
                // overlapping copy (a false -Wrestrict).
                sql += ", '";
                sql += t.esc(row[k]);
                sql += '\'';
            }
            sql += ')';
            p.insert(sql);
        }
        p.complete();
    });
}

}  // namespace dravdb_bench
