// SPDX-License-Identifier: MIT
// Bound parameters: the same work done with values bound apart from the
// SQL and with values written into it.
//   params/<engine>/insert   ops() single-row INSERTs into inserts (an
//                            integer id and three texts)
//   params/<engine>/select   ops() point SELECTs of points by primary key,
//                            in a fixed scattered order, every field read
// Each leg runs its statements in one transaction; BEGIN and the ROLLBACK
// that ends it are outside the timing, so the legs differ only in the
// statements.  (Outside a transaction every SQLite statement takes and
// drops the file's lock and checks its header again, some microseconds
// that no caller can save and that would hide the statements' cost.)
// Legs, each on a connection of its own, timed side by side (run_legs):
//   template      DRAVDBExpandTemplate + DRAVDBExecute
//   params        DRAVDBExecuteParams (bound, not prepared)
//   params_cached DRAVDBExecuteParams with the statement cache on
//   prepared      DRAVDBPrepare once, DRAVDBStatementExecute
//   execute_many  INSERTs only: DRAVDBPrepare once, one
//                 DRAVDBStatementExecuteMany for every row
//   raw_prepared  SQLite: sqlite3_bind_text/step/reset; PostgreSQL:
//                 PQprepare once, PQexecPrepared
//   raw_text      SQLite: sqlite3_mprintf + sqlite3_get_table; PostgreSQL:
//                 PQescapeStringConn + PQexec
//   raw_params    PostgreSQL only: PQexecParams
//   soci, apr_dbd the peers' prepared statements, where they were found;
//   libpqxx,      libpqxx only on PostgreSQL and SQLiteCpp only on SQLite
//   sqlitecpp
// PostgreSQL INSERTs also run in one round trip for them all, the floor of
// a call that executes a statement for many rows at once (execute_many):
//   raw_pipeline      PQprepare once; pipeline mode, PQsendQueryPrepared
//                     per row, one PQpipelineSync
//   libpqxx_pipeline  pqxx::pipeline of the INSERTs as texts (values
//                     quoted by the transaction), which it joins
// And a batch of batch_size() mixed statements on PostgreSQL
// (params/pgsql/batch): DRAVDBBatch... against the same statements
// pipelined by hand with PQsendQueryParams and one sync.
// Every value travels as text, as the dravdb calls take it, except where a
// peer's own call takes the integer id as an int (SOCI, libpqxx,
// SQLiteCpp).
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "dravdb.h"
#include "peers.h"

