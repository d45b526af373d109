// SPDX-License-Identifier: MIT
// SQLiteCpp (3.2, SQLite only): a SQLite::Statement stepped with
// executeStep, every field read with getColumn(k).getText(nullptr) (by
// index) or getColumn("c0") (by name, through the statement's map of
// column names); prepared statements bound with bind (the integer id) and
// bindNoCopy (texts that outlive the step, as the raw loops bind them with
// SQLITE_STATIC); the load as one prepared INSERT stepped per row inside a
// SQLite::Transaction.
#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

#include "peers.h"

namespace dravdb_bench {

struct SqliteCppPeer::State {
    std::optional<SQLite::Database> db;
    std::optional<SQLite::Statement> insert;  // prepared by prepare_insert; destroyed before db
    std::optional<SQLite::Statement> point;
};

SqliteCppPeer::SqliteCppPeer() : state_(std::make_unique<State>()) {}
SqliteCppPeer::~SqliteCppPeer() = default;

bool SqliteCppPeer::open_sqlite(const std::string &dir, const std::string &file, std::string &error) {
    return guarded("SQLiteCpp open: ", error, [&] { state_->db.emplace(dir + "/" + file, SQLite::OPEN_READWRITE); });
}

bool SqliteCppPeer::open_pgsql(const PgParams &, std::string &error) {
    error = "SQLiteCpp speaks SQLite only";
    return false;
}

namespace {
// Every row of query stepped, every field read by index or by its name
// (names[k] for column k); the row count.
template <bool kByName>
long long walk(SQLite::Statement &query, const std::vector<const char *> *names, std::uint64_t &sum) {
    const int columns = query.getColumnCount();
    long long n = 0;
    while (query.executeStep()) {
        ++n;
        for (int k = 0; k < columns; ++k) {
            if constexpr (kByName) touch(query.getColumn((*names)[static_cast<std::size_t>(k)]).getText(nullptr), sum);
            else touch(query.getColumn(k).getText(nullptr), sum);
        }
    }
    return n;
}
}  // namespace

bool SqliteCppPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    return guarded("SQLiteCpp: ", error, [&] {
        SQLite::Statement query(*state_->db, sql);
        walk<false>(query, nullptr, sum);
    });
}

bool SqliteCppPeer::cycle_by_name(const std::string &sql, const std::vector<const char *> &names, std::uint64_t &sum,
                                  std::string &error) {
    return guarded("SQLiteCpp: ", error, [&] {
        SQLite::Statement query(*state_->db, sql);
        walk<true>(query, &names, sum);
    });
}

bool SqliteCppPeer::stream(Shape s, long long &rows, std::uint64_t &sum, std::string &error) {
    return guarded("SQLiteCpp: ", error, [&] {
        SQLite::Statement query(*state_->db, select_all(s));
        rows = walk<false>(query, nullptr, sum);
    });
}

bool SqliteCppPeer::exec(const std::string &sql, std::string &error) {
    return guarded("SQLiteCpp: ", error, [&] { state_->db->exec(sql); });
}

bool SqliteCppPeer::prepare_insert(std::string &error) {
    return guarded("SQLiteCpp prepare: ", error,
                   [&] { state_->insert.emplace(*state_->db, "INSERT INTO inserts VALUES (?1, ?2, ?3, ?4)"); });
}

bool SqliteCppPeer::insert(int id, const char *, const char *const *texts, std::string &error) {
    return guarded("SQLiteCpp insert: ", error, [&] {
        SQLite::Statement &st = *state_->insert;
        st.bind(1, id);
        for (int k = 0; k < 3; ++k) st.bindNoCopy(k + 2, texts[k]);
        st.exec();
        st.reset();
    });
}

bool SqliteCppPeer::prepare_point(std::string &error) {
    return guarded("SQLiteCpp prepare: ", error,
                   [&] { state_->point.emplace(*state_->db, "SELECT c0, c1, c2, c3 FROM points WHERE id = ?1"); });
}

bool SqliteCppPeer::point(int id, const char *, std::uint64_t &sum, std::string &error) {
    return guarded("SQLiteCpp select: ", error, [&] {
        SQLite::Statement &st = *state_->point;
        st.bind(1, id);
        const long long rows = walk<false>(st, nullptr, sum);
        st.reset();
        if (rows != 1) error = "SQLiteCpp: expected one row";
        return rows == 1;
    });
}

bool SqliteCppPeer::load(const std::vector<Row4> &rows, std::string &error) {
    return guarded("SQLiteCpp load: ", error, [&] {
        SQLite::Database &db = *state_->db;
        SQLite::Statement insert(db, "INSERT INTO load4 VALUES (?1, ?2, ?3, ?4)");
        SQLite::Transaction transaction(db);
        for (const Row4 &row : rows) {
            for (int c = 0; c < 4; ++c) {
                const char *v = row[static_cast<std::size_t>(c)];
                if (v) insert.bindNoCopy(c + 1, v);
                else insert.bind(c + 1);
            }
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    });
}

}  // namespace dravdb_bench
