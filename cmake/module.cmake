# mw_module(NAME <target> [PCH base|asio] [DEPS <libs...>] [TEST_DEPS <libs...>]
#           [UNITY_SEPARATE <test files...>])
# A library whose face is include/, whose code is src/*.cpp and whose unit tests are
# tests/*_test.cpp, all found by glob so that modules grow without touching each other's lists.
# PCH names the precompiled header of its sources (asio: a module built with Asio); its tests
# get the same one with GoogleTest added.
# Test programs can compile as unity batches: each test file parses GoogleTest, gmock and its
# module's headers again. Batches of eight cut the compile CPU of the runner's and the workflow's
# tests from 712 s to 304 s. Files that define the same file-local names as another test file of
# their program cannot share a unity file: mw_unity's SEPARATE lists them, and they compile alone.
# Off until a whole suite has run green with it on.
option(MW_UNITY_TESTS "Compile the test programs as unity batches" OFF)
set(MW_UNITY_BATCH 8 CACHE STRING "Test files per unity batch")
function(mw_unity target)
  cmake_parse_arguments(U "" "" "SEPARATE" ${ARGN})
  if(NOT MW_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MW_UNITY_BATCH})
  foreach(f ${U_SEPARATE})
    set_source_files_properties(${f} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

function(mw_module)
  cmake_parse_arguments(M "" "NAME;PCH" "DEPS;TEST_DEPS;UNITY_SEPARATE" ${ARGN})
  if(NOT M_PCH)
    set(M_PCH base)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # A module whose first files are still to come: an empty library keeps its dependents linking.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}_empty.cpp)
    file(WRITE ${empty} "// ${M_NAME} has no sources yet.\n")
    set(srcs ${empty})
  endif()
  add_library(${M_NAME} STATIC ${srcs})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  mw_use_pch(${M_NAME} ${M_PCH})
  if(MW_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${M_NAME}_tests ${tests})
      target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${M_NAME}_tests PRIVATE MW_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      mw_use_pch(${M_NAME}_tests ${M_PCH}_test)
      mw_unity(${M_NAME}_tests SEPARATE ${M_UNITY_SEPARATE})
      mw_gtest_suites(${M_NAME}_tests)
    endif()
  endif()
endfunction()
