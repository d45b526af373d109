/* SPDX-License-Identifier: MIT */
/*
 * quickstart (C++): open (or create) an SQLite database file, store a few
 * rows in one transaction through a prepared statement with bound values,
 * and read them back.  The same code runs on PostgreSQL given a database
 * name instead.
 *
 *   quickstart_cpp /tmp/demo.db
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "dravdb.hpp"

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] != '/') {
        std::cerr << "usage: quickstart_cpp /absolute/path/to/file.db\n";
        return 2;
    }
    // The SQLite backend opens existing files only; an empty file is an
    // empty database.
    if (std::FILE *f = std::fopen(argv[1], "a")) {
        std::fclose(f);
    } else {
        std::perror(argv[1]);
        return 1;
    }

    try {
        dravdb::Database db(argv[1]);
        db.query("DROP TABLE IF EXISTS member");
        db.query("CREATE TABLE member (id INTEGER, name TEXT, note TEXT, score REAL, badge BLOB)");

        const std::string names[] = {"Ann", "O'Brien", "50%_off"};
        {
            dravdb::Transaction tx(db);  // rolled back if anything below throws
            // The values are bound, never written into the SQL text; the
            // compiler checks that the four placeholders get four values.
            dravdb::Statement insert =
                db.prepare("INSERT INTO member (id, name, note, score, badge) VALUES ($1, $2, $3, $4, $5)");
            for (int id = 1; id <= 3; ++id) {
                const std::optional<std::string> note = id == 2 ? std::nullopt : std::optional<std::string>("regular");
                const std::vector<std::byte> badge = {std::byte{0}, static_cast<std::byte>(id)};
                insert.execute(id, names[id - 1], note, id * 1.5, badge);
            }
            tx.commit();
        }

        // The Result lives in a variable while its rows are read.
        dravdb::Result res = db.query("SELECT id, name, note, score, badge FROM member WHERE id >= $1 ORDER BY id", 1);
        for (auto row : res) {
            std::cout << row.get<std::int64_t>("id") << "  " << row["name"] << "  "
                      << row.get("note").value_or("(null)") << "  " << row.get<double>("score") << "  "
                      << row.get<std::vector<std::byte>>("badge").size() << " bytes\n";
        }
        std::cout << '(' << res.size() << " rows)\n";

        // A LIKE pattern whose value holds the wildcards % and _ literally:
        // a checked template escapes it for LIKE.
        dravdb::Result like = db.execute("SELECT name FROM member WHERE name LIKE '%@DRAV:LVAR%'", "%_");
        std::cout << "names containing \"%_\": " << like.size();
        if (!like.empty()) std::cout << " (" << like[0]["name"] << ')';
        std::cout << '\n';

        // Rows one at a time, for results too large to hold.
        double total = 0;
        for (auto row : db.stream("SELECT score FROM member")) total += row.get<double>("score");
        std::cout << "total score: " << total << '\n';

        // SQL text made at run time goes through runtime_sql(); the library
        // checks its placeholders when it runs.
        const std::string table = "member";
        dravdb::Result named = db.query(dravdb::runtime_sql("SELECT name FROM " + table + " WHERE id = $1"), 2);
        std::cout << "member 2: " << named[0]["name"] << '\n';
    } catch (const dravdb::Error &e) {
        std::cerr << "quickstart_cpp: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
