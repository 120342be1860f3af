# Sub-device control: fan-out, binCmd retry list, UDP sub-device commands.
zarn_unit_test(test_subdev SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_subdev.cpp LIBS corvel_core corvel_testkit)
zarn_ns_test(test_subdev_lan SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_subdev_lan.cpp LIBS corvel_core corvel_testkit)
# Idle links from a flooding peer against the box's descriptor limit, with an HTTPS download and
# a broker restart to show what the host still can.
zarn_ns_test(test_lan_flood SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_lan_flood.cpp LIBS corvel_core corvel_services_testkit)
target_compile_definitions(test_lan_flood PRIVATE ZARN_SIM_FILES="$<TARGET_FILE:zarn_sim_files>")
add_dependencies(test_lan_flood zarn_sim_files)
# What many LAN hosts and a forged-address flood can make the host log: the bound of all hosts
# together, the refusals that no flood hides, the summaries that come when the flood stops.
zarn_ns_test(test_lan_log SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_lan_log.cpp LIBS corvel_core corvel_testkit)
