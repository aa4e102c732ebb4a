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
  target_link_options(${target} PRIVATE -T${JYB_M4_LD} "LINKER:--gc-sections"
    "LINKER:-Map=$<TARGET_FILE_DIR:${target}>/${target}.map" "LINKER:--no-warn-rwx-segments")
endfunction()

file(GLOB JYB_M4_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/m4/*.cpp)
add_executable(jyb_m4_tests ${JYB_M4_TEST_SOURCES})
target_include_directories(jyb_m4_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/m4)
target_link_libraries(jyb_m4_tests PRIVATE jyb_m4_board jyb_m4_test_port jyb jyb_system)
jyb_firmware_options(jyb_m4_tests)
jyb_m4_firmware(jyb_m4_tests)
target_link_options(jyb_m4_tests PRIVATE --specs=rdimon.specs)

# ctest (label m4): one run of the test firmware per suite under qemu.
find_program(JYB_QEMU_ARM qemu-system-arm)
enable_testing()
# The suites are read from the sources: every M4_TEST(suite, name) there.
set(JYB_M4_SUITES)
foreach(src ${JYB_M4_TEST_SOURCES})
  file(STRINGS ${src} lines REGEX "^M4_TEST\\(")
  foreach(line ${lines})
    string(REGEX REPLACE "^M4_TEST\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
    list(APPEND JYB_M4_SUITES ${suite})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES JYB_M4_SUITES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${JYB_M4_TEST_SOURCES})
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

# --- footprint ----------------------------------------------------------------
# A minimal firmware image: the library, the sample application and size-only
# stand-ins of the platform, linked with --gc-sections. Its map file gives the
# table per library folder, which must stay within a margin of docs/footprint.md.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_library(jyb_m4_size_port OBJECT ${JYB_M4_DIR}/size_port.cpp)
target_link_libraries(jyb_m4_size_port PRIVATE jyb_platform_api)
jyb_firmware_options(jyb_m4_size_port)

add_executable(jyb_m4_footprint ${JYB_M4_DIR}/footprint_main.cpp ${CMAKE_SOURCE_DIR}/apps/jyb-module/sample_app.cpp)
# The sample application, as any program, sees the public headers alone.
target_include_directories(jyb_m4_footprint PRIVATE ${CMAKE_SOURCE_DIR}/apps/jyb-module)
target_link_libraries(jyb_m4_footprint PRIVATE jyb_m4_board jyb_m4_size_port jyb jyb_system)
jyb_firmware_options(jyb_m4_footprint)
jyb_m4_firmware(jyb_m4_footprint)
target_link_options(jyb_m4_footprint PRIVATE --specs=nano.specs --specs=nosys.specs)

set(JYB_FOOTPRINT_DOC ${CMAKE_SOURCE_DIR}/docs/footprint.md)
set(JYB_FOOTPRINT_CMD ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/m4/footprint.py
    --map $<TARGET_FILE_DIR:jyb_m4_footprint>/jyb_m4_footprint.map --source-dir ${CMAKE_SOURCE_DIR})
add_custom_target(footprint-check ALL
  COMMAND ${JYB_FOOTPRINT_CMD} --kept ${JYB_FOOTPRINT_DOC}
  DEPENDS jyb_m4_footprint
  COMMENT "Footprint per library folder against docs/footprint.md")
add_custom_target(footprint-update
  COMMAND ${JYB_FOOTPRINT_CMD} --write ${JYB_FOOTPRINT_DOC}
  DEPENDS jyb_m4_footprint
  COMMENT "Writing the footprint table into docs/footprint.md")

# Every symbol the library needs from the C library, libstdc++ or libgcc must
# be in the short kept list of docs/footprint.md.
find_program(JYB_NM NAMES arm-none-eabi-nm)
add_custom_target(runtime-symbols-check ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/m4/runtime_symbols.py --nm ${JYB_NM}
          --source-dir ${CMAKE_SOURCE_DIR} --kept ${JYB_FOOTPRINT_DOC} $<TARGET_FILE:jyb> $<TARGET_FILE:jyb_system>
  DEPENDS jyb jyb_system
  COMMENT "Run-time library symbols against the kept list in docs/footprint.md")

# --- stack budgets --------------------------------------------------------------
# GCC's per-function stack use and call graph of the library and the system
# modules; tools/m4/stack_budget.py walks the three tasks' call trees.
# The library's objects are compiled by its modules (jyb_core, ...).
get_property(JYB_M4_MODULES GLOBAL PROPERTY JYB_MODULES)
list(TRANSFORM JYB_M4_MODULES PREPEND jyb_ OUTPUT_VARIABLE JYB_M4_MODULE_TARGETS)
foreach(t ${JYB_M4_MODULE_TARGETS} jyb_system)
  target_compile_options(${t} PRIVATE -fstack-usage -fcallgraph-info=su)
  # ccache restores an object and its .su file but not the .ci call graph:
  # these compile without it in this build.
  set_target_properties(${t} PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "")
endforeach()
add_custom_target(stack-check ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/m4/stack_budget.py
          ${CMAKE_BINARY_DIR}/src ${CMAKE_BINARY_DIR}/CMakeFiles/jyb_system.dir
  DEPENDS jyb jyb_system
  COMMENT "Worst-case stack of the three tasks against 75 % of their stacks")

# --- instruction counts ------------------------------------------------------------
# bench/m4_ipb.sh runs this under qemu with -icount (see there).
add_executable(jyb_m4_ipb ${CMAKE_SOURCE_DIR}/bench/m4_ipb.cpp ${CMAKE_SOURCE_DIR}/bench/own_cases.cpp)
target_include_directories(jyb_m4_ipb PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
target_link_libraries(jyb_m4_ipb PRIVATE jyb_m4_board jyb_m4_test_port jyb jyb_system)
jyb_firmware_options(jyb_m4_ipb)
jyb_m4_firmware(jyb_m4_ipb)
target_link_options(jyb_m4_ipb PRIVATE --specs=rdimon.specs)
