/* SPDX-License-Identifier: MIT */
/*
 * Connection strings as they may be shown: parsed the way libpq parses
 * them, every option that libpq marks as a password shown as xxx, and
 * nothing of a string that libpq cannot parse.  Written once for the log
 * lines, the library's reasons, the C++ layer and the command.
 * load_balance_hosts, which libpq 15 refuses, is taken out of a string
 * here, by libpq's own rules of the two forms, before any parse of libpq's
 * sees it.
 */
#include "uri.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "calls.h"
#include "dravdb.h"

namespace dravdb::pgsql {
namespace {

constexpr const char *kUnparsable = "(connection string that cannot be parsed)";
constexpr const char *kNoMemory = "(connection string)";

/* libpq's own test: a name with '=' or a URI prefix is a connection string. */
bool is_conninfo(std::string_view name) {
    return name.find('=') != std::string_view::npos || name.starts_with("postgresql://") ||
           name.starts_with("postgres://");
}

struct OptionsFree {
    void operator()(PQconninfoOption *o) const noexcept { PQconninfoFree(o); }
};

/* A value as a connection string writes it: bare when that reads back the
 * same, else single-quoted with ' and \ escaped. */
void append_value(std::string &out, const char *value) {
    const std::string_view v(value);
    bool bare = !v.empty();
    for (char c : v)
        if (c == '\'' || c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            bare = false;
    if (bare) {
        out += v;
        return;
    }
    out += '\'';
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
}

constexpr std::string_view kBalance = "load_balance_hosts";

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

/*
 * The pairs of a keyword/value string as libpq's parser walks it: a
 * keyword, blanks, '=', blanks, and a value, bare up to a blank or in
 * single quotes, a backslash taking the next character as it is.  Each
 * pair from where its keyword begins to where its value ends, with its
 * keyword and value.  false where libpq would refuse the text.
 */
struct Pair {
    std::size_t begin, end;
    std::string keyword, value;
};

bool keyword_pairs(std::string_view text, std::vector<Pair> *out) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (blank(text[i])) {
            ++i;
            continue;
        }
        Pair p{i, i, {}, {}};
        while (i < n && text[i] != '=' && !blank(text[i])) p.keyword += text[i++];
        while (i < n && blank(text[i])) ++i;
        if (i == n || text[i] != '=') return false;
        ++i;
        while (i < n && blank(text[i])) ++i;
        if (i < n && text[i] == '\'') {
            ++i;
            for (;;) {
                if (i == n) return false; /* unterminated */
                if (text[i] == '\\') {
                    if (++i < n) p.value += text[i++];
                    continue;
                }
                if (text[i] == '\'') {
                    ++i;
                    break;
                }
                p.value += text[i++];
            }
        } else {
            while (i < n && !blank(text[i])) {
                if (text[i] == '\\') {
                    if (++i < n) p.value += text[i++];
                } else {
                    p.value += text[i++];
                }
            }
        }
        p.end = i;
        out->push_back(std::move(p));
    }
    return true;
}

/* text percent-decoded as libpq decodes a URI's parts; false for a
 * broken escape or an escaped NUL. */
bool percent_decoded(std::string_view text, std::string *out) {
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (text.size() - i < 3) return false;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

/* Where a URI's query parameters begin (after its '?'), or npos.  As
 * libpq reads a URI, a user part runs to the first '@' before any '/', and
 * the query begins at the first '?' after it. */
std::size_t uri_query(std::string_view uri) {
    const std::size_t scheme = uri.find("://") + 3;
    std::size_t from = scheme;
    const std::size_t at = uri.find_first_of("@/", scheme);
    if (at != std::string_view::npos && uri[at] == '@') from = at + 1;
    const std::size_t q = uri.find('?', from);
    return q == std::string_view::npos ? q : q + 1;
}

bool take_from_uri(std::string_view uri, Balance *out) {
    const std::size_t query = uri_query(uri);
    if (query == std::string_view::npos) return false;
    std::string kept(uri.substr(0, query)), value, key, decoded;
    bool found = false, first = true;
    std::string_view rest = uri.substr(query);
    for (;;) {
        const std::size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && percent_decoded(param.substr(0, eq), &key) && key == kBalance) {
            if (!percent_decoded(param.substr(eq + 1), &decoded)) return false;
            value = decoded;
            found = true;
        } else {
            if (!first) kept += '&';
            kept.append(param);
            first = false;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (!found) return false;
    if (first) kept.pop_back(); /* nothing left after the '?' */
    out->rest = std::move(kept);
    out->value = std::move(value);
    return true;
}

bool take_from_pairs(std::string_view text, Balance *out) {
    std::vector<Pair> pairs;
    if (!keyword_pairs(text, &pairs)) return false;
    std::string kept, value;
    std::size_t from = 0;
    bool found = false;
    for (const Pair &p : pairs) {
        if (p.keyword != kBalance) continue;
        kept.append(text.substr(from, p.begin - from));
        from = p.end;
        value = p.value;
        found = true;
    }
    if (!found) return false;
    kept.append(text.substr(from));
    out->rest = std::move(kept);
    out->value = std::move(value);
    return true;
}

}  // namespace

bool take_balance(const char *name, Balance *out) {
    if (!name) return false;
    const std::string_view text(name);
    if (text.find(kBalance) == std::string_view::npos && text.find('%') == std::string_view::npos) return false;
    if (text.starts_with("postgresql://") || text.starts_with("postgres://")) return take_from_uri(text, out);
    if (text.find('=') == std::string_view::npos) return false;
    return take_from_pairs(text, out);
}

std::string shown_name(const char *dbname, NameKind *kind) {
    /* A name beginning with '/' is an SQLite path, and one beginning with
     * file: an SQLite URI: never read by libpq. */
    if (dbname[0] == '/' || std::strncmp(dbname, "file:", 5) == 0 || !is_conninfo(dbname)) {
        *kind = NameKind::kPlain;
        return dbname;
    }
    Balance balance;
    const bool balanced = take_balance(dbname, &balance);
    char *error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsFree> options(
        PQconninfoParse(balanced ? balance.rest.c_str() : dbname, &error));
    if (!options) {
        /* Without memory libpq gives no text, or its own "out of memory". */
        const bool no_memory = error == nullptr || std::strncmp(error, "out of memory", 13) == 0;
        PQfreemem(error);
        if (no_memory) throw std::bad_alloc();
        *kind = NameKind::kUnparsable;
        return kUnparsable;
    }
    *kind = NameKind::kConnInfo;
    std::string out;
    for (const PQconninfoOption *o = options.get(); o->keyword; ++o) {
        if (!o->val) continue;
        if (!out.empty()) out += ' ';
        out += o->keyword;
        out += '=';
        if (std::strchr(o->dispchar, '*')) {
            out += "xxx";
            *kind = NameKind::kSecret;
        } else {
            append_value(out, o->val);
        }
    }
    if (balanced) {
        if (!out.empty()) out += ' ';
        out.append(kBalance).append("=");
        append_value(out, balance.value.c_str());
    }
    return out;
}

ShownName::ShownName(const char *dbname) noexcept : text_(kNoMemory) {
    if (!dbname) {
        text_ = "(null)";
        kind_ = NameKind::kPlain;
        return;
    }
    try {
        shown_ = shown_name(dbname, &kind_);
        text_ = shown_.c_str();
    } catch (...) {
        kind_ = NameKind::kUnparsable; /* not parsed: show nothing of it */
    }
}

bool looks_like_a_file(const char *dbname) noexcept {
    if (!dbname || is_conninfo(dbname)) return false;
    const std::string_view name(dbname);
    for (std::string_view suffix : {".db", ".sqlite", ".sqlite3"})
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    struct stat st;
    return ::stat(dbname, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace dravdb::pgsql

extern "C" {

/*
 * dbname as logs and messages may show it (see dravdb.h).  A new string
 * that the caller frees, or null for a null dbname or without memory.
 */
char *DRAVDBRedactConnInfo(const char *dbname, int *secret) {
    if (!dbname) return nullptr;
    try {
        dravdb::pgsql::NameKind kind;
        const std::string shown = dravdb::pgsql::shown_name(dbname, &kind);
        char *out = static_cast<char *>(std::malloc(shown.size() + 1));
        if (!out) return nullptr;
        std::memcpy(out, shown.c_str(), shown.size() + 1);
        if (secret)
            *secret = kind == dravdb::pgsql::NameKind::kSecret       ? 1
                      : kind == dravdb::pgsql::NameKind::kUnparsable ? -1
                                                                     : 0;
        return out;
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
