# cmake -DCHECK=<check_layers.cmake> -DCASE_DIR=<tree> -DEXPECT=<pass|fail> -P run_layer_case.cmake
#
# Runs the layer check on a fixture tree (its list in <tree>/layers.cmake) and fails unless the
# check's outcome is EXPECT and the lines it reports, the summary included, are exactly those of
# <tree>/expected.txt, in any order: a check that passes wrongly, fails for another reason, or
# reports a finding too many or too few fails here.

cmake_minimum_required(VERSION 3.25)

foreach(var CHECK CASE_DIR EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_layer_case: ${var} is required")
  endif()
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CASE_DIR}" "-DLAYERS_FILE=${CASE_DIR}/layers.cmake"
          -P "${CHECK}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
)

# lines_of(<out> <text>): the non-empty lines of <text>, with ';' kept out of the list.
function(lines_of out text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(lines "")
  foreach(line IN LISTS text)
    if(NOT line STREQUAL "")
      list(APPEND lines "${line}")
    endif()
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# What the check reports: every line but CMake's own frame around the final error.
lines_of(all "${output}")
set(reported "")
foreach(line IN LISTS all)
  if(NOT line MATCHES "^(CMake Error| )")
    list(APPEND reported "${line}")
  endif()
endforeach()

file(READ "${CASE_DIR}/expected.txt" expected_text)
lines_of(expected_all "${expected_text}")
set(expected "")
foreach(line IN LISTS expected_all)
  if(NOT line MATCHES "^#")
    list(APPEND expected "${line}")
  endif()
endforeach()

set(problems "")
if(EXPECT STREQUAL "fail" AND result EQUAL 0)
  list(APPEND problems "the check passed; it should have failed")
elseif(EXPECT STREQUAL "pass" AND NOT result EQUAL 0)
  list(APPEND problems "the check failed (${result}); it should have passed")
endif()
foreach(line IN LISTS expected)
  if(NOT line IN_LIST reported)
    list(APPEND problems "missing: ${line}")
  endif()
endforeach()
foreach(line IN LISTS reported)
  if(NOT line IN_LIST expected)
    list(APPEND problems "unexpected: ${line}")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " problems)
  message(FATAL_ERROR "layer fixture ${CASE_DIR}:\n  ${problems}\nthe check printed:\n${output}")
endif()
message(STATUS "layer fixture ${CASE_DIR}: ${EXPECT}s as expected")
