/*
 * The PostgreSQL backend: connections (plain and the one persistent
 * connection, with its reuse test, liveness probe and single reset),
 * statements and their results, and the PostgreSQL flavour of escaping.
 * Everything talks to libpq directly; the backend connection is the PGconn
 * itself, and a backend result is a PGresult with a row cursor beside it.
 * It is one file because the three pieces share libpq's state and rules:
 * the persistent connect probes through Execute, and the LIKE escape must
 * agree with the literal escaping that libpq does for the same process.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "dravdb.h"
#include "internal.h"

/* The persistent connection slot; only PGSQLPConnect fills it. */
struct pg_conn *gpPGSQLDBConnect = nullptr;

namespace {

struct NameIndex;

/* A backend result: what PGSQLExecute hands out through its result pointer. */
struct PGSQLResult {
    PGresult *result; /* the statement's libpq result, owned */
    int cursor;       /* row the next PGSQLFetchRow hands out */
    int rows;         /* PQntuples, kept: the result never changes */
    int columns;      /* PQnfields */
    int guess;        /* the column the next by-name read most likely asks for */
    NameIndex *names; /* by-name index in the result's own memory; null until the first by-name read */
    bool no_index;    /* the index could not be had: PQfnumber answers */
};
static_assert(std::is_standard_layout_v<PGSQLResult>);

/*
 * Column names, for answering by name what PQfnumber answers without
 * scanning them all.  PQfnumber folds a name without double quotes to lower
 * case (ASCII letters through its own table; bytes above 0x7f through the
 * locale) and takes the first column whose name equals the folded text.
 * So the index maps exact column names to the first column of each name,
 * and is asked only for names made of ASCII without '"', folded here;
 * every other name goes to PQfnumber itself.
 */
struct NameIndex {
    int mask;           /* slots - 1 */
    const char **name;  /* per column: PQfname */
    int *first_of;      /* per column: the first column of the same name */
    bool *plain;        /* per column: the name is its own folding (no capital, no '"', ASCII) */
    int *slots;         /* open addressing, column + 1, 0 free */
};

/* Field value for SQL NULL and for rows outside the result. */
constexpr char kEmpty[] = "";

struct PQclearDeleter {
    void operator()(PGresult *r) const noexcept { PQclear(r); }
};
using unique_pgresult = std::unique_ptr<PGresult, PQclearDeleter>;

PGconn *as_conn(void *conn) { return static_cast<PGconn *>(conn); }
PGSQLResult *as_result(void *res) { return static_cast<PGSQLResult *>(res); }

/* PQfnumber's folding of an ASCII byte. */
constexpr unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

std::uint32_t name_hash(const char *name) { /* FNV-1a; names here are their own folding */
    std::uint32_t h = 2166136261u;
    for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) h = (h ^ *p) * 16777619u;
    return h;
}

/*
 * Builds the index in memory that PQresultAlloc takes from the result (so
 * PQclear releases it), or returns null when there is none to be had.
 */
NameIndex *build_index(PGresult *result) {
    const int columns = PQnfields(result);
    std::size_t slots = 8;
    while (slots < 2 * static_cast<std::size_t>(columns)) slots *= 2;
    const auto n = static_cast<std::size_t>(columns);
    const std::size_t bytes = sizeof(NameIndex) + n * sizeof(const char *) + (n + slots) * sizeof(int) + n;
    auto *block = static_cast<unsigned char *>(PQresultAlloc(result, bytes));
    if (!block) return nullptr;
    auto *x = reinterpret_cast<NameIndex *>(block);
    x->mask = static_cast<int>(slots - 1);
    x->name = reinterpret_cast<const char **>(block + sizeof(NameIndex));
    x->first_of = reinterpret_cast<int *>(x->name + n);
    x->slots = x->first_of + n;
    x->plain = reinterpret_cast<bool *>(x->slots + slots);
    std::fill(x->slots, x->slots + slots, 0);
    const auto mask = static_cast<std::uint32_t>(x->mask);
    for (int k = 0; k < columns; ++k) {
        const char *name = PQfname(result, k);
        x->name[k] = name;
        bool plain = true;
        for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
            plain = plain && *p != '"' && *p < 0x80 && fold_ascii(*p) == *p;
        x->plain[k] = plain;
        std::uint32_t at = name_hash(name) & mask;
        while (x->slots[at] != 0 && std::strcmp(x->name[x->slots[at] - 1], name) != 0) at = (at + 1) & mask;
        if (x->slots[at] == 0) x->slots[at] = k + 1; /* the first column of a name stays */
        x->first_of[k] = x->slots[at] - 1;
    }
    return x;
}

