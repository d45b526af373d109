// SPDX-License-Identifier: MIT
// Escaping.  Template expansion (DRAVDBEscapeStringEX3) against building
// the same SQL text with sqlite3_mprintf("%q"): a typical template of five
// tags with short values, and one with a 1 MiB value; the outputs are
// compared once before timing, so both sides make the same text.  Then the
// throughput of each escaping call on 1 MiB of input.
// Names: escape/template/..., escape/1mib/..., escape/throughput/<call>.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "dravdb.h"

namespace dravdb_bench {
namespace {

// Registers two families of cases. add_pair times a format call against a template call on the
// same arguments, and times the template side only after both have given identical text.
// add_throughput wraps one escaping call in a callback that gets the input and a preallocated
// output buffer and reports success as a bool. The inputs come from mib_value through two cached
// strings: one with quotes only, for the pair whose texts must match, and one with more special
// bytes, for throughput.
constexpr std::size_t kMiB = 1 << 20;

// 1 MiB of text with the bytes the escapers act on spread through it:
// quotes, and when `all` also backslashes, % and _.
std::string mib_value(bool all) {
    std::string v;
    v.reserve(kMiB);
    // Each pass adds exactly one byte, so i equals v.size() and the string ends at exactly kMiB.
    // Where several tests match, the earliest wins. For example, i = 36 gives a quote, and i = 100
    // gives a backslash when all is set but 'w' otherwise (100 % 26 = 22).
    for (std::size_t i = 0; v.size() < kMiB; ++i) {
        if (i % 37 == 36) v += '\'';
        else if (all && i % 101 == 100) v += '\\';
        else if (all && i % 53 == 52) v += '%';
        else if (all && i % 71 == 70) v += '_';
        else v += static_cast<char>('a' + i % 26);
    }
    return v;
}

const std::string &plain_mib() {
    // Built on first use and kept until exit, so the c_str() pointers handed to the calls stay
    // valid.
    static const std::string v = mib_value(false);
    return v;
}
const std::string &mixed_mib() {
    static const std::string v = mib_value(true);
    return v;
}

// ---- template expansion against sqlite3_mprintf -----------------------------

constexpr const char *kTemplate =
    "SELECT id, name FROM member WHERE name='@DRAV:VAR' AND city='@DRAV:VAR' AND age>@DRAV:INT "
    "AND id<@DRAV:LLINT ORDER BY @DRAV:NEVAR";
// The conversions follow the order of the tags in kTemplate, because both calls get the same
// argument list. The last one is %s, which inserts the sort order unescaped.
constexpr const char *kFormat =
    "SELECT id, name FROM member WHERE name='%q' AND city='%q' AND age>%d AND id<%lld ORDER BY %s";
// The quote gives the escaping something to do: %q turns O'Brien into O''Brien.
constexpr const char *kName = "O'Brien";
constexpr const char *kCity = "L'Isle-sur-la-Sorgue";
constexpr int kAge = 30;
// Too large for 32 bits, so an expansion that cut the number short would fail the text comparison.
constexpr long long kId = 5000000000LL;
constexpr const char *kOrder = "name DESC";

constexpr const char *kBigTemplate = "INSERT INTO note (id, body) VALUES (@DRAV:INT, '@DRAV:VAR')";
constexpr const char *kBigFormat = "INSERT INTO note (id, body) VALUES (%d, '%q')";

// sqlite3_mprintf takes C variable arguments, which are not converted to suit the format: kAge
// must stay an int for %d and kId a long long for %lld.
char *typical_mprintf() { return sqlite3_mprintf(kFormat, kName, kCity, kAge, kId, kOrder); }
char *typical_ex3(int type) { return DRAVDBEscapeStringEX3(type, kTemplate, kName, kCity, kAge, kId, kOrder); }
char *big_mprintf() { return sqlite3_mprintf(kBigFormat, 7, plain_mib().c_str()); }
char *big_ex3(int type) { return DRAVDBEscapeStringEX3(type, kBigTemplate, 7, plain_mib().c_str()); }

// The expansion must make the text mprintf makes, or the timing means nothing.
bool same_text(benchmark::State &state, char *ours, char *reference) {
    // The null tests come first because strcmp needs two strings, and the result is taken before
    // either is freed. Both free functions accept null, so one failed side still lets the other be
    // released.
    const bool same = ours && reference && std::strcmp(ours, reference) == 0;
    std::free(ours);
    sqlite3_free(reference);
    return check(state, same, "the expansion differs from sqlite3_mprintf's text");
}

// The callables are captured by value, because the cases run after this function has returned.
// Both sides report the same bytes figure, so their rates compare directly. It need not be the
// output length: the template group passes the length of kTemplate with its tags unexpanded.
void add_pair(const std::string &group, std::function<char *()> mprintf_side, std::function<char *(int)> ex3_side,
              std::size_t bytes) {
    benchmark::RegisterBenchmark(("escape/" + group + "/mprintf").c_str(), [mprintf_side,
                                                                            bytes](benchmark::State &state) {
        for (auto _ : state) sqlite3_free(mprintf_side());
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    })->UseRealTime();
    for (int type : {DRAVDB_SQLITE, DRAVDB_PGSQL}) {
        const std::string name =
            std::string("escape/") + group + (type == DRAVDB_SQLITE ? "/ex3_sqlite" : "/ex3_pgsql");
        benchmark::RegisterBenchmark(name.c_str(), [mprintf_side, ex3_side, type, bytes](benchmark::State &state) {
            // Runs before the loop, so it is not timed. The reference is %q text for both engine
            // types, so the values must be ones that both escape alike.
            if (!same_text(state, ex3_side(type), mprintf_side())) return;
            for (auto _ : state) std::free(ex3_side(type));
            state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
        })->UseRealTime();
    }
}

// ---- each escaping call on 1 MiB --------------------------------------------

void add_throughput(const std::string &call, std::function<bool(const std::string &, std::vector<char> &)> run,
                    std::size_t out_factor, bool condition = false) {
    benchmark::RegisterBenchmark(("escape/throughput/" + call).c_str(), [=](benchmark::State &state) {
        // As a condition, the input is 7 bytes longer than 1 MiB (body=' and the closing quote),
        // and the rate below counts those bytes too.
        const std::string in = condition ? "body='" + mixed_mib() + "'" : mixed_mib();
        // The extra byte is room for the terminating NUL: factor 2 on 1048576 bytes gives 2097153.
        // Factor 0 leaves a single byte, for the callbacks that ignore out.
        std::vector<char> out(out_factor * in.size() + 1);
        for (auto _ : state)
            if (!run(in, out)) {
                state.SkipWithError((call + " failed").c_str());
                break;
            }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
    })->UseRealTime();
}

// The calls take int sizes. The largest buffer here, factor 3 on 1 MiB, is 3145729 bytes and fits.
int size_of(const std::vector<char> &v) { return static_cast<int>(v.size()); }
int length_of(const std::string &s) { return static_cast<int>(s.size()); }

}  // namespace

void register_escape_benchmarks() {
    add_pair("template", typical_mprintf, typical_ex3, std::strlen(kTemplate));
    add_pair("1mib", big_mprintf, big_ex3, kMiB);

    add_throughput(
        "sqlite3_mprintf_q",
        [](const std::string &in, std::vector<char> &) {
            char *s = sqlite3_mprintf("%q", in.c_str());
            sqlite3_free(s);
            return s != nullptr;
        },
        0);
    add_throughput(
        "SQLITEEscapeString",
        [](const std::string &in, std::vector<char> &out) {
            return DRAVDBEscapeStringEX2(DRAVDB_SQLITE, out.data(), size_of(out), in.c_str(), length_of(in)) >= 0;
        },
        2);
    add_throughput(
        "PGSQLEscapeString",
        [](const std::string &in, std::vector<char> &out) {
            return DRAVDBEscapeStringEX2(DRAVDB_PGSQL, out.data(), size_of(out), in.c_str(), length_of(in)) >= 0;
        },
        2);
    add_throughput(
        "DRAVDBEscapeString",
        [](const std::string &in, std::vector<char> &out) {
            // The call is not told the size of out, so the factor below has to cover its longest
            // output.
            DRAVDBEscapeString(out.data(), in.c_str(), in.size());
            return true;
        },
        2);
    add_throughput(
        "SQLITEEscapeStrAlloc",
        [](const std::string &in, std::vector<char> &) {
            char *s = DRAVDBEscapeStrAllocEX2(DRAVDB_SQLITE, in.c_str());
            std::free(s);
            return s != nullptr;
        },
        0);
    add_throughput(
        "DRAVDBEscapeStrAlloc",
        [](const std::string &in, std::vector<char> &) {
            char *s = DRAVDBEscapeStrAllocEX2(DRAVDB_PGSQL, in.c_str());
            std::free(s);
            return s != nullptr;
        },
        0);
    add_throughput(
        "SQLITEEscapeBackslash",
        [](const std::string &in, std::vector<char> &out) {
            // Here 0 counts as failure, while the DRAVDBEscapeStringEX2 cases accept it.
            return DRAVDBEscapeBackslashEX2(DRAVDB_SQLITE, out.data(), size_of(out), in.c_str()) > 0;
        },
        2);
    add_throughput(
        "DRAVDBEscapeBackslash",
        [](const std::string &in, std::vector<char> &out) {
            return DRAVDBEscapeBackslashEX2(DRAVDB_PGSQL, out.data(), size_of(out), in.c_str()) > 0;
        },
        3);
    add_throughput(
        "SQLITEEscapeCondition",
        [](const std::string &in, std::vector<char> &out) {
            // Success is 0 for this call. It gets no output size either, so it too depends on the
            // factor.
            return EscapeConditionEX2(DRAVDB_SQLITE, in.c_str(), out.data()) == 0;
        },
        2, true);
    add_throughput(
        "EscapeCondition",
        [](const std::string &in, std::vector<char> &out) {
            return EscapeConditionEX2(DRAVDB_PGSQL, in.c_str(), out.data()) == 0;
        },
        2, true);
    add_throughput(
        "DRAVDBBlogEncode",
        [](const std::string &in, std::vector<char> &) {
            std::size_t n = 0;
            unsigned char *s = DRAVDBBlogEncode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), &n);
            // This result goes back through the library's own release call, not std::free as in
            // the other allocating cases of the library.
            DRAVDBFreemem(s);
            return s != nullptr;
        },
        0);
    add_throughput(
        "DRAVDBEscapeStringEX3_sqlite",
        [](const std::string &in, std::vector<char> &) {
            char *s = DRAVDBEscapeStringEX3(DRAVDB_SQLITE, "'@DRAV:VAR'", in.c_str());
            std::free(s);
            return s != nullptr;
        },
        0);
    add_throughput(
        "DRAVDBEscapeStringEX3_pgsql",
        [](const std::string &in, std::vector<char> &) {
            char *s = DRAVDBEscapeStringEX3(DRAVDB_PGSQL, "'@DRAV:VAR'", in.c_str());
            std::free(s);
            return s != nullptr;
        },
        0);
}

}  // namespace dravdb_bench
