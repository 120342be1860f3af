# Host services: plug-in table and updates, firmware update, HTTPS platform requests, SD card;
# the mini-program's file channel and the host's upgrade and configuration orders. The HTTPS
# peer is the simulated cloud's file server.
add_library(corvel_services_testkit STATIC ${CMAKE_CURRENT_SOURCE_DIR}/services_testkit.cpp)
zarn_test_code(corvel_services_testkit)
target_link_libraries(corvel_services_testkit PUBLIC corvel_testkit)
foreach(test test_so_update test_ota test_http_service test_miniapp_file test_backup test_backup_schedule)
  zarn_ns_test(${test} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp LIBS corvel_core corvel_services_testkit)
  target_compile_definitions(${test} PRIVATE ZARN_SIM_FILES="$<TARGET_FILE:zarn_sim_files>")
  add_dependencies(${test} zarn_sim_files)
endforeach()
foreach(test test_sd_card test_handlers_upgrade test_services_threads)
  zarn_unit_test(${test} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp LIBS corvel_core corvel_testkit)
endforeach()
add_dependencies(test_so_update zarn_test_plugin_echo zarn_test_plugin_partial)
target_compile_definitions(test_so_update PRIVATE
  ZARN_TEST_PLUGIN_ECHO="$<TARGET_FILE:zarn_test_plugin_echo>"
  ZARN_TEST_PLUGIN_PARTIAL="$<TARGET_FILE:zarn_test_plugin_partial>")
zarn_tsan_test(test_services_threads)
