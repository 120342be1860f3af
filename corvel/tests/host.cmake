# The host's own services: status push, run information, host commands and requests, device
# check, monitors, restart schedule.
zarn_unit_test(test_host_units SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_host_units.cpp LIBS corvel_core corvel_testkit)
zarn_unit_test(test_host_restart SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_host_restart.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_host_bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_host_bus.cpp LIBS corvel_core corvel_testkit)
# The host link against the simulated cloud; the second with the box's broker down at start.
foreach(test test_host_link test_host_link_late_bus)
  zarn_ns_test(${test} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp LIBS corvel_core corvel_cloud_testkit)
endforeach()
zarn_tsan_test(test_host_units test_host_restart)
