/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's placeholders and the lexical view of a text: the
 * checks that a text holds one statement whose parameters are $1 ... $n,
 * the binding of values to them, and where a statement ends.
 *
 * Placeholders are $1 ... $n, so that one text runs on both engines.
 * SQLite takes "$1" as a named parameter and numbers named parameters in
 * the order they first appear, so the names are read back and each of
 * SQLite's indexes bound to the value its number asks for; every other
 * form of parameter is refused before anything runs.
 */
#include <sqlite3.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "calls.h"
#include "connection.h"
#include "internal.h"
#include "placeholders.h"
#include "records.h"
#include "table.h"

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";
constexpr char kSeveral[] = "the text holds more than one statement";
constexpr char kNoStatement[] = "the text holds no statement";

/* The number of a "$N" parameter name (N decimal digits only, at least 1
 * and within an int; leading zeros read as the PostgreSQL server reads
 * them, so $01 is $1), or 0 for any other name. */
int placeholder_number(const char *name) {
    if (!name || name[0] != '$' || name[1] == '\0') return 0;
    long long n = 0;
    for (const char *p = name + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return 0;
    }
    return static_cast<int>(n);
}

/* ---- The lexical view of a text ---------------------------------------
 *
 * What a text holds is told without the engine where the engine would act
 * on it: SQLite applies a PRAGMA (foreign_keys = ON, cache_size = ...)
 * when it prepares it, so a text that is refused must not be prepared past
 * its first statement, nor that one when it is refused for what follows. */

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

/* The index just past the comment that starts at i (the end for one left
 * open), or i when none starts there. */
std::size_t skip_comment(std::string_view sql, std::size_t i) {
    if (i + 1 >= sql.size()) return i;
    if (sql[i] == '-' && sql[i + 1] == '-') {
        const std::size_t nl = sql.find('\n', i + 2);
        return nl == std::string_view::npos ? sql.size() : nl + 1;
    }
    if (sql[i] == '/' && sql[i + 1] == '*') {
        const std::size_t end = sql.find("*/", i + 2);
        return end == std::string_view::npos ? sql.size() : end + 2;
    }
    return i;
}

/* The index just past the literal or quoted identifier that starts at i
 * ('...', "...", `...` with the quote doubled inside; [...] without any
 * escape), the end for one left open; or i when none starts there. */
std::size_t skip_quoted(std::string_view sql, std::size_t i) {
    const char open = sql[i];
    if (open != '\'' && open != '"' && open != '`' && open != '[') return i;
    const char close = open == '[' ? ']' : open;
    for (std::size_t j = i + 1; j < sql.size(); ++j) {
        if (sql[j] != close) continue;
        if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
            ++j;
            continue;
        }
        return j + 1;
    }
    return sql.size();
}

