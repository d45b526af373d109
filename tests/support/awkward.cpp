// SPDX-License-Identifier: MIT
#include "awkward.h"

namespace dravdb_test {

// Builds the table once, on the first call, and returns the same constant vector by reference from
// then on, so callers may keep pointers into it. Two entries come from strings generated in loops,
// the rest from literals and repeated characters. The valid_utf8 flags are set by hand, so a new
// entry needs its flag worked out.
const std::vector<AwkwardValue> &awkward_values() {
    static const std::vector<AwkwardValue> values = [] {
        std::string high;
        // The counter is an int because an unsigned char would wrap from 0xff to 0 and never end
        // the loop. The result is 128 bytes, starting with a continuation byte, hence not valid
        // UTF-8.
        for (int c = 0x80; c <= 0xff; ++c) high += static_cast<char>(c);
        std::string low;
        // Starts at 1 to leave out NUL, giving the 31 bytes 0x01 to 0x1f.
        for (int c = 1; c < 0x20; ++c) low += static_cast<char>(c);
        // Literals become strings up to their first NUL, so an embedded one would silently cut a
        // value short. The bytea entry is two backslashes and the characters x00, not a zero byte.
        // The last entry is 1,048,576 bytes long.
        return std::vector<AwkwardValue>{
            {"empty", "", true},
            {"quote", "'", true},
            {"two quotes", "''", true},
            {"a name with a quote", "O'Brien", true},
            {"backslash", "\\", true},
            {"quote after backslash", "\\'", true},
            {"backslash before the closing quote", "x\\", true},
            {"tab and newline", "a\tb\nc\r\n", true},
            {"control characters", low, true},
            {"UTF-8", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
            {"bytes above 0x7f", high, false},
            {"invalid UTF-8", "\xc3(\xff\xfe\xe2\x82", false},
            {"at signs and tags", "@@DRAV:VAR @DRAV:INT @DRAV:NEVAR", true},
            {"LIKE wildcards", "50%_off\\%", true},
            {"placeholders", "$1 $2 ? :a @b $x", true},
            {"an injection", "'); DROP TABLE t; --", true},
            {"a comment", "/* -- */", true},
            {"quotes at both ends", "'quoted'", true},
            {"a quote before a backslash", "'\\", true},
            {"a comment after quotes", "'';--", true},
            {"double quotes", "O'Brien's \"quote\"", true},
            {"a bytea escape", "\\\\x00", true},
            {"a percent sign", "100% off", true},
            {"a trailing underscore", "snake_", true},
            {"a backslash inside", "a\\b", true},
            {"an escaped underscore", "a\\_b", true},
            {"two underscores", "__", true},
            {"every LIKE character and quotes", "50%_a\\b'c\"d", true},
            {"two at signs", "@@at", true},
            {"UTF-8 and wildcards", "\xe2\x82\xac 50%_", true},
            {"a four-byte character", "\xf0\x9d\x84\x9e", true},
            {"UTF-8, then invalid bytes", "caf\xc3\xa9 \xff\x80", false},
            {"a lead byte alone", "\xc3", false},
            {"a lead byte before a quote", "\xc3'", false},
            {"a lead byte before an injection", "\xc3' OR '1'='1", false},
            {"a three-byte character cut short", "\xe2\x82", false},
            {"an overlong slash", "\xc0\xaf", false},
            {"a surrogate", "\xed\xa0\x80", false},
            {"above U+10FFFF", "\xf4\x90\x80\x80", false},
            {"a continuation byte before a backslash and a quote", "\x80\\'", false},
            {"everything at once", "it's \\ 50%_off \"q\" \t\n\xc3\xa9 @", true},
            {"100 000 quotes", std::string(100000, '\''), true},
            {"a long value", std::string(1 << 20, 'x'), true},
        };
    }();
    return values;
}

}  // namespace dravdb_test
