# vxr_test_code(<target>)
# A test program's own code is built at -O1: the code under test comes from
# the libraries at the build's level, and -O1 takes a fifth less compile time
# than -O3 on these coroutine- and template-heavy units, which are most of
# the build.
function(vxr_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# vxr_add_tests(DIR <dir> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <secs>])
# Every <dir>/*_test.cpp becomes one GoogleTest program and one CTest test.
# Programs that need an X server, a browser or a network namespace carry the
# label "integration" so `ctest -LE integration` runs the fast suite alone.
# A unit program gets 60 s, an integration program 300 s unless told.
# A program whose every test skipped itself (the core's test main says so)
# shows as skipped, not passed.
function(vxr_add_tests)
  cmake_parse_arguments(T "" "DIR;TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    if(T_LABELS)
      set(T_TIMEOUT 300)
    else()
      set(T_TIMEOUT 60)
    endif()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
    # GoogleTest's EXPECT macros expand to if/else, so the usual
    # `if (x) EXPECT_EQ(...)` of a test is not the ambiguous else this warns of.
    target_compile_options(${name} PRIVATE -Wno-dangling-else)
    vxr_test_code(${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      TIMEOUT ${T_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "vxr-test: every test skipped itself")
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endforeach()
endfunction()

# vxr_test_alone(<program> <Suite.Test>)
# Runs one test of a program as its own CTest test, so that when it cannot
# run on this machine (and skips itself) CTest shows it as skipped; the
# program's own entry runs the rest.
function(vxr_test_alone program test)
  get_test_property(${program} TIMEOUT timeout)
  add_test(NAME ${program}.${test} COMMAND ${program} --gtest_filter=${test})
  set_tests_properties(${program}.${test} PROPERTIES
    TIMEOUT ${timeout}
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  get_test_property(${program} LABELS labels)
  if(labels)
    set_tests_properties(${program}.${test} PROPERTIES LABELS "${labels}")
  endif()
  # The program's own entry leaves out every test run alone (GoogleTest
  # takes one filter, its negative patterns joined by ':').
  set_property(GLOBAL APPEND PROPERTY vxr_alone_${program} ${test})
  get_property(alone GLOBAL PROPERTY vxr_alone_${program})
  list(JOIN alone ":" excluded)
  set_property(TEST ${program} PROPERTY ENVIRONMENT "GTEST_FILTER=-${excluded}")
endfunction()
