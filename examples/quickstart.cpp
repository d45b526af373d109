/*
 * quickstart (C++): open (or create) an SQLite database file, store a few
 * rows in one transaction with checked parameter templates, and read them
 * back.  The same code runs on PostgreSQL given a database name instead.
 *
 *   quickstart_cpp /tmp/demo.db
 */
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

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
        db.execute("DROP TABLE IF EXISTS member");
        db.execute("CREATE TABLE member (id INTEGER, name TEXT, note TEXT, score REAL)");

        const std::string names[] = {"Ann", "O'Brien", "50%_off"};
        {
            dravdb::Transaction tx(db);  // rolled back if anything below throws
            for (int id = 1; id <= 3; ++id) {
                // The tags are checked against the arguments when this
                // compiles: a string for VAR, an int for INT, and NEVAR
                // (inserted unescaped) only through dravdb::unescaped.
                db.execute("INSERT INTO member VALUES (@DRAV:INT, '@DRAV:VAR', @DRAV:NEVAR, @DRAV:INT * 1.5)", id,
                           names[id - 1], dravdb::unescaped(id == 2 ? "NULL" : "'regular'"), id);
            }
            tx.commit();
        }

        // The Result lives in a variable while its rows are read.
        dravdb::Result res = db.execute("SELECT id, name, note, score FROM member ORDER BY id");
        for (auto row : res) {
            std::cout << row.get<std::int64_t>("id") << "  " << row["name"] << "  "
                      << row.get("note").value_or("(null)") << "  " << row.get<double>("score") << '\n';
        }
        std::cout << '(' << res.size() << " rows)\n";

        // A LIKE pattern whose value holds the wildcards % and _ literally.
        dravdb::Result like = db.execute("SELECT name FROM member WHERE name LIKE '%@DRAV:LVAR%'", "%_");
        std::cout << "names containing \"%_\": " << like.size();
        if (!like.empty()) std::cout << " (" << like[0]["name"] << ')';
        std::cout << '\n';

        // SQL text made at run time is sent as it is, with nothing expanded.
        const std::string table = "member";
        dravdb::Result total = db.execute_plain("SELECT sum(score) AS total FROM " + table);
        std::cout << "total score: " << total[0].get<double>("total") << '\n';
    } catch (const dravdb::Error &e) {
        std::cerr << "quickstart_cpp: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