/* strcmp(a, b) == 0, inline: names are short, and the library call costs
 * more than the comparison. */
bool same_name(const char *a, const char *b) {
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

/* The column name's folding equals the column name `column`. */
bool folds_to(const char *name, const char *column) {
    auto *p = reinterpret_cast<const unsigned char *>(name);
    auto *q = reinterpret_cast<const unsigned char *>(column);
    for (; *p; ++p, ++q)
        if (fold_ascii(*p) != *q) return false;
    return *q == 0;
}

/* The answer once name matched column k: k's first namesake.  Callers
 * mostly read a row's fields in column order, so k + 1 comes next. */
int found_at(PGSQLResult *r, const NameIndex &x, int k) {
    r->guess = k + 1 < r->columns ? k + 1 : 0;
    return x.first_of[k];
}

/*
 * PQfnumber(result, name), through the index: built on the first call; if
 * libpq has no memory for it, PQfnumber answers from then on.
 */
int find_column(PGSQLResult *r, const char *name) {
    if (!r->names && !r->no_index) {
        r->names = build_index(r->result);
        r->no_index = r->names == nullptr;
    }
    if (!r->names) return PQfnumber(r->result, name);
    const NameIndex &x = *r->names;
    if (name[0] == '\0' || r->columns == 0) return -1;
    if (x.plain[r->guess] && same_name(x.name[r->guess], name)) return found_at(r, x, r->guess);
    std::uint32_t h = 2166136261u;
    for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p == '"' || *p >= 0x80) return PQfnumber(r->result, name); /* quotes, or the locale's folding */
        h = (h ^ fold_ascii(*p)) * 16777619u;
    }
    const auto mask = static_cast<std::uint32_t>(x.mask);
    for (std::uint32_t at = h & mask; x.slots[at] != 0; at = (at + 1) & mask)
        if (folds_to(name, x.name[x.slots[at] - 1])) return found_at(r, x, x.slots[at] - 1);
    return -1;
}

/*
 * The statuses that count as a failed statement.  Anything else, the COPY
 * states and whatever libpq may add above PGRES_FATAL_ERROR included, is a
 * statement that ran; callers decide what to do with such a result.
 */
static_assert(PGRES_EMPTY_QUERY == 0 && PGRES_BAD_RESPONSE == 5 && PGRES_NONFATAL_ERROR == 6 &&
              PGRES_FATAL_ERROR == 7);
constexpr bool status_failed(ExecStatusType status) {
    return status == PGRES_EMPTY_QUERY || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR ||
           status == PGRES_FATAL_ERROR;
}

/* A stored host never matches a null host, not even an empty one. */
bool host_differs(const char *stored, const char *host) {
    if (!stored || !host) return stored != host;
    return std::strcmp(stored, host) != 0;
}

/* libpq reports "" for a connection made without a password, so a stored
 * empty password and a null one are the same. */
bool password_differs(const char *stored, const char *password) {
    if (!password) return stored && stored[0] != '\0';
    if (!stored) return true;
    return std::strcmp(stored, password) != 0;
}

