# SPDX-License-Identifier: MIT
# Compiles SOURCE with CXX and FLAGS, with the folders INCLUDES on the
# include path.  CASE empty: the file must compile.  CASE set: the file,
# compiled with -DCASE_<CASE>, must fail with the text of its
# "// CASE <CASE>: text" line in the compiler's output, once that output is
# brought to one form for GCC and clang:
#
#   a diagnostic template   NAME<ARGUMENT, TYPE>
#     GCC:    NAME() [with long unsigned int Argument = 2; Type = long long int]
#     clang:  NAME<2UL, long long>
#   a count diagnostic      NAME<PLACEHOLDERS, ARGUMENTS>, NAME<ARGUMENTS>
#     GCC:    NAME() [with int Placeholders = 3; int Arguments = 1]
#     clang:  NAME<3, 1>
#   type names              clang's spelling: long long, unsigned int,
#                           std::basic_string<char> (no std::__cxx11::),
#                           const char[8] (no blank before [)
#
# so that "INT_tag_takes_an_integer_type_that_fits_int<2, long long>" names
# the diagnostic, the argument's position and its type under either
# compiler.  Other expected texts are matched as they are.
set(include_flags)
foreach(dir ${INCLUDES})
  list(APPEND include_flags -I${dir})
endforeach()
set(defines)
if(CASE)
  set(defines -DCASE_${CASE})
endif()
# LC_ALL=C: GCC quotes with ' then, not with the locale's quotation marks.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CXX} ${FLAGS} ${include_flags} -fsyntax-only ${defines} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(NOT CASE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} must compile without a case (${CXX}):\n${out}")
  endif()
  return()
endif()

# Read whole, not by lines: expected texts may hold ';', a list separator.
file(READ ${SOURCE} text)
string(REGEX MATCH "\n// CASE ${CASE}: *([^\n]*)" found "${text}")
set(expected "${CMAKE_MATCH_1}")
if(expected STREQUAL "")
  message(FATAL_ERROR "no expected text for case ${CASE} in ${SOURCE}")
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "case ${CASE} of ${SOURCE} compiled with ${CXX}, but must not")
endif()

set(shown "${out}")
# GCC's "NAME() [with <type> Argument = N; Type = T]" becomes "NAME<N, T>";
# T ends at the "]'" that closes the quoted function.
string(REGEX REPLACE "\\(\\) \\[with [^=\n]* Argument = ([0-9]+); Type = ([^'\n]*)\\]'" "<\\1, \\2>'"
  shown "${shown}")
# GCC's "NAME() [with int Placeholders = P; int Arguments = A]" becomes
# "NAME<P, A>", and "NAME() [with int Arguments = A]" "NAME<A>".
string(REGEX REPLACE "\\(\\) \\[with int Placeholders = ([0-9]+); int Arguments = ([0-9]+)\\]'" "<\\1, \\2>'"
  shown "${shown}")
string(REGEX REPLACE "\\(\\) \\[with int Arguments = ([0-9]+)\\]'" "<\\1>'" shown "${shown}")
# clang's "NAME<2UL, T>" becomes "NAME<2, T>".
string(REGEX REPLACE "<([0-9]+)UL, " "<\\1, " shown "${shown}")
# GCC's type names in clang's spelling.
string(REPLACE "std::__cxx11::" "std::" shown "${shown}")
string(REPLACE "long long unsigned int" "unsigned long long" shown "${shown}")
string(REPLACE "long unsigned int" "unsigned long" shown "${shown}")
string(REPLACE "short unsigned int" "unsigned short" shown "${shown}")
string(REPLACE "long long int" "long long" shown "${shown}")
string(REPLACE "long int" "long" shown "${shown}")
string(REPLACE "short int" "short" shown "${shown}")
string(REGEX REPLACE "([A-Za-z0-9_>*&]) \\[([0-9]*)\\]" "\\1[\\2]" shown "${shown}")

string(FIND "${shown}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "case ${CASE} of ${SOURCE} failed under ${CXX} without \"${expected}\":\n${out}")
endif()
