// SPDX-License-Identifier: MIT
// Checked templates refuse, at compile time, a tag count or an argument
// type that does not fit.  Every case below is one test: compiled with
// -DCASE_<name>, the file must fail with the text after the colon.  Without
// a case it compiles, which shows the valid neighbour of each case.  A
// diagnostic written NAME<N, TYPE> is the diagnostic function NAME for
// argument N (from 1) of type TYPE, in one form for GCC and clang
// (check.cmake).
//
// CASE too_few_arguments: the_template_has_more_tags_than_arguments
// CASE too_many_arguments: the_template_has_fewer_tags_than_arguments
// CASE no_arguments_for_a_tag: the_template_has_more_tags_than_arguments
// CASE lower_case_is_no_tag: the_template_has_fewer_tags_than_arguments
// CASE cut_tag_is_no_tag: the_template_has_fewer_tags_than_arguments
// CASE string_for_int: INT_tag_takes_an_integer_type_that_fits_int<2, std::basic_string<char>>
// CASE literal_for_int: INT_tag_takes_an_integer_type_that_fits_int<1, const char[2]>
// CASE long_long_for_int: INT_tag_takes_an_integer_type_that_fits_int<1, long long>
// CASE unsigned_for_int: INT_tag_takes_an_integer_type_that_fits_int<1, unsigned int>
// CASE bool_for_int: INT_tag_takes_an_integer_type_that_fits_int<1, bool>
// CASE char_for_int: INT_tag_takes_an_integer_type_that_fits_int<1, char>
// CASE double_for_llint: LLINT_tag_takes_an_integer_type_that_fits_long_long<1, double>
// CASE unsigned_long_long_for_llint: LLINT_tag_takes_an_integer_type_that_fits_long_long<1, unsigned long long>
// CASE int_for_var: VAR_and_LVAR_tags_take_a_string<1, int>
// CASE int_for_lvar: VAR_and_LVAR_tags_take_a_string<1, int>
// CASE nullptr_for_var: VAR_and_LVAR_tags_take_a_string<1, std::nullptr_t>
// CASE unescaped_for_var: VAR_and_LVAR_tags_take_a_string<1, dravdb::Unescaped>
// CASE literal_for_nevar: NEVAR_tag_takes_only_dravdb_unescaped_text<1, const char[8]>
// CASE string_for_nevar: NEVAR_tag_takes_only_dravdb_unescaped_text<1, std::basic_string<char>>
// CASE integer_tag_word_is_int: INT_tag_takes_an_integer_type_that_fits_int<1, std::basic_string<char>>
// CASE via_database_expand: INT_tag_takes_an_integer_type_that_fits_int<1, std::basic_string<char>>
// CASE via_database_execute: VAR_and_LVAR_tags_take_a_string<1, int>
// CASE runtime_text_needs_runtime_template: is not a constant expression
#include <cstdint>
#include <string>
#include <string_view>

#include "dravdb.hpp"

using dravdb::Engine;
using dravdb::expand;

void cases([[maybe_unused]] dravdb::Database &db, [[maybe_unused]] std::string s, [[maybe_unused]] std::string_view sv,
           [[maybe_unused]] int i, [[maybe_unused]] long long ll, [[maybe_unused]] unsigned u,
           [[maybe_unused]] unsigned long long ull, [[maybe_unused]] std::int16_t i16) {
    constexpr Engine e = Engine::sqlite;
#if defined(CASE_too_few_arguments)
    expand(e, "a=@DRAV:INT AND b=@DRAV:INT", i);
#elif defined(CASE_too_many_arguments)
    expand(e, "a=@DRAV:INT", i, i);
#elif defined(CASE_no_arguments_for_a_tag)
    expand(e, "a='@DRAV:VAR'");
#elif defined(CASE_lower_case_is_no_tag)
    expand(e, "a=@drav:int", i);
#elif defined(CASE_cut_tag_is_no_tag)
    expand(e, "a=@DRAV:IN", i);
#elif defined(CASE_string_for_int)
    expand(e, "a='@DRAV:VAR' AND b=@DRAV:INT", s, s);
#elif defined(CASE_literal_for_int)
    expand(e, "a=@DRAV:INT", "7");
#elif defined(CASE_long_long_for_int)
    expand(e, "a=@DRAV:INT", ll);
#elif defined(CASE_unsigned_for_int)
    expand(e, "a=@DRAV:INT", u);
#elif defined(CASE_bool_for_int)
    expand(e, "a=@DRAV:INT", true);
#elif defined(CASE_char_for_int)
    expand(e, "a=@DRAV:INT", 'x');
#elif defined(CASE_double_for_llint)
    expand(e, "a=@DRAV:LLINT", 1.5);
#elif defined(CASE_unsigned_long_long_for_llint)
    expand(e, "a=@DRAV:LLINT", ull);
#elif defined(CASE_int_for_var)
    expand(e, "a='@DRAV:VAR'", i);
#elif defined(CASE_int_for_lvar)
    expand(e, "a LIKE '@DRAV:LVAR'", i);
#elif defined(CASE_nullptr_for_var)
    expand(e, "a='@DRAV:VAR'", nullptr);
#elif defined(CASE_unescaped_for_var)
    expand(e, "a='@DRAV:VAR'", dravdb::unescaped("x"));
#elif defined(CASE_literal_for_nevar)
    expand(e, "ORDER BY @DRAV:NEVAR", "id DESC");
#elif defined(CASE_string_for_nevar)
    expand(e, "ORDER BY @DRAV:NEVAR", s);
#elif defined(CASE_integer_tag_word_is_int)
    expand(e, "a=@DRAV:INTEGER", s);
#elif defined(CASE_via_database_expand)
    db.expand("a=@DRAV:INT", s);
#elif defined(CASE_via_database_execute)
    db.execute("SELECT '@DRAV:VAR'", i);
#elif defined(CASE_runtime_text_needs_runtime_template)
    expand(e, s, i);
#else
    // Each case's valid neighbour.
    expand(e, "a=@DRAV:INT AND b=@DRAV:INT", i, i);
    expand(e, "a='@DRAV:VAR'", "x");
    expand(e, "a=@drav:int");
    expand(e, "a=@DRAV:IN");
    expand(e, "a='@DRAV:VAR' AND b=@DRAV:INT", s, i);
    expand(e, "a='@DRAV:VAR' AND b=@DRAV:INT", sv, i16);
    expand(e, "a=@DRAV:LLINT", ll);
    expand(e, "a=@DRAV:LLINT", u);
    expand(e, "a=@DRAV:LLINT", static_cast<long long>(ull));
    expand(e, "a=@DRAV:LLINT", i);
    expand(e, "a LIKE '@DRAV:LVAR'", s.c_str());
    expand(e, "ORDER BY @DRAV:NEVAR", dravdb::unescaped("id DESC"));
    expand(e, "a=@DRAV:INTEGER", i);
    db.expand("a=@DRAV:INT", i);
    db.execute("SELECT '@DRAV:VAR'", s);
    expand(e, dravdb::runtime_template(s), i);
#endif
}

int main() {}
