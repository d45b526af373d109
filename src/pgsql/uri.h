/* SPDX-License-Identifier: MIT */
/*
 * What of a PostgreSQL database name may be shown.  libpq reads a database
 * name that holds '=' or begins with a URI prefix as a whole connection
 * string, and such a string may carry a password; the one rule for what is
 * secret in it is libpq's own (PQconninfoParse, and the options it marks
 * as passwords), applied here for every log line and message.  And
 * load_balance_hosts, which the library reads itself: libpq 15 does not
 * know the keyword and refuses every string that holds it.
 */
#ifndef DRAVDB_PGSQL_URI_H
#define DRAVDB_PGSQL_URI_H

#include <string>

namespace dravdb::pgsql {

/* What a database name is, as libpq reads it. */
enum class NameKind {
    kPlain,      /* a database name: nothing secret */
    kConnInfo,   /* a connection string or URI without a secret option */
    kSecret,     /* a connection string or URI with a password or another secret option */
    kUnparsable, /* libpq cannot parse it: never to be shown, nor libpq's text about it */
};

/* A connection string or URI with its load_balance_hosts taken out. */
struct Balance {
    std::string rest;  /* the name without it, for libpq */
    std::string value; /* its value (the last one, where it is given twice) */
};

/* Takes load_balance_hosts out of name, a keyword/value string or a URI
 * (its query parameters, percent-decoded as libpq decodes them): false,
 * out untouched, when name holds none or is no string that libpq could
 * parse (libpq then reads it as it is and says what is wrong).  Throws
 * std::bad_alloc. */
bool take_balance(const char *name, Balance *out);

/* The name as it may be shown: a plain name unchanged; a connection string
 * reduced to its options as libpq parses them, secret values as xxx; an
 * unparsable one as a fixed text.  Throws std::bad_alloc. */
std::string shown_name(const char *dbname, NameKind *kind);

/* The same without exceptions, for log lines: the shown name, or a fixed
 * text when there is no memory for it. */
class ShownName {
public:
    explicit ShownName(const char *dbname) noexcept;
    const char *c_str() const noexcept { return text_; }
    /* libpq's error text about this name may be shown. */
    bool error_may_show() const noexcept { return kind_ != NameKind::kUnparsable; }

private:
    std::string shown_;
    const char *text_;
    NameKind kind_ = NameKind::kUnparsable;
};

/* Whether dbname, taken for a PostgreSQL database, looks like an SQLite
 * file's name: a plain name (no connection string or URI) that names an
 * existing file, or ends in .db, .sqlite or .sqlite3.  A connect that fails
 * for such a name says how to name the file instead. */
bool looks_like_a_file(const char *dbname) noexcept;

/* libpq's text for a failed connect, unless it may quote an unparsable
 * connection string. */
constexpr const char *kUnparsableError = "the connection string cannot be parsed";

}  // namespace dravdb::pgsql

#endif
