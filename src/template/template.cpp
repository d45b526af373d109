/*
 * Parameter templates: the tag table, the buffer-growth call and the
 * template expanders.  A template is SQL text in which "@DRAV:..." tags
 * stand where the caller's values go; expansion copies the text, replaces
 * each tag by the next variable argument escaped for the engine that will
 * run it, and returns a new heap string.  Both engines share one expansion
 * algorithm, written once below over a small per-engine traits struct; the
 * engines differ only in the escaping functions they call and in SQLite's
 * LIKE escape clause.  Nothing here logs and nothing needs a connection.
 */
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "dravdb.h"
#include "engines.h"
#include "pgsql/calls.h"
#include "pgsql/escape.h"
#include "pgsql/records.h"
#include "sqlite/calls.h"

/*
 * The tag table.  A tag's index is its identity: the expanders try the tags
 * in this order and act on the index that matched, so the order is part of
 * the ABI.  No tag is the beginning of another, so at most one can match.
 */
const char *const grgDravParamList[5] = {
    "@DRAV:VAR",   /* 0: string, escaped for a string literal */
    "@DRAV:LVAR",  /* 1: string, escaped for a literal, then for LIKE */
    "@DRAV:INT",   /* 2: int, in decimal */
    "@DRAV:LLINT", /* 3: long long, in decimal */
    "@DRAV:NEVAR", /* 4: string, inserted unchanged */
};

namespace {

enum Tag : int { kVar = 0, kLvar = 1, kInt = 2, kLlint = 3, kNevar = 4, kTagCount = 5 };

constexpr int kOutputStart = 4096; /* first size of the output buffer */
constexpr int kNumberRoom = 256;   /* far more than any int or long long needs */

/* The quote that closes an LVAR literal, then the clause that makes the
 * backslash the escape character of that LIKE pattern; SQLite's LIKE has
 * none unless the statement names one. */
constexpr char kQuoteAndLikeClause[] = "' escape '\\'";
static_assert(sizeof kQuoteAndLikeClause - 1 == 12);

/* The index of the tag that begins at `at`, or -1.  The texts and lengths
 * are read from the exported table at every at sign; strncmp stops at the
 * template's end, so a tag cut short matches nothing, and only the tag's
 * own length is compared, so whatever follows a tag is plain text. */
int find_tag(const char *at, std::size_t *length) noexcept {
    for (int i = 0; i < kTagCount; ++i) {
        const char *tag = grgDravParamList[i];
        std::size_t n = std::strlen(tag);
        if (std::strncmp(at, tag, n) == 0) {
            *length = n;
            return i;
        }
    }
    return -1;
}

/* A heap block with its size in bytes; freed unless released. */
struct Block {
    char *p = nullptr; /* null until first needed */
    int size = 0;      /* bytes in p */

    Block() = default;
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    ~Block() { std::free(p); }