/* Whether sql holds nothing but blanks, comments and semicolons. */
bool only_blanks(std::string_view sql) {
    for (std::size_t i = 0; i < sql.size();) {
        const std::size_t past = skip_comment(sql, i);
        if (past != i) {
            i = past;
        } else if (is_blank(sql[i]) || sql[i] == ';') {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

/*
 * Whether sql holds a statement after its first one: 1, or 0, or -1
 * without memory.  A ';' outside literals, quoted identifiers and comments
 * that follows some text of a statement ends it where sqlite3_complete
 * says the text up to it is complete (a ';' inside the body of CREATE
 * TRIGGER is not an end); lone semicolons before the first statement end
 * empty statements, which sqlite3_exec skips too.
 */
int several_statements(std::string_view sql) {
    bool begun = false; /* some text of the first statement came */
    for (std::size_t i = 0; i < sql.size();) {
        std::size_t past = skip_comment(sql, i);
        if (past != i) {
            i = past;
            continue;
        }
        past = skip_quoted(sql, i);
        if (past != i) {
            begun = true;
            i = past;
            continue;
        }
        if (sql[i] == ';' && begun) {
            if (only_blanks(sql.substr(i + 1))) return 0;
            /* sqlite3_complete reads up to a NUL: the text up to the ';'. */
            unique_malloc<char> head(static_cast<char *>(std::malloc(i + 2)));
            if (!head) return -1;
            std::memcpy(head.get(), sql.data(), i + 1);
            head.get()[i + 1] = '\0';
            if (sqlite3_complete(head.get())) return 1;
        } else if (!is_blank(sql[i]) && sql[i] != ';') {
            begun = true;
        }
        ++i;
    }
    return 0;
}

/*
 * The first ? parameter in the text of one statement, as written: ? or
 * ?NNN.  ? is never anything else in SQLite's syntax, so every ? outside a
 * literal, a quoted identifier and a comment is one.  (Inside a $ name of
 * the Tcl form, $a(x?y), it is not; such names are refused before this is
 * asked.)  Empty when there is none.
 */
std::string_view first_question_mark(std::string_view sql) {
    for (std::size_t i = 0; i < sql.size();) {
        std::size_t past = skip_comment(sql, i);
        if (past == i) past = skip_quoted(sql, i);
        if (past != i) {
            i = past;
            continue;
        }
        if (sql[i] == '?') {
            std::size_t j = i + 1;
            while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
            return sql.substr(i, j - i);
        }
        ++i;
    }
    return {};
}

}  // namespace

/*
 * Prepares the one statement of sql into *out.  Lone semicolons and
 * comments before it are skipped, as sqlite3_exec skips them; after it
 * only blanks, comments and semicolons may follow, which is told before
 * anything is prepared (several_statements) and checked again against the
 * engine's own end of the statement.  0, or -1 with the reason.
 */
int check_one_statement(SQLITEConnection *rec, const char *sql) {
    switch (several_statements(sql)) {
    case 0: break;
    case 1: set_reason(rec, kSeveral); return -1;
    default: set_reason(rec, kNoMemory); return -1;
    }
    if (only_blanks(sql)) {
        set_reason(rec, kNoStatement);
        set_reason_state(rec, "42601"); /* as the other engine's server has it */
        return -1;
    }
    return 0;
}

int compile(SQLITEConnection *rec, const char *sql, unsigned flags, owned_stmt *out) {
    switch (several_statements(sql)) {
    case 0: break;
    case 1: set_reason(rec, kSeveral); return -1;
    default: set_reason(rec, kNoMemory); return -1;
    }
    sqlite3 *db = rec->database;
    sqlite3_stmt *raw = nullptr;
    const char *tail = sql;
    do {
        const char *at = tail;
        if (sqlite3_prepare_v3(db, at, -1, flags, &raw, &tail) != SQLITE_OK) {
            engine_reason(rec);
            return kEngineRefused;
        }
        if (!tail || tail == at) break;
    } while (!raw && *tail);
    if (!raw) {
        set_reason(rec, kNoStatement);
        set_reason_state(rec, "42601"); /* as the other engine's server has it */
        return -1;
    }
    out->reset(raw);
    watch_setting(&rec->empty_answers, raw);
    if (tail && !only_blanks(tail)) {
        set_reason(rec, kSeveral);
        return -1;
    }
    return 0;
}

int compile_to_keep(SQLITEConnection *rec, const char *sql, owned_stmt *out, int *count, std::size_t *room) {
    if (compile(rec, sql, SQLITE_PREPARE_PERSISTENT, out) < 0) return -1;
    *count = sqlite3_bind_parameter_count(out->get());
    if (kept_columns_room(out->get(), room)) return 0;
    set_reason(rec, kNoMemory);
    return -1;
}

/*
 * Checks that every parameter of st is $1 ... $n and finds n, the highest
 * number; numbers (when not null) gets, for each SQLite index, the value
 * (number - 1) it binds.  The names SQLite gives tell the named forms.
 * They cannot tell every ? form: a nameless ? has no name, and a ?NNN
 * whose number is the index of an earlier $ name shares that index and
 * its name ("$2, ?1" binds ?1 to $2's value).  So once the names are good,
 * the statement's own text is searched for a ?.  0, or -1 with the reason.
 */
int check_parameters(SQLITEConnection *rec, sqlite3_stmt *st, int *numbers, int *n) {
    const int count = sqlite3_bind_parameter_count(st);
    int highest = 0;
    for (int i = 1; i <= count; ++i) {
        const char *name = sqlite3_bind_parameter_name(st, i);
        if (!name) continue;
        const int number = placeholder_number(name);
        if (number == 0) {
            reason(rec, "parameter %s is not of the form $1 ... $n", name);
            return -1;
        }
        if (numbers) numbers[i - 1] = number - 1;
        if (number > highest) highest = number;
    }
    if (const char *text = count > 0 ? sqlite3_sql(st) : nullptr) {
        const std::string_view mark = first_question_mark(text);
        if (!mark.empty()) {
            reason(rec, "parameter %.*s is not of the form $1 ... $n", static_cast<int>(mark.size()), mark.data());
            return -1;
        }
    }
    *n = highest;
    return 0;
}

/* 0 when nparams is the statement's n, else -1 with both numbers. */
int check_count(SQLITEConnection *rec, int n, int nparams) {
    if (nparams == n) return 0;
    reason(rec, "the statement has %d parameter%s but %d value%s given", n, n == 1 ? "" : "s", nparams,
           nparams == 1 ? " was" : "s were");
    set_reason_state(rec, "07001"); /* the values do not match the parameters */
    return -1;
}

/*
 * Binds each of SQLite's `count` indexes to the value its number asks for:
 * numbers[i - 1] when numbers is given, else the index's own name read
 * again.  A null values array binds NULL everywhere.  0, or -1 with the
 * engine's reason (a value beyond the engine's length limit).
 */
int bind_all(SQLITEConnection *rec, sqlite3_stmt *st, const int *numbers, int count, const char *const *values,
             const int *lengths, sqlite3_destructor_type life) {
    for (int i = 1; i <= count; ++i) {
        const int k = numbers ? numbers[i - 1] : placeholder_number(sqlite3_bind_parameter_name(st, i)) - 1;
        const char *value = values && k >= 0 ? values[k] : nullptr;
        const int length = lengths && k >= 0 ? lengths[k] : -1;
        if (bind_value(st, i, value, length, life) != SQLITE_OK) {
            engine_reason(rec);
            return -1;
        }
    }
    return 0;
}

int statement_complete(const char *sql) { return sqlite3_complete(sql) ? 1 : 0; }

}  // namespace dravdb::sqlite
