/*
 * The statement cache of a connection: not kept yet, every capacity is
 * taken and nothing cached.
 */
#include "calls.h"

namespace dravdb::sqlite {

int set_statement_cache(void *, int) { return 0; }

}  // namespace dravdb::sqlite
