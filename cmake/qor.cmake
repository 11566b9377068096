# Shared helpers for the per-folder CMakeLists.txt files.

# CI keeps assert() active in its optimised build: an invariant that breaks
# under test should stop the test, not pass silently.
option(QOR_ASSERTIONS "Keep assert() active in optimised builds" OFF)
if(QOR_ASSERTIONS)
  foreach(lang CXX C)
    foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
      string(REGEX REPLACE "(^| )[-/]DNDEBUG( |$)" " " CMAKE_${lang}_FLAGS_${config}
             "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# Whether this build runs under a sanitizer that keeps memory resident
# (the asan and tsan presets). AddressSanitizer's allocator keeps freed
# blocks in a quarantine, and ThreadSanitizer's shadow memory and access
# history grow with what the process has touched, so resident memory grows
# where the ordinary allocator would hand blocks back: a test's bound on a
# process's memory says nothing there and is skipped (the test still runs).
# Script tests see it as QOR_SANITIZER_KEEPS_MEMORY=1 in their environment.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*(address|thread)")
  set(QOR_SANITIZER_KEEPS_MEMORY 1)
else()
  set(QOR_SANITIZER_KEEPS_MEMORY 0)
endif()

# Asio keeps freed coroutine frames (and handler, cancellation and parallel
# group blocks) in a small per-thread cache, one per kind, for the next
# allocation of that kind. Its default of two blocks is shallower than the
# chain of nested coroutines one API request runs, so the rest of the chain's
# frames went back to the heap each time. Measured on the API server's
# authenticated 404 under callgrind: five aligned heap allocations per
# request with two blocks, two with eight, and 1.4% fewer instructions;
# resident memory per idle connection unchanged. A forwarded request nests
# deeper: with eight blocks, 19 of its frames per request still came from the
# heap; with sixteen none does, and it takes 5 % fewer instructions (the API
# server's 404 is unchanged). Only frames up to 1,020 bytes are kept, so the
# coroutines on those roads keep their frames below that. Sixteen blocks per
# kind is eighty pointers per thread, and at most 16 KiB of kept blocks per
# kind. The value is part of a per-thread structure's layout, so every file
# of every target (libraries, tests, tools) must see the same one: it is
# defined here, before any target is made.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
# Coroutine frames, though, do not go through that cache: they come from
# per-thread size classes (src/boost/frame_pool.hpp), which under load served
# the frames that Asio's cache sent to the heap nine times in ten. The header
# specialises Asio's frame allocation, so every C++ file of every target sees
# it before anything else (a file that did not would pair another allocation
# with its release).
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/src/boost/frame_pool.hpp>")

set(QOR_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Warnings are errors where QOR_WERROR is on: in every build scripts/test and
# scripts/run make (qor_build in scripts/lib/common.sh), which keep the tree
# warning-free.
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()
# GCC 12 reports a false mismatched-new-delete on Asio's coroutine frames (the
# frame's allocator pairs its own operator new and delete): off for every C++
# target, whether or not it takes QOR_WARNINGS. C has no such warning, and GCC
# warns about the option on every C file it is given to.
add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>)

# The linker: lld when it is installed. Linking the test executables against
# the project's static libraries took GNU ld about three times the CPU time of
# lld (6.5 s against 2.4 s for the largest), and a cold build links about a
# hundred and fifty of them.
include(CheckLinkerFlag)
option(QOR_LLD "Link with lld when the compiler accepts it" ON)
if(QOR_LLD)
  check_linker_flag(CXX -fuse-ld=lld QOR_HAVE_LLD)
  if(QOR_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Precompiled headers: the heavy third-party headers most files include
# (Asio/Beast with coroutines, nlohmann json, fmt, GoogleTest), one PCH per
# target, chosen from what the target links. Every file must still include
# what it uses (builds without them check that). Off by default: measured on
# a cold build, loading the large header image in every file cost more CPU
# time than parsing the few headers each file really includes.
option(QOR_PCH "Precompile the heavy common headers" OFF)

set(QOR_PCH_STD <algorithm> <chrono> <expected> <functional> <map> <memory> <optional>
    <string> <string_view> <utility> <variant> <vector>)
set(QOR_PCH_ASIO
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/ssl/context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
    <boost/beast/http/fields.hpp> <boost/beast/http/message.hpp>
    <boost/beast/http/string_body.hpp>)

# Unity builds: each target's files compiled together in batches. The files
# of one folder share most of their heavy headers (Asio, Beast, nlohmann json,
# GoogleTest) and most of the templates instantiated from them (coroutine
# frames, composed operations, handlers); a batch parses and compiles those
# once instead of once per file. Measured on the four files of ingress/watch:
# 108 CPU-s file by file, 52 CPU-s as one batch. CI turns it on (its builds are
# cold); a batch is recompiled whole when one of its files changes, so
# incremental builds keep it off by default, and they still check that every
# file includes what it uses. Batches of sixteen put every target's files in one
# batch today: the eleven targets of nine to fifteen files took about a quarter
# less compiler time as one batch each than as two batches of eight.
option(QOR_UNITY "Compile each target's files in batches (unity build)" OFF)
set(QOR_UNITY_BATCH 16 CACHE STRING "Files per unity batch")
if(QOR_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QOR_UNITY_BATCH})
  # GCC flags a class defined outside the main file that holds a type of the
  # file's anonymous namespace (a coroutine frame, say), since a header's class
  # would break the one-definition rule. In a batch every source file is such
  # an "outside" file, included once, so the warning says nothing there.
  list(APPEND QOR_WARNINGS -Wno-subobject-linkage)
endif()

# Targets compiled file by file even in a unity build, for files that cannot
# share a batch (two files defining a helper of the same name, say). Empty:
# such helpers are declared once in a header or given distinct names instead.
set(QOR_UNITY_OFF)

function(qor_apply_unity_off)
  foreach(target IN LISTS QOR_UNITY_OFF)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()
if(QOR_UNITY)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qor_apply_unity_off)
endif()

