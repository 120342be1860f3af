# Helpers shared by every folder's CMakeLists.

set(ZARN_SOURCE_ROOT ${CMAKE_SOURCE_DIR})
set(ZARN_NSRUN ${CMAKE_SOURCE_DIR}/sim/nsrun)
include(${CMAKE_CURRENT_LIST_DIR}/zarn_test_costs.cmake)

# The cost figure of a test (zarn_test_costs.cmake), if it has one, so ctest starts it early.
function(zarn_test_cost name)
  if(DEFINED ZARN_COST_${name})
    set_tests_properties(${name} PROPERTIES COST ${ZARN_COST_${name}})
  endif()
endfunction()

# zarn_sanitizer_reports_fail(test...)
# In a sanitizer build a test fails when a sanitizer report was made in it, whatever its exit
# status: a report printed by a thread other than the one that ends the process does not reach
# that status, and one made by a program the test started goes wherever that program's output
# goes. Two checks, one list of report lines (zarn_sanitizer_reports.txt): every test runs under
# ZARN_TEST_RUN (sim/testkit/sanrun), which has every sanitizer runtime in the test's process
# tree write its reports to files and fails the test on a report found there; and ctest fails a
# test whose own output holds such a line (a program that writes its reports elsewhere, the
# files sanrun prints).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/zarn_sanitizer_reports.txt ZARN_SANITIZER_REPORTS REGEX "^[^#]")
set(ZARN_TEST_RUN "")
if(ZARN_SANITIZE OR ZARN_TSAN OR ZARN_FUZZ)
  set(ZARN_TEST_RUN ${CMAKE_SOURCE_DIR}/sim/testkit/sanrun ${CMAKE_CURRENT_LIST_DIR}/zarn_sanitizer_reports.txt
                    ${CMAKE_BINARY_DIR}/sanitizer-reports)
endif()
function(zarn_sanitizer_reports_fail)
  if(ZARN_SANITIZE OR ZARN_TSAN OR ZARN_FUZZ)
    set_tests_properties(${ARGN} PROPERTIES FAIL_REGULAR_EXPRESSION "${ZARN_SANITIZER_REPORTS}")
  endif()
endfunction()

