// SPDX-License-Identifier: MIT
// Bound values against the engine itself, on an in-memory SQLite database
// opened through a URI: any bytes bound as binary, and the same bytes
// without their NULs bound as text, come back unchanged with their byte
// counts (a binary value followed by one NUL), through each way in (bound
// parameters, a prepared statement, a stream and a bulk load), with the
// engine seeing a BLOB and a TEXT of those very bytes.
//
// Input: one byte choosing the order the placeholders are written in, then
// the bytes.
#include <string>

#include "common.h"

namespace {

DRAVDBHandle *g_db = nullptr;
DRAVDBStatement *g_insert = nullptr;

// A field's bytes, checked against what FieldLength and FieldIsNull say.
std::string bytes_of(DRAVDBResult *r, int row, int column, const char *what) {
    fuzz::check(DRAVDBFieldIsNull(r, row, column) == 0, what, "reads as NULL");
    const char *v = DRAVDBFetchFieldByIndex(r, row, column);
    const int n = DRAVDBFieldLength(r, row, column);
    fuzz::check(v != nullptr && n >= 0, what, "no value");
    fuzz::check(v[n] == '\0', what, "no NUL after the value");
    return std::string(v, static_cast<std::size_t>(n));
}

void run(const char *sql, int n, const char *const *values, const int *lengths, DRAVDBResult **res) {
    if (DRAVDBExecuteParams(g_db, sql, n, values, lengths, res) != 0) fuzz::fail(sql, DRAVDBErrorGet(g_db));
}

// The text and the blob as SELECT gives them back, in the order the
// placeholders were written in, and as the engine sees them.
void check_select(const std::string &text, const std::string &blob, bool swapped) {
    const char *values[] = {text.c_str(), blob.data()};
    const int lengths[] = {-1, static_cast<int>(blob.size())};
    const char *sql = swapped ? "SELECT $2, $1, typeof($2) || typeof($1), CAST($1 AS BLOB) = CAST($2 AS BLOB)"
                              : "SELECT $1, $2, typeof($1) || typeof($2), CAST($1 AS BLOB) = CAST($2 AS BLOB)";
    DRAVDBResult *r = nullptr;
    run(sql, 2, values, lengths, &r);
    fuzz::check(DRAVDBNumRows(r) == 1 && DRAVDBNumFields(r) == 4, "SELECT: not one row of four columns");
    const std::string first = bytes_of(r, 0, 0, "SELECT: first column");
    const std::string second = bytes_of(r, 0, 1, "SELECT: second column");
    fuzz::check((swapped ? second : first) == text, "SELECT: the text came back changed", text);
    fuzz::check((swapped ? first : second) == blob, "SELECT: the blob came back changed", blob);
    fuzz::check(bytes_of(r, 0, 2, "typeof") == (swapped ? "blobtext" : "textblob"), "the engine saw other types",
                bytes_of(r, 0, 2, "typeof"));
    const bool same = text == blob;
    fuzz::check(bytes_of(r, 0, 3, "comparison") == (same ? "1" : "0"), "the engine's bytes differ from the input",
                blob);
    DRAVDBFreeResult(r);
}

// Both values stored by a prepared INSERT and by a bulk load, then read
// back row by row through a stream.
void check_stored(const std::string &text, const std::string &blob) {
    if (DRAVDBExecute(g_db, "DELETE FROM v", nullptr) != 0) fuzz::fail("DELETE", DRAVDBErrorGet(g_db));
    const char *values[] = {text.c_str(), blob.data()};
    const int lengths[] = {-1, static_cast<int>(blob.size())};
    if (DRAVDBStatementExecute(g_insert, 2, values, lengths, nullptr) != 0)
        fuzz::fail("the prepared INSERT failed", DRAVDBErrorGet(g_db));
    const char *columns[] = {"t", "b"};
    DRAVDBBulk *bulk = DRAVDBBulkBegin(g_db, "main.v", 2, columns);
    if (!bulk) fuzz::fail("BulkBegin failed", DRAVDBErrorGet(g_db));
    if (DRAVDBBulkRow(bulk, values, lengths) != 0) fuzz::fail("BulkRow failed", DRAVDBErrorGet(g_db));
    fuzz::check(DRAVDBBulkEnd(bulk) == 1, "BulkEnd did not load its row", DRAVDBErrorGet(g_db));

    DRAVDBResult *s = nullptr;
    if (DRAVDBExecuteStream(g_db, "SELECT t, b, typeof(t) || typeof(b) FROM v ORDER BY rowid", 0, nullptr, nullptr,
                            &s) != 0)
        fuzz::fail("the stream failed", DRAVDBErrorGet(g_db));
    int row = -1, rows = 0;
    while (DRAVDBFetchRow(s, &row) == 0) {
        fuzz::check(row == rows++, "the stream numbers its rows wrong");
        fuzz::check(bytes_of(s, row, 0, "stream: text") == text, "a stored text came back changed", text);
        fuzz::check(bytes_of(s, row, 1, "stream: blob") == blob, "a stored blob came back changed", blob);
        fuzz::check(bytes_of(s, row, 2, "stream: typeof") == "textblob", "a stored value has another type");
    }
    fuzz::check(rows == 2 && DRAVDBNumRows(s) == 2, "the stream did not end after the two rows");
    DRAVDBFreeResult(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_db = DRAVDBConnectURI("file:dravdb-fuzz-bind?mode=memory");
    if (!g_db) fuzz::fail("no in-memory database", DRAVDBConnectErrorGet());
    if (DRAVDBExecute(g_db, "CREATE TABLE v (t, b)", nullptr) != 0) fuzz::fail("CREATE", DRAVDBErrorGet(g_db));
    g_insert = DRAVDBPrepare(g_db, "INSERT INTO v (b, t) VALUES ($2, $1)");
    if (!g_insert) fuzz::fail("Prepare", DRAVDBErrorGet(g_db));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Reader in(data, size);
    const bool swapped = in.byte() & 1;
    std::string blob;
    while (!in.empty()) blob += static_cast<char>(in.byte());
    std::string text;
    for (char c : blob)
        if (c) text += c;
    check_select(text, blob, swapped);
    check_stored(text, blob);
    return 0;
}