bool may_reuse(const PGconn *stored, const char *host, const char *user, const char *password, const char *dbname) {
    const char *stored_user = PQuser(stored);
    const char *stored_db = PQdb(stored);
    return stored_user && stored_db && std::strcmp(stored_user, user) == 0 && std::strcmp(stored_db, dbname) == 0 &&
           !host_differs(PQhost(stored), host) && !password_differs(PQpass(stored), password);
}

bool connection_ok(const PGconn *conn) { return conn && PQstatus(conn) == CONNECTION_OK; }

/* libpq gives an error text only when it gave a connection at all. */
const char *connection_error(const PGconn *conn) { return dravdb::or_null(conn ? PQerrorMessage(conn) : nullptr); }

/* Runs one statement on a connection: its result, or null after logging
 * libpq's error when the status says the statement failed (empty query,
 * bad response, error, or no result at all). */
unique_pgresult run_statement(void *conn, const char *sql) {
    unique_pgresult result(PQexec(as_conn(conn), sql));
    if (!status_failed(PQresultStatus(result.get()))) return result;
    syslog(LOG_ERR, "Failed to run PQexec: %s", PQerrorMessage(as_conn(conn)));
    return nullptr;
}

/* Runs a statement whose result nobody keeps; 0 or -1. */
int run_plain(void *conn, const char *sql) { return PGSQLExecute(conn, sql, nullptr) < 0 ? -1 : 0; }

/*
 * Whether libpq's connection-free escaping treats string literals as
 * standard (backslash is an ordinary character).  libpq keeps that as a
 * process-wide flag that follows the last connection's
 * standard_conforming_strings, and offers no getter; escaping one backslash
 * shows it: it stays single exactly when literals are standard.
 */
bool literals_are_standard() {
    char probe[3];
    return PQescapeString(probe, "\\", 1) == 1;
}

/* The row and column lie inside the result; asking libpq outside it costs
 * a notice on the connection's notice processor (stderr by default). */
bool in_result(const PGSQLResult *record, int row, int column) {
    return row >= 0 && row < record->rows && column >= 0 && column < record->columns;
}

/*
 * The database name as the failure lines show it.  libpq takes a name that
 * holds '=' or begins with a URI prefix as a whole connection string, and
 * such a string may carry a password ("password=..." or the URI's
 * user:password@).  Those values are shown as xxx, like the password
 * argument; every other byte is shown as given.
 */
class ShownDbname {
public:
    explicit ShownDbname(const char *dbname) noexcept : name_(dbname) {
        try {
            std::string s(dbname);
            if (redact(s)) {
                copy_ = std::move(s);
                name_ = copy_.c_str();
            }
        } catch (...) {
            name_ = "(connection string)";  /* no memory to redact: show none of it */
        }
    }
    const char *c_str() const noexcept { return name_; }

private:
    static bool is_uri(std::string_view s) {
        return s.starts_with("postgresql://") || s.starts_with("postgres://");
    }

    /* Replaces s[from, to) by "xxx". */
    static void mask(std::string &s, std::size_t from, std::size_t to) { s.replace(from, to - from, "xxx"); }

    static bool redact(std::string &s) {
        bool changed = false;
        if (is_uri(s)) {
            std::size_t start = s.find("//") + 2;
            std::size_t end = s.find_first_of("/?#", start);
            if (end == std::string::npos) end = s.size();
            std::size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
            if (at != std::string::npos && at >= start) {
                std::size_t colon = s.find(':', start);
                if (colon != std::string::npos && colon < at) {
                    mask(s, colon + 1, at);
                    changed = true;
                }
            }
            /* Query parameters: ...?password=VALUE&... */
            for (std::size_t q = s.find('?'); q != std::string::npos; q = s.find('&', q + 1)) {
                std::size_t key = q + 1;
                if (s.compare(key, 9, "password=") == 0) {
                    std::size_t value = key + 9;
                    std::size_t stop = s.find('&', value);
                    mask(s, value, stop == std::string::npos ? s.size() : stop);
                    changed = true;
                }
            }
            return changed;
        }
        if (s.find('=') == std::string::npos) return false;
        /* keyword = value pairs; a value is bare or single-quoted with
         * backslash escapes. */
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            std::size_t key = i;
            while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            std::string_view word(s.data() + key, i - key);
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (i >= s.size() || s[i] != '=') break;
            ++i;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            std::size_t value = i;
            if (i < s.size() && s[i] == '\'') {
                for (++i; i < s.size() && s[i] != '\''; ++i)
                    if (s[i] == '\\' && i + 1 < s.size()) ++i;
                if (i < s.size()) ++i;
            } else {
                while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            }
            if (word == "password") {
                mask(s, value, i);
                i = value + 3;
                changed = true;
            }
        }
        return changed;
    }

    const char *name_;
    std::string copy_;
};

}  // namespace

