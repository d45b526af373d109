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
    try {
        state_->db.emplace(dir + "/" + file, SQLite::OPEN_READWRITE);
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp open: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::open_pgsql(const PgParams &, std::string &error) {
    error = "SQLiteCpp speaks SQLite only";
    return false;
}

bool SqliteCppPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    try {
        SQLite::Statement query(*state_->db, sql);
        const int columns = query.getColumnCount();
        while (query.executeStep())
            for (int k = 0; k < columns; ++k) touch(query.getColumn(k).getText(nullptr), sum);
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::cycle_by_name(const std::string &sql, const std::vector<const char *> &names, std::uint64_t &sum,
                                  std::string &error) {
    try {
        SQLite::Statement query(*state_->db, sql);
        const int columns = query.getColumnCount();
        while (query.executeStep())
            for (int k = 0; k < columns; ++k)
                touch(query.getColumn(names[static_cast<std::size_t>(k)]).getText(nullptr), sum);
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::exec(const std::string &sql, std::string &error) {
    try {
        state_->db->exec(sql);
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::prepare_insert(std::string &error) {
    try {
        state_->insert.emplace(*state_->db, "INSERT INTO inserts VALUES (?1, ?2, ?3, ?4)");
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp prepare: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::insert(int id, const char *, const char *const *texts, std::string &error) {
    try {
        SQLite::Statement &st = *state_->insert;
        st.bind(1, id);
        for (int k = 0; k < 3; ++k) st.bindNoCopy(k + 2, texts[k]);
        st.exec();
        st.reset();
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp insert: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::prepare_point(std::string &error) {
    try {
        state_->point.emplace(*state_->db, "SELECT c0, c1, c2, c3 FROM points WHERE id = ?1");
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp prepare: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::point(int id, const char *, std::uint64_t &sum, std::string &error) {
    try {
        SQLite::Statement &st = *state_->point;
        st.bind(1, id);
        int rows = 0;
        while (st.executeStep()) {
            ++rows;
            for (int k = 0; k < 4; ++k) touch(st.getColumn(k).getText(nullptr), sum);
        }
        st.reset();
        if (rows != 1) error = "SQLiteCpp: expected one row";
        return rows == 1;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp select: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::stream(Shape s, long long &rows, std::uint64_t &sum, std::string &error) {
    try {
        SQLite::Statement query(*state_->db, select_all(s));
        const int columns = query.getColumnCount();
        long long n = 0;
        while (query.executeStep()) {
            ++n;
            for (int k = 0; k < columns; ++k) touch(query.getColumn(k).getText(nullptr), sum);
        }
        rows = n;
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp: ") + e.what();
        return false;
    }
}

bool SqliteCppPeer::load(const std::vector<Row4> &rows, std::string &error) {
    try {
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
        return true;
    } catch (const std::exception &e) {
        error = std::string("SQLiteCpp load: ") + e.what();
        return false;
    }
}

}  // namespace dravdb_bench
