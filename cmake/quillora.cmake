# Shared helpers for the module CMakeLists files.

# Warnings and include root for project code. Third-party headers come in as SYSTEM includes
# through their imported targets, so -Werror applies to our code only.
function(quillora_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
endfunction()

# quillora_add_library(name SOURCES ... [DEPS ...])
# A static library of a module folder (a folder builds one or a few).
function(quillora_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  quillora_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quillora_use_pch(${name} library)
  # The program's libraries, for the `libraries` target; test support is not among them.
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT dir MATCHES "^testing(/|$)|(^|/)tests(/|$)")
    set_property(GLOBAL APPEND PROPERTY QUILLORA_LIBRARIES ${name})
  endif()
endfunction()

# quillora_add_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [WRAPPER cmd...]
#                   [SINGLE_THREADED])
# A GoogleTest executable registered as one CTest entry. WRAPPER runs the test binary under
# a script that brings up a real service (sound server, keyring) around it. SINGLE_THREADED marks
# a suite whose code and test start no thread and share nothing between threads: a build with
# QUILLORA_CONCURRENT_TESTS_ONLY (the ThreadSanitizer build, which has nothing to find there)
# leaves it out.
option(QUILLORA_CONCURRENT_TESTS_ONLY "Leave out the suites marked SINGLE_THREADED" OFF)
function(quillora_add_test name)
  if(NOT QUILLORA_TESTS OR QUILLORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "SINGLE_THREADED" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAPPER" ${ARGN})
  if(ARG_SINGLE_THREADED AND QUILLORA_CONCURRENT_TESTS_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quillora_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  quillora_use_pch(${name} test)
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
  # The sound-server suites capture in real time: on a small machine under TSan, other suites
  # running beside them starve the capture threads and the server. They run alone.
  if("pulseaudio" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# quillora_relative_path_definition(target MACRO path)
# Defines MACRO for `target` as the string of `path` (which may be a generator expression) relative
# to the directory of the target's own file, for `quillora::testing::beside_this_program`: the
# compile line then holds no path of this checkout, and the compiler cache serves it to a clone at
# another path.
function(quillora_relative_path_definition target macro path)
  target_compile_definitions(${target} PRIVATE
    "${macro}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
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

# Precompiled headers for the modules heavy with Boost.Asio and Beast: one precompiled header per
# kind (libraries, tests) per build directory, reused by every target of QUILLORA_PCH_DIRS.
# Boost.JSON, Boost.URL and Asio's TLS headers stay out: their users differ in the macros those
# headers read (a precompiled header is valid only where they match), and the TLS headers make
# every source that includes them need OpenSSL at link time.
# Off by default: measured on runtime_test and its library (release, no ccache, same machine
# load), it cost 257 s user + 106 s sys against 211 s + 28 s without. The headers come to 250 to
# 320 MB, and loading them in every source costs more than the parsing they save, because these
# sources spend most of their time instantiating and optimising templates, not parsing.
option(QUILLORA_PCH "Use precompiled headers for the Asio and Beast heavy modules" OFF)
set(QUILLORA_PCH_DIRS backend/net backend/stt backend/runtime testing)

set(quillora_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <functional> <memory>
  <mutex> <optional> <string> <string_view> <thread> <utility> <variant> <vector>
  <boost/system/result.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
)

# Makes the two donor targets whose precompiled headers the others reuse. Called once, before the
# module folders.
function(quillora_add_pch_donors)
  if(NOT QUILLORA_PCH OR QUILLORA_FUZZ)
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/quillora_pch_donor.cpp")
  file(WRITE "${source}" "// Empty: the target exists for its precompiled header.\n")
  add_library(quillora_pch_library STATIC "${source}")
  quillora_target_defaults(quillora_pch_library)
  target_link_libraries(quillora_pch_library PRIVATE Boost::headers Threads::Threads)
  target_precompile_headers(quillora_pch_library PRIVATE ${quillora_pch_headers})
  if(QUILLORA_TESTS)
    add_library(quillora_pch_test STATIC "${source}")
    quillora_target_defaults(quillora_pch_test)
    target_link_libraries(quillora_pch_test PRIVATE Boost::headers Threads::Threads GTest::gmock
                                                    GTest::gtest)
    target_precompile_headers(quillora_pch_test PRIVATE ${quillora_pch_headers} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endfunction()

# Gives `target` the precompiled header of `kind` (library or test) when it lives in one of
# QUILLORA_PCH_DIRS.
function(quillora_use_pch target kind)
  if(NOT TARGET quillora_pch_${kind})
    return()
  endif()
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(pch_dir IN LISTS QUILLORA_PCH_DIRS)
    if(dir STREQUAL pch_dir OR dir MATCHES "^${pch_dir}/")
      target_precompile_headers(${target} REUSE_FROM quillora_pch_${kind})
      return()
    endif()
  endforeach()
endfunction()

# quillora_unity_batches(dir)
# Gives every target defined in `dir` and below its unity batches: files in the build tree, one
# per batch of at most UNITY_BUILD_BATCH_SIZE (default CMAKE_UNITY_BUILD_BATCH_SIZE) C++ sources
# in the order the target lists them, each including its sources by a path relative to itself.
# The batched sources leave the target's SOURCES, so they are compiled only through their batch.
# Sources marked SKIP_UNITY_BUILD_INCLUSION, sources with compile flags, options, definitions or
# include directories of their own (CMake's own batches leave those out too), generated sources
# (the target must keep them, so that they are generated) and non-C++ sources stay as they are.
# A batch is written only when its text changes, so reconfiguring rebuilds nothing. Called once,
# at the end of the top-level CMakeLists.txt, when every target exists.
function(quillora_unity_batches dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    quillora_unity_batch_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quillora_unity_batches("${subdir}")
  endforeach()
endfunction()

function(quillora_unity_batch_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity STREQUAL "unity-NOTFOUND" AND NOT unity)
    return()
  endif()
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT size)
    set(size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(batch_dir "${binary_dir}/unity/${target}")
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      list(APPEND kept "${source}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
    get_source_file_property(skip "${path}" DIRECTORY "${source_dir}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated "${path}" DIRECTORY "${source_dir}" GENERATED)
    get_source_file_property(options "${path}" DIRECTORY "${source_dir}" COMPILE_OPTIONS)
    get_source_file_property(definitions "${path}" DIRECTORY "${source_dir}" COMPILE_DEFINITIONS)
    get_source_file_property(flags "${path}" DIRECTORY "${source_dir}" COMPILE_FLAGS)
    get_source_file_property(includes "${path}" DIRECTORY "${source_dir}" INCLUDE_DIRECTORIES)
    if(NOT path MATCHES "\\.(cpp|cxx|cc)$" OR skip OR generated OR options OR definitions OR flags
       OR includes)
      list(APPEND kept "${source}")
    else()
      list(APPEND batched "${path}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(index 0)
  set(text "")
  set(in_batch 0)
  set(batch_files)
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative "${batch_dir}" "${path}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL size)
      file(CONFIGURE OUTPUT "${batch_dir}/batch_${index}.cpp" CONTENT "${text}" @ONLY)
      list(APPEND batch_files "${batch_dir}/batch_${index}.cpp")
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT "${batch_dir}/batch_${index}.cpp" CONTENT "${text}" @ONLY)
    list(APPEND batch_files "${batch_dir}/batch_${index}.cpp")
  endif()
  set_target_properties(${target} PROPERTIES SOURCES "${kept};${batch_files}" UNITY_BUILD OFF)
endfunction()
