// SPDX-License-Identifier: MIT
// Escaping checked through the real engine.  An escaping call is right when
// the engine reads back exactly what it was given: a literal selects the
// value unchanged, a condition runs with its literal unchanged, a LIKE
// pattern matches the value and no other text.  Every escaping call of an
// engine is listed here once (its own functions, the entries by type and by
// handle, the template expanders), so that the suite for both engines and
// the suites for one engine's special settings check the same calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravdb.h"
#include "engine.h"

namespace dravdb_test {

// One way to escape a value for a string literal: the text between the
// quotes, or nullopt when the call refuses the value.
struct LiteralCall {
    std::string name;
    std::function<std::optional<std::string>(const std::string &value)> escape;
};

// One way to make the operand of LIKE that matches exactly the value, or
// with `contains` any text that holds it: the quoted pattern and whatever
// clause the engine needs after it, or nullopt when the call refuses.
struct LikeCall {
    std::string name;
    std::function<std::optional<std::string>(const std::string &value, bool contains)> pattern;
};

// One way to escape the literal of a quoted condition: the escaped
// condition, or nullopt when the call refuses it.
struct ConditionCall {
    std::string name;
    std::function<std::optional<std::string>(const std::string &condition)> escape;
};

// The calls for the engine of db; res is a result that db made, for the
// entries that escape for a result handle.
std::vector<LiteralCall> literal_calls(const EngineContext &e, DRAVDBHandle *db, DRAVDBResult *res);
std::vector<LikeCall> like_calls(const EngineContext &e, DRAVDBHandle *db, DRAVDBResult *res);
std::vector<ConditionCall> condition_calls(const EngineContext &e, DRAVDBHandle *db, DRAVDBResult *res);

// The value the engine reads from the literal '<text>', or nullopt when it
// refuses the statement (DRAVDBErrorGet(db) says why).
std::optional<std::string> select_literal(DRAVDBHandle *db, const std::string &text);

// Every awkward value through every literal call: the engine reads back the
// value, and all calls write the same text.  A value that the engine cannot
// hold (invalid UTF-8 in a UTF8 database) is refused, by the call or by
// the engine with its encoding error, and never read back altered.
void expect_literals_read_back(const EngineContext &e, DRAVDBHandle *db);

// Every awkward value through every LIKE call: the pattern matches the rows
// equal to the value (letter case aside where the engine's LIKE ignores
// it), and with `contains` those that hold it, among the other values and
// near misses that a lost escape would let in.  A pattern past the engine's
// limit is refused by the engine with its own text.
void expect_like_matches_only_the_value(const EngineContext &e, DRAVDBHandle *db);

// Every awkward value inside SELECT '<value>' AS v through every condition
// call: the escaped condition runs and selects the value unchanged.
void expect_conditions_read_back(const EngineContext &e, DRAVDBHandle *db);

}  // namespace dravdb_test
