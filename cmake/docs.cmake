# SPDX-License-Identifier: MIT
# What goes with the programs: the licence, the changelog and the manual
# pages.  Each component gets share/doc/<its Debian package>/copyright
# (Debian's machine-readable form, written from LICENSE, which states the
# years and the text once) and changelog.gz (CHANGELOG.md, gzip -9n), so
# that every package of `cpack -G DEB` carries them, as Debian wants; a
# plain `cmake --install` lays them out the same way.  The manual pages,
# doc/*.N, go gzipped into share/man/manN: section 3 with the headers
# (development), section 1 with the command (tools).  Included after
# packaging.cmake, whose package names it uses.
find_program(DRAVDB_GZIP gzip REQUIRED)

file(READ ${PROJECT_SOURCE_DIR}/LICENSE _dravdb_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT _dravdb_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by the licence's text")
endif()
set(DRAVDB_COPYRIGHT ${CMAKE_MATCH_1})
# A field's text continues on lines that begin with a blank; an empty line
# of it is written " .".
string(STRIP "${CMAKE_MATCH_2}" _dravdb_license_text)
string(REPLACE "\n\n" "\n.\n" _dravdb_license_text "${_dravdb_license_text}")
string(REPLACE "\n" "\n " DRAVDB_LICENSE_TEXT " ${_dravdb_license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/doc/copyright @ONLY)

set(_dravdb_doc_outputs ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/doc/changelog
  COMMAND ${DRAVDB_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md VERBATIM)

foreach(component runtime development tools)
  string(TOUPPER ${component} _upper)
  install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

file(GLOB DRAVDB_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.[0-9])
foreach(page ${DRAVDB_MAN_PAGES})
  get_filename_component(_name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" _section ${_name})
  if(_section STREQUAL "1")
    set(_component tools)
  elseif(_section STREQUAL "3")
    set(_component development)
  else()
    message(FATAL_ERROR "doc/${_name}: no package takes manual pages of section ${_section}")
  endif()
  set(_gz ${PROJECT_BINARY_DIR}/doc/man${_section}/${_name}.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${PROJECT_BINARY_DIR}/doc/man${_section}/${_name}
    COMMAND ${DRAVDB_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/man${_section}/${_name}
    DEPENDS ${page} VERBATIM)
  list(APPEND _dravdb_doc_outputs ${_gz})
  install(FILES ${_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT ${_component})
endforeach()
add_custom_target(dravdb_docs ALL DEPENDS ${_dravdb_doc_outputs})
