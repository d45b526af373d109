// SPDX-License-Identifier: MIT
// The examples of README.md's C++ section are compiled here, inside
// functions that give them the variables they use; a test checks that the
// README shows each of them unchanged (so the formatter leaves this file
// as written: the README's layout is the one to keep).
// clang-format off
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <dravdb.hpp>

namespace {

// Compiles the README's C++ examples and checks them against the README. The functions up to
// read_file are compiled but not called here, so no database is needed. The test at the end reads
// both the README and this source file, then looks for each fenced example as an unbroken run of
// trimmed, non-blank lines. An extra line inside an example, even a comment, breaks that run, so
// notes belong above the functions.
[[maybe_unused]] void overview(const std::string &name) {
    dravdb::Database db("/srv/app.db");  // or db("app", {host, user, password})
    {
        dravdb::Transaction tx(db);  // rolled back unless committed
        db.query("INSERT INTO member (id, name) VALUES ($1, $2)", 7, name);
        tx.commit();
    }
    for (auto row : db.query("SELECT id, name FROM member WHERE id >= $1", 1))
        std::cout << row.get<std::int64_t>("id") << ' ' << row.get("name").value_or("NULL") << '\n';
}

// An empty photo is distinct from a photo of zero bytes, though the size printed by
// prepared_and_streamed is 0 for both.
struct Member {
    std::int64_t id;
    std::string name;
    std::optional<std::vector<std::byte>> photo;
};

// If an insert throws, commit is skipped and leaving the inner block rolls back the earlier rows.
// That block also ends the transaction before streaming starts on the same connection.
[[maybe_unused]] void prepared_and_streamed(dravdb::Database &db, const std::vector<Member> &members) {
    dravdb::Statement insert = db.prepare("INSERT INTO member (id, name, photo) VALUES ($1, $2, $3)");
    {
        dravdb::Transaction tx(db);
        for (const Member &m : members) insert.execute(m.id, m.name, m.photo);  // photo: std::optional<std::vector<std::byte>>
        tx.commit();
    }
    for (auto row : db.stream("SELECT id, photo FROM member WHERE id > $1 ORDER BY id", 0)) {
        auto photo = row.get<std::optional<std::vector<std::byte>>>("photo");  // the bytes, NULs included
        std::cout << row.get<std::int64_t>("id") << ": " << (photo ? photo->size() : 0) << " bytes\n";
    }
}

// The count is added last, so its result has index size() - 1: with three members that is result
// 3, with none it is result 0.
[[maybe_unused]] void batched(dravdb::Database &db, dravdb::Statement &insert, const std::vector<Member> &members) {
    auto batch = db.batch();
    for (const Member &m : members) batch.add(insert, m.id, m.name, m.photo);
    batch.add("SELECT count(*) FROM member WHERE id > $1", 0);
    batch.run();  // a failure names the statement ("statement 3: ...") and nothing stays
    std::cout << batch.result(batch.size() - 1)[0].get<std::int64_t>(0) << " members\n";
}

// The condition and table arguments become part of the SQL itself. A table name can't be a $1
// parameter, while the id 7 can and stays one.
[[maybe_unused]] void plain_sql(dravdb::Database &db, const std::string &condition, const std::string &table) {
    std::string sql = "SELECT count(*) AS n FROM member WHERE " + condition;  // trusted text
    dravdb::Result counted = db.execute_plain(sql);
    std::cout << counted[0].get<std::int64_t>("n") << '\n';
    db.execute(dravdb::runtime_template("DELETE FROM member WHERE id = @DRAV:INT"), 7);
    db.query(dravdb::runtime_sql("DELETE FROM " + table + " WHERE id = $1"), 7);
}

[[maybe_unused]] void typed_reads(dravdb::Database &db) {
    dravdb::Result res = db.query("SELECT id, name, score, active FROM member ORDER BY id");
    for (auto row : res) {
        auto id = row.get<std::int64_t>("id");
        auto score = row.get<std::optional<double>>("score");  // nullopt for NULL
        bool active = row.get<bool>("active");
        std::string_view name = row["name"];
        std::cout << id << ' ' << name << ' ' << score.value_or(0.0) << (active ? " active" : "") << '\n';
    }
}

// The log handler is a named local so that it lives through the loop, which ends at the first
// empty result.
[[maybe_unused]] void notifications_and_logs(dravdb::Database &db) {
    db.execute_plain("LISTEN orders");
    db.set_notice_handler([](std::string_view code, std::string_view text) { std::clog << code << ' ' << text << '\n'; });
    dravdb::LogHandler log([](int, std::string_view line) { std::clog << "dravdb: " << line << '\n'; });
    while (auto n = db.wait_notification(std::chrono::seconds(30)))
        std::cout << n->channel << ": " << n->payload << '\n';
}

// When InDoubt is thrown no id is returned, so ref is the only key left for finding the order.
[[maybe_unused]] void pool_transactions(const std::string &ref) {
dravdb::Pool pool("postgresql://app@db1,db2,db3/app?target_session_attrs=read-write", 8);
try {
    const long long id = pool.transaction([&](dravdb::Database &db) {
        dravdb::Result r = db.query("INSERT INTO orders (ref) VALUES ($1) RETURNING id", ref);
        return r[0].get<long long>(0);
    }, std::chrono::seconds(30));
    std::cout << "order " << id << '\n';
} catch (const dravdb::InDoubt &e) {
    // the commit may have been applied: look for ref before writing it again
}
}

// The appended options need a keyword/value conninfo; their leading space separates them from its
// last setting. The position is read after the insert on the same lease, whose scope ends before
// the standby is asked for.
[[maybe_unused]] void pools_that_follow_the_roles(dravdb::Pool &writers, const std::string &conninfo, int id) {
    dravdb::Pool standbys(conninfo + " target_session_attrs=standby load_balance_hosts=random", 4);
    standbys.set_max_lifetime(std::chrono::minutes(30));
    dravdb::CommitPosition at = [&] {
        auto lease = writers.acquire();
        lease->query("INSERT INTO orders (id) VALUES ($1)", id);
        return lease->commit_position();
    }();
    auto reader = standbys.acquire_after(at, std::chrono::seconds(2));
}

// A file that can't be opened gives an empty string; the test then fails at the missing heading or
// at the unmatched examples.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a text without the blanks around them, empty lines dropped.
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        // For four blanks and "tx.commit();" first is 4 and the last non-blank is 15, giving 12
        // characters.
        lines.push_back(line.substr(first, line.find_last_not_of(" \t") - first + 1));
    }
    return lines;
}

