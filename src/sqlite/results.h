/* SPDX-License-Identifier: MIT */
/*
 * What the SQLite backend's files share about results (results.cpp): the
 * owner of a result record, and SQLite's rule for the column a name finds,
 * which plain results and streams both read by.
 */
#ifndef DRAVDB_SQLITE_RESULTS_H
#define DRAVDB_SQLITE_RESULTS_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/column_index.h"
#include "records.h"
#include "table.h"

namespace dravdb::sqlite {

/* A result record and its table always go together. */
struct ResultRelease {
    void operator()(SqliteResult *r) const noexcept {
        release_table(r);
        std::free(r);
    }
};
using owned_result = std::unique_ptr<SqliteResult, ResultRelease>;

/* A column lookup by SQLite's rule (names equal as strcasecmp has them,
 * the last of equal names wins) over `columns` names: through an index
 * built in `room` (ColumnIndex::ints(columns) ints) on the first call and
 * again when the locale's case folding changed, or by a scan when room is
 * null or there is no folding table to build with.  *fold and *index are
 * the caller's, kept between calls (*fold null: not built). */
int find_name(const char *const *names, int columns, int *room, const std::int32_t **fold, ColumnIndex *index,
              const char *name);

}  // namespace dravdb::sqlite

#endif
