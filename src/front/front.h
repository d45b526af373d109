/*
 * What the front's files share beyond the handle record: which engine's URI
 * a text is, so that the connect calls and the pool tell it alike.
 */
#ifndef DRAVDB_FRONT_FRONT_H
#define DRAVDB_FRONT_FRONT_H

#include <string_view>

namespace dravdb {

/* The engine whose URI text is, by its prefix alone: DRAVDB_SQLITE for
 * file:, DRAVDB_PGSQL for postgresql:// and postgres://, -1 for any other
 * text. */
int uri_engine(std::string_view text) noexcept;

}  // namespace dravdb

#endif
