/* SPDX-License-Identifier: MIT */
/*
 * The registry: the one list of the library's engines, and the lookups
 * that everything else goes through (declared in engines.h).  Each backend
 * defines its descriptor in its own directory; an engine joins the library
 * by one line below.  The order is the order in which the engines' claims
 * on a connect name are asked.
 */
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "engines.h"

namespace dravdb {

namespace sqlite {
extern const Engine kEngine;
}
namespace pgsql {
extern const Engine kEngine;
}

namespace {

constexpr const Engine *kEngines[] = {&sqlite::kEngine, &pgsql::kEngine};

/* Whether text begins with one of prefixes; reads no further into text
 * than the prefixes go. */
bool begins_with_any(const char *text, std::span<const std::string_view> prefixes) noexcept {
    for (std::string_view p : prefixes)
        if (std::strncmp(text, p.data(), p.size()) == 0) return true;
    return false;
}

}  // namespace

const Engine *engine_of_type(int type) noexcept {
    for (const Engine *e : kEngines)
        if (e->type == type) return e;
    return nullptr;
}

const Engine &engine_for_name(const char *name) noexcept {
    const Engine *other = nullptr;
    for (const Engine *e : kEngines) {
        if (begins_with_any(name, e->name_prefixes)) return *e;
        if (e->claims_other_names) other = e;
    }
    return *other;
}

const Engine *engine_for_uri(const char *text) noexcept {
    for (const Engine *e : kEngines)
        if (begins_with_any(text, e->uri_schemes)) return e;
    return nullptr;
}

/* "not a URI of either engine: it must begin with file:, postgresql:// or
 * postgres://", made once from the engines' schemes. */
const char *unknown_uri_reason() noexcept {
    struct Reason {
        char text[512];
    };
    static const Reason reason = [] {
        Reason r{};
        std::size_t schemes = 0;
        for (const Engine *e : kEngines) schemes += e->uri_schemes.size();
        const std::size_t engines = std::size(kEngines);
        int n = std::snprintf(r.text, sizeof r.text, "not a URI of %s engine: it must begin with ",
                              engines == 2 ? "either" : "any");
        std::size_t k = 0;
        for (const Engine *e : kEngines)
            for (std::string_view s : e->uri_schemes) {
                const char *glue = k == 0 ? "" : k + 1 == schemes ? " or " : ", ";
                if (n >= 0 && static_cast<std::size_t>(n) < sizeof r.text)
                    n += std::snprintf(r.text + n, sizeof r.text - static_cast<std::size_t>(n), "%s%.*s", glue,
                                       static_cast<int>(s.size()), s.data());
                ++k;
            }
        return r;
    }();
    return reason.text;
}

}  // namespace dravdb
