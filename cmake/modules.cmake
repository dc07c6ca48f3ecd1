# vxr_core_module(<target> [DIRS <dirs...>] [PUBLIC <libs...>] [PRIVATE <libs...>])
# One subsystem of the core: a library (static; shared in sanitized builds) of
# the .cpp files in the current folder (and in the sub-folders named by DIRS),
# its headers reached as "<folder>/<file>.h" from core/src. PUBLIC names the
# targets its headers need, PRIVATE what only its sources use; together they
# are the edges of the core's dependency graph.
function(vxr_core_module target)
  cmake_parse_arguments(M "" "" "DIRS;PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS M_DIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  add_library(${target} ${VXR_LIBRARY_TYPE} ${sources})
  target_include_directories(${target} PUBLIC ${VXR_CORE_SOURCE_DIR})
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()
