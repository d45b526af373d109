/*
 * SQLite-flavoured escaping: the template expander's SQLite traits and its
 * instantiations, SQLITEEscapeStringEX3 and the array forms behind
 * DRAVDBExpandTemplate and DRAVDBExpandTemplateEX2.
 */
#include <cstdarg>

#include "calls.h"
#include "dravdb.h"
#include "template/expand.h"

namespace dravdb::sqlite {
namespace {

/* Literals by sqlite3_mprintf's %q, one backslash before LIKE wildcards,
 * and the LIKE escape clause after a closing quote. */
struct Traits {
    static constexpr bool kLikeClause = true;
    /* Why an escaping call refused a value: the engine's formatter ran out. */
    static constexpr const char *kRefused = "out of memory";
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return SQLITEEscapeString(out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return SQLITEEscapeBackslash(out, size, in); }
};

}  // namespace

/* The array forms: values taken from an array that is checked against the
 * template first, and with a connection the reason for a failure kept
 * there.  SQLite escapes alike for every connection. */
char *expand_template(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expansion::expand_array(conn, Traits{}, tmpl, count, values, set_error);
}

char *expand_values(const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expansion::expand_array(nullptr, Traits{}, tmpl, count, values, nullptr);
}

}  // namespace dravdb::sqlite

/*
 * SQLITEEscapeStringEX3 expands tmpl for SQLite, reading one value per tag
 * from ap, which the caller has started and ends: a const char * for VAR,
 * LVAR and NEVAR (null reads as empty), an int for INT, a long long for
 * LLINT.  VAR values have their single quotes doubled; LVAR values are then
 * also LIKE-escaped with the backslash, and the quote that closes their
 * literal is followed by " escape '\'".  Returns a new NUL-terminated
 * string that the caller frees with free(), or null for a null template or
 * when memory or an escaping call fails; the values behind the failing tag
 * are then left unread.
 */
char *SQLITEEscapeStringEX3(const char *tmpl, va_list ap) {
    return dravdb::expansion::expand_list<dravdb::sqlite::Traits>(tmpl, ap);
}
