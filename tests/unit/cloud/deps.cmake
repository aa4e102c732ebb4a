# cJSON checks that the text the frame builder produces is the JSON it should be.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE PkgConfig::CJSON)
