# Host services of the box's own hardware and stores: the configuration key, the status LEDs, the
# Redis store, the factory mode and test, the socket event bus subscribers and queries, and the
# standby waits.
add_library(corvel_selmo_testkit STATIC ${CMAKE_CURRENT_SOURCE_DIR}/selmo_testkit.cpp)
zarn_test_code(corvel_selmo_testkit)
target_link_libraries(corvel_selmo_testkit PUBLIC corvel_services_testkit)
target_compile_definitions(corvel_selmo_testkit PUBLIC ZARN_SIM_EVENTBUS="$<TARGET_FILE:zarn_sim_eventbus>")
foreach(test test_leds test_key test_uds_select test_services_rest)
  zarn_unit_test(${test} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp LIBS corvel_core corvel_selmo_testkit)
  add_dependencies(${test} zarn_sim_eventbus)
endforeach()
zarn_ns_test(test_redis SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_redis.cpp LIBS corvel_core corvel_selmo_testkit)
target_compile_definitions(test_redis PRIVATE ZARN_HOST_LUA="${CMAKE_SOURCE_DIR}/corvel/lua/host.lua")
zarn_ns_test(test_factory SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_factory.cpp LIBS corvel_core corvel_selmo_testkit)
add_dependencies(test_factory zarn_sim_eventbus)
# The standby waits: the simulated event bus's "/parameter" subscriber and timer list, the
# box's broker for what the timer sync asks the peers.
zarn_ns_test(test_standby SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_standby.cpp LIBS corvel_core corvel_selmo_testkit)
add_dependencies(test_standby zarn_sim_eventbus)
zarn_ns_test(test_key_bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_key_bus.cpp LIBS corvel_core corvel_selmo_testkit)
zarn_tsan_test(test_leds test_key test_standby test_services_rest)
# The factory check's default scene through kestrin (as the box runs it) to simulated CAN units
# and an RS-485 line.
zarn_ns_test(test_factory_scene SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_factory_scene.cpp
             LIBS corvel_core corvel_selmo_testkit zarn_sim_can zarn_sim_rs485 TIMEOUT 400)
target_compile_definitions(test_factory_scene PRIVATE KESTRIN_BIN="$<TARGET_FILE:kestrin>"
                           ZARN_LIB60="$<TARGET_FILE:zarn_plugin_lib60>")
add_dependencies(test_factory_scene kestrin zarn_plugin_lib60)
