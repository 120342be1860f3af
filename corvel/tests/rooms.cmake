# User timers, rooms, scenes, notices and the app service's persistence topics.
zarn_unit_test(test_timer_app SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_timer_app.cpp LIBS corvel_core corvel_testkit)
