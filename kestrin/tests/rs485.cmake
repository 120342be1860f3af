# The RS-485 side: the Modbus link on pseudo-terminals (frames, CRC, receiver, queue), the
# devices and request handlers against the simulated lines in memory behind the real worker, a
# libmodbus RTU server as an independent peer, and the whole side with a real broker in the
# test's own namespaces.
zarn_unit_test(test_kestrin_rs485_link
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_rs485_link.cpp LIBS kestrin_libs zarn_sim_rs485)
zarn_unit_test(test_kestrin_rs485_devices
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_rs485_devices.cpp LIBS kestrin_libs zarn_sim_rs485)
if(TARGET zarn_sim_modbus_peer)
  zarn_unit_test(test_kestrin_rs485_peer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_rs485_peer.cpp LIBS kestrin_libs zarn_sim_modbus_peer)
endif()
zarn_ns_test(test_kestrin_rs485_bridge
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_rs485_bridge.cpp LIBS kestrin_libs zarn_sim_rs485 TIMEOUT 500)
zarn_tsan_test(test_kestrin_rs485_devices test_kestrin_rs485_link)
