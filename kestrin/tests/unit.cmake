# The CAN unit table and the calls into the CAN converter plug-in; the plug-in tests install
# the test plug-ins of sim/plugins under a temporary box root.
zarn_unit_test(test_kestrin_unit_table
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_unit_table.cpp LIBS kestrin_libs)
zarn_unit_test(test_kestrin_unit_plugin
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_unit_plugin.cpp LIBS kestrin_libs)
target_compile_definitions(test_kestrin_unit_plugin PRIVATE
  ZARN_CAN_TEST_PLUGIN_DIR="${ZARN_CAN_TEST_PLUGIN_DIR}")
add_dependencies(test_kestrin_unit_plugin zarn_can_test_plugins)
