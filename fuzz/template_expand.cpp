// SPDX-License-Identifier: MIT
// Template expansion on both engines against the documented rules: any
// template, up to five tags, any values.  Every expansion must equal the
// reference model byte for byte, whichever way it is reached (the entry
// point with its database type, or an expander with a started argument
// list).
//
// Input: one byte of choices (bit 0: PostgreSQL, bit 1: through the
// expander, bit 2: a missing string value is null rather than empty), the
// template up to a NUL, then the values separated by NULs; an int or long
// long is read from the first bytes of its value field.
#include <algorithm>
#include <cstdarg>

#include "common.h"

namespace {

constexpr std::size_t kMaxTags = 5;

char *through_list(bool pg, const char *tmpl, ...) {
    va_list ap;
    va_start(ap, tmpl);
    char *s = pg ? PGSQLEscapeStringEX3(tmpl, ap) : SQLITEEscapeStringEX3(tmpl, ap);
    va_end(ap);
    return s;
}

struct Call {
    bool pg, list;
    const char *tmpl;
};

// Passes the values as their own C types, one argument each, by building
// the argument pack at compile time for every sequence of up to five types.
template <typename... A> char *call(const Call &c, const std::vector<fuzz::Value> &v, std::size_t i, A... args) {
    if constexpr (sizeof...(A) < kMaxTags) {
        if (i < v.size()) {
            switch (v[i].kind) {
            case fuzz::kInt: return call(c, v, i + 1, args..., v[i].i);
            case fuzz::kLlint: return call(c, v, i + 1, args..., v[i].ll);
            default: return call(c, v, i + 1, args..., v[i].text);
            }
        }
    }
    return c.list ? through_list(c.pg, c.tmpl, args...)
                  : DRAVDBEscapeStringEX3(c.pg ? DRAVDB_PGSQL : DRAVDB_SQLITE, c.tmpl, args...);
}

template <typename T> T number(const std::string &field) {
    T v = 0;
    std::memcpy(&v, field.data(), std::min(sizeof v, field.size()));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t choice = in.byte();
    const bool pg = choice & 1, list = choice & 2, null_for_missing = choice & 4;
    std::string tmpl = in.field();
    std::size_t cut = 0;
    const std::vector<fuzz::TagKind> tags = fuzz::scan_tags(tmpl, kMaxTags, &cut);
    tmpl.resize(cut);

    std::vector<std::string> fields;
    while (!in.empty()) fields.push_back(in.field());
    std::vector<fuzz::Value> values;
    for (std::size_t t = 0; t < tags.size(); ++t) {
        const bool have = t < fields.size();
        const std::string &f = have ? fields[t] : std::string();
        fuzz::Value v{tags[t], nullptr, 0, 0};
        if (tags[t] == fuzz::kInt) v.i = number<int>(f);
        else if (tags[t] == fuzz::kLlint) v.ll = number<long long>(f);
        else v.text = have ? fields[t].c_str() : (null_for_missing ? nullptr : "");
        values.push_back(v);
    }

    const std::string expected = fuzz::expand_model(!pg, tmpl, values);
    char *got = call(Call{pg, list, tmpl.c_str()}, values, 0);
    fuzz::check(got != nullptr, "expansion returned null", tmpl);
    if (expected != got) {
        std::fprintf(stderr, "expected: %s\n", expected.c_str());
        fuzz::fail(pg ? "PostgreSQL expansion differs from the rules" : "SQLite expansion differs from the rules", got);
    }
    std::free(got);
    return 0;
}
