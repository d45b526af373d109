// SPDX-License-Identifier: MIT
// Many executions of one prepared statement in one call, batches of
// different statements, and the statement cache: one test body for both
// engines, against the real engines.  What only PostgreSQL does (the
// pipeline over a lost connection, plans the server throws away, a pooler
// in front) is in the PostgreSQL suite.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bound.h"
#include "engine.h"
#include "owned.h"

using namespace dravdb_test;

namespace {

// Fixture for the tests below, run once for each engine. A test starts with an empty table m and
// with insert_ prepared on db_. The helpers query through db_ itself, so inside an open
// transaction they also see its uncommitted rows.
class Many : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function; without this check
        // the lines below would go on after a failed setup.
        if (HasFatalFailure()) return;
        exec("DROP TABLE IF EXISTS m");
        // The primary key is what the tests use to make a row fail: a repeated id gives SQLSTATE
        // 23505 on both engines.
        exec(std::string("CREATE TABLE m (id integer PRIMARY KEY, v text, b ") + engine().blob_type + ")");
        // Prepared only once the table exists, since both engines look the table up when they
        // prepare the statement.
        insert_.reset(DRAVDBPrepare(db_, "INSERT INTO m (id, v, b) VALUES ($1, $2, $3)"));
        ASSERT_NE(insert_, nullptr) << DRAVDBErrorGet(db_);
    }
    void TearDown() override {
        insert_.reset();
        // db_ is null after a test that closed the connection itself. The table then stays behind,
        // and the drop in the next SetUp clears it.
        if (db_) DRAVDBExecute(db_, "DROP TABLE IF EXISTS m", nullptr);
        EngineTest::TearDown();
    }

    // Rows first..first+count-1 of m as ExecuteMany takes them: id, a text
    // (NULL every seventh row), bytes holding a NUL (NULL every fifth).
    struct Rows {
        // Owns the characters that values points into, so it must neither change nor go away while
        // values is in use.
        std::vector<std::string> texts;
        std::vector<const char *> values;
        std::vector<int> lengths;
    };
    // Builds both arrays row by row, three entries to a row, so row k starts at index k * 3. With
    // first = 10, row 2 has id 12 and fills entries 6 to 8.
    static Rows rows(int first, int count) {
        Rows r;
        r.texts.reserve(static_cast<std::size_t>(count) * 3);
        for (int i = first; i < first + count; ++i) {
            r.texts.push_back(std::to_string(i));
            r.texts.push_back("text " + std::to_string(i) + " it's");
            // The explicit length keeps the leading NUL, at which a plain C string would end. For
            // i = 4 the value is three bytes: NUL, 'b', '4'.
            r.texts.push_back(std::string("\0b", 2) + std::to_string(i));
        }
        // Pointers are taken in a second loop, when texts no longer grows. A short string may keep
        // its characters inside the string object, so a reallocation would leave earlier pointers
        // dangling.
        for (int k = 0; k < count; ++k) {
            const int i = first + k;
            const std::size_t at = static_cast<std::size_t>(k) * 3;
            r.values.push_back(r.texts[at].c_str());
            // NULLs follow the id and not the position in the run, so a test can tell from an id
            // alone what to expect: 7 has no text, 5 no bytes, 35 neither.
            r.values.push_back(i % 7 == 0 ? nullptr : r.texts[at + 1].c_str());
            r.values.push_back(i % 5 == 0 ? nullptr : r.texts[at + 2].data());
            // -1 stands for a text that ends at its NUL; the bytes need their real length because
            // they contain one.
            r.lengths.push_back(-1);
            r.lengths.push_back(-1);
            r.lengths.push_back(static_cast<int>(r.texts[at + 2].size()));
        }
        // Whether r is built in place or moved out, the buffer of texts stays where it is, so the
        // pointers in values remain good.
        return r;
    }
    // Derives the row count from the three values per row: 9000 values make 3000 rows. Returns the
    // number of rows run, or -1 when the run failed.
    long long many(const Rows &r) {
        return DRAVDBStatementExecuteMany(insert_.get(), static_cast<int>(r.values.size() / 3), r.values.data(),
                                          r.lengths.data());
    }
    // -1 matches no expected count, so a query that gave no single row fails the comparison
    // instead of reading past the vector.
    int count() {
        auto c = column("SELECT count(*) FROM m");
        return c.size() == 1 ? std::stoi(c[0]) : -1;
    }
    // This and error() read the last error on db_, so after a failing call ask them before
    // count(), which runs a statement of its own.
    std::string state() const { return DRAVDBErrorSQLState(db_); }
    std::string error() const { return DRAVDBErrorGet(db_); }

    // The statements the connection keeps compiled or prepared: on
    // PostgreSQL the server's list of the session, on SQLite the engine's.
    int kept_statements() {
        if (!sqlite()) return std::stoi(column("SELECT count(*) FROM pg_prepared_statements").at(0));
        // Walks each statement not yet finalized on the connection, insert_ among them. The total
        // means little by itself, so tests compare it with a count taken earlier.
        auto *lite = static_cast<sqlite3 *>(DRAVDBInternalDBHdlGet(db_));
        int n = 0;
        for (sqlite3_stmt *st = sqlite3_next_stmt(lite, nullptr); st; st = sqlite3_next_stmt(lite, st)) ++n;
        return n;
    }

    Stmt insert_;
};

}  // namespace

