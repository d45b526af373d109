/* SPDX-License-Identifier: MIT */
/*
 * Parameter templates: the tag table, the buffer-growth call, and the
 * template calls that take a database type, which find the engine's
 * expander in the registry.  The expansion itself is the template of
 * expand.h, which each backend instantiates over its own escaping.
 * Nothing here logs and nothing needs a connection.
 */
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dravdb.h"
#include "engines.h"
#include "expand.h"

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

namespace dravdb::expansion {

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

}  // namespace dravdb::expansion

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
 * DRAVDBEscapeStringEX3 expands tmpl with the values that follow it for
 * dbtype, through the engine's own ...EscapeStringEX3.  A null template or
 * a type of no engine gives null without reading a value.  The result is
 * freed by the caller with free().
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
 * DRAVDBTemplateTags reports the tags of tmpl, found by the expanders' own
 * rule: their number, and the first `size` of them (indexes into
 * grgDravParamList) in `tags`.  -1 for a null template.
 */
int DRAVDBTemplateTags(const char *tmpl, int *tags, int size) {
    if (!tmpl) return -1;
    int n = 0;
    for (const char *p = tmpl; *p != '\0';) {
        std::size_t taglen = 0;
        const int tag = *p == '@' ? dravdb::expansion::find_tag(p, &taglen) : -1;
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
