# The host's own services: status push, run information, host commands and requests, device
# check, monitors, restart schedule.
zarn_unit_test(test_host_units SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_host_units.cpp LIBS corvel_core corvel_testkit)
zarn_unit_test(test_host_restart SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_host_restart.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_host_bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_host_bus.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_host_link SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_host_link.cpp LIBS corvel_core corvel_testkit)
target_compile_definitions(test_host_link PRIVATE ZARN_SIM_DISPATCH="$<TARGET_FILE:zarn_sim_dispatch>")
add_dependencies(test_host_link zarn_sim_dispatch)
zarn_tsan_test(test_host_units test_host_restart)
