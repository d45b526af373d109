# Compiles SOURCE with FLAGS.  CASE empty: the file must compile.  CASE set:
# the file, compiled with -DCASE_<CASE>, must fail with the text of its
# "// CASE <CASE>: text" line in the compiler's output.
set(defines)
if(CASE)
  set(defines -DCASE_${CASE})
endif()
execute_process(
  COMMAND ${CXX} ${FLAGS} -I${INCLUDE} -fsyntax-only ${defines} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(NOT CASE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} must compile without a case:\n${out}")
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
  message(FATAL_ERROR "case ${CASE} of ${SOURCE} compiled, but must not")
endif()
string(FIND "${out}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "case ${CASE} of ${SOURCE} failed without \"${expected}\":\n${out}")
endif()