TEST(Readme, CppExamplesAreTheOnesCompiledHere) {
    const std::string readme = read_file(DRAVDB_SOURCE_DIR "/README.md");
    const std::size_t from = readme.find("\n## The C++ API\n");
    ASSERT_NE(from, std::string::npos);
    // Searching from from + 1 skips this section's own heading. In a last section find gives npos,
    // and the still huge length makes substr run to the end.
    const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
    const std::vector<std::string> source = trimmed_lines(read_file(DRAVDB_SOURCE_DIR "/tests/cpp/readme_test.cpp"));

    int examples = 0;
    for (std::size_t at = section.find("```cpp\n"); at != std::string::npos; at = section.find("```cpp\n", at)) {
        at += 7;
        const std::size_t end = section.find("```", at);
        ASSERT_NE(end, std::string::npos);
        const std::vector<std::string> example = trimmed_lines(std::string_view(section).substr(at, end - at));
        ++examples;
        bool found = false;
        // Adding on the left avoids the unsigned wrap that source.size() - example.size() would
        // have if the example were longer.
        for (std::size_t i = 0; !found && i + example.size() <= source.size(); ++i)
            found = std::equal(example.begin(), example.end(), source.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_TRUE(found) << "README example " << examples << " is not compiled in readme_test.cpp:\n"
                           << section.substr(at, end - at);
        at = end + 3;
    }
    // Without this, a README whose fences are no longer marked cpp would pass with nothing
    // compared.
    EXPECT_GT(examples, 0) << "no C++ example found in the README";
}

}  // namespace
