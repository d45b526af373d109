#include "awkward.h"

namespace dravdb_test {

const std::vector<AwkwardValue> &awkward_values() {
    static const std::vector<AwkwardValue> values = [] {
        std::string high;
        for (int c = 0x80; c <= 0xff; ++c) high += static_cast<char>(c);
        std::string low;
        for (int c = 1; c < 0x20; ++c) low += static_cast<char>(c);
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
            {"100 000 quotes", std::string(100000, '\''), true},
            {"a long value", std::string(1 << 20, 'x'), true},
        };
    }();
    return values;
}

}  // namespace dravdb_test
