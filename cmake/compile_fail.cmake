# SPDX-License-Identifier: MIT
# Tests of snippets that must not compile.  Users build the C++ header with
# GCC or with clang, so every case runs under each that is found.

# dravdb_find_test_compilers(<kinds-var> <compilers-var>)
#
# Sets <kinds-var> to the kinds of C++ compiler found (gcc, clang; at most
# one of each, the build's own compiler first) and <compilers-var> to
# their paths, in the same order.  Warns about a kind not found: the tests
# then run without it.
function(dravdb_find_test_compilers kinds_var compilers_var)
  set(kinds "")
  set(compilers "")
  foreach(candidate ${CMAKE_CXX_COMPILER} g++ clang++-14 clang++)
    unset(found)
    find_program(found NAMES ${candidate} NO_CACHE)
    if(NOT found)
      continue()
    endif()
    execute_process(COMMAND ${found} --version OUTPUT_VARIABLE version ERROR_QUIET)
    if(version MATCHES "clang version")
      set(kind clang)
    elseif(version MATCHES "Free Software Foundation")
      set(kind gcc)
    else()
      continue()
    endif()
    if(NOT kind IN_LIST kinds)
      list(APPEND kinds ${kind})
      list(APPEND compilers ${found})
    endif()
  endforeach()
  foreach(kind gcc clang)
    if(NOT kind IN_LIST kinds)
      message(WARNING "no ${kind} C++ compiler found: the compile-fail tests run without it")
    endif()
  endforeach()
  set(${kinds_var} ${kinds} PARENT_SCOPE)
  set(${compilers_var} ${compilers} PARENT_SCOPE)
endfunction()

# dravdb_add_compile_fail_tests(<folder> KINDS <kind>... COMPILERS <path>...
#                               INCLUDES <dir>...)
#
# For each compiler (KINDS and COMPILERS as dravdb_find_test_compilers
# gives them), each "// CASE name: text" line of a file <folder>/<stem>.cpp
# is one test, compile_fail.<kind>.<stem>.<name>, that compiles the file
# with -DCASE_name, C++20 and -Wall -Wextra -Werror, the INCLUDES folders on
# the include path, and passes when the compiler refuses it with the text in
# its diagnostics (<folder>/check.cmake does the compiling and says how
# GCC's and clang's wording are brought to one form).  One more test per
# file, compile_fail.<kind>.<stem>.baseline, compiles it without a case and
# must succeed, so that a refusal always comes from the case.
function(dravdb_add_compile_fail_tests folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "KINDS;COMPILERS;INCLUDES")
  list(LENGTH arg_KINDS kinds)
  list(LENGTH arg_COMPILERS compilers)
  if(arg_UNPARSED_ARGUMENTS OR NOT kinds EQUAL compilers)
    message(FATAL_ERROR "usage: dravdb_add_compile_fail_tests(<folder> KINDS <kind>... COMPILERS <path>... "
                        "INCLUDES <dir>...), as many kinds as compilers")
  endif()
  get_filename_component(folder ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  list(JOIN arg_INCLUDES "$<SEMICOLON>" includes)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  foreach(kind cxx IN ZIP_LISTS arg_KINDS arg_COMPILERS)
    foreach(source ${sources})
      get_filename_component(stem ${source} NAME_WE)
      file(STRINGS ${source} case_lines REGEX "^// CASE [A-Za-z0-9_]+:")
      set(common -DCXX=${cxx} -DSOURCE=${source} -DINCLUDES=${includes}
        -DFLAGS=-std=c++20$<SEMICOLON>-Wall$<SEMICOLON>-Wextra$<SEMICOLON>-Werror)
      add_test(NAME compile_fail.${kind}.${stem}.baseline
        COMMAND ${CMAKE_COMMAND} ${common} -DCASE= -P ${folder}/check.cmake)
      foreach(line ${case_lines})
        string(REGEX REPLACE "^// CASE ([A-Za-z0-9_]+):.*" "\\1" case ${line})
        add_test(NAME compile_fail.${kind}.${stem}.${case}
          COMMAND ${CMAKE_COMMAND} ${common} -DCASE=${case} -P ${folder}/check.cmake)
      endforeach()
    endforeach()
  endforeach()
endfunction()
