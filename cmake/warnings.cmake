# SPDX-License-Identifier: MIT
# Warnings of the project's own targets.  DRAVDB_WERROR turns them into
# errors (scripts/test.sh, scripts/sanitize.sh and CI do); it stays off by
# default, so that a newer compiler's new warnings do not break a user's
# build.
option(DRAVDB_WERROR "Treat compiler warnings as errors" OFF)

set(DRAVDB_WARNING_FLAGS -Wall -Wextra)
if(DRAVDB_WERROR)
  list(APPEND DRAVDB_WARNING_FLAGS -Werror)
endif()

function(dravdb_warnings)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${DRAVDB_WARNING_FLAGS})
  endforeach()
endfunction()