# Every target `target` links, directly or through its dependencies' usage
# requirements.
function(qor_link_closure target out)
  set(seen)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(prop IN LISTS props)
      get_target_property(libs ${t} ${prop})
      if(libs)
        foreach(lib IN LISTS libs)
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
          list(APPEND queue ${lib})
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Runs once every target exists (deferred to the end of the top directory).
function(qor_apply_pch target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  # With one or two files the header is parsed about as often without it.
  if(count LESS 3)
    return()
  endif()
  qor_link_closure(${target} closure)
  set(headers ${QOR_PCH_STD})
  if(qor_boost IN_LIST closure)
    list(APPEND headers ${QOR_PCH_ASIO})
  endif()
  if(nlohmann_json::nlohmann_json IN_LIST closure)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(fmt::fmt IN_LIST closure)
    list(APPEND headers <fmt/format.h>)
  endif()
  if(GTest::gtest IN_LIST closure)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

function(qor_pch target)
  if(QOR_PCH)
    # The target name is substituted now: deferred arguments are read late.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL qor_apply_pch [[${target}]])")
  endif()
endfunction()

# qor_library(NAME qor_core SOURCES a.cpp b.cpp DEPS qor_error PUBLIC_DEPS ...)
# Headers live next to the sources; consumers include "core/error.hpp" etc.
function(qor_library)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${Q_NAME} STATIC ${Q_SOURCES})
  target_include_directories(${Q_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${Q_NAME} PRIVATE ${QOR_WARNINGS})
  if(Q_DEPS)
    target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS})
  endif()
  if(Q_PRIVATE_DEPS)
    target_link_libraries(${Q_NAME} PRIVATE ${Q_PRIVATE_DEPS})
  endif()
  qor_pch(${Q_NAME})
endfunction()

# Test code (test executables and the fixture libraries under tests/) is
# compiled with less optimisation than the code it tests: the libraries under
# src/ keep the build type's level, which is what the tests exercise and the
# benchmarks measure, while the test files themselves, mostly template and
# coroutine instantiations, take a fifth to a quarter less compiler time.
# Debug builds keep their own level. Empty: tests use the build type's level.
set(QOR_TEST_OPTIMIZE "-Og" CACHE STRING
    "Optimisation flag for test code in optimised builds (empty: the build type's)")