# zarn_test_code(target...)
# Test programs and their kits are compiled without optimisation and with line tables only for
# debug information (enough for a sanitizer's or debugger's stack with file and line). They are
# most of the build's compile time (GoogleTest's assertions expand into a great deal of code, and
# optimising it or describing every variable of it buys nothing), while the product code they
# exercise keeps the build type's own flags.
# The fuzzing build instruments everything for coverage; the fuzz targets need that of the
# product code only, so test code is left out of it too.
function(zarn_test_code)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE -O0)
    if(CMAKE_BUILD_TYPE MATCHES "Deb")
      target_compile_options(${t} PRIVATE -g1)
    endif()
    if(ZARN_FUZZ)
      target_compile_options(${t} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
  endforeach()
endfunction()

# zarn_unit_test(name SOURCES ... LIBS ...)
# A plain GoogleTest program run in the build tree. Labelled "unit" and gathered under the target
# unit_tests: the tests that need no namespace, which the aarch64 pass builds and runs under
# user-mode emulation.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
endif()
function(zarn_unit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zarn_testkit zarn_test_main)
  zarn_test_code(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(T_ENV "ZARN_SIM_BIN=${CMAKE_SOURCE_DIR}/sim/bin")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under user-mode emulation a test runs several times slower, and the programs it starts
    # that were built with it go through the emulator too (zarn_test::emulator_for).
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
    list(APPEND T_ENV "ZARN_TEST_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  if(ZARN_TEST_RUN)
    add_test(NAME ${name} COMMAND ${ZARN_TEST_RUN} $<TARGET_FILE:${name}>)
  else()
    # By the target's name, so a cross build's emulator goes in front.
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS unit
    ENVIRONMENT "${T_ENV}")
  zarn_sanitizer_reports_fail(${name})
  zarn_test_cost(${name})
  add_dependencies(unit_tests ${name})
endfunction()

# zarn_ns_test(name SOURCES ... LIBS ...)
# A GoogleTest program run inside fresh network, IPC, PID and mount namespaces
# (sim/nsrun), so its fixed ports and brokers never meet another test's.
function(zarn_ns_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zarn_testkit zarn_test_main)
  zarn_test_code(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${ZARN_TEST_RUN} ${ZARN_NSRUN} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ZARN_SIM_BIN=${CMAKE_SOURCE_DIR}/sim/bin")
  zarn_sanitizer_reports_fail(${name})
  zarn_test_cost(${name})
endfunction()

# zarn_ns_test_part(name part filter)
# Runs the cases of the namespace test name that the GoogleTest filter names as a test of their
# own, name_part, beside the rest, which the test name keeps: for a test whose cases mostly wait
# (on a program's start, its timers), so that its wall time is shared out rather than summed.
function(zarn_ns_test_part name part filter)
  set(env "ZARN_SIM_BIN=${CMAKE_SOURCE_DIR}/sim/bin")
  get_test_property(${name} TIMEOUT timeout)
  add_test(NAME ${name}_${part} COMMAND ${ZARN_TEST_RUN} ${ZARN_NSRUN} $<TARGET_FILE:${name}>
           --gtest_filter=${filter})
  set_tests_properties(${name}_${part} PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${env}")
  zarn_sanitizer_reports_fail(${name}_${part})
  # The filter's cases are left out of the whole run (the environment's filter gives way to one
  # on the command line, as in the part's own run).
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env};GTEST_FILTER=-${filter}")
  zarn_test_cost(${name}_${part})
endfunction()

# zarn_fuzz_target(name SOURCES ... LIBS ... SECONDS n)
# A libFuzzer target; a short run of it is a test. The run starts from the target's seeds, the
# messages in fuzz/seeds/<name>/ beside it, with the tokens of fuzz/<name>.dict, and keeps what
# it finds in a corpus folder of the build tree made afresh for every run (the seed folder comes
# second, so libFuzzer only reads it). What a finding leaves (crash-, leak-, timeout- files)
# lands in the build folder with the target's name in front.
# Every target knows where the recording stand-ins of the machine's commands are (ZARN_SIM_BIN),
# and includes the shared fuzz_common.h.
function(zarn_fuzz_target name)
  cmake_parse_arguments(T "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZARN_FUZZ)
    return()
  endif()
  if(NOT T_SECONDS)
    set(T_SECONDS 20)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  # It ends as every test program does, not by the exit that ends libFuzzer's run
  # (sim/testkit/zarn_fuzz_exit.cpp).
  target_link_libraries(${name} PRIVATE zarn_fuzz_exit)
  target_link_options(${name} PRIVATE -Wl,--wrap=exit -Wl,--wrap=LLVMFuzzerTestOneInput)
  target_include_directories(${name} PRIVATE ${ZARN_SOURCE_ROOT}/corvel/fuzz)
  target_compile_definitions(${name} PRIVATE ZARN_SIM_BIN="${ZARN_SOURCE_ROOT}/sim/bin")
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  set(args -max_total_time=${T_SECONDS} -seed=1 -print_final_stats=0 -timeout=60
           -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
    list(APPEND args -dict=${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  endif()
  set(dirs ${corpus})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  endif()
  add_test(NAME ${name}
           COMMAND ${ZARN_TEST_RUN} sh -c "rm -rf \"$0\" && mkdir -p \"$0\" && exec \"$@\"" ${corpus}
                   $<TARGET_FILE:${name}> ${args} ${dirs})
  # A fuzz run takes its seconds of whole-core work: started among the first, it does not keep
  # the end of a run waiting.
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 COST ${T_SECONDS} LABELS fuzz)
  zarn_sanitizer_reports_fail(${name})
endfunction()

# zarn_tsan_test(name...)
# Marks tests that also run under ThreadSanitizer (label "tsan"); the target tsan_tests builds
# just them, so the ThreadSanitizer pass of scripts/test compiles no more than it runs.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
function(zarn_tsan_test)
  foreach(t ${ARGN})
    if(TARGET ${t})
      set_property(TEST ${t} APPEND PROPERTY LABELS tsan)
      add_dependencies(tsan_tests ${t})
    endif()
  endforeach()
endfunction()
