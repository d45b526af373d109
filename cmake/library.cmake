# SPDX-License-Identifier: MIT
# The library's recipe, written once: how its sources compile and link,
# whether into the shared library that is installed (CMakeLists.txt) or
# into the instrumented static library that the fuzz targets link
# (fuzz/CMakeLists.txt).  A compile option, definition or dependency of
# the library goes here, so that both builds get it; what only the
# installed library has (soname, headers, install rules) stays with it.
include(${CMAKE_CURRENT_LIST_DIR}/warnings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)

# dravdb_add_library(<target> SHARED|STATIC GENERATED_INCLUDE_DIR <dir>)
#
# Adds <target>, built from DRAVDB_LIBRARY_SOURCES, with the public
# headers (include/ and <dir>, the folder that dravdb_write_version_header
# wrote into) on its users' include path, C++20 for its users too, and
# hidden visibility for all but the DRAVDB_API declarations.  SQLite and
# libpq are private dependencies; a static library still hands them on to
# what links it.  Needs the imported targets PkgConfig::SQLITE3 and
# PostgreSQL::PostgreSQL.
function(dravdb_add_library target type)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "GENERATED_INCLUDE_DIR" "")
  if(NOT type MATCHES "^(SHARED|STATIC)$" OR NOT arg_GENERATED_INCLUDE_DIR OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: dravdb_add_library(<target> SHARED|STATIC GENERATED_INCLUDE_DIR <dir>)")
  endif()
  # DRAVDB_LIBRARY_SOURCES is relative to the project's root folder.
  get_filename_component(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
  list(TRANSFORM DRAVDB_LIBRARY_SOURCES PREPEND ${root}/ OUTPUT_VARIABLE sources)
  add_library(${target} ${type} ${sources})
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${root}/include> $<BUILD_INTERFACE:${arg_GENERATED_INCLUDE_DIR}>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${root}/src)
  # PUBLIC: users of the library get C++20 too, which dravdb.hpp needs.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_definitions(${target} PRIVATE DRAVDB_BUILDING)
  target_link_libraries(${target} PRIVATE PkgConfig::SQLITE3 PostgreSQL::PostgreSQL)
  dravdb_warnings(${target})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # The library's own calls between its exported functions (the front into
  # the backends, the expanders into the escaping) go direct, not through
  # the PLT.
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  if(type STREQUAL "SHARED")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
