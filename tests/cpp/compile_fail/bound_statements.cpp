// SPDX-License-Identifier: MIT
// Statements with bound arguments refuse, at compile time, a literal whose
// highest placeholder $n is not the number of arguments, a literal of more
// than one statement, text made at run time without runtime_sql(), and an
// argument type that cannot be bound.  The placeholders are found by the
// library's own lexer, so that $1 inside a literal, a quoted name, a
// dollar quote or a comment is text.  Compiled with -DCASE_<name>, the
// file must fail with the text after the colon; without a case it
// compiles, which shows each case's valid neighbour.  A diagnostic written
// NAME<P, A> names the text's placeholders P and the arguments A, in one
// form for GCC and clang (check.cmake).
//
// CASE more_placeholders: the_statement_has_more_placeholders_than_arguments<2, 1>
// CASE the_highest_number_counts: the_statement_has_more_placeholders_than_arguments<3, 1>
// CASE no_arguments: the_statement_has_more_placeholders_than_arguments<1, 0>
// CASE fewer_placeholders: the_statement_has_fewer_placeholders_than_arguments<1, 2>
// CASE a_repeated_placeholder_is_one: the_statement_has_fewer_placeholders_than_arguments<1, 2>
// CASE no_placeholders: the_statement_has_fewer_placeholders_than_arguments<0, 1>
// CASE placeholders_in_literals_are_text: the_statement_has_fewer_placeholders_than_arguments<0, 1>
// CASE placeholders_in_comments_are_text: the_statement_has_fewer_placeholders_than_arguments<0, 1>
// CASE placeholders_in_dollar_quotes_are_text: the_statement_has_fewer_placeholders_than_arguments<1, 2>
// CASE far_more_placeholders: the_statement_has_over_64_placeholders_more_than_arguments<1>
// CASE via_stream: the_statement_has_more_placeholders_than_arguments<1, 0>
// CASE two_statements: the_text_holds_more_than_one_statement
// CASE two_statements_prepared: the_text_holds_more_than_one_statement
// CASE typed_prepare_more_placeholders: the_statement_has_more_placeholders_than_arguments<2, 1>
// CASE typed_execute_fewer_arguments: execute() takes as many arguments as the statement was prepared for
// CASE typed_execute_wrong_type: execute() takes arguments that convert to the types the statement was prepared for
// CASE typed_execute_narrowing: execute() takes arguments that convert to the types the statement was prepared for
// CASE two_statements_streamed: the_text_holds_more_than_one_statement
// CASE a_NUL_inside: the_statement_text_holds_a_NUL_byte
// CASE runtime_string: is not a constant expression
// CASE runtime_string_prepared: is not a constant expression
// CASE runtime_pointer_streamed: is not a constant expression
// CASE char_argument: a statement argument is an integer
// CASE wide_text_argument: a statement argument is an integer
// CASE pointer_argument: a statement argument is an integer
// CASE byte_argument: a statement argument is an integer
// CASE byte_array_argument: a statement argument is an integer
// CASE optional_char_argument: a statement argument is an integer
// CASE char_argument_executed: a statement argument is an integer
// CASE begin_of_a_temporary_stream: keep the Stream in a variable
// CASE batch_more_placeholders: the_statement_has_more_placeholders_than_arguments<2, 1>
// CASE batch_two_statements: the_text_holds_more_than_one_statement
// CASE batch_typed_wrong_type: add() takes arguments that convert to the types the statement was prepared for
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravdb.hpp"

