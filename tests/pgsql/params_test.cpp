// SPDX-License-Identifier: MIT
// Bound parameters on the real server: placeholders counted as the server
// counts them, texts refused before anything is sent, values that never
// become SQL, bytea round trips in both output settings, the log rule, the
// last inserted id and identifiers quoted by the connection.
#include <cstring>
#include <functional>
#include <string>

#include "handles.h"

using namespace pgtest;
using dravdb_test::take_log_texts;

namespace {

class Params : public PgDbTest {
protected:
    void SetUp() override {
        PgDbTest::SetUp();
        if (HasFatalFailure()) return;
        pid = PQbackendPID(db.pg());
    }
    int pid = 0;
};

// The lexer's n is the server's: for each text the prepared statement's
// parameter count (PQdescribePrepared) equals DRAVDBStatementParamCount.
TEST_F(Params, PlaceholdersAreCountedAsTheServerCountsThem) {
    struct Case {
        const char *sql;
        int n;
    } cases[] = {
        {"SELECT 1", 0},
        {"SELECT $1::int", 1},
        {"SELECT $2::int, $1::int, $2::int", 2},
        {"SELECT $10::int, $9::int, $8::int, $7::int, $6::int, $5::int, $4::int, $3::int, $2::int, $1::int", 10},
        {"SELECT '$1', $1::text", 1},
        {"SELECT \"$2\".x FROM (SELECT 1 AS x) AS \"$2\" WHERE $1::int = 1", 1},
        {"SELECT $$ $4 $$, $1::text -- $9\n", 1},
        {"SELECT $tag$ $7 $tag$ /* $8 /* $9 */ $5 */, $2::text, $1::text", 2},
        {"SELECT E'\\' $3', $1::text", 1},
        {"SELECT U&'\\0041 $6', $1::text", 1},
        {"SELECT a$1 FROM (SELECT 1 AS a$1) s WHERE $1::int > 0", 1},
        {"SELECT $1::int;", 1},
        {"SELECT 'it''s $2', $1::text", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        Stmt st(DRAVDBPrepare(db.get(), c.sql));
        ASSERT_TRUE(st) << db.error();
        EXPECT_EQ(DRAVDBStatementParamCount(st.get()), c.n);
        const std::vector<std::string> names = prepared_names(db.get());
        ASSERT_EQ(names.size(), 1u);
        PGresult *d = PQdescribePrepared(db.pg(), names[0].c_str());
        ASSERT_EQ(PQresultStatus(d), PGRES_COMMAND_OK);
        EXPECT_EQ(PQnparams(d), c.n);
        PQclear(d);
    }
    EXPECT_TRUE(prepared_names(db.get()).empty()) << "every statement was deallocated";
}

// Wrong counts and texts of several statements are refused with the
// reason, before the server sees anything.
TEST_F(Params, RefusedTextsReachNothing) {
    NEEDS_OWN_SERVER();
    const char *one[] = {"x"};
    const char *two[] = {"x", "y"};
    struct Case {
        const char *sql;
        int n;
        const char *const *values;
        const char *reason;
    } cases[] = {
        {"SELECT $1::text AS refused_a", 0, nullptr, "the statement has 1 parameter but 0 values were given"},
        {"SELECT $1::text AS refused_b", 2, two, "the statement has 1 parameter but 2 values were given"},
        {"SELECT $2::text AS refused_c", 1, one, "the statement has 2 parameters but 1 value was given"},
        {"SELECT 1 AS refused_d", 1, one, "the statement has 0 parameters but 1 value was given"},
        {"SELECT 1 AS refused_e; SELECT 2", 0, nullptr, "the text holds more than one statement"},
        {"SELECT $1::text AS refused_f; DROP TABLE x", 1, one, "the text holds more than one statement"},
    };
    const std::size_t mark = log_mark();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(0x1);
        EXPECT_EQ(DRAVDBExecuteParams(db.get(), c.sql, c.n, c.values, nullptr, &r), -1);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(db.error(), c.reason);
        EXPECT_EQ(DRAVDBExecuteStream(db.get(), c.sql, c.n, c.values, nullptr, &r), -1);
        EXPECT_EQ(db.error(), c.reason);
    }
    // A prepared statement refuses a wrong count at each execute.
    Stmt st(DRAVDBPrepare(db.get(), "SELECT $1::text AS refused_g, $2::text"));
    ASSERT_TRUE(st);
    EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, one, nullptr, nullptr), -1);
    EXPECT_EQ(db.error(), "the statement has 2 parameters but 1 value was given");
    EXPECT_EQ(DRAVDBPrepare(db.get(), "SELECT 1 AS refused_h; SELECT 2"), nullptr);
    EXPECT_EQ(db.error(), "the text holds more than one statement");
    EXPECT_EQ(scalar(db.get(), "SELECT 'still here'"), "still here");
    const std::string log = log_since(mark);
    for (const char *tag : {"refused_a", "refused_b", "refused_c", "refused_d", "refused_e", "refused_f", "refused_h"})
        EXPECT_FALSE(contains(log, tag)) << tag << " reached the server:\n" << log;
    EXPECT_TRUE(take_log_texts().empty());
}

