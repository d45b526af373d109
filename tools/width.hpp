/* SPDX-License-Identifier: MIT */
/*
 * How many terminal columns a text takes, by the command's own table of
 * Unicode widths (width_table.hpp) rather than the C library's wcwidth, so
 * that the table aligns the same in every locale, as psql aligns by its
 * client encoding.
 */
#ifndef DRAVDB_TOOLS_WIDTH_HPP
#define DRAVDB_TOOLS_WIDTH_HPP

#include <cstddef>
#include <string_view>

namespace cli {

/* The columns of code point c: 0 for a combining mark or a zero-width
 * character, 2 for an East Asian wide or fullwidth one, else 1. */
int code_point_width(char32_t c) noexcept;

/* The columns of s, UTF-8 as the table shows it: the sum of its code
 * points' widths, a byte that begins no valid sequence counted as one. */
std::size_t display_width(std::string_view s) noexcept;

}  // namespace cli

#endif /* DRAVDB_TOOLS_WIDTH_HPP */