extern "C" {

/* ---- Connections ------------------------------------------------------- */

/*
 * Opens a new connection with PQsetdbLogin(host, port, options and tty
 * left to libpq's defaults).  user and dbname are required; host and
 * password may be null.  Returns the PGconn, which the caller closes with
 * PGSQLClose, or null after logging why; a failed attempt leaves nothing
 * open.  The password is never logged.
 */
void *PGSQLConnect(const char *host, const char *user, const char *password, const char *dbname) {
    if (!user || !dbname) {
        DRAVDB_LOG("Bad parameter.");
        return nullptr;
    }
    PGconn *conn = PQsetdbLogin(host, nullptr, nullptr, nullptr, dbname, user, password);
    if (connection_ok(conn)) return conn;
    DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)", dravdb::or_null(host), user,
               ShownDbname(dbname).c_str(), connection_error(conn));
    if (conn) PQfinish(conn);
    return nullptr;
}

/*
 * Returns the persistent connection, the one held in gpPGSQLDBConnect.  A
 * stored connection is kept when host, user, password and database name
 * are those it was made with, as libpq reports them; otherwise it is
 * finished and replaced.  A kept connection is probed with "SELECT 1"
 * (whose failure is only logged) and, when its status is then bad, reset
 * once; a reset that fails empties the slot and returns null, without a
 * fresh connection in the same call.  The connection belongs to the
 * library: close it only with PGSQLClose, which empties the slot.
 */
void *PGSQLPConnect(const char *host, const char *user, const char *password, const char *dbname) {
    if (!user || !dbname) {
        DRAVDB_LOG("Bad parameter.");
        return nullptr;
    }
    if (PGconn *stored = gpPGSQLDBConnect) {
        if (may_reuse(stored, host, user, password, dbname)) {
            /* The probe is what lets libpq notice a connection the server
             * has dropped; the status read below decides, not its result. */
            (void)PGSQLExecute(stored, "SELECT 1", nullptr);
        } else {
            PQfinish(stored);
            gpPGSQLDBConnect = nullptr;
        }
    }
    if (connection_ok(gpPGSQLDBConnect)) return gpPGSQLDBConnect;

    if (gpPGSQLDBConnect) {
        PQreset(gpPGSQLDBConnect);
    } else {
        /* Into the slot at once: the failure path below finishes whatever
         * libpq gave, good or bad. */
        gpPGSQLDBConnect = PQsetdbLogin(host, nullptr, nullptr, nullptr, dbname, user, password);
    }
    if (connection_ok(gpPGSQLDBConnect)) return gpPGSQLDBConnect;

    DRAVDB_LOG("Failed to re-connect to %s, user: %s, db:%s. (%s)", dravdb::or_null(host), user,
               ShownDbname(dbname).c_str(),
               connection_error(gpPGSQLDBConnect));
    if (gpPGSQLDBConnect) {
        PQfinish(gpPGSQLDBConnect);
        gpPGSQLDBConnect = nullptr;
    }
    return nullptr;
}

/* Finishes the connection (null is ignored); closing the persistent
 * connection also empties the slot, so the next persistent connect opens a
 * new one. */
