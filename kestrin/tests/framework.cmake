# Tests of the bus bridge's framework: platform layer, timers, value holders, state machines,
# generic I/O.
foreach(t platform timer tool fsm gio)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_${t}.cpp)
    zarn_unit_test(test_kestrin_${t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kestrin_${t}.cpp
      LIBS kestrin_framework)
  endif()
endforeach()
