# SPDX-License-Identifier: MIT
# Compiles SOURCE, a translation unit that includes one public header
# alone (twice, so that its include guard is tried too), with CXX and
# FLAGS, the folders INCLUDES on the include path.
#
#   BELOW unset: the header must compile, without a diagnostic.
#   BELOW set:   FLAGS name a standard below C++20, and the compile must
#                fail with exactly one error, the #error of dravdb/config.hpp
#                that says what is needed, and nothing else (no warning, no
#                second error from the code behind it).
set(include_flags)
foreach(dir ${INCLUDES})
  list(APPEND include_flags -I${dir})
endforeach()
# LC_ALL=C: the diagnostics' words in English, whatever the locale.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CXX} ${FLAGS} ${include_flags} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(NOT BELOW)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "${SOURCE} must compile alone and quietly with ${CXX} ${FLAGS}:\n${out}")
  endif()
  return()
endif()

set(expected "dravdb.hpp needs C++20: compile with -std=c++20 or later")
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled with ${CXX} ${FLAGS}, but must stop at the C++20 #error")
endif()
# The diagnostic lines, one list entry each (a ';' in one would split it);
# the source line that GCC and clang echo under the #error holds no
# "error:".
string(REPLACE ";" "," shown "${out}")
string(REGEX MATCHALL "[^\n]*(error|warning):[^\n]*" diagnostics "${shown}")
list(LENGTH diagnostics count)
string(FIND "${diagnostics}" "error: " is_error)
string(FIND "${diagnostics}" "${expected}" at)
if(NOT count EQUAL 1 OR is_error EQUAL -1 OR at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} under ${CXX} ${FLAGS} must give the one error \"${expected}\", "
    "and gave ${count} diagnostics:\n${out}")
endif()
