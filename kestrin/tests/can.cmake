# The CAN link: frame conversions, the two transports, the polarity and bit-rate search and the
# driver and protocol hooks, against the simulated bus (sim/can) where a bus is needed.

foreach(t frame transport search hooks)
  zarn_unit_test(test_kestrin_can_${t}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_can_${t}.cpp
    LIBS kestrin_libs zarn_sim_can)
endforeach()
# The link on its own thread, woken by write requests, also runs under ThreadSanitizer.
zarn_tsan_test(test_kestrin_can_hooks)
