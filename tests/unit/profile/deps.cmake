# cJSON reads back the JSON members built from translated attributes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE PkgConfig::CJSON)
