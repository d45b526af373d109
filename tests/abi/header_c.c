/* SPDX-License-Identifier: MIT */
/* The public header compiles as strict C. */
#include "dravdb.h"

int dravdb_header_c_check(void) {
    DRAVDBBackendOps ops;
    SQLITEInit(&ops);
    return ops.Reserved17 == 0 && DRAVDB_SQLITE == 0 && DRAVDB_PGSQL == 1;
}