namespace dravdb_bench {
namespace {

// Every field a leg reads is passed to touch together with this sum, and the cases hand the sum to
// DoNotOptimize at the end, so the compiler cannot drop the reading as unused work.
std::uint64_t g_sum = 0;

// Sets the length of both work lists and so the statements per cycle. It must not fall below
// batch_size(), because mixed_work indexes the same lists by batch position: 100 of 200 in a smoke
// run, 1000 of 10000 otherwise.
int ops() { return smoke() ? 200 : 10000; }

// The values of the work, made before any timing.
struct Work {
    // The vectors run in parallel: index k means the same statement in each. select_work fills
    // only id and id_text, so a SELECT leg must not index text, row or flat.
    std::vector<int> id;  // insert k's id, select k's key
    std::vector<std::string> id_text;
    std::vector<std::array<std::string, kInsertColumns>> text;
    // These pointers borrow from id_text and text and own nothing, so those strings must not move
    // or change once row is filled.
    std::vector<std::array<const char *, kInsertColumns + 1>> row;  // id_text, then text
    std::vector<const char *> flat;                                 // every row's values, row after row
};

const Work &insert_work() {
    // Built on the first call and kept until the program ends, which lets the legs hold references
    // to it and pointers into it. The outer w is the static; the one inside the lambda is the
    // value being built.
    static const Work w = [] {
        Work w;
        for (int k = 0; k < ops(); ++k) {
            w.id.push_back(k);
            w.id_text.push_back(std::to_string(k));
            w.text.push_back({text_value(k, 0), text_value(k, 1), text_value(k, 2)});
        }
        // A second loop is needed because push_back in the first may reallocate the vectors and
        // move their strings. A short string keeps its characters inside the object, so a c_str()
        // taken earlier would then dangle.
        for (int k = 0; k < ops(); ++k)
            w.row.push_back({w.id_text[k].c_str(), w.text[k][0].c_str(), w.text[k][1].c_str(), w.text[k][2].c_str()});
        // Lays the rows end to end, four pointers each, so value c of row r sits at flat[r * 4 +
        // c]; row 2 starts at flat[8].
        for (const auto &r : w.row) w.flat.insert(w.flat.end(), r.begin(), r.end());
        // Returning the local moves or elides it and never copies it, so the heap blocks holding
        // the strings stay where they are and the pointers in row and flat remain good.
        return w;
    }();
    return w;
}

// Supplies the keys for the point SELECTs, as a number for the calls that take an int and as text
// for those that bind text.
const Work &select_work() {
    static const Work w = [] {
        Work w;
        for (int k = 0; k < ops(); ++k) {
            // 7919 is prime to every point_rows(): each key once per pass.
            const int key = static_cast<int>((static_cast<long long>(k) * 7919 + 13) % point_rows());
            // k = 0 gives 13 and k = 1 gives 7932, each reduced modulo point_rows(), so
            // neighbouring statements ask for keys far apart. Once k passes point_rows() the same
            // sequence of keys repeats.
            w.id.push_back(key);
            w.id_text.push_back(std::to_string(key));
        }
        return w;
    }();
    return w;
}

constexpr const char *kInsertParams = "INSERT INTO inserts VALUES ($1, $2, $3, $4)";
// The quotes around the text slots are part of the template, while the integer slot stands bare.
// The slots are filled in order from the value array, so v[0] is the id and v[1] to v[3] are the
// texts.
constexpr const char *kInsertTemplate = "INSERT INTO inserts VALUES (@DRAV:INT, '@DRAV:VAR', '@DRAV:VAR', '@DRAV:VAR')";
constexpr const char *kSelectParams = "SELECT c0, c1, c2, c3 FROM points WHERE id = $1";
constexpr const char *kSelectTemplate = "SELECT c0, c1, c2, c3 FROM points WHERE id = @DRAV:INT";

// ---- dravdb -----------------------------------------------------------------

struct DbCloser {
    // unique_ptr does not call its deleter for a null pointer, so a Db that holds a failed connect
    // needs no case here.
    void operator()(DRAVDBHandle *db) const { DRAVDBClose(db); }
};
using Db = std::unique_ptr<DRAVDBHandle, DbCloser>;
struct StatementFree {
    // params_case declares its statements after its connections; locals are destroyed in reverse,
    // so each statement is freed while its connection is still open.
    void operator()(DRAVDBStatement *st) const { DRAVDBStatementFree(st); }
};
using Statement = std::unique_ptr<DRAVDBStatement, StatementFree>;

// Returns an empty Db when the connect fails; callers test it and fetch the reason from
// DRAVDBConnectErrorGet, since there is no handle to ask. For SQLite the file path takes the place
// of the database name and the other three arguments are null.
Db open_dravdb(bool pg) {
    if (!pg) return Db(DRAVDBConnect(nullptr, nullptr, nullptr, sqlite_path().c_str()));
    const PgParams &p = pg_params();
    return Db(DRAVDBConnect(p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str()));
}

// Takes the return code of the execute call along with its result, so the SELECT legs share one
// path for failures and reading. It frees res after reading it, so the caller must not use res
// again. On a nonzero rc res is not touched at all.
bool read_result(DRAVDBHandle *db, int rc, DRAVDBResult *res, std::string *error) {
    if (rc != 0) {
        *error = DRAVDBErrorGet(db);
        return false;
    }
    int row;
    const int columns = DRAVDBNumFields(res);
    int rows = 0;
    // DRAVDBFetchRow gives 0 for as long as there is a row and puts its index in row, which the
    // field calls then take.
    while (DRAVDBFetchRow(res, &row) == 0) {
        ++rows;
        for (int c = 0; c < columns; ++c) touch(DRAVDBFetchFieldByIndex(res, row, c), g_sum);
    }
    DRAVDBFreeResult(res);
    // Every key is expected to match exactly one row. A count of 0 or 2 fails the leg, so a leg
    // cannot look fast by finding nothing.
    if (rows != 1) *error = "expected one row, got " + std::to_string(rows);
    return rows == 1;
}

// The dravdb legs; the connections live in *keep.
std::vector<Leg> dravdb_legs(bool pg, bool inserts, std::vector<Db> *keep, std::vector<Statement> *statements) {
    std::vector<Leg> legs;
    // w refers to a static, so the cycles may capture it by reference and go on using it after
    // this function has returned.
    const Work &w = inserts ? insert_work() : select_work();
    // Gives a leg its BEGIN and ROLLBACK. The inner lambdas copy only the db pointer and hold no
    // reference to leg, so the leg can be moved into the vector afterwards.
    auto transaction = [&](Leg &leg, DRAVDBHandle *db) {
        leg.setup = [db](std::string *error) {
            if (DRAVDBTransBegin(db) == 0) return true;
            *error = DRAVDBErrorGet(db);
            return false;
        };
        leg.teardown = [db](std::string *error) {
            if (DRAVDBTransRollback(db) == 0) return true;
            *error = DRAVDBErrorGet(db);
            return false;
        };
    };
    for (const char *name : {"template", "params", "params_cached", "prepared", "execute_many"}) {
        const std::string kind = name;
        if (kind == "execute_many" && !inserts) continue;
        // When the vector grows it moves the owning pointers, not the handles they own, so the raw
        // db captured by earlier legs stays valid.
        keep->push_back(open_dravdb(pg));
        DRAVDBHandle *db = keep->back().get();
        if (!db) throw std::runtime_error(std::string("DRAVDBConnect failed: ") + DRAVDBConnectErrorGet());
        Leg leg{name, {}};
        // The cache holds both texts a leg runs, and more.
        if (kind == "params_cached" && DRAVDBSetStatementCache(db, 16) != 0)
            throw std::runtime_error(std::string("DRAVDBSetStatementCache: ") + DRAVDBErrorGet(db));
        if (kind == "template") {
            leg.cycle = [db, &w, inserts](std::string *error) {
                // Zeroed once and reused by every statement. A SELECT uses v[0] alone and passes a
                // count of 1; an INSERT also sets v[1] to v[3] from text columns 0 to 2.
                DRAVDBTemplateValue v[4] = {};
                for (std::size_t k = 0; k < w.id.size(); ++k) {
                    v[0].number = w.id[k];
                    if (inserts)
                        for (int c = 0; c < kInsertColumns; ++c)
                            v[c + 1].text = w.text[k][static_cast<std::size_t>(c)].c_str();
                    char *sql =
                        DRAVDBExpandTemplate(db, inserts ? kInsertTemplate : kSelectTemplate, inserts ? 4 : 1, v);
                    if (!sql) {
                        *error = DRAVDBErrorGet(db);
                        return false;
                    }
                    DRAVDBResult *res = nullptr;
                    // An INSERT passes a null result pointer, so res stays null and there is
                    // nothing to free. A SELECT passes &res and leaves it to read_result to free.
                    const int rc = DRAVDBExecute(db, sql, inserts ? nullptr : &res);
                    // The expanded text belongs to the caller. Freeing it straight after the call,
                    // before the outcome is looked at, covers the success path and the failure
                    // path alike.
                    std::free(sql);
                    // The condition is true on failure: for an INSERT when rc is nonzero, for a
                    // SELECT when read_result returns false. read_result has already set the error
                    // by then, so the line below fills it in only for INSERTs.
                    if (inserts ? rc != 0 : !read_result(db, rc, res, error)) {
                        if (inserts) *error = DRAVDBErrorGet(db);
                        return false;
                    }
                }
                return true;
            };
        } else if (kind == "params" || kind == "params_cached") {
            leg.cycle = [db, &w, inserts](std::string *error) {
                for (std::size_t k = 0; k < w.id.size(); ++k) {
                    DRAVDBResult *res = nullptr;
                    if (inserts) {
                        if (DRAVDBExecuteParams(db, kInsertParams, 4, w.row[k].data(), nullptr, nullptr) != 0) {
                            *error = DRAVDBErrorGet(db);
                            return false;
                        }
                    } else {
                        // The key is bound as text. The array only has to last for this call, as
                        // the pointer behind it lives in w.
                        const char *v[1] = {w.id_text[k].c_str()};
                        const int rc = DRAVDBExecuteParams(db, kSelectParams, 1, v, nullptr, &res);
                        if (!read_result(db, rc, res, error)) return false;
                    }
                }
                return true;
            };
        } else if (kind == "execute_many") {
            // Prepared here, outside the cycle, so the cycle holds only the execution. The
            // statement goes into its owner before the null test, and the raw pointer is what the
            // cycle captures.
            statements->emplace_back(DRAVDBPrepare(db, kInsertParams));
            DRAVDBStatement *st = statements->back().get();
            if (!st) throw std::runtime_error(std::string("DRAVDBPrepare: ") + DRAVDBErrorGet(db));
            leg.cycle = [db, st, &w](std::string *error) {
                // One call takes the whole of flat, with the row count telling it where the values
                // end. Only a return equal to the number of rows counts as success, so a partial
                // count fails the leg just as an error code does.
                const long long n =
                    DRAVDBStatementExecuteMany(st, static_cast<int>(w.row.size()), w.flat.data(), nullptr);
                if (n == static_cast<long long>(w.row.size())) return true;
                *error = DRAVDBErrorGet(db);
                return false;
            };
        } else {
            statements->emplace_back(DRAVDBPrepare(db, inserts ? kInsertParams : kSelectParams));
            DRAVDBStatement *st = statements->back().get();
            if (!st) throw std::runtime_error(std::string("DRAVDBPrepare: ") + DRAVDBErrorGet(db));
            // Runs the one prepared statement again for each k with new values. Values are passed
            // afresh on every call, so nothing carries over from the row before.
            leg.cycle = [db, st, &w, inserts](std::string *error) {
                for (std::size_t k = 0; k < w.id.size(); ++k) {
                    DRAVDBResult *res = nullptr;
                    if (inserts) {
                        if (DRAVDBStatementExecute(st, 4, w.row[k].data(), nullptr, nullptr) != 0) {
                            *error = DRAVDBErrorGet(db);
                            return false;
                        }
                    } else {
                        const char *v[1] = {w.id_text[k].c_str()};
                        const int rc = DRAVDBStatementExecute(st, 1, v, nullptr, &res);
                        if (!read_result(db, rc, res, error)) return false;
                    }
                }
                return true;
            };
        }
        transaction(leg, db);
        legs.push_back(std::move(leg));
    }
    return legs;
}

// ---- raw SQLite -------------------------------------------------------------

struct SqliteClose {
    // sqlite3_close refuses to close a connection that still has unfinalized statements and leaves
    // it open, so the LiteStatement objects have to be destroyed before their Lite.
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using Lite = std::unique_ptr<sqlite3, SqliteClose>;
struct SqliteFinalize {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using LiteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

Lite open_lite() {
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, instead of a new empty database in
    // which every statement would fail later.
    if (sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it has to be closed. If
        // db is still null, sqlite3_close does nothing.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + sqlite_path());
    }
    // The timeout is in milliseconds: a connection that meets a lock held by another retries for
    // up to 300000 ms, five minutes, before it reports SQLITE_BUSY.
    sqlite3_busy_timeout(db, 300000);
    return Lite(db);
}

void lite_transaction(Leg &leg, sqlite3 *db) {
    // Fills setup and teardown with the same function body and a different SQL text. The
    // init-capture sql = sql copies the pointer out of the structured binding, which C++17 does
    // not let a lambda capture directly. The texts are literals, so the copied pointer stays
    // valid.
    for (auto [step, sql] : {std::pair{&leg.setup, "BEGIN"}, std::pair{&leg.teardown, "ROLLBACK"}})
        *step = [db, sql = sql](std::string *error) {
            if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
            *error = sqlite3_errmsg(db);
            return false;
        };
}

std::vector<Leg> sqlite_raw_legs(bool inserts, std::vector<Lite> *keep, std::vector<LiteStatement> *statements) {
    const Work &w = inserts ? insert_work() : select_work();
    std::vector<Leg> legs;

    keep->push_back(open_lite());
    sqlite3 *db = keep->back().get();
    sqlite3_stmt *st = nullptr;
    const char *sql =
        inserts ? "INSERT INTO inserts VALUES (?1, ?2, ?3, ?4)" : "SELECT c0, c1, c2, c3 FROM points WHERE id = ?1";
    // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused many
    // times. The length of -1 makes it read the text up to its terminator.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    statements->emplace_back(st);
    Leg prepared{"raw_prepared", [db, st, &w, inserts](std::string *error) {
                     for (std::size_t k = 0; k < w.id.size(); ++k) {
                         if (inserts) {
                             // SQLite numbers parameters from 1, hence c + 1. SQLITE_STATIC
                             // promises that the text will outlive the binding, so SQLite makes no
                             // copy; the strings in w last for the whole program.
                             for (int c = 0; c < 4; ++c)
                                 sqlite3_bind_text(st, c + 1, w.row[k][static_cast<std::size_t>(c)], -1, SQLITE_STATIC);
                         } else {
                             sqlite3_bind_text(st, 1, w.id_text[k].c_str(), -1, SQLITE_STATIC);
                         }
                         int rc;
                         // A SELECT yields SQLITE_ROW for each row and then SQLITE_DONE, while an
                         // INSERT goes to SQLITE_DONE on its first step and never enters the body.
                         // The column texts are valid only until the next step or reset, so they
                         // are read here.
                         while ((rc = sqlite3_step(st)) == SQLITE_ROW)
                             for (int c = 0; c < 4; ++c)
                                 touch(reinterpret_cast<const char *>(sqlite3_column_text(st, c)), g_sum);
                         // A statement has to be reset before it can be bound again for the next
                         // k. rc keeps the outcome of the step, and the reset of a failed
                         // statement reports the same error again, so sqlite3_errmsg below still
                         // describes it.
                         sqlite3_reset(st);
                         if (rc != SQLITE_DONE) {
                             *error = sqlite3_errmsg(db);
                             return false;
                         }
                     }
                     return true;
                 }};
    lite_transaction(prepared, db);
    legs.push_back(std::move(prepared));

    keep->push_back(open_lite());
    sqlite3 *db2 = keep->back().get();
    Leg text{"raw_text", [db2, &w, inserts](std::string *error) {
                 for (std::size_t k = 0; k < w.id.size(); ++k) {
                     // %q doubles each single quote, so it's becomes it''s inside the quotes that
                     // the format supplies. The texts are taken from row[k][1] on, because
                     // row[k][0] is the id as text and %d writes the id here.
                     char *q = inserts ? sqlite3_mprintf("INSERT INTO inserts VALUES (%d, '%q', '%q', '%q')", w.id[k],
                                                         w.row[k][1], w.row[k][2], w.row[k][3])
                                       : sqlite3_mprintf("SELECT c0, c1, c2, c3 FROM points WHERE id = %d", w.id[k]);
                     char **table = nullptr;
                     int rows = 0, columns = 0;
                     const int rc = sqlite3_get_table(db2, q, &table, &rows, &columns, nullptr);
                     sqlite3_free(q);
                     if (rc != SQLITE_OK) {
                         *error = sqlite3_errmsg(db2);
                         return false;
                     }
                     // The table is one flat array whose first row holds the column names, so the
                     // data starts at index columns. One row of four columns makes (1 + 1) * 4 = 8
                     // entries, of which 4 to 7 are read. An INSERT returns no rows and no
                     // columns, so the loop does not run.
                     for (int i = columns; i < (rows + 1) * columns; ++i) touch(table[i], g_sum);
                     sqlite3_free_table(table);
                 }
                 return true;
             }};
    lite_transaction(text, db2);
    legs.push_back(std::move(text));
    return legs;
}

// ---- raw libpq --------------------------------------------------------------

struct PqFinish {
    void operator()(PGconn *c) const { PQfinish(c); }
};
using Pq = std::unique_ptr<PGconn, PqFinish>;

Pq open_pq() {
    // PQconnectdb returns an object even when it cannot connect, and that object holds the
    // message. Owning it at once means the throw below releases it, after the message has been
    // copied into the exception.
    Pq c(PQconnectdb(pg_conninfo().c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
    return c;
}

// Checks, reads and clears r, so callers can pass the return value of a libpq call straight in.
// rows says whether tuples are expected, which picks the status that counts as success. A null r
// reads as PGRES_FATAL_ERROR, and PQclear accepts it.
bool pq_ok(PGconn *c, PGresult *r, bool rows, std::string *error) {
    const ExecStatusType want = rows ? PGRES_TUPLES_OK : PGRES_COMMAND_OK;
    const bool ok = PQresultStatus(r) == want;
    if (!ok) *error = PQerrorMessage(c);
    if (ok && rows) {
        const int n = PQntuples(r), columns = PQnfields(r);
        for (int row = 0; row < n; ++row)
            for (int k = 0; k < columns; ++k) touch(PQgetvalue(r, row, k), g_sum);
        // With rows set, exactly one row is required, as in read_result, so the legs of both
        // libraries hold to the same condition.
        if (n != 1) {
            *error = "expected one row";
            PQclear(r);
            return false;
        }
    }
    PQclear(r);
    return ok;
}

// admin is a second connection, or null for the SELECT legs, which leave no rows to clear.
void pq_transaction(Leg &leg, PGconn *c, PGconn *admin) {
    leg.setup = [c](std::string *error) { return pq_ok(c, PQexec(c, "BEGIN"), false, error); };
    // Rolled-back rows stay behind as dead tuples whose index entries every
    // later insert of the same key visits; TRUNCATE clears them.
    leg.teardown = [c, admin](std::string *error) {
        // The order matters: TRUNCATE needs an exclusive lock on the table, which it cannot get
        // while c still holds its own locks from the INSERTs. Run first, it would block this
        // thread, which is the one that has to send the ROLLBACK. It goes through admin, outside
        // any transaction block, so it commits at once.
        return pq_ok(c, PQexec(c, "ROLLBACK"), false, error) &&
               (!admin || pq_ok(admin, PQexec(admin, "TRUNCATE inserts"), false, error));
    };
}

#ifdef LIBPQ_HAS_PIPELINING
// count queries sent in pipeline mode (send(k) queues query k), then one
// PQpipelineSync: one round trip for them all; take(result) sees each
// query's result.  The connection is non-blocking and the results are read
// while queries are still being sent, so that neither side stalls on a
// full buffer: the server blocks writing results that nobody reads, and a
// blocking send would wait on it.
template <class Send, class Take>
bool pq_pipeline(PGconn *c, std::size_t count, Send send, Take take, std::string *error) {
    constexpr std::size_t kChunk = 256;  // queries queued between two flushes
    // Pipeline mode can only be entered on an idle connection. The setup step meets this, since
    // pq_ok has read the result of BEGIN by the time the cycle starts.
    if (!PQenterPipelineMode(c) || PQsetnonblocking(c, 1) != 0) {
        *error = PQerrorMessage(c);
        return false;
    }
    const int fd = PQsocket(c);
    std::size_t sent = 0, finished = 0;  // queries sent; queries whose results were all read
    bool synced = false, ok = true;
    for (;;) {
        // Queues at most kChunk queries and then goes on to flush and read. 10000 queries take 40
        // passes: 39 full ones make 9984, and the last sends 16. sent is both the index given to
        // send and the number queued so far.
        for (std::size_t k = 0; k < kChunk && sent < count; ++k, ++sent)
            if (!send(sent)) {
                *error = PQerrorMessage(c);
                return false;
            }
        // The sync goes out once, behind the last query. It makes the server finish the pipeline
        // and answer with the PGRES_PIPELINE_SYNC result that ends the outer loop.
        if (sent == count && !synced) {
            if (!PQpipelineSync(c)) {
                *error = PQerrorMessage(c);
                return false;
            }
            synced = true;
        }
        const int unsent = PQflush(c);  // 1: libpq's output buffer still holds data
        // PQconsumeInput takes in whatever has already arrived without waiting, and PQisBusy below
        // judges by that data alone. Without this call the reading loop would never see new
        // results.
        if (unsent < 0 || !PQconsumeInput(c)) {
            *error = PQerrorMessage(c);
            return false;
        }
        bool sync_seen = false;
        // A NULL ends each query's results; the sync's result comes alone.
        // Only results that are due are asked for: with none due, libpq
        // would answer NULL at once, again and again.
        while ((finished < sent || synced) && !PQisBusy(c)) {
            PGresult *r = PQgetResult(c);
            // For two queries the sequence is result, NULL, result, NULL, sync. Each NULL raises
            // finished by one, so it stands at 2 when the sync arrives.
            if (!r) {
                ++finished;
                continue;
            }
            // The sync result never goes to take. After one query fails, the server skips those
            // behind it up to the sync and they come back as aborted; testing ok keeps the message
            // of the first failure from being overwritten by theirs.
            const ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_PIPELINE_SYNC) sync_seen = true;
            else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && ok) {
                ok = false;
                *error = PQresultErrorMessage(r);
            } else {
                take(r);
            }
            PQclear(r);
            if (sync_seen) break;
        }
        if (sync_seen) break;
        // Wait only when nothing more can be queued: for the server's
        // results, and for room to send what libpq still holds.
        if (unsent == 1 || sent == count) {
            // POLLOUT is asked for only while data is unsent. A socket with room in its buffer is
            // writable nearly all the time, so asking for it regardless would turn the wait into a
            // busy loop.
            pollfd p{fd, static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0)), 0};
            // The wait has no time limit. A signal that interrupts it is not an error: the outer
            // loop goes round, flushes and reads again.
            if (poll(&p, 1, -1) < 0 && errno != EINTR) {
                *error = std::string("poll: ") + std::strerror(errno);
                return false;
            }
        }
    }
    // Puts the connection back into the state the teardown needs, since PQexec is not allowed in
    // pipeline mode. Leaving the mode works only when no results are pending, which holds once the
    // sync result has been read.
    if (PQsetnonblocking(c, 0) != 0 || !PQexitPipelineMode(c)) {
        *error = PQerrorMessage(c);
        return false;
    }
    // Guards against a sync that arrives before every query has been answered. It is checked only
    // if no query failed, so the message of a failure is kept.
    if (ok && finished != count) {
        *error = "pipeline: " + std::to_string(finished) + " of " + std::to_string(count) + " results";
        return false;
    }
    return ok;
}

// Every INSERT of w as PQsendQueryPrepared in pipeline mode.
bool pq_pipeline_insert(PGconn *c, const Work &w, std::string *error) {
    // The statement named bench must already have been prepared on c. An INSERT returns no rows,
    // so take has nothing to read, while pq_pipeline still checks the status of each result.
    return pq_pipeline(
        c, w.id.size(),
        [&](std::size_t k) { return PQsendQueryPrepared(c, "bench", 4, w.row[k].data(), nullptr, nullptr, 0) == 1; },
        [](PGresult *) {}, error);
}
#endif

std::vector<Leg> pg_raw_legs(bool inserts, std::vector<Pq> *keep) {
    const Work &w = inserts ? insert_work() : select_work();
    std::vector<Leg> legs;
    keep->push_back(open_pq());
    // Stays null for SELECTs, and pq_transaction then leaves out the TRUNCATE. The raw pointer is
    // good for as long as keep holds the connection.
    PGconn *admin = inserts ? keep->back().get() : nullptr;
    const char *const sql = inserts ? kInsertParams : kSelectParams;
    const int n = inserts ? 4 : 1;

    keep->push_back(open_pq());
    PGconn *c1 = keep->back().get();
    {
        std::string error;
        // PQprepare reports PGRES_COMMAND_OK like a statement without rows, so pq_ok can check it
        // with rows false. A prepared statement belongs to the session and not to a transaction,
        // so the ROLLBACK after each cycle does not remove it.
        if (!pq_ok(c1, PQprepare(c1, "bench", sql, n, nullptr), false, &error)) throw std::runtime_error(error);
    }
    Leg prepared{"raw_prepared", [c1, &w, inserts, n](std::string *error) {
                     for (std::size_t k = 0; k < w.id.size(); ++k) {
                         const char *one[1] = {w.id_text[k].c_str()};
                         // Both choices point to an array of n texts: the four values of row k, or
                         // the single key. Lengths and formats are passed as null because the
                         // values are terminated text, and the closing 0 asks for results as text
                         // too.
                         const char *const *v = inserts ? w.row[k].data() : one;
                         if (!pq_ok(c1, PQexecPrepared(c1, "bench", n, v, nullptr, nullptr, 0), !inserts, error))
                             return false;
                     }
                     return true;
                 }};
    pq_transaction(prepared, c1, admin);
    legs.push_back(std::move(prepared));

    keep->push_back(open_pq());
    PGconn *c2 = keep->back().get();
    Leg text{"raw_text", [c2, &w, inserts](std::string *error) {
                 // Declared outside the loop so that both keep their capacity from one statement
                 // to the next, and few statements need a new allocation.
                 std::string q;
                 std::vector<char> buffer;
                 for (std::size_t k = 0; k < w.id.size(); ++k) {
                     if (inserts) {
                         q = "INSERT INTO inserts VALUES (";
                         q += w.id_text[k];
                         // Starts at 1 because row[k][0] is the id, which has been appended above
                         // without quotes.
                         for (int c = 1; c <= kInsertColumns; ++c) {
                             const std::string_view v = w.row[k][static_cast<std::size_t>(c)];
                             // Escaping can double every character and adds a terminator, so the
                             // buffer needs 2 * length + 1 bytes: 21 for a text of 10.
                             buffer.resize(2 * v.size() + 1);
                             int failed = 0;
                             // Takes the connection because the right escaping depends on its
                             // encoding and string settings. The returned length leaves out the
                             // terminator, so append copies just the escaped text.
                             const std::size_t len = PQescapeStringConn(c2, buffer.data(), v.data(), v.size(), &failed);
                             if (failed) {
                                 *error = PQerrorMessage(c2);
                                 return false;
                             }
                             q += ", '";
                             q.append(buffer.data(), len);
                             q += '\'';
                         }
                         q += ')';
                     } else {
                         // The key is put directly behind the prefix, so the prefix has to end
                         // where the value belongs.
                         q = point_select_prefix();
                         q += w.id_text[k];
                     }
                     if (!pq_ok(c2, PQexec(c2, q.c_str()), !inserts, error)) return false;
                 }
                 return true;
             }};
    pq_transaction(text, c2, admin);
    legs.push_back(std::move(text));

    keep->push_back(open_pq());
    PGconn *c3 = keep->back().get();
    // The null passed for the parameter types leaves it to the server to infer them from the
    // statement. Text and values go out together on every call, with no named statement kept
    // between calls.
    Leg params{"raw_params", [c3, &w, inserts, n, sql](std::string *error) {
                   for (std::size_t k = 0; k < w.id.size(); ++k) {
                       const char *one[1] = {w.id_text[k].c_str()};
                       const char *const *v = inserts ? w.row[k].data() : one;
                       if (!pq_ok(c3, PQexecParams(c3, sql, n, nullptr, v, nullptr, nullptr, 0), !inserts, error))
                           return false;
                   }
                   return true;
               }};
    pq_transaction(params, c3, admin);
    legs.push_back(std::move(params));

#ifdef LIBPQ_HAS_PIPELINING
    if (inserts) {
        keep->push_back(open_pq());
        // The name bench is local to a session, so preparing it on this connection does not clash
        // with the one on c1.
        PGconn *c4 = keep->back().get();
        std::string error;
        if (!pq_ok(c4, PQprepare(c4, "bench", sql, n, nullptr), false, &error)) throw std::runtime_error(error);
        Leg pipelined{"raw_pipeline", [c4, &w](std::string *error) { return pq_pipeline_insert(c4, w, error); }};
        pq_transaction(pipelined, c4, admin);
        legs.push_back(std::move(pipelined));
    }
#endif
    return legs;
}

// ---- peers ------------------------------------------------------------------

template <typename Peer> void peer_leg(const char *name, bool pg, bool inserts,
                                       std::vector<std::shared_ptr<void>> *keep, PGconn *admin,
                                       std::vector<Leg> *legs) {
    // Kept as shared_ptr<void>, which lets peers of different types share one vector: the control
    // block remembers the real type and still runs the right destructor.
    auto peer = std::make_shared<Peer>();
    keep->push_back(peer);
    std::string error;
    // The || stops at the first failure, so nothing is prepared on a peer that did not open, and
    // error holds the message of the step that failed.
    if (!(pg ? peer->open_pgsql(pg_params(), error) : peer->open_sqlite(sqlite_dir(), sqlite_file_name(), error)) ||
        !(inserts ? peer->prepare_insert(error) : peer->prepare_point(error)))
        throw std::runtime_error(error);
    const Work &w = inserts ? insert_work() : select_work();
    Peer *p = peer.get();
    Leg leg{name, [p, &w, inserts](std::string *error) {
                for (std::size_t k = 0; k < w.id.size(); ++k) {
                    // data() + 1 skips the id text, so insert receives the three column texts
                    // alone. The id goes in both as an int and as text, and each peer uses the
                    // form its own call takes.
                    const bool ok = inserts ? p->insert(w.id[k], w.id_text[k].c_str(), w.row[k].data() + 1, *error)
                                            : p->point(w.id[k], w.id_text[k].c_str(), g_sum, *error);
                    if (!ok) return false;
                }
                return true;
            }};
    leg.setup = [p](std::string *error) { return p->exec("BEGIN", *error); };
    leg.teardown = [p, admin](std::string *error) {
        if (!p->exec("ROLLBACK", *error)) return false;
        // Reached only after a successful ROLLBACK, so the peer no longer holds locks that the
        // TRUNCATE would wait for. A null admin counts as success.
        return !admin || pq_ok(admin, PQexec(admin, "TRUNCATE inserts"), false, error);
    };
    legs->push_back(std::move(leg));
}

#if DRAVDB_BENCH_HAVE_LIBPQXX
// The INSERTs through pqxx::pipeline, which sends the texts of the queries
// queued meanwhile joined into one; each leg's transaction as above.
void pqxx_pipeline_leg(std::vector<std::shared_ptr<void>> *keep, PGconn *admin, std::vector<Leg> *legs) {
    auto peer = std::make_shared<PqxxPeer>();
    keep->push_back(peer);
    std::string error;
    if (!peer->open_pgsql(pg_params(), error)) throw std::runtime_error(error);
    PqxxPeer *p = peer.get();
    const Work &w = insert_work();
    // Hands over all rows in a single call, where peer_leg loops over them, because the peer has
    // to see the whole list to queue it in one pipeline.
    Leg leg{"libpqxx_pipeline", [p, &w](std::string *error) { return p->insert_pipeline(w.row, *error); }};
    leg.setup = [p](std::string *error) { return p->exec("BEGIN", *error); };
    // Unlike peer_leg this has no case for a null admin: params_case calls it only for PostgreSQL
    // INSERTs, where admin is set.
    leg.teardown = [p, admin](std::string *error) {
        return p->exec("ROLLBACK", *error) && pq_ok(admin, PQexec(admin, "TRUNCATE inserts"), false, error);
    };
    legs->push_back(std::move(leg));
}
#endif

// ---- A batch of mixed statements (PostgreSQL) ----------------------------------

int batch_size() { return smoke() ? 100 : 1000; }

// The statements of the batch case, in turn: an INSERT into inserts, a
// point SELECT of points, an UPDATE of the row inserted two before, a
// SELECT of the row inserted three before (which sees its UPDATE).
struct Mixed {
    // Three parallel vectors: statement i has the text sql[i], n[i] parameters and the first n[i]
    // entries of values[i]. The entries beyond that are null.
    std::vector<const char *> sql;
    std::vector<int> n;
    std::vector<std::array<const char *, 4>> values;
};

const Mixed &mixed_work() {
    static const Mixed m = [] {
        Mixed m;
        // The pointers in m lead into these two lists. Both are complete before m is, so at
        // program exit they are also destroyed after it.
        const Work &ins = insert_work(), &sel = select_work();
        for (int i = 0; i < batch_size(); ++i) {
            const auto k = static_cast<std::size_t>(i);
            // Statements come in groups of four around one new row. For i = 4 to 7: insert id 4,
            // select a point, update id 6 - 2 = 4, read back id 7 - 3 = 4. The order within the
            // batch must be kept, since the last two rely on the INSERT.
            switch (i % 4) {
            case 0:
                m.sql.push_back(kInsertParams);
                m.n.push_back(4);
                m.values.push_back(ins.row[k]);
                break;
            case 1:
                m.sql.push_back(kSelectParams);
                m.n.push_back(1);
                m.values.push_back({sel.id_text[k].c_str()});
                break;
            case 2:
                m.sql.push_back("UPDATE inserts SET c0 = $2 WHERE id = $1");
                m.n.push_back(2);
                // The id comes first although the SQL names $2 before $1, because the array is
                // ordered by parameter number.
                m.values.push_back({ins.id_text[k - 2].c_str(), "updated"});
                break;
            default:
                m.sql.push_back("SELECT c0 FROM inserts WHERE id = $1");
                m.n.push_back(1);
                m.values.push_back({ins.id_text[k - 3].c_str()});
                break;
            }
        }
        return m;
    }();
    return m;
}

void batch_case(benchmark::State &state) {
    if (!pg_ready(&state)) return;
    const Mixed &m = mixed_work();
    // Declared ahead of legs, so the legs, which hold raw pointers to these connections, are
    // destroyed first.
    std::vector<Db> dbs;
    std::vector<Pq> pqs;
    std::vector<Leg> legs;
    try {
        pqs.push_back(open_pq());
        PGconn *admin = pqs.back().get();
        dbs.push_back(open_dravdb(true));
        DRAVDBHandle *db = dbs.back().get();
        if (!db) throw std::runtime_error(std::string("DRAVDBConnect failed: ") + DRAVDBConnectErrorGet());
        Leg batch{"batch", [db, &m](std::string *error) {
                      DRAVDBBatch *b = DRAVDBBatchBegin(db);
                      bool ok = b != nullptr;
                      // Each stage runs only while ok holds, so the first failure skips the
                      // remaining adds, the run and the reading, and control still reaches the
                      // error and free steps below.
                      for (std::size_t i = 0; ok && i < m.sql.size(); ++i)
                          ok = DRAVDBBatchAdd(b, m.sql[i], m.n[i], m.values[i].data(), nullptr) == 0;
                      ok = ok && DRAVDBBatchRun(b) == 0;
                      // Results are fetched by index from 0 until a null marks the end, so the
                      // loop needs no count of its own. They are read here and not freed one by
                      // one.
                      for (int i = 0; ok; ++i) {
                          DRAVDBResult *r = DRAVDBBatchResult(b, i);
                          if (!r) break;
                          const int rows = DRAVDBNumRows(r), columns = DRAVDBNumFields(r);
                          for (int row = 0; row < rows; ++row)
                              for (int c = 0; c < columns; ++c) touch(DRAVDBFetchFieldByIndex(r, row, c), g_sum);
                      }
                      // The message is copied before the batch is freed, so the clean-up cannot
                      // change what is reported.
                      if (!ok) *error = DRAVDBErrorGet(db);
                      DRAVDBBatchFree(b);
                      return ok;
                  }};
        batch.setup = [db](std::string *error) {
            if (DRAVDBTransBegin(db) == 0) return true;
            *error = DRAVDBErrorGet(db);
            return false;
        };
        batch.teardown = [db, admin](std::string *error) {
            if (DRAVDBTransRollback(db) != 0) {
                *error = DRAVDBErrorGet(db);
                return false;
            }
            // Runs after the rollback has succeeded, for the same locking reason as in
            // pq_transaction.
            return pq_ok(admin, PQexec(admin, "TRUNCATE inserts"), false, error);
        };
        legs.push_back(std::move(batch));
#ifdef LIBPQ_HAS_PIPELINING
        pqs.push_back(open_pq());
        PGconn *c = pqs.back().get();
        Leg raw{"raw_pipeline", [c, &m](std::string *error) {
                    return pq_pipeline(
                        c, m.sql.size(),
                        [&](std::size_t i) {
                            // Text and parameters are sent each time without a prepared name, as
                            // the batch mixes four different statements. The call returns 1 when
                            // the query has been queued, which is not yet proof that it ran.
                            return PQsendQueryParams(c, m.sql[i], m.n[i], nullptr, m.values[i].data(), nullptr, nullptr,
                                                     0) == 1;
                        },
                        [](PGresult *r) {
                            // Statements without rows give a count of 0 here, so the INSERTs and
                            // UPDATEs pass through without a case of their own.
                            const int rows = PQntuples(r), columns = PQnfields(r);
                            for (int row = 0; row < rows; ++row)
                                for (int k = 0; k < columns; ++k) touch(PQgetvalue(r, row, k), g_sum);
                        },
                        error);
                }};
        pq_transaction(raw, c, admin);
        legs.push_back(std::move(raw));
#endif
    } catch (const std::exception &e) {
        // A failed connect or prepare marks this benchmark as skipped with its message, and the
        // other registered benchmarks can still run.
        state.SkipWithError(e.what());
        return;
    }
    run_legs(state, legs);
    state.counters["ops"] = batch_size();
    // Counts statements and not cycles: one iteration of a full run is 1000 items.
    state.SetItemsProcessed(state.iterations() * batch_size());
    benchmark::DoNotOptimize(g_sum);
}

void params_case(benchmark::State &state, bool pg, bool inserts) {
    if (pg && !pg_ready(&state)) return;
    // The order of these declarations is the reverse of the order of destruction: legs go first,
    // then the statements, and the connections they were prepared on after them. Moving a
    // statement vector above its connection vector would close the connection first.
    std::vector<Db> dbs;
    std::vector<Statement> statements;
    std::vector<Lite> lites;
    std::vector<LiteStatement> lite_statements;
    std::vector<Pq> pqs;
    std::vector<std::shared_ptr<void>> peers;
    std::vector<Leg> legs;
    try {
        legs = dravdb_legs(pg, inserts, &dbs, &statements);
        if (pg && inserts) {
            // The PostgreSQL dravdb legs clear their dead rows too.
            pqs.push_back(open_pq());
            PGconn *admin = pqs.back().get();
            for (Leg &leg : legs) {
                // The old teardown is copied into the new one before it is replaced, so the
                // rollback still runs, and runs first. dravdb_legs knows nothing of libpq, which
                // is why the TRUNCATE is added from here.
                auto rollback = leg.teardown;
                leg.teardown = [rollback, admin](std::string *error) {
                    return rollback(error) && pq_ok(admin, PQexec(admin, "TRUNCATE inserts"), false, error);
                };
            }
        }
        std::vector<Leg> raw = pg ? pg_raw_legs(inserts, &pqs) : sqlite_raw_legs(inserts, &lites, &lite_statements);
        // Only the Leg objects move. The connections and statements they point to stay in the
        // vectors above.
        for (Leg &leg : raw) legs.push_back(std::move(leg));
        // pqs.front() is the connection opened above for the same condition, so the vector is not
        // empty when it is read. If no peer is compiled in, nothing uses the variable.
        [[maybe_unused]] PGconn *admin = pg && inserts ? pqs.front().get() : nullptr;
#if DRAVDB_BENCH_HAVE_SOCI
        peer_leg<SociPeer>("soci", pg, inserts, &peers, admin, &legs);
#endif
#if DRAVDB_BENCH_HAVE_APR
        peer_leg<AprPeer>("apr_dbd", pg, inserts, &peers, admin, &legs);
#endif
#if DRAVDB_BENCH_HAVE_LIBPQXX
        if (pg) peer_leg<PqxxPeer>("libpqxx", pg, inserts, &peers, admin, &legs);
        if (pg && inserts) pqxx_pipeline_leg(&peers, admin, &legs);
#endif
#if DRAVDB_BENCH_HAVE_SQLITECPP
        if (!pg) peer_leg<SqliteCppPeer>("sqlitecpp", pg, inserts, &peers, admin, &legs);
#endif
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    run_legs(state, legs);
    // Reports the statements per cycle beside the times, so a time per statement can be worked out
    // from the output.
    state.counters["ops"] = ops();
    state.SetItemsProcessed(state.iterations() * ops());
    benchmark::DoNotOptimize(g_sum);
}

}  // namespace

void register_params_benchmarks() {
    // Registers four cases, from params/sqlite/insert to params/pgsql/select. The flags are
    // captured by value because the benchmarks run after these loops have ended.
    for (bool pg : {false, true})
        for (bool inserts : {true, false}) {
            const std::string name =
                std::string("params/") + (pg ? "pgsql" : "sqlite") + (inserts ? "/insert" : "/select");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [pg, inserts](benchmark::State &st) { params_case(st, pg, inserts); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1)
                ->Repetitions(smoke() ? 1 : (pg ? 5 : 15));
        }
    // Each repetition is a single iteration, as a cycle already runs many statements. Outside a
    // smoke run the repetitions supply the several samples.
    benchmark::RegisterBenchmark("params/pgsql/batch", batch_case)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(smoke() ? 1 : 15);
}

}  // namespace dravdb_bench