// An empty or blank text is refused before anything is sent.
TEST_F(Params, EmptyTextFailsAsTheServerSays) {
    for (const char *sql : {"", "   ", "-- nothing\n"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(DRAVDBExecuteParams(db.get(), sql, 0, nullptr, nullptr, nullptr), -1);
    }
}

// COPY FROM STDIN and TO STDOUT through a call that cannot carry their
// data: the COPY is ended (its rows loaded nowhere), the call fails with
// 0A000 and a reason that points at the bulk loads, and the connection
// takes the next statement; inside a transaction block the ended COPY
// aborts the block, as any failed statement does, and the reason says so.
TEST_F(Params, CopyThroughACallThatCannotCarryItsDataIsEnded) {
    run_ok(db.get(), "CREATE TEMP TABLE copied (n int)");
    run_ok(db.get(), "INSERT INTO copied VALUES (1)");
    using Call = std::function<int(const char *)>;
    const struct {
        const char *what;
        Call call;
    } calls[] = {
        {"ExecuteParams",
         [&](const char *sql) { return DRAVDBExecuteParams(db.get(), sql, 0, nullptr, nullptr, nullptr); }},
        {"ExecuteStream",
         [&](const char *sql) {
             Res r;
             return DRAVDBExecuteStream(db.get(), sql, 0, nullptr, nullptr, r.out());
         }},
        {"StatementExecute",
         [&](const char *sql) {
             Stmt st(DRAVDBPrepare(db.get(), sql));
             if (!st) return -2;
             return DRAVDBStatementExecute(st.get(), 0, nullptr, nullptr, nullptr);
         }},
    };
    // The long COPY TO STDOUT is stopped by the cancel before its end.
    const char *copies[] = {"COPY copied FROM STDIN", "COPY copied TO STDOUT",
                            "COPY (SELECT generate_series(1, 100000000)) TO STDOUT"};
    for (const auto &c : calls) {
        for (const char *copy : copies) {
            for (const bool in_block : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ": " + copy + (in_block ? ", in a block" : ""));
                if (in_block) {
                    ASSERT_EQ(DRAVDBTransBegin(db.get()), 0);
                }
                EXPECT_EQ(c.call(copy), -1);
                EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "0A000") << db.error();
                const std::string why = db.error();
                EXPECT_TRUE(contains(why, "DRAVDBBulkBegin")) << why;
                const bool aborted = in_block && std::strcmp(copy, "COPY copied TO STDOUT") != 0;
                if (aborted) {
                    EXPECT_TRUE(contains(why, "the transaction block is aborted")) << why;
                    EXPECT_EQ(DRAVDBTransActive(db.get()), 1);
                    EXPECT_EQ(DRAVDBExecute(db.get(), "SELECT 1", nullptr), -1) << "the block takes only a rollback";
                    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "25P02");
                }
                if (in_block) {
                    EXPECT_EQ(DRAVDBTransRollback(db.get()), 0) << db.error();
                }
                EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM copied"), "1") << "the connection takes the next";
            }
        }
    }
    take_log_texts();
}

