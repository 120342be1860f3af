# Start-up and supervision of the bus bridge: the shared parts of its record, the host-id wait
# and the heartbeat in-process, and the whole program as a black box in the test's namespaces.

zarn_ns_test(test_kestrin_startup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_startup.cpp LIBS kestrin_libs)
if(TARGET kestrin)
  add_dependencies(test_kestrin_startup kestrin)
  target_compile_definitions(test_kestrin_startup PRIVATE KESTRIN_BIN="$<TARGET_FILE:kestrin>")
endif()
