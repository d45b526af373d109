/* SPDX-License-Identifier: MIT */
/*
 * The value types of the SQLite backend's columns (the DRAVDB_VALUE_...
 * codes of dravdb.h).  SQLite keeps a type with each value, not with a
 * column; what a column holds is told by its declared type, read by a
 * fixed list of rules, and where that tells nothing (an expression, a
 * declared type that no rule names) by the storage class of its value in
 * the first row.  Every kind of result (tables, streams) and the column
 * list of a table read types by the rules here.
 */
#ifndef DRAVDB_SQLITE_TYPES_H
#define DRAVDB_SQLITE_TYPES_H

#include <sqlite3.h>

#include <string_view>

#include "dravdb.h"

namespace dravdb::sqlite {

/* What a declared type that no rule names leaves to the value. */
constexpr int kByValue = -1;

/* A word that a declared type may hold, and the type it then names. */
struct DeclaredRule {
    std::string_view word; /* upper case */
    int value;             /* a DRAVDB_VALUE_ code */
};

/* The rules, in the order they are tried: the first whose word the
 * declared type holds decides ("DATETIME" holds "TIME" too, and a TEXT of
 * "BOOL_INT" is a boolean). */
inline constexpr DeclaredRule kDeclaredRules[] = {
    {"BOOL", DRAVDB_VALUE_BOOLEAN}, {"TIMESTAMP", DRAVDB_VALUE_TIMESTAMP}, {"DATETIME", DRAVDB_VALUE_TIMESTAMP},
    {"DATE", DRAVDB_VALUE_DATE},    {"TIME", DRAVDB_VALUE_TIME},           {"INT", DRAVDB_VALUE_INTEGER},
    {"CHAR", DRAVDB_VALUE_TEXT},    {"CLOB", DRAVDB_VALUE_TEXT},           {"TEXT", DRAVDB_VALUE_TEXT},
    {"BLOB", DRAVDB_VALUE_BLOB},    {"REAL", DRAVDB_VALUE_REAL},           {"FLOA", DRAVDB_VALUE_REAL},
    {"DOUB", DRAVDB_VALUE_REAL},    {"NUMERIC", DRAVDB_VALUE_NUMERIC},     {"DECIMAL", DRAVDB_VALUE_NUMERIC},
};

/* Whether text holds word (upper case), ASCII letters compared without
 * their case, as the engine compares type names. */
constexpr bool holds_word(std::string_view text, std::string_view word) noexcept {
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < word.size()) {
            const char c = text[at + k];
            if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c) != word[k]) break;
            ++k;
        }
        if (k == word.size()) return true;
    }
    return false;
}

/* The type by the rules alone. */
constexpr int value_by_rules(std::string_view text) noexcept {
    for (const DeclaredRule &rule : kDeclaredRules)
        if (holds_word(text, rule.word)) return rule.value;
    return kByValue;
}

/* The engine's own names of its storage classes, as it writes them (in
 * capitals, whatever a CREATE TABLE said), which most columns declare:
 * told at once, where the rules would scan for every word in turn (the
 * cycle of a one-row prepared SELECT felt that). */
struct KnownName {
    std::string_view name;
    int value;
};
inline constexpr KnownName kKnownNames[] = {{"INTEGER", DRAVDB_VALUE_INTEGER}, {"TEXT", DRAVDB_VALUE_TEXT},
                                            {"REAL", DRAVDB_VALUE_REAL},       {"BLOB", DRAVDB_VALUE_BLOB},
                                            {"INT", DRAVDB_VALUE_INTEGER},     {"NUMERIC", DRAVDB_VALUE_NUMERIC}};
static_assert([] {
    for (const KnownName &k : kKnownNames)
        if (value_by_rules(k.name) != k.value) return false;
    return true;
}());

/* The type that a column's declared type names, or kByValue: for no
 * declared type (null, or empty) and one that no rule names. */
constexpr int value_of_declared(const char *declared) noexcept {
    if (!declared || !*declared) return kByValue;
    const std::string_view text(declared);
    for (const KnownName &k : kKnownNames)
        if (text == k.name) return k.value;
    return value_by_rules(text);
}

/* The type of a value's storage class (sqlite3_column_type). */
constexpr int value_of_storage(int storage) noexcept {
    switch (storage) {
    case SQLITE_INTEGER: return DRAVDB_VALUE_INTEGER;
    case SQLITE_FLOAT: return DRAVDB_VALUE_REAL;
    case SQLITE_TEXT: return DRAVDB_VALUE_TEXT;
    case SQLITE_BLOB: return DRAVDB_VALUE_BLOB;
    default: return DRAVDB_VALUE_NULL;
    }
}

static_assert(value_of_declared("DATETIME") == DRAVDB_VALUE_TIMESTAMP &&
              value_of_declared("time") == DRAVDB_VALUE_TIME && value_of_declared("VarChar(20)") == DRAVDB_VALUE_TEXT &&
              value_of_declared("JSON") == kByValue);

}  // namespace dravdb::sqlite

#endif
