# cJSON checks that the text the frame builder produces is the JSON it should be.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE PkgConfig::CJSON)

# OpenSSL is the reference the session's data member encryption must agree with.
find_package(OpenSSL REQUIRED)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE OpenSSL::Crypto)

# The session hands values on to the service, login and upgrade modules: the
# tests stand in for them at link time (session_test.cpp) to see what arrives.
target_link_options(${JYB_TEST_TARGET} PRIVATE
  "LINKER:--wrap=OPP_ServiceActive_SvrResult"
  "LINKER:--wrap=OPP_ServiceActive_SetHeartbeat"
  "LINKER:--wrap=Connection_SetAuthResult"
  "LINKER:--wrap=Connection_SetAuthInterval"
  "LINKER:--wrap=OPP_OTA_Set_notifyCode"
  "LINKER:--wrap=OPP_MOD_OTA_Get_modulesNum"
  "LINKER:--wrap=OPP_MOD_OTA_Get_nameByIndex"
  "LINKER:--wrap=OPP_MOD_OTA_Get_versionByIndex"
  "LINKER:--wrap=OPP_MOD_OTA_Get_versionByName")