void PGSQLClose(void *conn) {
    if (!conn) return;
    if (conn == gpPGSQLDBConnect) gpPGSQLDBConnect = nullptr;
    PQfinish(as_conn(conn));
}

/* PQerrorMessage of the connection; the text belongs to the connection. */
const char *PGSQLErrorGet(void *conn) { return PQerrorMessage(as_conn(conn)); }

/* The PGconn itself: the backend connection is libpq's own object. */
void *PGSQLInternalHandleGet(void *conn) { return conn; }

/* ---- Statements and results ------------------------------------------- */

/*
 * Runs one statement.  Returns -1 after logging libpq's error when the
 * statement failed (empty query, bad response, error or no result at all),
 * or when there is no memory for the result record; 0 otherwise.  With a
 * result pointer, a success stores a new result record there (release it
 * with PGSQLFreeResult); every failure leaves *res as it was.  Without one
 * the result is dropped at once.
 */
int PGSQLExecute(void *conn, const char *sql, void **res) {
    if (!conn || !sql) {
        DRAVDB_LOG("Bad parameter.");
        return -1;
    }
    unique_pgresult result = run_statement(conn, sql);
    if (!result) return -1;
    if (!res) return 0;
    auto *record = static_cast<PGSQLResult *>(std::malloc(sizeof(PGSQLResult)));
    if (!record) return -1;
    record->result = result.release();
    record->cursor = 0;
    record->rows = PQntuples(record->result);
    record->columns = PQnfields(record->result);
    record->guess = 0;
    record->names = nullptr;
    record->no_index = false;
    *res = record;
    return 0;
}

/*
 * Runs sql with " OFFSET offset" (offset >= 0) and then " LIMIT limit"
 * (limit > 0) appended, as PGSQLExecute does.  A limit of 0 or below
 * writes no LIMIT at all.  -1 without memory for the statement text.
 */
int PGSQLSelectLimit(void *conn, const char *sql, int limit, int offset, void **res) {
    if (!conn || !sql) {
        DRAVDB_LOG("Bad parameters.");
        return -1;
    }
    /* 28 bytes hold either clause for any int. */
    char offset_clause[28] = "";
    char limit_clause[28] = "";
    if (offset >= 0) std::snprintf(offset_clause, sizeof offset_clause, " OFFSET %d", offset);
    if (limit > 0) std::snprintf(limit_clause, sizeof limit_clause, " LIMIT %d", limit);

    const std::string_view parts[] = {sql, offset_clause, limit_clause};
    std::size_t total = 1;
    for (auto part : parts) total += part.size();
    dravdb::unique_malloc<char> text(static_cast<char *>(std::malloc(total)));
    if (!text) return -1;
    char *end = text.get();
    for (auto part : parts) end = static_cast<char *>(std::memcpy(end, part.data(), part.size())) + part.size();
    *end = '\0';
    return PGSQLExecute(conn, text.get(), res);
}

/* The transaction statements; 0, or -1 when the statement failed.  Commit
 * is sent as "END".  The server answers END of a transaction that a failed
 * statement has aborted with a rollback, reported as success with the
 * command tag ROLLBACK: nothing was committed, so that is -1 too. */
int PGSQLTransBegin(void *conn) { return run_plain(conn, "BEGIN"); }
int PGSQLTransCommit(void *conn) {
    if (!conn) return run_plain(conn, "END"); /* logs the refusal */
    unique_pgresult result = run_statement(conn, "END");
    if (!result) return -1;
    return std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") == 0 ? -1 : 0;
}
int PGSQLTransRollback(void *conn) { return run_plain(conn, "ROLLBACK"); }

/* The count in the result's command tag; 0 where libpq gives none (as for
 * BEGIN).  The connection is not needed; res must not be null. */
long long PGSQLAffectedRows([[maybe_unused]] void *conn, void *res) {
    return std::strtoll(PQcmdTuples(as_result(res)->result), nullptr, 10);
}