    char *release() noexcept {
        char *r = p;
        p = nullptr;
        return r;
    }
};

/* SQLite: literals by sqlite3_mprintf's %q, one backslash before LIKE
 * wildcards, and the LIKE escape clause after a closing quote. */
struct SqliteEngine {
    static constexpr bool kLikeClause = true;
    /* Why an escaping call refused a value: the engine's formatter ran out. */
    static constexpr const char *kRefused = "out of memory";
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return SQLITEEscapeString(out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return SQLITEEscapeBackslash(out, size, in); }
};

/* PostgreSQL without a connection: literals by libpq's PQescapeString,
 * which follows the settings of libpq's last connection; backslash is
 * LIKE's default escape character, so the template's quotes are plain
 * bytes. */
struct PgsqlEngine {
    static constexpr bool kLikeClause = false;
    static constexpr const char *kRefused = "out of memory";
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return PGSQLEscapeString(out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return DRAVDBEscapeBackslash(out, size, in); }
};

/* PostgreSQL for one connection's encoding and string setting. */
struct PgsqlConnectionEngine {
    static constexpr bool kLikeClause = false;
    static constexpr const char *kRefused =
        "a template value ends inside a character of the connection's client encoding or is not valid in it";
    dravdb::pgsql::Charset cs;
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return dravdb::pgsql::escape_string(cs, out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept {
        return dravdb::pgsql::escape_backslash(cs, out, size, in);
    }
};

/* The values of a variadic call, read as the tags ask for them. */
template <typename List> struct ListValues {
    List &ap;
    int next_int() noexcept { return va_arg(ap, int); }
    long long next_llint() noexcept { return va_arg(ap, long long); }
    const char *next_text() noexcept { return va_arg(ap, const char *); }
};

/* The values of an array, checked against the template beforehand. */
struct ArrayValues {
    const DRAVDBTemplateValue *values;
    int next = 0;
    int next_int() noexcept { return static_cast<int>(values[next++].number); }
    long long next_llint() noexcept { return values[next++].number; }
    const char *next_text() noexcept { return values[next++].text; }
};

/*
 * One expansion.  Every buffer is owned by a Block, so each failure is a
 * plain `return false` and the destructors free whatever exists; only a
 * finished output buffer is released to the caller.
 *
 * The argument list is taken by reference as whatever type a va_list
 * parameter has on this ABI (a pointer on x86-64, a struct elsewhere), so
 * that every tag reads from the one list and consumes exactly its value.
 */
template <typename Engine> class Expansion {
public:
    explicit Expansion(Engine engine = Engine()) noexcept : engine_(engine) {}

    template <typename Values> char *run(const char *tmpl, Values &ap) noexcept {
        out_.p = static_cast<char *>(std::malloc(kOutputStart));
        if (!out_.p) return nullptr;
        out_.size = kOutputStart;

        for (const char *p = tmpl; *p != '\0';) {
            /* Before every template byte, so that a single byte can always
             * be written without a further test. */
            if (len_ >= out_.size && !grow_output(len_)) return nullptr;

            if (Engine::kLikeClause && *p == '\'') {
                if (!quote(*p)) return nullptr;
                ++p;
                continue;
            }
            if (*p == '@') {
                std::size_t taglen = 0;
                int tag = find_tag(p, &taglen);
                if (tag >= 0) {
                    if (!insert(static_cast<Tag>(tag), ap)) return nullptr;
                    p += taglen;
                    continue;
                }
            }
            /* A run of ordinary bytes in one copy, as far as the room
             * goes: the growth test above then comes before the first byte
             * that did not fit, just as it would byte by byte. */
            const std::size_t k = plain_run(p, static_cast<std::size_t>(out_.size - len_));
            std::memcpy(out_.p + len_, p, k);
            len_ += static_cast<int>(k);
            p += k;
        }

        if (len_ >= out_.size && !grow_output(len_)) return nullptr;
        out_.p[len_] = '\0';
        return out_.release();
    }

    /* Whether an escaping call, rather than memory, failed the expansion. */
    bool escaping_failed() const noexcept { return escape_failed_; }

private:
    bool escape_failed() noexcept {
        escape_failed_ = true;
        return false;
    }

    /* The length of the run of ordinary bytes at p, at least its first byte
     * and at most limit: it ends before the next at sign, the terminator
     * and, for SQLite, a quote.  (A hand loop: strcspn would be measured
     * against the whole rest of the template by some checking runtimes.) */
    static std::size_t plain_run(const char *p, std::size_t limit) noexcept {
        std::size_t n = 1;
        while (n < limit && p[n] != '\0' && p[n] != '@' && !(Engine::kLikeClause && p[n] == '\'')) ++n;
        return n;
    }

    /* Preserve mode: the text so far is the one thing that must survive. */
    bool grow_output(int needed) noexcept {
        int r = ExpendBufSize(&out_.p, out_.size, needed, 1);
        if (r <= 0) return false;
        out_.size = r;
        return true;
    }

    /* Appends k bytes, growing to twice length + k first when they would
     * fill the buffer, which leaves at least one byte free afterwards. */
    bool append(const char *text, std::size_t k) noexcept {
        long long end = static_cast<long long>(len_) + static_cast<long long>(k);
        if (end > INT_MAX) return false; /* the length is an int */
        if (end >= out_.size && !grow_output(static_cast<int>(end))) return false;
        std::memcpy(out_.p + len_, text, k);
        len_ = static_cast<int>(end);
        return true;
    }

    /* A negative number right after a minus sign would make "--", which
     * both engines read as the start of a comment that swallows the rest
     * of the line: 1-@DRAV:INT with -5 becomes "1- -5", not "1--5". */
    bool append_number(const char *number) noexcept {
        if (number[0] == '-' && len_ > 0 && out_.p[len_ - 1] == '-' && !append(" ", 1)) return false;
        return append(number, std::strlen(number));
    }

    /* SQLite's quote rule.  The template's first quote opens the first
     * literal and never gets the clause; every later quote gets it once an
     * LVAR tag has come since the last clause.  No SQL is parsed. */
    bool quote(char q) noexcept {
        if (quote_seen_ && lvar_pending_) {
            lvar_pending_ = false;
            return append(kQuoteAndLikeClause, sizeof kQuoteAndLikeClause - 1);
        }
        quote_seen_ = true;
        out_.p[len_++] = q;
        return true;
    }

    /* A scratch buffer of at least `need` bytes: a first block of exactly
     * that, or plain-mode growth, since the content is written anew. */
    static bool scratch(Block &b, long long need) noexcept {
        if (need > INT_MAX) return false; /* the escaping calls take int sizes */
        if (!b.p) {
            b.p = static_cast<char *>(std::malloc(static_cast<std::size_t>(need)));
            if (!b.p) return false;
            b.size = static_cast<int>(need);
            return true;
        }
        if (b.size >= need) return true;
        int r = ExpendBufSize(&b.p, b.size, static_cast<int>(need), 0);
        if (r <= 0) return false;
        b.size = r;
        return true;
    }

    template <typename Values> bool insert(Tag tag, Values &ap) noexcept {
        char number[kNumberRoom];
        switch (tag) {
        case kInt: {
            int n = std::snprintf(number, sizeof number, "%d", ap.next_int());
            return n >= 0 && append_number(number);
        }
        case kLlint: {
            int n = std::snprintf(number, sizeof number, "%lld", ap.next_llint());
            return n >= 0 && append_number(number);
        }
        case kVar:
        case kLvar:
        case kNevar: break;
        case kTagCount: return false;
        }

        const char *value = ap.next_text();
        /* Set before the value is looked at: an empty LVAR value still
         * stands in a LIKE pattern that needs its clause. */
        if (tag == kLvar) lvar_pending_ = true;
        if (!value || *value == '\0') return true;

        std::size_t n = std::strlen(value);
        if (tag == kNevar) return append(value, n);

        if (!scratch(esc_, 2 * static_cast<long long>(n) + 1)) return false;
        if (engine_.literal(esc_.p, esc_.size, value, static_cast<int>(n)) < 0) return escape_failed();
        /* Measured here, never taken from the escaping call's result: the
         * LIKE escaping returns a count, not a length. */
        std::size_t m = std::strlen(esc_.p);
        if (tag == kVar) return append(esc_.p, m);

        if (!scratch(like_, 3 * static_cast<long long>(m) + 1)) return false;
        if (engine_.like(like_.p, like_.size, esc_.p) < 0) return escape_failed();
        return append(like_.p, std::strlen(like_.p));
    }

    Engine engine_;              /* the escaping of the engine the text is for */
    Block out_;                  /* the result being built; unterminated until the end */
    Block esc_;                  /* the current value escaped for a literal */
    Block like_;                 /* the current LVAR value after LIKE escaping */
    int len_ = 0;                /* bytes written to out_ */
    bool quote_seen_ = false;    /* SQLite: a template quote has been copied */
    bool lvar_pending_ = false;  /* SQLite: an LVAR tag came since the last clause */
    bool escape_failed_ = false; /* an escaping call refused a value */
};

template <typename Engine> char *expand(const char *tmpl, va_list ap) noexcept {
    if (!tmpl) return nullptr;
    Expansion<Engine> e;
    ListValues<std::remove_reference_t<decltype(ap)>> values{ap};
    return e.run(tmpl, values);
}

/*
 * Checks an array of values against the template's tags: one value per tag,
 * and every INT value within int.  Writes the reason into `why` and returns
 * false when they do not fit.
 */
bool values_fit(const char *tmpl, int count, const DRAVDBTemplateValue *values, char (&why)[160]) noexcept {
    if (count < 0 || (count > 0 && !values)) {
        std::snprintf(why, sizeof why, "%d template values were given without an array of them", count);
        return false;
    }
    long long tags = 0;
    for (const char *p = tmpl; *p != '\0';) {
        std::size_t taglen = 0;
        int tag = *p == '@' ? find_tag(p, &taglen) : -1;
        if (tag < 0) {
            ++p;
            continue;
        }
        if (tag == kInt && tags < count && (values[tags].number < INT_MIN || values[tags].number > INT_MAX)) {
            std::snprintf(why, sizeof why, "template value %lld for @DRAV:INT does not fit an int", tags + 1);
            return false;
        }
        ++tags;
        p += taglen;
    }
    if (tags != count) {
        std::snprintf(why, sizeof why, "the template has %lld %s but %d %s given", tags, tags == 1 ? "tag" : "tags",
                      count, count == 1 ? "value was" : "values were");
        return false;
    }
    return true;
}

template <typename Engine> char *expand_array(void *conn, Engine engine, const char *tmpl, int count,
                                              const DRAVDBTemplateValue *values,
                                              void (*set_error)(void *, const char *)) noexcept {
    char why[160];
    if (!tmpl) {
        if (set_error) set_error(conn, "no template was given");
        return nullptr;
    }
    if (!values_fit(tmpl, count, values, why)) {
        if (set_error) set_error(conn, why);
        return nullptr;
    }
    Expansion<Engine> e(engine);
    ArrayValues array{values};
    char *out = e.run(tmpl, array);
    if (!out && set_error) set_error(conn, e.escaping_failed() ? Engine::kRefused : "out of memory");
    return out;
}

}  // namespace

/*
 * ExpendBufSize grows the heap block held in *buffer, whose current size is
 * `size` bytes, to exactly 2 * needed bytes, so a call with needed below
 * size / 2 shrinks it.  preserve == 1 copies the first `size` bytes aside
 * and back around the realloc; any other value is a plain realloc.  Returns
 * the new size and stores the new block in *buffer; 0 when realloc fails;
 * -1 for a null buffer or *buffer, a size or needed below 1, a 2 * needed
 * beyond INT_MAX, a preserve-mode size that would not hold the saved bytes
 * (2 * needed below size), or no memory for the preserve copy.  On any
 * failure *buffer still holds the old block, content intact, and the caller
 * still owns it.  It never allocates a first block.
 */
int ExpendBufSize(char **buffer, int size, int needed, int preserve) {
    if (!buffer || size < 1 || needed < 1 || !*buffer) return -1;
    if (needed > INT_MAX / 2) return -1;
    int newsize = 2 * needed;

    if (preserve != 1) {
        char *p = static_cast<char *>(std::realloc(*buffer, static_cast<std::size_t>(newsize)));
        if (!p) return 0;
        *buffer = p;
        return newsize;
    }

    /* Copying back would write past the new block. */
    if (newsize < size) return -1;
    char *saved = static_cast<char *>(std::malloc(static_cast<std::size_t>(size)));
    if (!saved) return -1;
    std::memcpy(saved, *buffer, static_cast<std::size_t>(size));
    int result = 0;
    char *p = static_cast<char *>(std::realloc(*buffer, static_cast<std::size_t>(newsize)));
    if (p) {
        std::memcpy(p, saved, static_cast<std::size_t>(size));
        *buffer = p;
        result = newsize;
    }
    std::free(saved);
    return result;
}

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
char *SQLITEEscapeStringEX3(const char *tmpl, va_list ap) { return expand<SqliteEngine>(tmpl, ap); }

/*
 * PGSQLEscapeStringEX3 is the same for PostgreSQL: VAR values through
 * libpq's connection-free PQescapeString, whose backslash handling follows
 * the standard_conforming_strings setting of libpq's last connection; LVAR
 * values additionally get the LIKE escaping that matches it.  No clause is
 * added: backslash is already LIKE's escape character there.
 */
char *PGSQLEscapeStringEX3(const char *tmpl, va_list ap) { return expand<PgsqlEngine>(tmpl, ap); }

/*
 * DRAVDBEscapeStringEX3 expands tmpl with the values that follow it for
 * dbtype: DRAVDB_SQLITE through SQLITEEscapeStringEX3, DRAVDB_PGSQL through
 * PGSQLEscapeStringEX3.  A null template or any other type gives null
 * without reading a value.  The result is freed by the caller with free().
 */
char *DRAVDBEscapeStringEX3(int dbtype, const char *tmpl, ...) {
    if (!tmpl) return nullptr;
    const dravdb::Engine *e = dravdb::engine_of_type(dbtype);
    if (!e) return nullptr;
    va_list ap;
    va_start(ap, tmpl);
    char *r = e->expand_list(tmpl, ap);
    va_end(ap);
    return r;
}

/*
 * The array forms behind DRAVDBExpandTemplate: the same expansion, with
 * values taken from an array that is checked against the template first,
 * and the reason for a failure kept on the connection.  SQLite escapes
 * alike for every connection; PostgreSQL for this connection's encoding and
 * string setting.
 */
char *dravdb::sqlite::expand_template(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expand_array(conn, SqliteEngine{}, tmpl, count, values, dravdb::sqlite::set_error);
}

char *dravdb::pgsql::expand_template(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    const PgsqlConnectionEngine engine{dravdb::pgsql::charset_of(static_cast<const PGconn *>(conn))};
    return expand_array(conn, engine, tmpl, count, values, dravdb::pgsql::set_error);
}

char *dravdb::sqlite::expand_values(const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expand_array(nullptr, SqliteEngine{}, tmpl, count, values, nullptr);
}

char *dravdb::pgsql::expand_values(const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expand_array(nullptr, PgsqlEngine{}, tmpl, count, values, nullptr);
}

/*
 * DRAVDBTemplateTags reports the tags of tmpl, found by the expanders' own
 * rule: their number, and the first `size` of them (indexes into
 * grgDravParamList) in `tags`.  -1 for a null template.
 */
int DRAVDBTemplateTags(const char *tmpl, int *tags, int size) {
    if (!tmpl) return -1;
    int n = 0;
    for (const char *p = tmpl; *p != '\0';) {
        std::size_t taglen = 0;
        const int tag = *p == '@' ? find_tag(p, &taglen) : -1;
        if (tag < 0) {
            ++p;
            continue;
        }
        if (tags && n < size) tags[n] = tag;
        if (n < INT_MAX) ++n;
        p += taglen;
    }
    return n;
}
