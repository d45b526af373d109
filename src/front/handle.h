/* SPDX-License-Identifier: MIT */
/*
 * The database handle and result handle record, private to the library.
 * Its first three fields are the ABI's; what follows says what the handle
 * is, by which of its two pointers it carries.
 */
#ifndef DRAVDB_FRONT_HANDLE_H
#define DRAVDB_FRONT_HANDLE_H

#include <cstddef>
#include <type_traits>

#include "dravdb.h"
#include "engines.h"

/* A database handle, or a result handle with a backend result in `conn`. */
struct DRAVDBHandle {
    int type;                          /* the engine's database type */
    void *conn;                        /* backend connection, or backend result */
    DRAVDBBackendOps ops;              /* the engine's functions, this handle's own copy */
    const dravdb::Engine *engine;      /* a database handle's engine; null on a result handle, and never connected */
    const dravdb::ResultCalls *result; /* a result handle's calls beyond the table; null on a database handle */
};

static_assert(std::is_standard_layout_v<DRAVDBHandle>);
static_assert(offsetof(DRAVDBHandle, type) == 0);
static_assert(offsetof(DRAVDBHandle, conn) == sizeof(void *));
static_assert(offsetof(DRAVDBHandle, ops) == 2 * sizeof(void *));
static_assert(sizeof(DRAVDBBackendOps) == 23 * sizeof(void (*)(void)), "the table has 23 entries");
static_assert(offsetof(DRAVDBBackendOps, Reserved17) == 16 * sizeof(void (*)(void)));
static_assert(offsetof(DRAVDBBackendOps, ErrorGet) == 19 * sizeof(void (*)(void)));
static_assert(offsetof(DRAVDBBackendOps, InternalHandleGet) == 22 * sizeof(void (*)(void)));

#endif
