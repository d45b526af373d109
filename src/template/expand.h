/* SPDX-License-Identifier: MIT */
/*
 * The template expander, written once for every engine as a template over
 * a small per-engine traits type; each backend instantiates it with its
 * own traits (its escape.cpp), for its exported ...EscapeStringEX3 and for
 * the array forms.  A template is SQL text in which "@DRAV:..." tags stand
 * where the caller's values go; expansion copies the text, replaces each
 * tag by the next value escaped for the engine that will run it, and
 * returns a new heap string.  The tag table, the buffer growth and the
 * calls that take a database type are template.cpp's.
 *
 * What a traits type gives (ExpansionTraits below): whether the engine's
 * LIKE needs an escape clause after the literal of an LVAR value (SQLite's
 * has no escape character unless told), the reason kept when an escaping
 * call refuses a value, and the two escaping calls, for a literal and for
 * a LIKE pattern, with the contracts of the table's entries 15 and 14.
 */
#ifndef DRAVDB_TEMPLATE_EXPAND_H
#define DRAVDB_TEMPLATE_EXPAND_H

#include <climits>
#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "dravdb.h"

namespace dravdb::expansion {

template <typename T>
concept ExpansionTraits = requires(const T traits, char *out, int size, const char *in) {
    { T::kLikeClause } -> std::convertible_to<bool>;
    { T::kRefused } -> std::convertible_to<const char *>;
    { traits.literal(out, size, in, size) } -> std::same_as<int>;
    { traits.like(out, size, in) } -> std::same_as<int>;
};

enum Tag : int { kVar = 0, kLvar = 1, kInt = 2, kLlint = 3, kNevar = 4, kTagCount = 5 };

constexpr int kOutputStart = 4096; /* first size of the output buffer */
constexpr int kNumberRoom = 256;   /* far more than any int or long long needs */

/* The quote that closes an LVAR literal, then the clause that makes the
 * backslash the escape character of that LIKE pattern, for an engine whose
 * LIKE has none unless the statement names one (Traits::kLikeClause). */
constexpr char kQuoteAndLikeClause[] = "' escape '\\'";
static_assert(sizeof kQuoteAndLikeClause - 1 == 12);

/* The index of the tag that begins at `at`, or -1.  The texts and lengths
 * are read from the exported table at every at sign; strncmp stops at the
 * template's end, so a tag cut short matches nothing, and only the tag's
 * own length is compared, so whatever follows a tag is plain text. */
inline int find_tag(const char *at, std::size_t *length) noexcept {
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
template <ExpansionTraits Traits> class Expansion {
public:
    explicit Expansion(Traits traits = Traits()) noexcept : traits_(traits) {}

    template <typename Values> char *run(const char *tmpl, Values &ap) noexcept {
        out_.p = static_cast<char *>(std::malloc(kOutputStart));
        if (!out_.p) return nullptr;
        out_.size = kOutputStart;

        for (const char *p = tmpl; *p != '\0';) {
            /* Before every template byte, so that a single byte can always
             * be written without a further test. */
            if (len_ >= out_.size && !grow_output(len_)) return nullptr;

            if (Traits::kLikeClause && *p == '\'') {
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
     * and, with the LIKE clause, a quote.  (A hand loop: strcspn would be measured
     * against the whole rest of the template by some checking runtimes.) */
    static std::size_t plain_run(const char *p, std::size_t limit) noexcept {
        std::size_t n = 1;
        while (n < limit && p[n] != '\0' && p[n] != '@' && !(Traits::kLikeClause && p[n] == '\'')) ++n;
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
     * SQL reads as the start of a comment that swallows the rest of the
     * line: 1-@DRAV:INT with -5 becomes "1- -5", not "1--5". */
    bool append_number(const char *number) noexcept {
        if (number[0] == '-' && len_ > 0 && out_.p[len_ - 1] == '-' && !append(" ", 1)) return false;
        return append(number, std::strlen(number));
    }

    /* The quote rule of the LIKE clause.  The template's first quote opens
     * the first literal and never gets the clause; every later quote gets
     * it once an LVAR tag has come since the last clause.  No SQL is
     * parsed. */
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
        if (traits_.literal(esc_.p, esc_.size, value, static_cast<int>(n)) < 0) return escape_failed();
        /* Measured here, never taken from the escaping call's result: the
         * LIKE escaping returns a count, not a length. */
        std::size_t m = std::strlen(esc_.p);
        if (tag == kVar) return append(esc_.p, m);

        if (!scratch(like_, 3 * static_cast<long long>(m) + 1)) return false;
        if (traits_.like(like_.p, like_.size, esc_.p) < 0) return escape_failed();
        return append(like_.p, std::strlen(like_.p));
    }

    Traits traits_;              /* the escaping of the engine the text is for */
    Block out_;                  /* the result being built; unterminated until the end */
    Block esc_;                  /* the current value escaped for a literal */
    Block like_;                 /* the current LVAR value after LIKE escaping */
    int len_ = 0;                /* bytes written to out_ */
    bool quote_seen_ = false;    /* LIKE clause: a template quote has been copied */
    bool lvar_pending_ = false;  /* LIKE clause: an LVAR tag came since the last clause */
    bool escape_failed_ = false; /* an escaping call refused a value */
};

/* The expansion of an ...EscapeStringEX3: values read from ap as the tags
 * ask for them; null for a null template. */
template <ExpansionTraits Traits> char *expand_list(const char *tmpl, va_list ap) noexcept {
    if (!tmpl) return nullptr;
    Expansion<Traits> e;
    ListValues<std::remove_reference_t<decltype(ap)>> values{ap};
    return e.run(tmpl, values);
}

/*
 * Checks an array of values against the template's tags: one value per tag,
 * and every INT value within int.  Writes the reason into `why` and returns
 * false when they do not fit (template.cpp).
 */
bool values_fit(const char *tmpl, int count, const DRAVDBTemplateValue *values, char (&why)[160]) noexcept;

/* The expansion of the array forms: values checked against the template
 * first; a failure's reason goes to set_error(conn, ...) when there is a
 * set_error (there is none without a connection). */
template <ExpansionTraits Traits> char *expand_array(void *conn, Traits traits, const char *tmpl, int count,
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
    Expansion<Traits> e(traits);
    ArrayValues array{values};
    char *out = e.run(tmpl, array);
    if (!out && set_error) set_error(conn, e.escaping_failed() ? Traits::kRefused : "out of memory");
    return out;
}

}  // namespace dravdb::expansion

#endif
