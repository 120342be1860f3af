# The mesh component: its stores, timers, send rings and frames, status tables, radio receive
# path and requests as unit tests, and the component with a real broker and the simulated radio
# on a pty in the test namespaces.
add_library(corvel_mesh_testkit STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mesh_testkit.cpp)
target_link_libraries(corvel_mesh_testkit PUBLIC corvel_testkit)
add_dependencies(corvel_mesh_testkit zarn_mesh_light_plugin)
target_compile_definitions(corvel_mesh_testkit PUBLIC
  ZARN_MESH_LIGHT_PLUGIN="$<TARGET_FILE:zarn_mesh_light_plugin>")

foreach(t db timer queue recv status)
  zarn_unit_test(test_mesh_${t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_mesh_${t}.cpp
                 LIBS corvel_mesh_testkit PkgConfig::SQLITE3)
endforeach()
