# Sub-device control: fan-out, binCmd retry list, UDP sub-device commands.
zarn_unit_test(test_subdev SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_subdev.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_subdev_lan SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_subdev_lan.cpp LIBS corvel_core corvel_testkit)
