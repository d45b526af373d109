// SPDX-License-Identifier: MIT
// Database::execute takes only checked templates: a literal's tags need
// their arguments, and text made at run time goes through execute_plain().
// Compiled with -DCASE_<name>, the file must fail with the text after the
// colon.  Without a case it compiles, which shows each case's valid
// neighbour.
//
// CASE tags_without_arguments: the_template_has_more_tags_than_arguments
// CASE lvar_without_arguments: the_template_has_more_tags_than_arguments
// CASE arguments_without_tags: the_template_has_fewer_tags_than_arguments
// CASE runtime_string: is not a constant expression
// CASE runtime_pointer: is not a constant expression
// CASE runtime_string_view: is not a constant expression
#include <string>
#include <string_view>

#include "dravdb.hpp"

void cases([[maybe_unused]] dravdb::Database &db, [[maybe_unused]] const std::string &sql,
           [[maybe_unused]] const char *text, [[maybe_unused]] std::string_view view) {
#if defined(CASE_tags_without_arguments)
    db.execute("SELECT id FROM member WHERE name = '@DRAV:VAR'");
#elif defined(CASE_lvar_without_arguments)
    db.execute("SELECT id FROM member WHERE name LIKE '%@DRAV:LVAR%'");
#elif defined(CASE_arguments_without_tags)
    db.execute("SELECT id FROM member", 7);
#elif defined(CASE_runtime_string)
    db.execute(sql);
#elif defined(CASE_runtime_pointer)
    db.execute(text);
#elif defined(CASE_runtime_string_view)
    db.execute(view);
#else
    db.execute("SELECT id FROM member WHERE name = '@DRAV:VAR'", sql);
    db.execute("SELECT id FROM member WHERE name LIKE '%@DRAV:LVAR%'", text);
    db.execute("SELECT id FROM member");
    db.execute_plain(sql);
    db.execute_plain(text);
    db.execute_plain(view);
    db.execute(dravdb::runtime_template(sql));
    db.select_limit(sql, 10);
    static constexpr const char *kNamed = "SELECT id FROM member WHERE id = @DRAV:INT";
    db.execute(kNamed, 7);
#endif
}

int main() {}
