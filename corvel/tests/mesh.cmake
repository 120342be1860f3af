# The mesh component: its stores, timers, send rings and frames, status tables, radio receive
# path and requests as unit tests, and the component with a real broker and the simulated radio
# on a pty in the test namespaces.
add_library(corvel_mesh_testkit STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mesh_testkit.cpp)
zarn_test_code(corvel_mesh_testkit)
target_link_libraries(corvel_mesh_testkit PUBLIC corvel_testkit)
add_dependencies(corvel_mesh_testkit zarn_mesh_light_plugin zarn_mesh_panel_plugin zarn_mesh_curtain_plugin)
target_compile_definitions(corvel_mesh_testkit PUBLIC
  ZARN_MESH_LIGHT_PLUGIN="$<TARGET_FILE:zarn_mesh_light_plugin>"
  ZARN_MESH_PANEL_PLUGIN="$<TARGET_FILE:zarn_mesh_panel_plugin>"
  ZARN_MESH_CURTAIN_PLUGIN="$<TARGET_FILE:zarn_mesh_curtain_plugin>")

foreach(t db timer queue recv status event scene false)
  zarn_unit_test(test_mesh_${t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_mesh_${t}.cpp
                 LIBS corvel_mesh_testkit PkgConfig::SQLITE3)
endforeach()

# A two-key switch panel's plug-in for the status publisher.
add_library(zarn_test_plugin_panel MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugins/zarn_test_plugin_panel.cpp)
target_include_directories(zarn_test_plugin_panel PRIVATE ${CMAKE_SOURCE_DIR}/corvel/src/services)
add_dependencies(test_mesh_event zarn_test_plugin_panel)
target_compile_definitions(test_mesh_event PRIVATE ZARN_TEST_PLUGIN_PANEL="$<TARGET_FILE:zarn_test_plugin_panel>")

# The component as the host runs it, against the simulated radio on a pty.
add_library(corvel_mesh_radio_testkit STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mesh_radio_testkit.cpp)
zarn_test_code(corvel_mesh_radio_testkit)
target_link_libraries(corvel_mesh_radio_testkit PUBLIC corvel_mesh_testkit zarn_sim_radio_lib)
target_include_directories(corvel_mesh_radio_testkit PUBLIC ${CMAKE_SOURCE_DIR}/sim/mesh)
foreach(t radio scene_radio)
  zarn_ns_test(test_mesh_${t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_mesh_${t}.cpp
               LIBS corvel_mesh_radio_testkit TIMEOUT 300)
endforeach()

zarn_unit_test(test_mesh_threads SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_mesh_threads.cpp LIBS corvel_mesh_testkit)
zarn_tsan_test(test_mesh_threads)
