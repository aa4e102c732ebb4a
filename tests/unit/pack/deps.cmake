# cJSON reads the frames back; OpenSSL is the reference that decrypts their data member.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE PkgConfig::CJSON)
find_package(OpenSSL REQUIRED)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE OpenSSL::Crypto)

# The module-upgrade registry is not built yet: the tests stand in for it at
# link time to list extra modules (pack_fixture.cpp).
target_link_options(${JYB_TEST_TARGET} PRIVATE
  "LINKER:--wrap=OPP_MOD_OTA_Get_modulesNum"
  "LINKER:--wrap=OPP_MOD_OTA_Get_nameByIndex"
  "LINKER:--wrap=OPP_MOD_OTA_Get_versionByIndex"
  "LINKER:--wrap=OPP_MOD_OTA_Get_versionByName")
