// SOCI: a rowset<row> over the query, every field taken with
// row::get<std::string> unless its indicator says NULL.
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "peers.h"

namespace dravdb_bench {

struct SociPeer::State {
    soci::session session;
};

SociPeer::SociPeer() : state_(std::make_unique<State>()) {}
SociPeer::~SociPeer() = default;

bool SociPeer::open_sqlite(const std::string &dir, const std::string &file, std::string &error) {
    try {
        state_->session.open(soci::sqlite3, "db=" + dir + "/" + file);
        return true;
    } catch (const std::exception &e) {
        error = std::string("soci open: ") + e.what();
        return false;
    }
}

bool SociPeer::open_pgsql(const PgParams &p, std::string &error) {
    try {
        state_->session.open(soci::postgresql, "host='" + p.host + "' port=" + std::to_string(p.port) + " user='" +
                                                   p.user + "' password='" + p.password + "' dbname='" + p.dbname +
                                                   "'");
        return true;
    } catch (const std::exception &e) {
        error = std::string("soci open: ") + e.what();
        return false;
    }
}

bool SociPeer::cycle(const std::string &sql, std::uint64_t &sum, std::string &error) {
    try {
        soci::rowset<soci::row> rows = (state_->session.prepare << sql);
        for (const soci::row &r : rows) {
            const std::size_t columns = r.size();
            for (std::size_t k = 0; k < columns; ++k)
                if (r.get_indicator(k) != soci::i_null) touch(r.get<std::string>(k).c_str(), sum);
        }
        return true;
    } catch (const std::exception &e) {
        error = std::string("soci: ") + e.what();
        return false;
    }
}

}  // namespace dravdb_bench