// More rows than the pipeline keeps in flight; NULL and binary values
// come back as they went.
TEST_P(Many, RunsThousandsOfRowsAllOrNone) {
    const Rows first = rows(1, 3000);
    EXPECT_EQ(many(first), 3000) << DRAVDBErrorGet(db_);
    EXPECT_EQ(count(), 3000);
    EXPECT_EQ(state(), "");
    // 1 and 2999 have both values, 5 has NULL bytes, 7 a NULL text and 35 both NULL; 2999 also
    // lies near the end of the run.
    for (int id : {1, 5, 7, 35, 2999}) {
        Bound b({text(std::to_string(id))});
        Res r;
        ASSERT_EQ(DRAVDBExecuteParams(db_, "SELECT v, b FROM m WHERE id = $1", 1, b.values(), b.lengths(), r.out()), 0);
        const std::optional<std::string> v = field(r.get(), 0, 0), bytes = field(r.get(), 0, 1);
        if (id % 7 == 0) EXPECT_EQ(v, std::nullopt) << id;
        else EXPECT_EQ(v, "text " + std::to_string(id) + " it's");
        if (id % 5 == 0) EXPECT_EQ(bytes, std::nullopt) << id;
        else EXPECT_EQ(bytes, std::string("\0b", 2) + std::to_string(id));
    }

    // Row 1500 of the next run repeats an id: nothing of it stays.
    Rows second = rows(3001, 2000);
    // Index 1499 * 3 is the id of the 1500th row, which was 4500. 3000 is already in the table
    // from the first run, and the 1499 rows before it are good, so they have to be undone.
    second.values[1499 * 3] = "3000";
    EXPECT_EQ(many(second), -1);
    EXPECT_EQ(error().rfind("row 1500: ", 0), 0u) << DRAVDBErrorGet(db_);
    EXPECT_EQ(state(), "23505");
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    EXPECT_EQ(count(), 3000);
}