// Values are data: quotes, semicolons and backslashes arrive as they are;
// NULL binds SQL NULL; a repeated placeholder reads the same value.
TEST_F(Params, ValuesNeverBecomeSql) {
    run_ok(db.get(), "CREATE TEMP TABLE v (id int, t text)");
    const char *const hostile[] = {"1", "'); DROP TABLE v; --"};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "INSERT INTO v VALUES ($1, $2)", 2, hostile, nullptr, nullptr), 0)
        << db.error();
    const char *const null_value[] = {"2", nullptr};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "INSERT INTO v VALUES ($1, $2)", 2, null_value, nullptr, nullptr), 0);
    const char *const backslash[] = {"3", "C:\\dir\\'x"};
    const int text_lengths[] = {-1, -1};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "INSERT INTO v VALUES ($1, $2)", 2, backslash, text_lengths, nullptr), 0);

    Res r;
    const char *const none[] = {nullptr};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "SELECT id, t, $1::text AS n, t = t AS same FROM v ORDER BY id", 1, none,
                                  nullptr, r.out()),
              0)
        << db.error();
    ASSERT_EQ(DRAVDBNumRows(r.get()), 3);
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "t"), hostile[1]);
    EXPECT_EQ(DRAVDBFieldLength(r.get(), 0, 1), static_cast<int>(std::strlen(hostile[1])));
    EXPECT_EQ(DRAVDBFieldIsNull(r.get(), 1, 1), 1);
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 1, "t"), "");
    EXPECT_EQ(DRAVDBFieldLength(r.get(), 1, 1), 0);
    EXPECT_EQ(DRAVDBFieldIsNull(r.get(), 0, 2), 1);
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 2, "T"), backslash[1]) << "by name with PQfnumber's folding";
    EXPECT_EQ(DRAVDBFieldIndex(r.get(), "same"), 3);
    EXPECT_EQ(DRAVDBFieldLength(r.get(), 3, 0), -1);
    EXPECT_EQ(DRAVDBFieldLength(r.get(), 0, 4), -1);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM v"), "3");

    const char *const twice[] = {"7"};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "SELECT $1::int + $1::int AS s", 1, twice, nullptr, r.out()), 0);
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "s"), "14");

    Res changed;
    const char *const upd[] = {"x"};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "UPDATE v SET t = $1 WHERE id < 3", 1, upd, nullptr, changed.out()), 0);
    EXPECT_EQ(DRAVDBAffectedRows(db.get(), changed.get()), 2);
    EXPECT_TRUE(take_log_texts().empty());
}

