/* SPDX-License-Identifier: MIT */
/*
 * stream_to_file (C++): runs a query and writes its rows to a CSV file as
 * they arrive, one row in memory at a time however large the result
 * (dravdb::Database::stream, DRAVDBExecuteStream underneath).  The CSV is
 * what bulk_csv reads back: a header of column names, RFC 4180 quoting, an
 * SQL NULL as an unquoted empty field and the empty text as "".  The rows
 * go to FILE.part, which becomes FILE only once the last row is written,
 * so that a query that fails part-way, or a full disk, leaves no half file
 * under the name.
 *
 *   stream_to_file DATABASE QUERY FILE.csv
 *   stream_to_file 'file:/tmp/demo.db' "SELECT * FROM member" member.csv
 *   stream_to_file postgresql://app@db1/app "SELECT * FROM member" member.csv
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "dravdb.hpp"

namespace {

// A field as RFC 4180 has it: quoted when it holds a separator, a quote or
// a line break, or is the empty text (which an unquoted empty field, SQL
// NULL, must not be taken for).
void put_field(std::FILE *out, std::string_view v) {
    if (!v.empty() && v.find_first_of(",\"\r\n") == std::string_view::npos) {
        std::fwrite(v.data(), 1, v.size(), out);
        return;
    }
    std::fputc('"', out);
    for (char c : v) {
        if (c == '"') std::fputc('"', out);
        std::fputc(c, out);
    }
    std::fputc('"', out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: stream_to_file DATABASE QUERY FILE.csv\n";
        return 2;
    }
    const std::string file = argv[3], part = file + ".part";
    std::FILE *out = std::fopen(part.c_str(), "wb");
    if (!out) {
        std::cerr << "stream_to_file: " << part << ": " << std::strerror(errno) << '\n';
        return 1;
    }
    long long rows = 0;
    try {
        dravdb::Database db = dravdb::Database::uri(argv[1]);
        // The query is text given at run time: the library checks it when
        // it runs (one statement, and here no placeholders to fill).
        dravdb::Stream stream = db.stream(dravdb::runtime_sql(argv[2]));
        for (int i = 0; i < stream.columns(); ++i) {
            if (i) std::fputc(',', out);
            put_field(out, stream.column_name(i));
        }
        std::fputc('\n', out);
        for (auto row : stream) {  // a statement that fails part-way throws here
            for (int i = 0; i < row.size(); ++i) {
                if (i) std::fputc(',', out);
                // The field as text; a binary value with NUL bytes in it
                // would need row.get<std::vector<std::byte>>(i).
                if (!row.is_null(i)) put_field(out, row[i]);
            }
            std::fputc('\n', out);
            ++rows;
        }
    } catch (const dravdb::Error &e) {
        std::cerr << "stream_to_file: " << e.what() << '\n';
        std::fclose(out);
        std::remove(part.c_str());
        return 1;
    }
    // Buffered output fails at the latest when it is flushed.
    const bool written = !std::ferror(out);
    if (std::fclose(out) != 0 || !written || std::rename(part.c_str(), file.c_str()) != 0) {
        std::cerr << "stream_to_file: " << file << ": " << std::strerror(errno) << '\n';
        std::remove(part.c_str());
        return 1;
    }
    std::cout << "stream_to_file: " << rows << " rows written to " << file << '\n';
    return 0;
}
