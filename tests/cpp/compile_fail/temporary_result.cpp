// SPDX-License-Identifier: MIT
// Rows and column names are borrowed from their Result, so a temporary
// Result hands out none: each case below reads one from a Result that is
// freed at the end of the statement.  Compiled with -DCASE_<name>, the file
// must fail with the text after the colon.  Without a case it compiles,
// which shows what stays allowed.
//
// CASE field_of_a_temporary: keep the Result in a variable
// CASE row_of_a_temporary: keep the Result in a variable
// CASE row_of_select_limit: keep the Result in a variable
// CASE row_of_a_moved_result: keep the Result in a variable
// CASE row_of_a_const_temporary: keep the Result in a variable
// CASE begin_of_a_temporary: keep the Result in a variable
// CASE end_of_a_temporary: keep the Result in a variable
// CASE column_name_of_a_temporary: keep the Result in a variable
// CASE column_names_of_a_temporary: keep the Result in a variable
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravdb.hpp"

[[maybe_unused]] const dravdb::Result constant_result();

void cases([[maybe_unused]] dravdb::Database &db) {
#if defined(CASE_field_of_a_temporary)
    [[maybe_unused]] std::string_view v = db.execute("SELECT 'ann' AS name")[0]["name"];
#elif defined(CASE_row_of_a_temporary)
    [[maybe_unused]] dravdb::Row row = db.execute("SELECT 1 AS id")[0];
#elif defined(CASE_row_of_select_limit)
    [[maybe_unused]] auto row = db.select_limit("SELECT 1 AS id", 1)[0];
#elif defined(CASE_row_of_a_moved_result)
    dravdb::Result r = db.execute("SELECT 1 AS id");
    [[maybe_unused]] auto row = std::move(r)[0];
#elif defined(CASE_row_of_a_const_temporary)
    [[maybe_unused]] auto row = constant_result()[0];
#elif defined(CASE_begin_of_a_temporary)
    [[maybe_unused]] auto it = db.execute("SELECT 1 AS id").begin();
#elif defined(CASE_end_of_a_temporary)
    [[maybe_unused]] auto it = db.execute("SELECT 1 AS id").end();
#elif defined(CASE_column_name_of_a_temporary)
    [[maybe_unused]] std::string_view name = db.execute("SELECT 1 AS id").column_name(0);
#elif defined(CASE_column_names_of_a_temporary)
    [[maybe_unused]] auto names = db.execute("SELECT 1 AS id").column_names();
#else
    // The loop keeps the temporary alive while it runs.
    for (auto row : db.execute("SELECT 'ann' AS name")) [[maybe_unused]] std::string_view v = row["name"];
    // What owns nothing, or copies, may come from a temporary.
    [[maybe_unused]] int n = db.execute("SELECT 1 AS id").size();
    [[maybe_unused]] int c = db.execute("SELECT 1 AS id").columns() + db.execute("SELECT 1 AS id").column_index("id");
    [[maybe_unused]] bool e = db.select_limit("SELECT 1 AS id", 1).empty();
    [[maybe_unused]] long long a = db.execute("DELETE FROM t").affected_rows();
    [[maybe_unused]] DRAVDBResult *raw = db.execute("SELECT 1 AS id").release();
    // A Result in a variable, const or not, hands out rows and names.
    dravdb::Result r = db.execute("SELECT 1 AS id");
    const dravdb::Result &cr = r;
    [[maybe_unused]] std::int64_t id = r[0].get<std::int64_t>("id");
    [[maybe_unused]] std::string_view first = (*cr.begin())[0].empty() ? cr.column_name(0) : "";
    [[maybe_unused]] std::vector<std::string_view> names = cr.column_names();
    [[maybe_unused]] auto end = cr.end();
#endif
}

int main() {}
