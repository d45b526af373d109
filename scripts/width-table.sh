#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes tools/width_table.hpp, the display widths that the dravdb
# command's table uses for UTF-8, from the Unicode data of the ICU on this
# machine (Debian 12's libicu-dev: ICU 72, Unicode 15.0).  The table is
# committed, so that the command's widths do not depend on the machine,
# the locale or the ICU it runs with; run this again only to move to
# another version of Unicode, and say which in the commit.
#
#   scripts/width-table.sh [OUTPUT]     (default: tools/width_table.hpp)
#
# Zero columns: the combining marks (general categories Mn and Me), the
# format characters (Cf: zero-width space and joiners, the byte order mark,
# bidirectional marks) but for U+00AD SOFT HYPHEN, which terminals show,
# and the conjoining Hangul vowels and final consonants (U+1160..U+11FF,
# U+D7B0..U+D7FF), which join the syllable before them.  Two columns: East
# Asian Wide and Fullwidth (W, F; unassigned code points of the CJK blocks
# included, as EastAsianWidth.txt gives them), unless of zero columns.
# Everything else is one column.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/tools/width_table.hpp}
command -v pkg-config >/dev/null && pkg-config --exists icu-uc ||
  { echo "width-table.sh: needs ICU (Debian package libicu-dev)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/gen.cpp" <<'EOF'
#include <unicode/uchar.h>

#include <cstdio>

static int width(UChar32 c) {
    const int gc = u_charType(c);
    if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || (gc == U_FORMAT_CHAR && c != 0xAD)) return 0;
    if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
    const int ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

/* The ranges of code points of width w, eight to a line. */
static void ranges(int w) {
    int n = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (width(c) != w) continue;
        UChar32 last = c;
        while (last < 0x10FFFF && width(last + 1) == w) ++last;
        std::printf("%s{0x%05X, 0x%05X},", n % 4 == 0 ? "\n    " : " ", static_cast<unsigned>(c),
                    static_cast<unsigned>(last));
        ++n;
        c = last;
    }
    std::printf("\n");
}

int main() {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    std::printf("/* SPDX-License-Identifier: MIT */\n"
                "/*\n"
                " * The display widths of Unicode %d.%d code points, as the dravdb command's\n"
                " * table counts them: the ranges of zero and of two columns, every other\n"
                " * code point one.  Written by scripts/width-table.sh from ICU's data\n"
                " * (which that script describes); do not edit by hand.\n"
                " */\n"
                "#ifndef DRAVDB_TOOLS_WIDTH_TABLE_HPP\n"
                "#define DRAVDB_TOOLS_WIDTH_TABLE_HPP\n\n"
                "namespace cli::width_table {\n\n"
                "/* A range of code points, both ends included. */\n"
                "struct Range {\n"
                "    char32_t first, last;\n"
                "};\n\n"
                "/* Combining marks, format characters, conjoining Hangul jamo. */\n"
                "inline constexpr Range kZero[] = {",
                v[0], v[1]);
    ranges(0);
    std::printf("};\n\n/* East Asian Wide and Fullwidth. */\ninline constexpr Range kWide[] = {");
    ranges(2);
    std::printf("};\n\n}  // namespace cli::width_table\n\n#endif /* DRAVDB_TOOLS_WIDTH_TABLE_HPP */\n");
}
EOF
# shellcheck disable=SC2046
c++ -std=c++17 -O1 -o "$work/gen" "$work/gen.cpp" $(pkg-config --cflags --libs icu-uc)
"$work/gen" >"$work/table.hpp"
clang-format-14 --style=file:"$root/.clang-format" "$work/table.hpp" >"$out"
echo "width-table.sh: wrote $out"
