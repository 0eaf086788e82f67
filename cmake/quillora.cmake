# Shared helpers for the module CMakeLists files.

# Warnings and include root for project code. Third-party headers come in as SYSTEM includes
# through their imported targets, so -Werror applies to our code only.
function(quillora_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
endfunction()

# quillora_add_library(name SOURCES ... [DEPS ...])
# One static library per module folder.
function(quillora_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  quillora_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # The program's libraries, for the `libraries` target; test support is not among them.
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT dir MATCHES "^testing(/|$)|(^|/)tests(/|$)")
    set_property(GLOBAL APPEND PROPERTY QUILLORA_LIBRARIES ${name})
  endif()
endfunction()

# quillora_add_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [WRAPPER cmd...])
# A GoogleTest executable registered as one CTest entry. WRAPPER runs the test binary under
# a script that brings up a real service (sound server, keyring) around it.
function(quillora_add_test name)
  if(NOT QUILLORA_TESTS OR QUILLORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quillora_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  set(labels ${ARG_LABELS})
  get_filename_component(module "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests$")
    get_filename_component(parent "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
    get_filename_component(module "${parent}" NAME)
  endif()
  list(APPEND labels ${module})
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endfunction()

# quillora_add_fuzzer(name SOURCES ... [DEPS ...])
# A libFuzzer target, built only in the fuzz preset (clang with -fsanitize=fuzzer).
function(quillora_add_fuzzer name)
  if(NOT QUILLORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quillora_target_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # scripts/test.sh runs every fuzz_* at the top of the build directory.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY QUILLORA_FUZZERS ${name})
endfunction()

# quillora_add_bench(name SOURCES ... [DEPS ...])
function(quillora_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quillora_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QUILLORA_BENCHES ${name})
endfunction()
