/* SPDX-License-Identifier: MIT */
/*
 * A field's text read as a number, the one rule both engines' results
 * follow where the engine holds no number of its own (every PostgreSQL
 * field, an SQLite value kept as text): the whole text in the form the C
 * locale writes (no blank, no '+'), and the spellings of infinity and NaN
 * that the engines print (SQLite's Inf, PostgreSQL's Infinity and NaN) in
 * any letter case.  std::from_chars reads exactly that, without a locale.
 */
#ifndef DRAVDB_COMMON_NUMBERS_H
#define DRAVDB_COMMON_NUMBERS_H

#include <charconv>
#include <cstddef>
#include <system_error>

namespace dravdb {

/* The n bytes of text as a double: true and *out, or false (*out
 * untouched) for a text that is no number or is out of a double's range. */
inline bool read_double(const char *text, std::size_t n, double *out) noexcept {
    double value = 0;
    const auto [end, ec] = std::from_chars(text, text + n, value);
    if (ec != std::errc() || end != text + n) return false;
    *out = value;
    return true;
}

}  // namespace dravdb

#endif
