# The CAN side's application: its publishers and its scan and push timers in-process (captured
# publishes, an injected clock, the test plug-in under a temporary box root), and the request
# handlers end to end with the whole bridge, a real broker and simulated units in the test's
# own namespaces.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_canapp_publish.cpp)
  zarn_unit_test(test_kestrin_canapp_publish
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_canapp_publish.cpp LIBS kestrin_libs)
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_canapp_timer.cpp)
  zarn_unit_test(test_kestrin_canapp_timer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_canapp_timer.cpp LIBS kestrin_libs zarn_sim_can)
  target_compile_definitions(test_kestrin_canapp_timer PRIVATE
    ZARN_CAN_TEST_PLUGIN_DIR="${ZARN_CAN_TEST_PLUGIN_DIR}")
  add_dependencies(test_kestrin_canapp_timer zarn_can_test_plugins)
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_canapp_bridge.cpp)
  zarn_ns_test(test_kestrin_canapp_bridge
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_canapp_bridge.cpp LIBS kestrin_libs zarn_sim_can)
  target_compile_definitions(test_kestrin_canapp_bridge PRIVATE
    ZARN_CAN_TEST_PLUGIN_DIR="${ZARN_CAN_TEST_PLUGIN_DIR}")
  add_dependencies(test_kestrin_canapp_bridge zarn_can_test_plugins)
endif()