void cases([[maybe_unused]] dravdb::Database &db, [[maybe_unused]] dravdb::Statement &st,
           [[maybe_unused]] const std::string &s, [[maybe_unused]] const char *text, [[maybe_unused]] int i,
           [[maybe_unused]] const std::vector<std::byte> &bytes) {
#if defined(CASE_more_placeholders)
    db.query("SELECT $1, $2", i);
#elif defined(CASE_the_highest_number_counts)
    db.query("SELECT $3", i);
#elif defined(CASE_no_arguments)
    db.query("DELETE FROM t WHERE id = $1");
#elif defined(CASE_fewer_placeholders)
    db.query("SELECT $1", i, i);
#elif defined(CASE_a_repeated_placeholder_is_one)
    db.query("SELECT $1 + $1", i, i);
#elif defined(CASE_no_placeholders)
    db.query("SELECT 1", i);
#elif defined(CASE_placeholders_in_literals_are_text)
    db.query("SELECT '$1', E'\\'$1', \"$1\", U&'$1'", i);
#elif defined(CASE_placeholders_in_comments_are_text)
    db.query("SELECT 1 /* $1 /* nested */ $1 */ -- $1", i);
#elif defined(CASE_placeholders_in_dollar_quotes_are_text)
    db.query("SELECT $$ $2 $$ || $q$ $2 $q$ || $1", i, i);
#elif defined(CASE_far_more_placeholders)
    db.query("SELECT $99", i);
#elif defined(CASE_via_stream)
    db.stream("SELECT $1");
#elif defined(CASE_two_statements)
    db.query("DELETE FROM t WHERE id = $1; SELECT 1", i);
#elif defined(CASE_two_statements_prepared)
    db.prepare("DELETE FROM t; DELETE FROM u");
#elif defined(CASE_typed_prepare_more_placeholders)
    db.prepare<int>("SELECT $1, $2");
#elif defined(CASE_typed_execute_fewer_arguments)
    db.prepare<int>("SELECT $1").execute();
#elif defined(CASE_typed_execute_wrong_type)
    db.prepare<const char *>("SELECT $1").execute(s);
#elif defined(CASE_typed_execute_narrowing)
    db.prepare<int, bool>("SELECT $1, $2").execute(5000000000LL, 2.5);
#elif defined(CASE_two_statements_streamed)
    db.stream("SELECT 1; SELECT 2");
#elif defined(CASE_a_NUL_inside)
    db.query("SELECT 1\0; DROP TABLE t");
#elif defined(CASE_runtime_string)
    db.query(s, i);
#elif defined(CASE_runtime_string_prepared)
    db.prepare(s);
#elif defined(CASE_runtime_pointer_streamed)
    db.stream(text);
#elif defined(CASE_char_argument)
    db.query("SELECT $1", 'x');
#elif defined(CASE_wide_text_argument)
    db.query("SELECT $1", L"x");
#elif defined(CASE_pointer_argument)
    db.query("SELECT $1", &i);
#elif defined(CASE_byte_argument)
    db.query("SELECT $1", std::byte{1});
#elif defined(CASE_byte_array_argument)
    db.query("SELECT $1", std::array<std::byte, 2>{});
#elif defined(CASE_optional_char_argument)
    db.query("SELECT $1", std::optional<char>('x'));
#elif defined(CASE_char_argument_executed)
    st.execute('x');
#elif defined(CASE_begin_of_a_temporary_stream)
    [[maybe_unused]] auto it = db.stream("SELECT 1").begin();
#elif defined(CASE_batch_more_placeholders)
    db.batch().add("SELECT $1, $2", i);
#elif defined(CASE_batch_two_statements)
    db.batch().add("DELETE FROM t; DELETE FROM u");
#elif defined(CASE_batch_typed_wrong_type)
    auto typed = db.prepare<int>("SELECT $1");
    db.batch().add(typed, s);
#else
    db.query("SELECT $1, $2", i, i);
    db.query("SELECT $3, $1, $2", i, i, i);
    db.query("DELETE FROM t WHERE id = $1", i);
    db.query("SELECT $1", i);
    db.query("SELECT $1 + $1", i);
    db.query("SELECT 1");
    db.query("SELECT '$1', E'\\'$1', \"$1\", U&'$1'");
    db.query("SELECT 1 /* $1 /* nested */ $1 */ -- $1");
    db.query("SELECT $$ $2 $$ || $q$ $2 $q$ || $1", i);
    db.query("SELECT $1; ", i);  // one statement, ended
    db.query("CREATE FUNCTION f(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT a; SELECT a; END");
    db.stream("SELECT $1", i);
    db.prepare("DELETE FROM t WHERE id = $1");
    db.prepare<int, std::string>("SELECT $1, $2").execute(i, "x");
    db.prepare<long long, double, std::optional<int>>("SELECT $1, $2, $3").execute(i, 2.5f, std::nullopt);
    db.prepare<>("SELECT 1").execute();
    db.stream("SELECT 1;");
    db.query(dravdb::runtime_sql(s), i);
    db.prepare(dravdb::runtime_sql(s));
    db.stream(dravdb::runtime_sql(text));
    static constexpr const char *kNamed = "SELECT $1";
    db.query(kNamed, i);
    static constexpr std::string_view kView = "SELECT $1, $2";
    db.query(kView, i, s);
    db.query("SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9", std::int8_t{1}, 1ULL, 1.5f, 2.5L, true, s.c_str(),
             std::string_view(s), bytes, std::span<const std::byte>(bytes));
    db.query("SELECT $1, $2, $3, $4, $5", nullptr, std::nullopt, std::optional<std::string>(s),
             std::vector<unsigned char>(), std::span<unsigned char>());
    st.execute(1, "x", std::optional<double>());
    dravdb::Stream kept = db.stream("SELECT 1");
    [[maybe_unused]] auto it = kept.begin();
    for ([[maybe_unused]] auto row : db.stream("SELECT 1")) {
    }
    auto typed = db.prepare<int>("SELECT $1");
    auto batch = db.batch();
    batch.add("SELECT $1, $2", i, s).add("SELECT 1").add(st, 1, "x", nullptr).add(typed, 7);
    batch.add(dravdb::runtime_sql(s), i);
#endif
}

int main() {}
