// SPDX-License-Identifier: MIT
// PostgreSQL escaping against the server's own reading of the text, for
// libpq before any connection (backslash escapes on, bytes one by one):
// for any value v (NUL-free), the literal that VAR makes is one whole
// literal that reads back as v; the LIKE pattern that LVAR makes reads as
// v with every wildcard escaped; the escape calls give the documented text
// and counts, refuse the sizes they document and never write past the size
// they are given; a quoted condition keeps its text outside the quotes.
//
// Input: one byte for the size tried on the LIKE escape, then v.
#include "common.h"

namespace {

std::string take(char *s, const char *what) {
    fuzz::check(s != nullptr, what, "null");
    std::string out = s;
    std::free(s);
    return out;
}

// The value of the literal that makes up all of text.
std::optional<std::string> whole_literal(const std::string &text) {
    std::size_t end = 0;
    auto v = fuzz::pg_lex_literal(text, 0, &end);
    if (!v || end != text.size()) return std::nullopt;
    return v;
}

void check_templates(const std::string &v) {
    const std::string var = take(DRAVDBEscapeStringEX3(DRAVDB_PGSQL, "'@DRAV:VAR'", v.c_str()), "VAR expansion");
    const auto back = whole_literal(var);
    fuzz::check(back && *back == v, "the VAR literal does not read back as the value", var);

    const std::string lvar = take(DRAVDBEscapeStringEX3(DRAVDB_PGSQL, "'@DRAV:LVAR'", v.c_str()), "LVAR expansion");
    const auto pattern = whole_literal(lvar);
    fuzz::check(pattern.has_value(), "the LVAR literal is broken", lvar);
    const auto plain = fuzz::like_literal(*pattern);
    fuzz::check(plain && *plain == v, "the LVAR pattern is not the value with its wildcards escaped", *pattern);
}

void check_escape_calls(const std::string &v, uint8_t size_choice) {
    const std::string expected = fuzz::pg_literal(v);
    const int n = static_cast<int>(v.size());
    for (char *s : {DRAVDBEscapeStrAlloc(v.c_str()), DRAVDBEscapeStrAllocEX2(DRAVDB_PGSQL, v.c_str())})
        fuzz::check(take(s, "StrAlloc returned null") == expected, "an allocated escape differs from the rule", v);
    {
        fuzz::Out out(2 * v.size() + 1);
        const int r = DRAVDBEscapeStringEX2(DRAVDB_PGSQL, out.data(), out.size(), v.c_str(), n);
        out.check_canaries("PGSQLEscapeString");
        fuzz::check(out.text("PGSQLEscapeString") == expected && r == static_cast<int>(expected.size()),
                    "PGSQLEscapeString differs from the rule", v);
    }
    {
        // The size below 2n + 1 that the library documents as refused.
        fuzz::Out small(2 * v.size());
        fuzz::check(PGSQLEscapeString(small.data(), small.size(), v.c_str(), n) == -1 && small.untouched(),
                    "PGSQLEscapeString wrote into a refused size", v);
    }
    {
        fuzz::Out out(2 * v.size() + 1);
        const std::size_t r = DRAVDBEscapeString(out.data(), v.c_str(), v.size());
        out.check_canaries("DRAVDBEscapeString");
        fuzz::check(out.text("DRAVDBEscapeString") == expected && r == expected.size(),
                    "DRAVDBEscapeString differs from the rule", v);
    }
    // LIKE escaping: refused below 2n + 1; any accepted size either holds
    // the whole escape or is refused too; 3n + 1 always holds it.
    const auto like = fuzz::like_escape(v, 2);
    const std::size_t sizes[] = {2 * v.size(), 2 * v.size() + 1 + size_choice % (v.size() + 1), 3 * v.size() + 1};
    for (std::size_t size : sizes) {
        fuzz::Out out(size);
        const int r = DRAVDBEscapeBackslashEX2(DRAVDB_PGSQL, out.data(), out.size(), v.c_str());
        out.check_canaries("DRAVDBEscapeBackslash");
        if (size < 2 * v.size() + 1 || out.untouched()) {
            fuzz::check(r == 0 && out.untouched(), "a refused LIKE escape wrote or counted", v);
            fuzz::check(size < 2 * v.size() + 1 || size < like.text.size() + 1,
                        "DRAVDBEscapeBackslash refused a size that holds the escape", v);
            continue;
        }
        fuzz::check(out.text("DRAVDBEscapeBackslash") == like.text && r == like.count,
                    "DRAVDBEscapeBackslash differs from the rule", v);
    }
    // A size that is negative as an int writes only the terminator.
    {
        fuzz::Out out(1);
        fuzz::check(DRAVDBEscapeBackslash(out.data(), -1 - size_choice, v.c_str()) == 0 && out.data()[0] == '\0',
                    "a negative size wrote more than the terminator", v);
    }
}

void check_condition(const std::string &v) {
    const std::string cond = "name = '" + v + "' AND kind <> 7";
    const std::size_t first = cond.find('\''), last = cond.rfind('\'');
    fuzz::Out out(2 * cond.size() + 1);
    const int r = EscapeCondition(cond.c_str(), out.data());
    out.check_canaries("EscapeCondition");
    fuzz::check(r == 0, "EscapeCondition failed", cond);
    const std::string got = out.text("EscapeCondition");
    std::string again(2 * cond.size() + 1, '\0');
    fuzz::check(EscapeConditionEX2(DRAVDB_PGSQL, cond.c_str(), again.data()) == 0 && got == again.c_str(),
                "EscapeConditionEX2 differs from EscapeCondition", cond);
    const std::string tail = cond.substr(last);
    fuzz::check(got.compare(0, first, cond, 0, first) == 0, "the text before the first quote changed", got);
    std::size_t end = 0;
    const auto inner = fuzz::pg_lex_literal(got, first, &end);
    fuzz::check(inner && *inner == cond.substr(first + 1, last - first - 1), "the condition's literal reads back wrong",
                got);
    fuzz::check(got.substr(end - 1) == tail, "the text from the last quote on changed", got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t size_choice = in.byte();
    const std::string v = in.rest();
    check_templates(v);
    check_escape_calls(v, size_choice);
    check_condition(v);
    return 0;
}
