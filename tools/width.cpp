/* SPDX-License-Identifier: MIT */
/*
 * Display widths of UTF-8 text: each sequence decoded and looked up in the
 * ranges of width_table.hpp, written from Unicode's data by
 * scripts/width-table.sh.  ASCII, the common case, takes one column a byte
 * without a lookup.
 */
#include "width.hpp"

#include <algorithm>
#include <span>

#include "width_table.hpp"

namespace cli {
namespace {

bool in(std::span<const width_table::Range> ranges, char32_t c) noexcept {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const width_table::Range &r) { return v < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

/* The code point of the UTF-8 sequence at s[i] and its length, or a length
 * of 0 when no valid sequence (shortest form, no surrogate, at most
 * U+10FFFF) begins there. */
std::size_t decode(std::string_view s, std::size_t i, char32_t &c) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (b0 > 0xF4 || len == 0 || i + len > s.size()) return 0;
    c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    const bool shortest = len == 2 || (len == 3 && c >= 0x800) || (len == 4 && c >= 0x10000);
    if (!shortest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

int code_point_width(char32_t c) noexcept {
    if (c < 0x300) return 1;
    if (in(width_table::kZero, c)) return 0;
    return in(width_table::kWide, c) ? 2 : 1;
}

std::size_t display_width(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++n;
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t len = decode(s, i, c);
        n += len ? static_cast<std::size_t>(code_point_width(c)) : 1;
        i += len ? len : 1;
    }
    return n;
}

}  // namespace cli
