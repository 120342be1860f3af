# Binding and pairing, host state, device list synchronisation, sub-sub-devices.
zarn_ns_test(test_bind SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bind.cpp LIBS corvel_core corvel_testkit)
zarn_unit_test(test_devsync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_devsync.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_bind_lan SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bind_lan.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_bind_reset SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bind_reset.cpp LIBS corvel_core corvel_testkit)
