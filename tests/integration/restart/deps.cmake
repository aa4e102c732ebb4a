# The firmware process under test, and its restart code linked in for the tests
# that play the chip's reset in a child process.
add_dependencies(${JYB_TEST_TARGET} jyb-module)
target_compile_definitions(${JYB_TEST_TARGET} PRIVATE JYB_MODULE_EXE="$<TARGET_FILE:jyb-module>")
target_sources(${JYB_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/apps/jyb-module/host_restart.cpp)
target_include_directories(${JYB_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/apps/jyb-module)
