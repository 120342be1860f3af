# Status reports and status queries.
zarn_unit_test(test_handlers_status SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_handlers_status.cpp
               LIBS corvel_core corvel_testkit)
