# The Cortex-M4 board build (arm-m4 preset): test firmware run under qemu
# (mps2-an386, semihosting), the benchmark firmware, and the footprint image.
set(JYB_M4_DIR ${CMAKE_SOURCE_DIR}/platform/m4)
set(JYB_M4_LD ${JYB_M4_DIR}/mps2-an386.ld)

# Start-up file and the stand-ins of the platform calls without a driver here.
add_library(jyb_m4_board OBJECT ${JYB_M4_DIR}/startup.c ${JYB_M4_DIR}/stand_ins.cpp)
target_include_directories(jyb_m4_board PRIVATE ${CMAKE_SOURCE_DIR}/system)
target_link_libraries(jyb_m4_board PRIVATE jyb_platform_api)
jyb_firmware_options(jyb_m4_board)

# The kernel, heap, console and flash chip of the tests and benchmarks.
add_library(jyb_m4_test_port OBJECT ${JYB_M4_DIR}/test_port.cpp)
target_include_directories(jyb_m4_test_port PUBLIC ${JYB_M4_DIR})
target_link_libraries(jyb_m4_test_port PRIVATE jyb_platform_api)
jyb_firmware_options(jyb_m4_test_port)

# Links an ELF for the board: newlib with semihosting (rdimon), our linker
# script, unused sections dropped, a map file beside the ELF.
function(jyb_m4_firmware target)
  set_target_properties(${target} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${JYB_M4_LD})
  target_link_options(${target} PRIVATE --specs=rdimon.specs -T${JYB_M4_LD} "LINKER:--gc-sections"
    "LINKER:-Map=$<TARGET_FILE_DIR:${target}>/${target}.map" "LINKER:--no-warn-rwx-segments")
endfunction()

file(GLOB JYB_M4_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/m4/*.cpp)
add_executable(jyb_m4_tests ${JYB_M4_TEST_SOURCES})
target_include_directories(jyb_m4_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/m4)
target_link_libraries(jyb_m4_tests PRIVATE jyb_m4_board jyb_m4_test_port jyb jyb_system)
jyb_firmware_options(jyb_m4_tests)
jyb_m4_firmware(jyb_m4_tests)

# ctest (label m4): one run of the test firmware per suite under qemu.
find_program(JYB_QEMU_ARM qemu-system-arm)
enable_testing()
set(JYB_M4_SUITES crc frame crypto text object profile record)
if(JYB_QEMU_ARM)
  foreach(suite ${JYB_M4_SUITES})
    add_test(NAME m4.${suite}
      COMMAND ${JYB_QEMU_ARM} -M mps2-an386 -nographic -monitor none -serial none
              -semihosting-config enable=on,target=native -kernel $<TARGET_FILE:jyb_m4_tests> -append ${suite})
    set_tests_properties(m4.${suite} PROPERTIES LABELS m4 TIMEOUT 120)
  endforeach()
else()
  message(WARNING "qemu-system-arm not found: the Cortex-M4 tests are not registered")
endif()