/* Releases the record and its libpq result; null is ignored. */
void PGSQLFreeResult(void *res) {
    if (!res) return;
    PQclear(as_result(res)->result);
    std::free(res);
}

/* Rows of the result; 0 for null. */
int PGSQLNumRows(void *res) { return res ? as_result(res)->rows : 0; }

/*
 * Stores the cursor's row in *row and moves the cursor on: 0.  -1, with
 * neither the cursor nor *row changed, for a null argument, a negative
 * cursor or a cursor at or past the last row.
 */
int PGSQLFetchRow(void *res, int *row) {
    if (!res || !row) return -1;
    PGSQLResult *record = as_result(res);
    if (record->cursor < 0 || record->cursor >= record->rows) return -1;
    *row = record->cursor++;
    return 0;
}

/* Puts the cursor anywhere; a value outside the rows makes PGSQLFetchRow
 * answer -1 until it is set again.  res must not be null. */
void PGSQLSetRowCursor(void *res, int row) { as_result(res)->cursor = row; }

/*
 * The text of the named column in the row, borrowed from the result.  Null
 * for a null argument or a column the result does not have (names match as
 * PQfnumber matches them); "" for SQL NULL and for a row outside the result.
 */
const char *PGSQLFetchField(void *res, int row, const char *name) {
    if (!res || !name) return nullptr;
    const PGresult *result = as_result(res)->result;
    const int column = find_column(as_result(res), name);
    if (column < 0) return nullptr;
    /* The column is in range: a column was found. */
    if (row < 0 || row >= as_result(res)->rows) return kEmpty;
    const char *value = PQgetvalue(result, row, column);
    return value ? value : kEmpty;
}

/* ---- Column access ----------------------------------------------------- */

/* Columns of the result; 0 for null. */
int PGSQLNumFields(void *res) { return res ? as_result(res)->columns : 0; }

/* The column's name (borrowed), or null out of range or for null. */
const char *PGSQLFieldName(void *res, int column) {
    if (!res) return nullptr;
    if (column < 0 || column >= as_result(res)->columns) return nullptr;
    return PQfname(as_result(res)->result, column);
}

/* The field's text by position (borrowed); "" for SQL NULL; null when the
 * row or column is outside the result. */
const char *PGSQLFetchFieldByIndex(void *res, int row, int column) {
    if (!res || !in_result(as_result(res), row, column)) return nullptr;
    return PQgetvalue(as_result(res)->result, row, column);
}

/* 1 for SQL NULL, 0 for a value, -1 outside the result or for null. */
int PGSQLFieldIsNull(void *res, int row, int column) {
    if (!res || !in_result(as_result(res), row, column)) return -1;
    return PQgetisnull(as_result(res)->result, row, column) ? 1 : 0;
}

/* ---- Escaping ---------------------------------------------------------- */

/*
 * Escapes length bytes of in for an SQL string literal with PQescapeString.
 * out needs 2 * length + 1 bytes, which size must grant; a smaller size, or
 * a negative length (which libpq would read as a huge one), writes nothing
 * and returns -1.  Otherwise returns the bytes written, without the
 * terminator.
 */
int PGSQLEscapeString(char *out, int size, const char *in, int length) {
    if (length < 0 || static_cast<long long>(size) < 2LL * length + 1) return -1;
    return static_cast<int>(PQescapeString(out, in, static_cast<std::size_t>(length)));
}

/* PQescapeString(out, in, length), unchanged: out needs 2 * length + 1
 * bytes; returns the bytes written. */
size_t DRAVDBEscapeString(char *out, const char *in, size_t length) { return PQescapeString(out, in, length); }

/* A new string holding in escaped for a literal, in a zeroed buffer of
 * 2 * strlen(in) + 1 bytes that the caller frees; null for null or
 * without memory. */