// After an error PostgreSQL refuses further statements in a transaction until a rollback, if only
// to a savepoint. The count after the failed run therefore works only if the run undid itself that
// far.
TEST_P(Many, InsideTheCallersTransactionRunsInASavepoint) {
    exec("BEGIN");
    // rows() is never asked for a negative id here, so -1 marks the caller's own row and also
    // serves as the duplicate key below.
    exec("INSERT INTO m (id) VALUES (-1)");
    const Rows failing = rows(10, 600);
    // The copied values still point into the texts of failing, not into the copy's own, so failing
    // must outlive dup.
    Rows dup = failing;
    dup.values[300 * 3] = "-1";  // row 301
    EXPECT_EQ(many(dup), -1);
    EXPECT_EQ(error().rfind("row 301: ", 0), 0u) << DRAVDBErrorGet(db_);
    // The caller's transaction goes on, with its own row and none of the
    // failed run's.
    EXPECT_EQ(DRAVDBTransActive(db_), 1);
    EXPECT_EQ(count(), 1);
    // The same ids 10 to 609 go in now; had any of the 300 rows before the failure stayed, this
    // run would hit a duplicate key.
    EXPECT_EQ(many(rows(10, 600)), 600) << DRAVDBErrorGet(db_);
    exec("INSERT INTO m (id) VALUES (-2)");
    // The caller's two rows, -1 and -2, and the 600 of the run between them.
    EXPECT_EQ(count(), 602);
    exec("ROLLBACK");
    EXPECT_EQ(count(), 0) << "the rows were the caller's transaction's";
}

