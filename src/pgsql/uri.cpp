/*
 * Connection strings as they may be shown: parsed the way libpq parses
 * them, every option that libpq marks as a password shown as xxx, and
 * nothing of a string that libpq cannot parse.  Written once for the log
 * lines, the library's reasons, the C++ layer and the command.  And what
 * an open connection was asked for, read back from libpq the same way.
 */
#include "uri.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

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

}  // namespace

std::string shown_name(const char *dbname, NameKind *kind) {
    /* A name beginning with '/' is an SQLite path, and one beginning with
     * file: an SQLite URI: never read by libpq. */
    if (dbname[0] == '/' || std::strncmp(dbname, "file:", 5) == 0 || !is_conninfo(dbname)) {
        *kind = NameKind::kPlain;
        return dbname;
    }
    char *error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(dbname, &error));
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

/* libpq's options of the connection are those in effect, wherever each
 * came from: the string or URI, an argument, the environment
 * (PGTARGETSESSIONATTRS) or the default. */
int wants_writes(void *conn) {
    std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfo(static_cast<PGconn *>(conn)));
    if (!options) return -1;
    for (const PQconninfoOption *o = options.get(); o->keyword; ++o) {
        if (std::strcmp(o->keyword, "target_session_attrs") != 0) continue;
        const std::string_view v = o->val ? o->val : "";
        return v == "read-write" ? 1 : v == "primary" ? 2 : 0;
    }
    return 0;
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
