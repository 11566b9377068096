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

set(QOR_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()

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
endfunction()

# qor_test(NAME core_tests SOURCES ... DEPS ... LABELS core integration)
# One GoogleTest executable per library, registered with CTest.
function(qor_test)
  cmake_parse_arguments(Q "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${Q_NAME} ${Q_SOURCES})
  target_compile_options(${Q_NAME} PRIVATE ${QOR_WARNINGS})
  target_include_directories(${Q_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${Q_NAME} PRIVATE ${Q_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  gtest_discover_tests(${Q_NAME}
    TEST_LIST ${Q_NAME}_TESTS
    PROPERTIES TIMEOUT ${Q_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # Labels go on in a script of their own, run after discovery: a list passed
  # through the discovery's PROPERTIES loses its separators and keeps only the
  # first label.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${Q_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${Q_NAME}_TESTS)\n"
    "  set_tests_properties(\${${Q_NAME}_TESTS} PROPERTIES LABELS \"${Q_LABELS}\")\n"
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
endfunction()
