# Shared helpers for the module CMakeLists files.

# Warnings for our own targets; -Werror is a switch CI turns on.
function(tidewell_warnings target)
  # -Wno-restrict: GCC 12 at -O3 reports `"literal" + std::string` as an overlapping memcpy
  # (GCC bug 105329), a false positive in the standard library's own code.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                         -Wno-missing-field-initializers -Wno-restrict)
  if(TIDEWELL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tidewell_library(NAME tw_core SOURCES a.cpp b.cpp DEPS lib...)
# A static library of one module; its public headers are reached as "module/file.h" from src/.
function(tidewell_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  tidewell_warnings(${ARG_NAME})
  set_property(GLOBAL APPEND PROPERTY TIDEWELL_LIBS ${ARG_NAME})
endfunction()

# tidewell_test(NAME core_config_test SOURCES ../../tests/unit/config_test.cpp DEPS tw_core)
# One GoogleTest executable, registered with CTest (label "unit").
function(tidewell_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
  tidewell_warnings(${ARG_NAME})
  include(GoogleTest)
  gtest_discover_tests(${ARG_NAME} PROPERTIES LABELS unit
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} DISCOVERY_TIMEOUT 60)
endfunction()
