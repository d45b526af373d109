/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's URI connections: a file: name in SQLite's URI
 * filename syntax, opened with SQLITE_OPEN_URI into an ordinary connection
 * record.  The access mode is read here, not left to the engine alone:
 * the engine takes the URI's mode only where it is no less restrictive
 * than the open flags, so the flags are made from the mode (and, without
 * one, are the plain connect's: read-write, never create).  busy_timeout
 * is the library's own parameter, which the engine ignores.
 */
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engines.h"
#include "connection.h"
#include "dravdb.h"
#include "records.h"
#include "calls.h"

namespace dravdb::sqlite {

namespace {

constexpr int kDefaultBusyTimeoutMs = 300000;

/* Larger than the thread's reason room, so that the front cuts the text,
 * at a character boundary. */
constexpr std::size_t kReasonRoom = 2048;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Whether the %HH-encoded text equals plain, as the engine decodes it. */
bool decoded_equals(std::string_view encoded, std::string_view plain) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i, ++j) {
        char c = encoded[i];
        if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        }
        if (j >= plain.size() || plain[j] != c) return false;
    }
    return j == plain.size();
}

/* The decoded value as a whole number of at most INT_MAX, or -1. */
long long decoded_number(std::string_view encoded) {
    long long n = 0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        }
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
        if (n > INT_MAX) return -1;
        ++digits;
    }
    return digits ? n : -1;
}

/* What the URI's query asks of the open. */
struct UriOptions {
    int flags = SQLITE_OPEN_READWRITE;
    int busy_timeout = kDefaultBusyTimeoutMs;
    std::string_view bad_mode; /* the mode's text when it is none of the four */
    bool bad_timeout = false;
};

/*
 * Reads mode and busy_timeout from the query (after the first '?', up to a
 * '#'), split as the engine splits it: at '&', then at the first '=' of a
 * parameter, before %HH is decoded.  The first of several equal keys
 * counts, as sqlite3_uri_parameter has it; the engine itself then applies
 * every mode given, each no less restrictive than the one before.
 */
UriOptions read_options(std::string_view query) {
    UriOptions o;
    bool mode_seen = false, timeout_seen = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = param.find('=');
        const std::string_view key = param.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
        if (!mode_seen && decoded_equals(key, "mode")) {
            mode_seen = true;
            if (decoded_equals(value, "ro")) o.flags = SQLITE_OPEN_READONLY;
            else if (decoded_equals(value, "rw")) o.flags = SQLITE_OPEN_READWRITE;
            else if (decoded_equals(value, "rwc")) o.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            else if (decoded_equals(value, "memory"))
                o.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
            else o.bad_mode = value.empty() ? std::string_view("(empty)") : value;
        } else if (!timeout_seen && decoded_equals(key, "busy_timeout")) {
            timeout_seen = true;
            const long long ms = decoded_number(value);
            if (ms < 0) o.bad_timeout = true;
            else o.busy_timeout = static_cast<int>(ms);
        }
    }
    return o;
}

/* The thread's connect reason: the URI up to its query, then why; rc the
 * open's result (SQLITE_MISUSE for a URI refused before any open). */
void refuse(int rc, std::string_view shown, const char *why, std::string_view detail = {}) {
    char text[kReasonRoom];
    std::snprintf(text, sizeof text, "%.*s: %s%.*s", static_cast<int>(shown.size()), shown.data(), why,
                  static_cast<int>(detail.size()), detail.data());
    open_failed(rc, text);
}

}  // namespace

void *connect_uri(const char *uri) {
    const std::string_view whole(uri);
    const std::size_t end = std::min(whole.find('?'), whole.find('#'));
    const std::string_view shown = whole.substr(0, end);
    std::string_view query;
    if (end != std::string_view::npos && whole[end] == '?') {
        query = whole.substr(end + 1);
        query = query.substr(0, query.find('#'));
    }
    const UriOptions o = read_options(query);
    if (!o.bad_mode.empty()) {
        refuse(SQLITE_MISUSE, shown, "no such access mode: ", o.bad_mode);
        return nullptr;
    }
    if (o.bad_timeout) {
        refuse(SQLITE_MISUSE, shown, "busy_timeout must be a whole number of milliseconds, 0 or more");
        return nullptr;
    }
    auto *rec = static_cast<SQLITEConnection *>(std::calloc(1, sizeof(SQLITEConnection)));
    if (!rec) {
        set_connect_error("out of memory", "HY001", false);
        return nullptr;
    }
    keep_path(rec, uri);
    if (const int rc = sqlite3_open_v2(uri, &rec->database, o.flags | SQLITE_OPEN_URI, nullptr); rc != SQLITE_OK) {
        /* sqlite3_errmsg copes with the null handle an early out-of-memory leaves. */
        refuse(rc, shown, sqlite3_errmsg(rec->database));
        SQLITEClose(rec);
        return nullptr;
    }
    sqlite3_busy_timeout(rec->database, o.busy_timeout);
    return rec;
}

}  // namespace dravdb::sqlite
