/*
 * PostgreSQL-flavoured escaping: the template expander's PostgreSQL traits
 * and their instantiations, PGSQLEscapeStringEX3 and the array forms
 * behind DRAVDBExpandTemplate and DRAVDBExpandTemplateEX2.
 */
#include <libpq-fe.h>

#include <cstdarg>

#include "calls.h"
#include "dravdb.h"
#include "escape.h"
#include "records.h"
#include "template/expand.h"

namespace dravdb::pgsql {
namespace {

/* Without a connection: literals by libpq's PQescapeString, which follows
 * the settings of libpq's last connection; backslash is LIKE's default
 * escape character, so the template's quotes are plain bytes. */
struct ProcessTraits {
    static constexpr bool kLikeClause = false;
    static constexpr const char *kRefused = "out of memory";
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return PGSQLEscapeString(out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return DRAVDBEscapeBackslash(out, size, in); }
};

/* For one connection's encoding and string setting. */
struct ConnectionTraits {
    static constexpr bool kLikeClause = false;
    static constexpr const char *kRefused =
        "a template value ends inside a character of the connection's client encoding or is not valid in it";
    Charset cs;
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return escape_string(cs, out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return escape_backslash(cs, out, size, in); }
};

}  // namespace

/* The array forms: values taken from an array that is checked against the
 * template first, and with a connection the reason for a failure kept
 * there; escaped for the connection's encoding and string setting, or
 * without one as PGSQLEscapeStringEX3 escapes. */
char *expand_template(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    const ConnectionTraits traits{charset_of(static_cast<const PGconn *>(conn))};
    return expansion::expand_array(conn, traits, tmpl, count, values, set_error);
}

char *expand_values(const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expansion::expand_array(nullptr, ProcessTraits{}, tmpl, count, values, nullptr);
}

}  // namespace dravdb::pgsql

/*
 * PGSQLEscapeStringEX3 is SQLITEEscapeStringEX3 for PostgreSQL: VAR values
 * through libpq's connection-free PQescapeString, whose backslash handling
 * follows the standard_conforming_strings setting of libpq's last
 * connection; LVAR values additionally get the LIKE escaping that matches
 * it.  No clause is added: backslash is already LIKE's escape character
 * there.
 */
char *PGSQLEscapeStringEX3(const char *tmpl, va_list ap) {
    return dravdb::expansion::expand_list<dravdb::pgsql::ProcessTraits>(tmpl, ap);
}
