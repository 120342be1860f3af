# Host services of the box's own hardware and stores: the configuration key, the status LEDs, the
# Redis store, the factory mode and test, and the socket event bus subscribers and queries.
add_library(corvel_selmo_testkit STATIC ${CMAKE_CURRENT_SOURCE_DIR}/selmo_testkit.cpp)
target_link_libraries(corvel_selmo_testkit PUBLIC corvel_services_testkit)
target_compile_definitions(corvel_selmo_testkit PUBLIC ZARN_SIM_EVENTBUS="$<TARGET_FILE:zarn_sim_eventbus>")
foreach(test test_leds test_key)
  zarn_unit_test(${test} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp LIBS corvel_core corvel_selmo_testkit)
  add_dependencies(${test} zarn_sim_eventbus)
endforeach()
zarn_ns_test(test_redis SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_redis.cpp LIBS corvel_core corvel_selmo_testkit)
target_compile_definitions(test_redis PRIVATE ZARN_HOST_LUA="${CMAKE_SOURCE_DIR}/corvel/lua/host.lua")
