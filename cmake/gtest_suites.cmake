# mw_gtest_suites(<target> [PROPERTIES <test properties...>])
# One CTest entry per GoogleTest suite of a test program, named <target>.<suite>, running the
# suite's cases in one process. A process per case paid the sanitizers' start (0.2-1.6 s of CPU
# each) more than 700 times a run; a suite's cases share their fixtures and are written to run
# together, as GoogleTest runs them by default. The suites are listed from the program after each
# build; the properties are applied when CTest reads the tests, so editing them needs no rebuild.
set(MW_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)
function(mw_gtest_suites target)
  cmake_parse_arguments(G "" "" "PROPERTIES" ${ARGN})
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  # Each value one bracket argument, so that lists (';') stay whole.
  set(keys TIMEOUT ENVIRONMENT FIXTURES_REQUIRED RESOURCE_LOCK PROCESSORS COST RUN_SERIAL LABELS)
  set(props "TIMEOUT 300")
  set(key "")
  set(value "")
  foreach(p IN LISTS G_PROPERTIES ITEMS _END_)
    if(p IN_LIST keys OR p STREQUAL "_END_")
      if(key)
        string(APPEND props " ${key} [==[${value}]==]")
      endif()
      set(key ${p})
      set(value "")
    elseif(value STREQUAL "")
      set(value "${p}")
    else()
      string(APPEND value ";${p}")
    endif()
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BIN=$<TARGET_FILE:${target}> -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -D OUT=${list_file} -P ${MW_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file} VERBATIM)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[${list_file}]==])
  include([==[${list_file}]==])
  foreach(suite IN LISTS mw_suites)
    add_test(${target}.\${suite} [==[$<TARGET_FILE:${target}>]==] --gtest_filter=\${suite}.*)
    set_tests_properties(${target}.\${suite} PROPERTIES WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] ${props})
  endforeach()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
