# The local-bus client of the bus bridge, against a real broker in the test's namespaces.
zarn_ns_test(test_kestrin_bus SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_bus.cpp LIBS kestrin_libs)
