# Device status and presence handlers and device information records.
zarn_unit_test(test_devstatus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_devstatus.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_devstatus_bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_devstatus_bus.cpp
             LIBS corvel_core corvel_testkit)