// bytea in, bytea out: binary values bind as bytea and come back as their
// bytes in either output setting, NULs included; DRAVDBExecute's results
// keep the server's text.
TEST_F(Params, ByteaRoundTripsInBothOutputSettings) {
    run_ok(db.get(), "CREATE TEMP TABLE b (id int, data bytea, note text)");
    const std::string bytes = all_bytes() + std::string("\0\0tail\\", 7);
    const std::string empty;
    const char *const values[] = {"1", bytes.data(), "text beside"};
    const int lengths[] = {-1, static_cast<int>(bytes.size()), -1};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "INSERT INTO b VALUES ($1, $2, $3)", 3, values, lengths, nullptr), 0)
        << db.error();
    const char *const empty_values[] = {"2", empty.data(), nullptr};
    const int empty_lengths[] = {-1, 0, -1};
    ASSERT_EQ(
        DRAVDBExecuteParams(db.get(), "INSERT INTO b VALUES ($1, $2, $3)", 3, empty_values, empty_lengths, nullptr), 0);
    const char *const null_values[] = {"3", nullptr, nullptr};
    ASSERT_EQ(
        DRAVDBExecuteParams(db.get(), "INSERT INTO b VALUES ($1, $2, $3)", 3, null_values, empty_lengths, nullptr), 0);
    EXPECT_EQ(scalar(db.get(), "SELECT length(data) FROM b WHERE id = 1"), std::to_string(bytes.size()));

    for (const char *output : {"hex", "escape"}) {
        SCOPED_TRACE(output);
        run_ok(db.get(), std::string("SET bytea_output = ") + output);
        Res r;
        ASSERT_EQ(
            DRAVDBExecuteParams(db.get(), "SELECT data, note, id FROM b ORDER BY id", 0, nullptr, nullptr, r.out()), 0);
        ASSERT_EQ(DRAVDBNumRows(r.get()), 3);
        EXPECT_EQ(field(r.get(), 0, 0), bytes);
        EXPECT_EQ(DRAVDBFetchFieldByIndex(r.get(), 0, 0)[bytes.size()], '\0') << "a NUL follows the bytes";
        EXPECT_EQ(field(r.get(), 0, 1), "text beside");
        EXPECT_EQ(field(r.get(), 1, 0), "");
        EXPECT_EQ(DRAVDBFieldIsNull(r.get(), 1, 0), 0);
        EXPECT_EQ(DRAVDBFieldIsNull(r.get(), 2, 0), 1);
        EXPECT_EQ(DRAVDBFieldLength(r.get(), 2, 0), 0);
        EXPECT_EQ(field(r.get(), 2, 2), "3");

        // A prepared statement's results decode too.
        Stmt st(DRAVDBPrepare(db.get(), "SELECT data FROM b WHERE id = $1"));
        ASSERT_TRUE(st);
        const char *const id[] = {"1"};
        ASSERT_EQ(DRAVDBStatementExecute(st.get(), 1, id, nullptr, r.out()), 0) << db.error();
        EXPECT_EQ(field(r.get(), 0, 0), bytes);

        // The plain call's result is the server's text, untouched.
        ASSERT_EQ(DRAVDBExecute(db.get(), "SELECT data FROM b WHERE id = 1", r.out()), 0);
        const std::string text = DRAVDBFetchFieldByIndex(r.get(), 0, 0);
        EXPECT_EQ(text.substr(0, 4), std::string(output) == "hex" ? "\\x00" : "\\000");
        EXPECT_EQ(DRAVDBFieldLength(r.get(), 0, 0), static_cast<int>(text.size()));
    }
}

// A failed statement logs the one line that DRAVDBExecute logs, with the
// server's whole text as the reason.  With values bound the line is only
// the kind of error and its SQLSTATE: a data exception quotes the value,
// and a value taken as a name ($1::regclass, current_setting($1)) comes
// back in the server's text as that name.
TEST_F(Params, FailuresLogOneLineAndNeverAValue) {
    const char *const secret[] = {"s3cr3t-value"};
    const struct {
        const char *sql;
        const char *log;
    } cases[] = {
        {"SELECT $1::text FROM no_such_table", "ERROR:  syntax error or access rule violation (SQLSTATE 42P01)"},
        {"SELECT $1::int", "ERROR:  data exception (SQLSTATE 22P02)"},
        {"SELECT $1::date", "ERROR:  data exception (SQLSTATE 22007)"},
        {"SELECT $1::regclass", "ERROR:  syntax error or access rule violation (SQLSTATE 42P01)"},
        {"SELECT current_setting($1)", "ERROR:  syntax error or access rule violation (SQLSTATE 42704)"},
        {"SELECT pg_database_size($1::text)", "ERROR:  invalid catalog name (SQLSTATE 3D000)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(DRAVDBExecuteParams(db.get(), c.sql, 1, secret, nullptr, nullptr), -1);
        auto lines = take_log_texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("Failed to run PQexec: ") + c.log);
    }
    // The caller's reason is the server's whole text.
    EXPECT_EQ(DRAVDBExecuteParams(db.get(), "SELECT $1::regclass", 1, secret, nullptr, nullptr), -1);
    EXPECT_TRUE(contains(db.error(), "s3cr3t-value")) << db.error();
    take_log_texts();
    // Without values the first line names what the text names.
    EXPECT_EQ(DRAVDBExecuteParams(db.get(), "SELECT 1 FROM no_such_table", 0, nullptr, nullptr, nullptr), -1);
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to run PQexec: ERROR:  relation \"no_such_table\" does not exist");

    for (const char *sql : {"SELECT $1::int", "SELECT $1::regclass"}) {
        SCOPED_TRACE(sql);
        Stmt st(DRAVDBPrepare(db.get(), sql));
        ASSERT_TRUE(st);
        EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, secret, nullptr, nullptr), -1);
        Res r;
        EXPECT_EQ(DRAVDBExecuteStream(db.get(), sql, 1, secret, nullptr, r.out()), -1);
        lines = take_log_texts();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_FALSE(contains(lines[0], "s3cr3t")) << lines[0];
        EXPECT_FALSE(contains(lines[1], "s3cr3t")) << lines[1];
    }
    EXPECT_EQ(scalar(db.get(), "SELECT 'usable'"), "usable");
}

