# Compiles SOURCE, a translation unit that includes one public header
# alone (twice, so that its include guard is tried too), with CXX and
# FLAGS, the folders INCLUDES on the include path: it must compile without
# a diagnostic.
set(include_flags)
foreach(dir ${INCLUDES})
  list(APPEND include_flags -I${dir})
endforeach()
# LC_ALL=C: the diagnostics' words in English, whatever the locale.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CXX} ${FLAGS} ${include_flags} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "${SOURCE} must compile alone and quietly with ${CXX} ${FLAGS}:\n${out}")
endif()