# The test optimisation level alone: also for the peers under testing/ that
# tests start (control planes, daemons, receivers), though not for those the
# benchmarks measure against (the HTTP/2 relay, the gRPC echo server, the
# generated schema code).
function(qor_test_optimize target)
  if(QOR_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${QOR_TEST_OPTIMIZE}>)
  endif()
endfunction()

# Warnings and the test optimisation level for a target made of test code.
function(qor_test_code target)
  target_compile_options(${target} PRIVATE ${QOR_WARNINGS})
  qor_test_optimize(${target})
endfunction()

# qor_test_library(NAME x SOURCES ... DEPS ...): a fixture shared by several
# test files, compiled once instead of in every file that includes it.
function(qor_test_library)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${Q_NAME} STATIC ${Q_SOURCES})
  target_include_directories(${Q_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  qor_test_code(${Q_NAME})
  target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS} GTest::gtest)
endfunction()

# The test timeout factor (docs/development.md): every wall-clock bound of a
# test, from ctest's TIMEOUT down to a poll's limit inside a test, is written
# for a quiet machine and multiplied by one whole number, so that a slow
# machine makes a run slower instead of red. It is QOR_TEST_TIMEOUT_FACTOR
# from ctest's environment (scripts/test sets it from the build and the
# machine's load); when that is unset, this build's own scale:
# QOR_TEST_TIMEOUT_SCALE, 3 in the sanitizer presets, whose code runs several
# times slower. ctest reads the file below with its test lists: it reads the
# factor by the rule every reader follows (testing/timeout/factor.cmake) and
# puts it in the environment every test starts with, where the tests read it
# (testing/timeout/factor.hpp, factor.py, factor.sh).
if(NOT QOR_TEST_TIMEOUT_SCALE)
  set(QOR_TEST_TIMEOUT_SCALE 1)
endif()
set(QOR_TEST_FACTOR_FILE ${PROJECT_BINARY_DIR}/qor_test_timeout_factor.cmake)
file(WRITE ${QOR_TEST_FACTOR_FILE}
  "set(QOR_TEST_TIMEOUT_SCALE ${QOR_TEST_TIMEOUT_SCALE})\n"
  "include([[${PROJECT_SOURCE_DIR}/testing/timeout/factor.cmake]])\n")

# The bounds of tests added with add_test (the script tests) are scaled too:
# the first qor_test of a folder has the folder's tests and their TIMEOUT
# collected when the folder's CMakeLists.txt ends, and
# qor_scale_test_timeouts, called last, writes them into a script that ctest
# reads after every folder's tests are known.
function(qor_collect_test_timeouts)
  get_property(collecting DIRECTORY PROPERTY QOR_COLLECTS_TIMEOUTS)
  if(NOT collecting)
    set_property(DIRECTORY PROPERTY QOR_COLLECTS_TIMEOUTS ON)
    cmake_language(DEFER CALL qor_collect_folder_timeouts)
  endif()
endfunction()

function(qor_collect_folder_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      message(FATAL_ERROR "test ${test} has no TIMEOUT: give it its bound on a quiet machine")
    endif()
    set_property(GLOBAL APPEND PROPERTY QOR_SCRIPT_TEST_TIMEOUTS "${test}=${timeout}")
  endforeach()
endfunction()

# Called at the end of the top-level CMakeLists.txt. A folder with tests that
# no qor_test collected fails the configuration: its bounds would not scale.
function(qor_scale_test_timeouts)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(tests DIRECTORY ${folder} PROPERTY TESTS)
    get_property(collected DIRECTORY ${folder} PROPERTY QOR_COLLECTS_TIMEOUTS)
    if(tests AND NOT collected)
      message(FATAL_ERROR "${folder} adds tests but no qor_test: call qor_collect_test_timeouts() there")
    endif()
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
  endwhile()
  get_property(pairs GLOBAL PROPERTY QOR_SCRIPT_TEST_TIMEOUTS)
  set(script "include([[${QOR_TEST_FACTOR_FILE}]])\n")
  foreach(pair IN LISTS pairs)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 test)
    list(GET parts 1 timeout)
    string(APPEND script "math(EXPR timeout \"${timeout} * \${QOR_TEST_TIMEOUT_FACTOR}\")\n"
      "set_tests_properties([[${test}]] PROPERTIES TIMEOUT \${timeout})\n")
  endforeach()
  set(scale_file ${PROJECT_BINARY_DIR}/qor_script_test_timeouts.cmake)
  file(WRITE ${scale_file} "${script}")
  # ctest reads a folder's own scripts before the tests it adds, and then its
  # subfolders in order: a last, empty folder reads this one after them all.
  add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/timeouts ${PROJECT_BINARY_DIR}/timeouts)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR}/cmake/timeouts APPEND PROPERTY TEST_INCLUDE_FILES
    ${scale_file})
