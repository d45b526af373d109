# SPDX-License-Identifier: MIT
# The library's version, stated here and nowhere else.  The project, the
# soname, the packages, dravdb.pc, the CMake package and the
# DRAVDB_VERSION_* macros of the installed header all take it from here.
set(DRAVDB_VERSION 1.0.0)

string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _dravdb_version_parts "${DRAVDB_VERSION}")
if(NOT _dravdb_version_parts)
  message(FATAL_ERROR "DRAVDB_VERSION must be MAJOR.MINOR.PATCH, not '${DRAVDB_VERSION}'")
endif()
set(DRAVDB_VERSION_MAJOR ${CMAKE_MATCH_1})
set(DRAVDB_VERSION_MINOR ${CMAKE_MATCH_2})
set(DRAVDB_VERSION_PATCH ${CMAKE_MATCH_3})

# Writes dravdb_version.h into the folder dir, which must be on the include
# path of everything that includes dravdb.h from the source tree.
function(dravdb_write_version_header dir)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/dravdb_version.h.in ${dir}/dravdb_version.h @ONLY)
endfunction()
