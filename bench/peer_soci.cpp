// SPDX-License-Identifier: MIT
// SOCI: a rowset<row> over the query, every field taken with
// row::get<std::string> unless its indicator says NULL; use() and into()
// for prepared statements, vectors of values for a load.
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <optional>

#include "peers.h"

namespace dravdb_bench {

// Runs the query cycle, the bound insert and the point select through one SOCI session. Each bool
// method catches std::exception and returns false with a text in error. The prepared statements
// are bound once to variables in State, and a later call just stores new values there and
// executes. State sits behind a unique_ptr, so those addresses hold for the life of the peer. An
// open call comes first, then a prepare call before its matching insert or point.
struct SociPeer::State {
    soci::session session;
    // The prepared statements and the variables they are bound to.
    int id = 0;
    std::string text[3];
    // Declared after the session and the variables it binds: members are destroyed in reverse, so
    // the statement goes first.
    std::optional<soci::statement> insert;
    std::string out[4];
    soci::indicator out_null[4] = {};
    std::optional<soci::statement> point;
};

SociPeer::SociPeer() : state_(std::make_unique<State>()) {}
SociPeer::~SociPeer() = default;

bool SociPeer::open_sqlite(const std::string &dir, const std::string &file, std::string &error) {
    return guarded("soci open: ", error, [&] { state_->session.open(soci::sqlite3, "db=" + dir + "/" + file); });
}

bool SociPeer::open_pgsql(const PgParams &p, std::string &error) {
    return guarded("soci open: ", error, [&] { state_->session.open(soci::postgresql, pg_conninfo(p)); });
}

namespace {
// The rows of sql walked through a rowset; their count.
long long walk(soci::session &session, const std::string &sql, std::uint64_t &sum) {
    soci::rowset<soci::row> rows = (session.prepare << sql);
    long long n = 0;
    for (const soci::row &r : rows) {
        ++n;
        const std::size_t columns = r.size();
        for (std::size_t k = 0; k < columns; ++k)
            if (r.get_indicator(k) != soci::i_null) touch(r.get<std::string>(k).c_str(), sum);
    }
    return n;
}
}  // namespace

bool SociPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    return guarded("soci: ", error, [&] { walk(state_->session, sql, sum); });
}

// A rowset is also SOCI's way through a large result: it takes the rows
// from the backend a few at a time.  (On PostgreSQL the backend still reads
// the whole result first: SOCI's single-row mode, singlerows=true, refuses
// prepared statements, and a rowset is one.)
bool SociPeer::stream(Shape s, long long &rows, std::uint64_t &sum, std::string &error) {
    return guarded("soci: ", error, [&] { rows = walk(state_->session, select_all(s), sum); });
}

// SOCI's bulk form: vectors of values bound with use(), a thousand rows
// per execution, in a soci::transaction.  The vectors hold std::string, so
// the values are copied into them.
bool SociPeer::load(const std::vector<Row4> &rows, std::string &error) {
    constexpr std::size_t kBatch = 1000;
    return guarded("soci load: ", error, [&] {
        soci::session &session = state_->session;
        soci::transaction transaction(session);
        std::vector<std::string> values[4];
        std::vector<soci::indicator> nulls[4];
        for (int c = 0; c < 4; ++c) {
            values[c].resize(kBatch);
            nulls[c].resize(kBatch);
        }
        soci::statement insert =
            (session.prepare << "INSERT INTO load4 VALUES (:c0, :c1, :c2, :c3)", soci::use(values[0], nulls[0]),
             soci::use(values[1], nulls[1]), soci::use(values[2], nulls[2]), soci::use(values[3], nulls[3]));
        for (std::size_t at = 0; at < rows.size(); at += kBatch) {
            const std::size_t n = std::min(kBatch, rows.size() - at);
            for (int c = 0; c < 4; ++c) {
                values[c].resize(n);
                nulls[c].resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    const char *v = rows[at + i][static_cast<std::size_t>(c)];
                    nulls[c][i] = v ? soci::i_ok : soci::i_null;
                    if (v) values[c][i] = v;
                }
            }
            insert.execute(true);
        }
        transaction.commit();
    });
}

}  // namespace dravdb_bench

namespace dravdb_bench {

bool SociPeer::exec(const std::string &sql, std::string &error) {
    return guarded("soci: ", error, [&] { state_->session << sql; });
}

bool SociPeer::prepare_insert(std::string &error) {
    return guarded("soci prepare: ", error, [&] {
        State &s = *state_;
        s.insert.emplace((s.session.prepare << "INSERT INTO inserts VALUES (:id, :c0, :c1, :c2)", soci::use(s.id),
                          soci::use(s.text[0]), soci::use(s.text[1]), soci::use(s.text[2])));
    });
}

bool SociPeer::insert(int id, const char *, const char *const *texts, std::string &error) {
    return guarded("soci insert: ", error, [&] {
        State &s = *state_;
        s.id = id;
        for (int k = 0; k < 3; ++k) s.text[k] = texts[k];
        s.insert->execute(true);
    });
}

bool SociPeer::prepare_point(std::string &error) {
    return guarded("soci prepare: ", error, [&] {
        State &s = *state_;
        s.point.emplace((s.session.prepare << "SELECT c0, c1, c2, c3 FROM points WHERE id = :id", soci::use(s.id),
                         soci::into(s.out[0], s.out_null[0]), soci::into(s.out[1], s.out_null[1]),
                         soci::into(s.out[2], s.out_null[2]), soci::into(s.out[3], s.out_null[3])));
    });
}

bool SociPeer::point(int id, const char *, std::uint64_t &sum, std::string &error) {
    return guarded("soci select: ", error, [&] {
        State &s = *state_;
        s.id = id;
        if (!s.point->execute(true)) {
            error = "soci: no row";
            return false;
        }
        for (int k = 0; k < 4; ++k)
            if (s.out_null[k] != soci::i_null) touch(s.out[k].c_str(), sum);
        return true;
    });
}

}  // namespace dravdb_bench