endfunction()

# qor_test(NAME core_tests SOURCES ... DEPS ... LABELS core integration)
# One GoogleTest executable per library, registered with CTest.
# COST (optional): about how many seconds each of its tests takes on a small
# machine. ctest -j starts the costliest tests first; a fresh checkout has no
# timings of earlier runs, so without it tests start in the order they are
# listed and a slow one listed late runs alone at the end of the suite.
function(qor_test)
  cmake_parse_arguments(Q "" "NAME;TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${Q_NAME} ${Q_SOURCES})
  qor_test_code(${Q_NAME})
  target_include_directories(${Q_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${Q_NAME} PRIVATE ${Q_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  qor_pch(${Q_NAME})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  qor_collect_test_timeouts()
  # The test list is read when ctest starts (and again only after the
  # executable changes), not as a step of the build: a cold build then runs
  # none of the hundred test executables just to list their tests.
  set(cost)
  if(Q_COST)
    set(cost COST ${Q_COST})
  endif()
  math(EXPR discovery_timeout "60 * ${QOR_TEST_TIMEOUT_SCALE}")
  gtest_discover_tests(${Q_NAME}
    TEST_LIST ${Q_NAME}_TESTS
    PROPERTIES TIMEOUT ${Q_TIMEOUT} ${cost}
    DISCOVERY_TIMEOUT ${discovery_timeout}
    DISCOVERY_MODE PRE_TEST)
  # Labels go on in a script of their own, run after discovery: a list passed
  # through the discovery's PROPERTIES loses its separators and keeps only the
  # first label. The same script scales the tests' bound by the test timeout
  # factor of this ctest run.
  # Each label remembers its executables, so a pass over a few labels (the
  # ThreadSanitizer one) builds only what it runs (qor_label_targets).
  foreach(label IN LISTS Q_LABELS)
    set_property(GLOBAL APPEND PROPERTY QOR_TESTS_OF_${label} ${Q_NAME})
  endforeach()
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${Q_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "include([[${QOR_TEST_FACTOR_FILE}]])\n"
    "if(DEFINED ${Q_NAME}_TESTS)\n"
    "  math(EXPR timeout \"${Q_TIMEOUT} * \${QOR_TEST_TIMEOUT_FACTOR}\")\n"
    "  set_tests_properties(\${${Q_NAME}_TESTS} PROPERTIES LABELS \"${Q_LABELS}\" TIMEOUT \${timeout})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# qor_bench(NAME x SOURCES ... DEPS ...): a Google Benchmark executable (not run by ctest).
function(qor_bench)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${Q_NAME} ${Q_SOURCES})
  target_compile_options(${Q_NAME} PRIVATE ${QOR_WARNINGS})
  target_include_directories(${Q_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${Q_NAME} PRIVATE ${Q_DEPS} benchmark::benchmark)
  qor_pch(${Q_NAME})
endfunction()

# qor_label_targets(NAME x LABELS a b ... ALSO tool ...): one target that builds
# the test executables carrying any of the labels, and the programs those tests
# start (the server, the test peers).
function(qor_label_targets)
  cmake_parse_arguments(Q "" "NAME" "LABELS;ALSO" ${ARGN})
  set(deps)
  foreach(label IN LISTS Q_LABELS)
    get_property(tests GLOBAL PROPERTY QOR_TESTS_OF_${label})
    list(APPEND deps ${tests})
  endforeach()
  foreach(tool IN LISTS Q_ALSO)
    if(TARGET ${tool})
      list(APPEND deps ${tool})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  add_custom_target(${Q_NAME})
  if(deps)
    add_dependencies(${Q_NAME} ${deps})
  endif()
endfunction()
