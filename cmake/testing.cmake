# vxr_add_tests(DIR <dir> LIBS <libs...> [LABELS <labels...>])
# Every <dir>/*_test.cpp becomes one GoogleTest program and one CTest test.
# Programs that need an X server, a browser or a network namespace carry the
# label "integration" so `ctest -LE integration` runs the fast suite alone.
function(vxr_add_tests)
  cmake_parse_arguments(T "" "DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endforeach()
endfunction()
