// SPDX-License-Identifier: MIT
// A temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace dravdb_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    // path()/name as a string.
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // Creates an empty SQLite database file (an empty file is one) and
    // returns its path.
    std::string new_db(const std::string &name = "test.db") const;

private:
    std::filesystem::path path_;
};

}  // namespace dravdb_test