char *DRAVDBEscapeStrAlloc(const char *in) {
    if (!in) return nullptr;
    const std::size_t length = std::strlen(in);
    auto *out = static_cast<char *>(std::calloc(2 * length + 1, 1));
    if (!out) return nullptr;
    PQescapeString(out, in, length);
    return out;
}

/*
 * Escapes a condition that holds one quoted literal: everything between
 * the first and the last single quote is escaped as one literal, the rest
 * copied.  out needs 2 * strlen(in) + 1 bytes.  Returns 0; strlen(in) when
 * in has no quote (copied whole); -1, out untouched, when it has only one.
 */
int EscapeCondition(const char *in, char *out) {
    const std::string_view condition(in);
    const std::size_t first = condition.find('\'');
    if (first == std::string_view::npos) {
        std::memcpy(out, in, condition.size() + 1);
        return static_cast<int>(condition.size());
    }
    const std::size_t last = condition.rfind('\'');
    if (last == first) {
        DRAVDB_LOG(" missing terminating ' character");
        return -1;
    }
    std::memcpy(out, in, first + 1);
    char *tail = out + first + 1;
    tail += DRAVDBEscapeString(tail, in + first + 1, last - first - 1);
    std::memcpy(tail, in + last, condition.size() - last + 1);
    return 0;
}

/*
 * Escapes in for use inside a LIKE pattern, so that its own '%', '_' and
 * backslash match literally.  in is a value already escaped for its
 * literal (PGSQLEscapeString); the result goes between the quotes of the
 * pattern.  A backslash becomes two.  '%' and '_' get the escape that
 * survives the literal under libpq's current string setting: one backslash
 * when literals are standard, two when backslash is an escape in them
 * (libpq's assumption until a server says otherwise).
 *
 * size must be at least 2 * strlen(in) + 1 and must hold this input's
 * escaped text and terminator (3 * strlen(in) + 1 always does); otherwise,
 * or for a null argument, the call logs, writes nothing and returns 0.  A
 * size negative as an int gets only the terminator.  Returns the count: the
 * input bytes plus one for each '%' and '_'.
 */
int DRAVDBEscapeBackslash(char *out, int size, const char *in) {
    const bool standard = literals_are_standard();
    const std::size_t wildcard_escape = standard ? 1 : 2;
    std::size_t length = 0;
    std::size_t needed = 1;
    if (in) {
        for (const char *p = in; *p; ++p, ++length) {
            if (*p == '\\') needed += 2;
            else if (*p == '%' || *p == '_') needed += wildcard_escape + 1;
            else needed += 1;
        }
    }
    const std::size_t room = static_cast<unsigned int>(size);
    if (!out || !in || room < 2 * length + 1 || room < needed) {
        DRAVDB_LOG(" Bad parameters.");
        return 0;
    }
    int count = 0;
    char *o = out;
    for (const char *p = in; *p && count < size; ++p) {
        if (*p == '\\') {
            *o++ = '\\';
            *o++ = '\\';
            count += 1;
        } else if (*p == '%' || *p == '_') {
            for (std::size_t i = 0; i < wildcard_escape; ++i) *o++ = '\\';
            *o++ = *p;
            count += 2;
        } else {
            *o++ = *p;
            count += 1;
        }
    }
    *o = '\0';
    return count;
}

/* PQescapeBytea: the bytes as bytea text for a literal, its length with
 * the terminator in *outlength; release it with DRAVDBFreemem. */
unsigned char *DRAVDBBlogEncode(const unsigned char *from, size_t length, size_t *outlength) {
    return PQescapeBytea(from, length, outlength);
}

/* PQunescapeBytea: the bytes of a bytea text as the server sends it, their
 * count in *outlength; release them with DRAVDBFreemem. */
unsigned char *DRAVDBBlogDecode(const unsigned char *text, size_t *outlength) {
    return PQunescapeBytea(text, outlength);
}

/* PQfreemem, for what the bytea calls return. */
void DRAVDBFreemem(void *ptr) { PQfreemem(ptr); }

}  // extern "C"
