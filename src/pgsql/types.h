/* SPDX-License-Identifier: MIT */
/*
 * The value types of the PostgreSQL backend's columns (the DRAVDB_VALUE_...
 * codes of dravdb.h), from the type OID that the server gives each column
 * of a result.  A fixed table of the built-in types, asked without a
 * catalog query: the OIDs below 10000 are the same on every server of a
 * release (an OID from 16384 on is a type made in one database).  A domain
 * reaches a client as its base type, since the server describes a column
 * by it; an enum, and any type not named here, is OTHER.
 */
#ifndef DRAVDB_PGSQL_TYPES_H
#define DRAVDB_PGSQL_TYPES_H

#include <libpq-fe.h>

#include <algorithm>
#include <iterator>

#include "dravdb.h"

namespace dravdb::pgsql {

/* The built-in array types (the "_" types of pg_type whose category is
 * A; int2vector and oidvector, which print as lists of their own, are
 * not among them), in ascending order. */
inline constexpr Oid kArrayOids[] = {
    143,  199,  210,  270,  271,  272,  273,  629,  651,  719,  775,  791,  1000, 1001, 1002, 1003, 1005,
    1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022,
    1027, 1028, 1034, 1040, 1041, 1115, 1182, 1183, 1185, 1187, 1231, 1263, 1270, 1561, 1563, 2201, 2207,
    2208, 2209, 2210, 2211, 2949, 2951, 3221, 3643, 3644, 3645, 3735, 3770, 3807, 3905, 3907, 3909, 3911,
    3913, 3927, 4073, 4090, 4097, 4192, 5039, 6150, 6151, 6152, 6153, 6155, 6157,
};
static_assert(std::is_sorted(std::begin(kArrayOids), std::end(kArrayOids)));

/* A built-in type that has a value type of its own. */
struct BuiltinType {
    Oid oid;
    const char *name; /* as pg_type names it */
    int value;        /* a DRAVDB_VALUE_ code */
};

inline constexpr BuiltinType kBuiltinTypes[] = {
    {16, "bool", DRAVDB_VALUE_BOOLEAN},
    {17, "bytea", DRAVDB_VALUE_BLOB},
    {19, "name", DRAVDB_VALUE_TEXT},
    {20, "int8", DRAVDB_VALUE_INTEGER},
    {21, "int2", DRAVDB_VALUE_INTEGER},
    {23, "int4", DRAVDB_VALUE_INTEGER},
    {25, "text", DRAVDB_VALUE_TEXT},
    {114, "json", DRAVDB_VALUE_JSON},
    {700, "float4", DRAVDB_VALUE_REAL},
    {701, "float8", DRAVDB_VALUE_REAL},
    {1042, "bpchar", DRAVDB_VALUE_TEXT},
    {1043, "varchar", DRAVDB_VALUE_TEXT},
    {1082, "date", DRAVDB_VALUE_DATE},
    {1083, "time", DRAVDB_VALUE_TIME},
    {1114, "timestamp", DRAVDB_VALUE_TIMESTAMP},
    {1184, "timestamptz", DRAVDB_VALUE_TIMESTAMPTZ},
    {1186, "interval", DRAVDB_VALUE_INTERVAL},
    {1266, "timetz", DRAVDB_VALUE_TIME},
    {1700, "numeric", DRAVDB_VALUE_NUMERIC},
    {2950, "uuid", DRAVDB_VALUE_UUID},
    {3802, "jsonb", DRAVDB_VALUE_JSON},
};
static_assert(std::is_sorted(std::begin(kBuiltinTypes), std::end(kBuiltinTypes),
                             [](const BuiltinType &a, const BuiltinType &b) { return a.oid < b.oid; }));

/* The value type of a column of type oid. */
constexpr int value_of_oid(Oid oid) noexcept {
    const auto *t = std::lower_bound(std::begin(kBuiltinTypes), std::end(kBuiltinTypes), oid,
                                     [](const BuiltinType &a, Oid b) { return a.oid < b; });
    if (t != std::end(kBuiltinTypes) && t->oid == oid) return t->value;
    return std::binary_search(std::begin(kArrayOids), std::end(kArrayOids), oid) ? DRAVDB_VALUE_ARRAY
                                                                                 : DRAVDB_VALUE_OTHER;
}

static_assert(value_of_oid(23) == DRAVDB_VALUE_INTEGER && value_of_oid(1007) == DRAVDB_VALUE_ARRAY &&
              value_of_oid(22) == DRAVDB_VALUE_OTHER && value_of_oid(16384) == DRAVDB_VALUE_OTHER);

}  // namespace dravdb::pgsql

#endif
