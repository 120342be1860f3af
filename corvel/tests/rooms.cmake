# User timers, rooms, scenes, notices and the app service's persistence topics.
zarn_unit_test(test_timer_app SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_timer_app.cpp LIBS corvel_core corvel_testkit)
zarn_unit_test(test_rooms SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_rooms.cpp LIBS corvel_core corvel_testkit)
add_dependencies(test_rooms zarn_lansub_plugin)
target_compile_definitions(test_rooms PRIVATE ZARN_LANSUB_PLUGIN="$<TARGET_FILE:zarn_lansub_plugin>")
zarn_ns_test(test_rooms_bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_rooms_bus.cpp LIBS corvel_core corvel_testkit)
add_dependencies(test_rooms_bus zarn_sim_scene zarn_lansub_plugin)
target_compile_definitions(test_rooms_bus PRIVATE ZARN_SIM_SCENE="$<TARGET_FILE:zarn_sim_scene>"
                           ZARN_LANSUB_PLUGIN="$<TARGET_FILE:zarn_lansub_plugin>"
                           ZARN_HOST_LUA="${CMAKE_SOURCE_DIR}/corvel/lua/host.lua")
# The test sees every replacement of the room table: the host's calls reach its own functions
# first (C++ names, as the linker knows them).
target_link_options(test_rooms_bus PRIVATE -Wl,--wrap=_Z17product_set_roomsPK14dev_roomlist_ti
                    -Wl,--wrap=_Z19product_clear_roomsv)
zarn_ns_test(test_restart SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_restart.cpp LIBS corvel_core corvel_testkit)
add_dependencies(test_restart corvel)
target_compile_definitions(test_restart PRIVATE CORVEL_BIN="$<TARGET_FILE:corvel>"
                           ZARN_HOST_LUA="${CMAKE_SOURCE_DIR}/corvel/lua/host.lua")
# The timer store is reached by several threads at once.
zarn_tsan_test(test_timer_app)
