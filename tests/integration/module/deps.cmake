add_dependencies(${JYB_TEST_TARGET} jyb-module)
target_compile_definitions(${JYB_TEST_TARGET} PRIVATE JYB_MODULE_EXE="$<TARGET_FILE:jyb-module>")
