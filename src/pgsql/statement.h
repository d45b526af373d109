/*
 * What the PostgreSQL backend's prepared statements (statement.cpp) offer
 * its other files beyond the slots of calls.h.
 */
#ifndef DRAVDB_PGSQL_STATEMENT_H
#define DRAVDB_PGSQL_STATEMENT_H

namespace dravdb::pgsql {

/* Releases every prepared statement of the connection, deallocated on the
 * server (a failed transaction rolled back first), and anything else left
 * on its list; for a connection handed on, once nothing holds it. */
void end_statements(void *conn);

}  // namespace dravdb::pgsql

#endif
