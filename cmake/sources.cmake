# SPDX-License-Identifier: MIT
# The library's sources, relative to the project's root folder: the one
# list that the library (CMakeLists.txt) and the fuzzing build
# (fuzz/CMakeLists.txt) compile.  A new source file of the library goes
# here, one a line.
set(DRAVDB_LIBRARY_SOURCES
  src/front/front.cpp
  src/front/engines.cpp
  src/front/pool.cpp
  src/front/pool_transaction.cpp
  src/front/log.cpp
  src/sqlite/sqlite.cpp
  src/sqlite/results.cpp
  src/sqlite/escape.cpp
  src/sqlite/placeholders.cpp
  src/sqlite/statement.cpp
  src/sqlite/stream.cpp
  src/sqlite/bulk.cpp
  src/sqlite/batch.cpp
  src/sqlite/cache.cpp
  src/sqlite/uri.cpp
  src/sqlite/table.cpp
  src/sqlite/catalog.cpp
  src/sqlite/engine.cpp
  src/pgsql/pgsql.cpp
  src/pgsql/connect.cpp
  src/pgsql/results.cpp
  src/pgsql/escape.cpp
  src/pgsql/placeholders.cpp
  src/pgsql/statement.cpp
  src/pgsql/stream.cpp
  src/pgsql/bulk.cpp
  src/pgsql/batch.cpp
  src/pgsql/cache.cpp
  src/pgsql/uri.cpp
  src/pgsql/notify.cpp
  src/pgsql/catalog.cpp
  src/pgsql/roles.cpp
  src/pgsql/engine.cpp
  src/template/template.cpp
)
