# Converter plug-in calls and plug-in commands for LAN sub-devices, with small test plug-ins of
# their own (plugins/) besides the simulated LAN sub-device's lib30001.so.
foreach(kind echo sized gate partial)
  add_library(zarn_test_plugin_${kind} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugins/zarn_test_plugin_${kind}.cpp)
  target_include_directories(zarn_test_plugin_${kind} PRIVATE ${CMAKE_SOURCE_DIR}/corvel/src/services)
endforeach()

zarn_unit_test(test_plugin_calls SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_plugin_calls.cpp
               LIBS corvel_core corvel_testkit)
zarn_unit_test(test_udpdev_cmd SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_udpdev_cmd.cpp
               LIBS corvel_core corvel_testkit)
foreach(test test_plugin_calls test_udpdev_cmd)
  add_dependencies(${test} zarn_test_plugin_echo zarn_test_plugin_sized zarn_test_plugin_gate
                   zarn_test_plugin_partial zarn_lansub_plugin)
  target_compile_definitions(${test} PRIVATE
    ZARN_TEST_PLUGIN_ECHO="$<TARGET_FILE:zarn_test_plugin_echo>"
    ZARN_TEST_PLUGIN_SIZED="$<TARGET_FILE:zarn_test_plugin_sized>"
    ZARN_TEST_PLUGIN_GATE="$<TARGET_FILE:zarn_test_plugin_gate>"
    ZARN_TEST_PLUGIN_PARTIAL="$<TARGET_FILE:zarn_test_plugin_partial>"
    ZARN_LANSUB_PLUGIN="$<TARGET_FILE:zarn_lansub_plugin>")
endforeach()