// Each outcome leaves its SQLSTATE: the server's for its failures, 07001
// for a wrong number of values, HY000 for another refusal, "" after a
// success.
TEST_F(Params, OutcomesLeaveTheirSqlstate) {
    const char *const one[] = {"1"};
    struct Case {
        const char *sql;
        int n;
        const char *code;
    } cases[] = {
        {"SELECT $1::int", 1, ""},          {"SELECT $1::int", 0, "07001"},
        {"SELECT 1; SELECT 2", 0, "HY000"}, {"SELECT * FROM no_such_table", 0, "42P01"},
        {"SELECT $1::int / 0", 1, "22012"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        (void)DRAVDBExecuteParams(db.get(), c.sql, c.n, one, nullptr, nullptr);
        EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), c.code);
        (void)DRAVDBExecuteStream(db.get(), "SELECT 1", 0, nullptr, nullptr, nullptr);
        DRAVDBResult *r = nullptr;
        if (DRAVDBExecuteStream(db.get(), c.sql, c.n, one, nullptr, &r) == 0) {
            int row;
            while (DRAVDBFetchRow(r, &row) == 0) {
            }
            DRAVDBFreeResult(r);
        }
        EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), c.code) << "as a stream";
    }
    Stmt st(DRAVDBPrepare(db.get(), "SELECT 10 / $1::int"));
    ASSERT_TRUE(st);
    const char *const zero[] = {"0"};
    EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, zero, nullptr, nullptr), -1);
    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "22012");
    EXPECT_EQ(DRAVDBStatementExecute(st.get(), 0, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "07001");
    EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, one, nullptr, nullptr), 0);
    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "");
    take_log_texts();
}

TEST_F(Params, LastInsertIdIsTheSessionsLastval) {
    EXPECT_EQ(DRAVDBLastInsertId(db.get()), -1);
    EXPECT_TRUE(contains(db.error(), "lastval is not yet defined in this session")) << db.error();
    take_log_texts();
    run_ok(db.get(), "CREATE TEMP TABLE ids (id bigserial PRIMARY KEY, v text)");
    run_ok(db.get(), "SELECT setval('ids_id_seq', 41)");
    const char *const v[] = {"x"};
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "INSERT INTO ids (v) VALUES ($1)", 1, v, nullptr, nullptr), 0);
    EXPECT_EQ(DRAVDBLastInsertId(db.get()), 42);
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "INSERT INTO ids (v) VALUES ($1)", 1, v, nullptr, nullptr), 0);
    EXPECT_EQ(DRAVDBLastInsertId(db.get()), 43);
}

// Quoting by handle is libpq's for the connection's encoding: a name that
// is not text of that encoding is refused with libpq's reason.
TEST_F(Params, IdentifiersAreQuotedForTheConnection) {
    struct Case {
        const char *name, *quoted;
    } cases[] = {{"plain", "\"plain\""},
                 {"Mixed Case", "\"Mixed Case\""},
                 {"a\"b", "\"a\"\"b\""},
                 {"", "\"\""},
                 {"caf\xc3\xa9", "\"caf\xc3\xa9\""}};
    for (const Case &c : cases) {
        char *q = DRAVDBQuoteIdentifierEX(db.get(), c.name);
        ASSERT_NE(q, nullptr) << c.name;
        EXPECT_STREQ(q, c.quoted);
        std::free(q);
    }
    EXPECT_EQ(DRAVDBQuoteIdentifierEX(db.get(), "bad\xc3"), nullptr);
    EXPECT_TRUE(contains(db.error(), "multibyte character")) << db.error();
    EXPECT_EQ(DRAVDBSavepoint(db.get(), "bad\xc3"), -1);
    EXPECT_TRUE(take_log_texts().empty());
}

}  // namespace