TEST_P(Many, RefusesWhatCannotRunAndSendsNothingForNoRows) {
    // No rows is a success that returns 0, even with null arrays, and opens no transaction; a
    // negative count is an error.
    EXPECT_EQ(DRAVDBStatementExecuteMany(insert_.get(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    EXPECT_EQ(DRAVDBStatementExecuteMany(insert_.get(), -1, nullptr, nullptr), -1);
    EXPECT_EQ(DRAVDBStatementExecuteMany(nullptr, 1, nullptr, nullptr), -1);
    // A NULL values array binds NULL: the id is then NULL on SQLite
    // (a rowid), a refused NULL key on PostgreSQL.
    for (const char *sql : {"SELECT id FROM m WHERE id > $1", "INSERT INTO m (id) VALUES ($1) RETURNING id"}) {
        SCOPED_TRACE(sql);
        Stmt st(DRAVDBPrepare(db_, sql));
        ASSERT_NE(st, nullptr) << DRAVDBErrorGet(db_);
        const char *one[] = {"1"};
        // A statement that returns rows is refused. For the INSERT with RETURNING, the count below
        // shows that its row was not kept either.
        EXPECT_EQ(DRAVDBStatementExecuteMany(st.get(), 1, one, nullptr), -1);
        EXPECT_EQ(state(), "0A000");
        EXPECT_EQ(count(), 0);
    }
    // Held by a stream, then by a bulk load.
    EXPECT_EQ(many(rows(1, 3)), 3);
    Res stream;
    ASSERT_EQ(DRAVDBExecuteStream(db_, "SELECT id FROM m", 0, nullptr, nullptr, stream.out()), 0);
    int row = 0;
    // One row of three is read, so the stream is not at its end and still holds the connection.
    ASSERT_EQ(DRAVDBFetchRow(stream.get(), &row), 0);
    EXPECT_EQ(many(rows(10, 2)), -1);
    EXPECT_EQ(state(), "55000");
    // The stream has to go first, as the bulk load needs the connection for itself.
    stream.reset();
    const char *columns[] = {"id"};
    DRAVDBBulk *load = DRAVDBBulkBegin(db_, "m", 1, columns);
    ASSERT_NE(load, nullptr) << DRAVDBErrorGet(db_);
    EXPECT_EQ(many(rows(10, 2)), -1);
    EXPECT_EQ(state(), "55000");
    DRAVDBBulkAbort(load);
    EXPECT_EQ(count(), 3);
}

// ---- Batches ------------------------------------------------------------------

TEST_P(Many, BatchRunsInOrderEachStatementSeeingTheOnesBefore) {
    // A run that stopped at a failed assertion never reaches the drop at the end and may have left
    // the table.
    exec("DROP TABLE IF EXISTS bt");
    Batch b(DRAVDBBatchBegin(db_));
    ASSERT_NE(b, nullptr) << DRAVDBErrorGet(db_);
    // The table is made by the batch itself; nothing runs before the run.
    ASSERT_EQ(DRAVDBBatchAdd(
                  b.get(), (std::string("CREATE TABLE bt (id integer, v text, b ") + engine().blob_type + ")").c_str(),
                  0, nullptr, nullptr),
              0)
        << DRAVDBErrorGet(db_);
    const std::string nul("x\0y", 3);
    {
        const char *values[] = {"1", "one", nul.data()};
        const int lengths[] = {-1, -1, 3};
        ASSERT_EQ(DRAVDBBatchAdd(b.get(), "INSERT INTO bt VALUES ($1, $2, $3)", 3, values, lengths), 0)
            << DRAVDBErrorGet(db_);
    }  // the values were copied
    const char *three[] = {"2", nullptr, nullptr};
    // Row 2 of m, through the statement prepared in SetUp: a batch mixes texts and prepared
    // statements. The null lengths array goes with a text and two NULLs.
    ASSERT_EQ(DRAVDBBatchAddStatement(b.get(), insert_.get(), 3, three, nullptr), 0) << DRAVDBErrorGet(db_);
    const char *id[] = {"1"};
    ASSERT_EQ(DRAVDBBatchAdd(b.get(), "UPDATE bt SET v = v || '!' WHERE id = $1", 1, id, nullptr), 0);
    ASSERT_EQ(DRAVDBBatchAdd(b.get(), "SELECT id, v, b FROM bt ORDER BY id", 0, nullptr, nullptr), 0);
    ASSERT_EQ(DRAVDBBatchAdd(b.get(), "SELECT count(*) FROM m", 0, nullptr, nullptr), 0);
    EXPECT_EQ(DRAVDBBatchResult(b.get(), 0), nullptr) << "no result before the run";
    // The connection takes other calls meanwhile, and the batch has sent
    // nothing: the table is not there yet.
    EXPECT_EQ(column("SELECT count(*) FROM m"), std::vector<std::string>{"0"});
    EXPECT_NE(DRAVDBExecute(db_, "SELECT * FROM bt", nullptr), 0);

    ASSERT_EQ(DRAVDBBatchRun(b.get()), 0) << DRAVDBErrorGet(db_);
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    // Results are numbered from 0 over all statements, also those without rows: CREATE is 0, the
    // two INSERTs 1 and 2, UPDATE 3, the SELECTs 4 and 5, so 6 is past the end.
    DRAVDBResult *select = DRAVDBBatchResult(b.get(), 4);
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(DRAVDBNumRows(select), 1);
    EXPECT_EQ(field(select, 0, 1), "one!");
    EXPECT_EQ(field(select, 0, 2), nul);
    DRAVDBResult *m_count = DRAVDBBatchResult(b.get(), 5);
    EXPECT_EQ(field(m_count, 0, 0), "1") << "the prepared INSERT into m ran";
    EXPECT_EQ(DRAVDBBatchResult(b.get(), 6), nullptr);
    EXPECT_EQ(DRAVDBBatchResult(b.get(), -1), nullptr);
    // A lent result is the batch's: freeing it does nothing, and it reads
    // on until the batch goes.
    DRAVDBFreeResult(select);
    EXPECT_EQ(field(select, 0, 1), "one!");
    EXPECT_EQ(DRAVDBBatchRun(b.get()), -1) << "a batch runs once";
    EXPECT_EQ(DRAVDBBatchAdd(b.get(), "SELECT 1", 0, nullptr, nullptr), -1);
    EXPECT_EQ(state(), "55000");
    // select and m_count belong to the batch and must not be read after this. The rows themselves
    // were committed by the run.
    b.reset();
    EXPECT_EQ(column("SELECT v FROM bt ORDER BY id"), std::vector<std::string>{"one!"});
    exec("DROP TABLE bt");
}

TEST_P(Many, BatchIsAllOrNone) {
    // The order matters: the first pass leaves m empty, while the second commits the row -1, which
    // would upset the count of a pass after it.
    for (bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "inside the caller's transaction" : "alone");
        if (in_transaction) {
            exec("BEGIN");
            exec("INSERT INTO m (id) VALUES (-1)");
        }
        Batch b(DRAVDBBatchBegin(db_));
        const char *a[] = {"1"}, *c[] = {"2"};
        ASSERT_EQ(DRAVDBBatchAdd(b.get(), "INSERT INTO m (id) VALUES ($1)", 1, a, nullptr), 0);
        ASSERT_EQ(DRAVDBBatchAdd(b.get(), "INSERT INTO m (id) VALUES ($1)", 1, c, nullptr), 0);
        // Uses a again, so id 1 repeats that of the first statement. Errors count statements from
        // 1, hence "statement 3", while results count from 0.
        ASSERT_EQ(DRAVDBBatchAdd(b.get(), "INSERT INTO m (id) VALUES ($1)", 1, a, nullptr), 0);
        ASSERT_EQ(DRAVDBBatchAdd(b.get(), "SELECT 1", 0, nullptr, nullptr), 0);
        EXPECT_EQ(DRAVDBBatchRun(b.get()), -1);
        EXPECT_EQ(error().rfind("statement 3: ", 0), 0u) << DRAVDBErrorGet(db_);
        EXPECT_EQ(state(), "23505");
        // The first statement had succeeded, yet a failed run gives out no results, since its work
        // was undone.
        EXPECT_EQ(DRAVDBBatchResult(b.get(), 0), nullptr);
        EXPECT_EQ(DRAVDBTransActive(db_), in_transaction ? 1 : 0);
        EXPECT_EQ(count(), in_transaction ? 1 : 0);
        if (in_transaction) exec("COMMIT");
        EXPECT_EQ(column("SELECT id FROM m"),
                  in_transaction ? std::vector<std::string>{"-1"} : std::vector<std::string>{});
    }
}

TEST_P(Many, BatchAddRefusesAtOnce) {
    // Declared before foreign, so that the statement is destroyed while its connection still
    // exists.
    Db other(connect());
    ASSERT_NE(other, nullptr);
    Stmt foreign(DRAVDBPrepare(other.get(), "INSERT INTO m (id) VALUES ($1)"));
    ASSERT_NE(foreign, nullptr) << other.error();
    Batch b(DRAVDBBatchBegin(db_));
    ASSERT_NE(b, nullptr);
    struct Case {
        const char *sql;
        int n;
        const char *state;
    };
    // Both engines must give the same state, even for COPY, which SQLite lacks. 07001 is a wrong
    // number of parameters and 0A000 a transaction command or COPY, found also behind a comment,
    // spaces or a parenthesis.
    const Case cases[] = {
        {"SELECT $1", 0, "07001"},
        {"SELECT $1, $2", 1, "07001"},
        {"SELECT 1", 1, "07001"},
        {"SELECT 1; SELECT 2", 0, "HY000"},
        {" ;-- nothing\n", 0, "42601"},
        {"BEGIN", 0, "0A000"},
        {"begin transaction", 0, "0A000"},
        {"START TRANSACTION", 0, "0A000"},
        {"COMMIT", 0, "0A000"},
        {"END", 0, "0A000"},
        {"ROLLBACK", 0, "0A000"},
        {"/* first */ SAVEPOINT a", 0, "0A000"},
        {"RELEASE SAVEPOINT a", 0, "0A000"},
        {"ROLLBACK TO SAVEPOINT a", 0, "0A000"},
        {"PREPARE TRANSACTION 'x'", 0, "0A000"},
        {"COPY m FROM STDIN", 0, "0A000"},
        {"  (COPY m TO STDOUT)", 0, "0A000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(DRAVDBBatchAdd(b.get(), c.sql, c.n, nullptr, nullptr), -1);
        EXPECT_EQ(state(), c.state) << DRAVDBErrorGet(db_);
    }
    // The parameter count is right here, so only the foreign connection can be the reason for the
    // refusal.
    EXPECT_EQ(DRAVDBBatchAddStatement(b.get(), foreign.get(), 1, nullptr, nullptr), -1);
    EXPECT_NE(error().find("another connection"), std::string::npos) << DRAVDBErrorGet(db_);
    EXPECT_EQ(DRAVDBBatchAddStatement(b.get(), insert_.get(), 2, nullptr, nullptr), -1);
    EXPECT_EQ(state(), "07001");
    // Preparing BEGIN is allowed; only adding it to a batch is refused, so the check has to cover
    // prepared statements as well as texts.
    Stmt begin(DRAVDBPrepare(db_, "BEGIN"));
    ASSERT_NE(begin, nullptr) << DRAVDBErrorGet(db_);
    EXPECT_EQ(DRAVDBBatchAddStatement(b.get(), begin.get(), 0, nullptr, nullptr), -1);
    EXPECT_EQ(state(), "0A000");
    EXPECT_EQ(DRAVDBBatchAdd(nullptr, "SELECT 1", 0, nullptr, nullptr), -1);
    EXPECT_EQ(DRAVDBBatchAdd(b.get(), nullptr, 0, nullptr, nullptr), -1);
    // Nothing was added: the run has nothing to do.
    EXPECT_EQ(DRAVDBBatchRun(b.get()), 0);
    EXPECT_EQ(DRAVDBBatchResult(b.get(), 0), nullptr);
}

TEST_P(Many, BatchRunIsRefusedWhileAStreamHoldsTheConnectionAndOutlivesItsClose) {
    ASSERT_EQ(many(rows(1, 3)), 3);
    Batch b(DRAVDBBatchBegin(db_));
    ASSERT_EQ(DRAVDBBatchAdd(b.get(), "DELETE FROM m", 0, nullptr, nullptr), 0);
    Res stream;
    ASSERT_EQ(DRAVDBExecuteStream(db_, "SELECT id FROM m", 0, nullptr, nullptr, stream.out()), 0);
    int row = 0;
    ASSERT_EQ(DRAVDBFetchRow(stream.get(), &row), 0);
    // Adding sends nothing: it goes on while the stream holds the connection.
    EXPECT_EQ(DRAVDBBatchAdd(b.get(), "SELECT count(*) FROM m", 0, nullptr, nullptr), 0) << DRAVDBErrorGet(db_);
    EXPECT_EQ(DRAVDBBatchRun(b.get()), -1);
    EXPECT_EQ(state(), "55000");
    stream.reset();
    // The refused run did not use the batch up: the same batch runs once the connection is free.
    ASSERT_EQ(DRAVDBBatchRun(b.get()), 0) << DRAVDBErrorGet(db_);
    // Statement 1 is the count added during the stream; 0 instead of 3 shows that the DELETE ran
    // before it.
    EXPECT_EQ(field(DRAVDBBatchResult(b.get(), 1), 0, 0), "0");

    Batch after(DRAVDBBatchBegin(db_));
    ASSERT_EQ(DRAVDBBatchAdd(after.get(), "SELECT 1", 0, nullptr, nullptr), 0);
    DRAVDBClose(db_);
    // Keeps TearDown from using the closed connection. The batches and insert_ are released only
    // after the close, so their release must cope with a connection that is gone.
    db_ = nullptr;
    EXPECT_EQ(DRAVDBBatchRun(after.get()), -1);
    EXPECT_EQ(DRAVDBBatchAdd(after.get(), "SELECT 1", 0, nullptr, nullptr), -1);
}

// ---- The statement cache --------------------------------------------------------

TEST_P(Many, CacheKeepsTheTextsRunLastAndGivesThemUpAtZero) {
    // Includes insert_, which is prepared outside the cache and stays for the whole test.
    const int before = kept_statements();
    ASSERT_EQ(DRAVDBSetStatementCache(db_, -1), -1);
    // 1048577, one more than the largest size allowed.
    ASSERT_EQ(DRAVDBSetStatementCache(db_, (1 << 20) + 1), -1);
    EXPECT_NE(error().find("at most 1048576"), std::string::npos) << error();
    ASSERT_EQ(DRAVDBSetStatementCache(db_, 2), 0);
    ASSERT_EQ(many(rows(1, 20)), 20);
    // Returns a copy of the first field, since the result it comes from is freed on return.
    auto value_of = [&](const char *sql, int id) {
        Bound b({text(std::to_string(id))});
        Res r;
        EXPECT_EQ(DRAVDBExecuteParams(db_, sql, 1, b.values(), b.lengths(), r.out()), 0) << DRAVDBErrorGet(db_);
        return r ? field(r.get(), 0, 0) : std::nullopt;
    };
    const char *a = "SELECT v FROM m WHERE id = $1", *b = "SELECT id FROM m WHERE id = $1",
               *c = "SELECT b FROM m WHERE id = $1";
    EXPECT_EQ(value_of(a, 3), "text 3 it's");
    EXPECT_EQ(value_of(a, 4), "text 4 it's");
    EXPECT_EQ(kept_statements(), before + 1) << "a text run twice is prepared once";
    EXPECT_EQ(value_of(b, 4), "4");
    EXPECT_EQ(kept_statements(), before + 2);
    EXPECT_EQ(value_of(a, 6), "text 6 it's");  // a is now the most recent
    EXPECT_EQ(value_of(c, 4), std::string("\0b4", 3));
    EXPECT_EQ(kept_statements(), before + 2) << "the least recent (b) was given up";
    // The cache held a and c, with a run longer ago, so a makes room for b and the count stays at
    // two.
    EXPECT_EQ(value_of(b, 8), "8");
    EXPECT_EQ(kept_statements(), before + 2);
    // A cached text keeps the refusals of one that is not.
    EXPECT_EQ(DRAVDBExecuteParams(db_, a, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(state(), "07001");
    // Size 0 releases the kept statements at once, not at the next execution.
    ASSERT_EQ(DRAVDBSetStatementCache(db_, 0), 0);
    EXPECT_EQ(kept_statements(), before);
    EXPECT_EQ(value_of(a, 9), "text 9 it's");
    EXPECT_EQ(kept_statements(), before) << "off: nothing kept";
}

TEST_P(Many, CacheServesStreamsAndLeavesCopyAlone) {
    ASSERT_EQ(DRAVDBSetStatementCache(db_, 4), 0);
    ASSERT_EQ(many(rows(1, 5)), 5);
    const int before = kept_statements();
    // The same text runs in each pass, so however often it is streamed, the count below grows by
    // one only.
    for (int pass = 0; pass < 3; ++pass) {
        Res s;
        const char *min[] = {"2"};
        ASSERT_EQ(DRAVDBExecuteStream(db_, "SELECT id FROM m WHERE id >= $1 ORDER BY id", 1, min, nullptr, s.out()), 0)
            << DRAVDBErrorGet(db_);
        std::vector<std::string> ids;
        int row = 0;
        while (DRAVDBFetchRow(s.get(), &row) == 0) ids.emplace_back(DRAVDBFetchFieldByIndex(s.get(), row, 0));
        EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5"}));
        // The stream s has been read to its end and no longer holds the connection, though it is
        // not freed yet. The early one stops after one of four rows, and the next pass shows that
        // the text still gives all four.
        if (pass == 1) {
            // A stream freed before its end leaves the statement usable.
            Res early;
            ASSERT_EQ(
                DRAVDBExecuteStream(db_, "SELECT id FROM m WHERE id >= $1 ORDER BY id", 1, min, nullptr, early.out()),
                0);
            ASSERT_EQ(DRAVDBFetchRow(early.get(), &row), 0);
        }
    }
    EXPECT_EQ(kept_statements(), before + 1);
    if (!sqlite()) {
        EXPECT_EQ(DRAVDBExecuteParams(db_, "COPY m TO STDOUT", 0, nullptr, nullptr, nullptr), -1);
        // The second attempt would find the text if the first had left it in the cache; it must be
        // refused in the same way.
        EXPECT_EQ(DRAVDBExecuteParams(db_, "COPY m TO STDOUT", 0, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(state(), "0A000");
        EXPECT_EQ(kept_statements(), before + 1) << "COPY is never cached";
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Many, testing::ValuesIn(all_engines()), engine_test_name);
