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
endfunction()

# One test executable per test folder; each gtest case is its own ctest test.
function(torvel_test_dir dir label)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs OR (label STREQUAL "gui" AND NOT TORVEL_BUILD_GUI_TESTS))
    return()
  endif()
  get_filename_component(leaf ${dir} NAME)
  set(exe ${label}_${leaf})
  add_executable(${exe} ${srcs})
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
