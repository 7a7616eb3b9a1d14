# Library headers most of our sources parse: compiled once, in the first library, and reused by the
# others (they share its flags). Only library headers, so editing our own never rebuilds it.
set(TORVEL_PCH
  <nlohmann/json.hpp>
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <system_error> <utility> <vector>)

# The first target asking for the header list named `list` compiles it; later ones reuse that
# precompiled header.
function(torvel_shared_pch target list)
  get_property(owner GLOBAL PROPERTY ${list}_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${${list}})
    set_property(GLOBAL PROPERTY ${list}_OWNER ${target})
  endif()
endfunction()

# One static library per source folder: every .cpp below the folder belongs to it,
# so adding a file never means editing a shared list.
function(torvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/src/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  torvel_shared_pch(${name} TORVEL_PCH)
endfunction()

# Headers nearly every test file parses: compiled once, in the first test executable, and reused by
# the others (they share its flags). Only library headers, so editing our own never rebuilds it.
set(TORVEL_TEST_PCH ${TORVEL_PCH} <gtest/gtest.h> <cstdlib> <fstream> <sstream> <thread>)

# Every test executable goes through here: it gets the shared precompiled header.
function(torvel_test_executable exe)
  add_executable(${exe} ${ARGN})
  # Test code is compiled far more than it runs: unoptimised, whatever the preset (the
  # libraries under test keep the preset's level). Its precompiled header follows.
  target_compile_options(${exe} PRIVATE -O0)
  # All of an executable's test files in one compilation: each file alone spent more than half
  # its compile loading the precompiled header and instantiating the same templates again.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  torvel_shared_pch(${exe} TORVEL_TEST_PCH)
endfunction()

# One test executable per test folder; each gtest case is its own ctest test.
function(torvel_test_dir dir label)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs OR (label STREQUAL "gui" AND NOT TORVEL_BUILD_GUI_TESTS))
    return()
  endif()
  get_filename_component(leaf ${dir} NAME)
  set(exe ${label}_${leaf})
  torvel_test_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE torvel_all torvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    TORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TORVEL_EXE="$<TARGET_FILE:torvel-desktop>")
  add_dependencies(${exe} torvel-desktop)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
