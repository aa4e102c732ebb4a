# cJSON reads the frames back; OpenSSL decrypts their data member.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})

# The module-upgrade registry is not built yet: the tests stand in for it to
# list extra modules (pack_fixture.cpp).
jyb_test_stand_in(${JYB_TEST_TARGET}
  OPP_MOD_OTA_Get_modulesNum OPP_MOD_OTA_Get_nameByIndex OPP_MOD_OTA_Get_versionByIndex OPP_MOD_OTA_Get_versionByName)

# The threaded packing test yields on leaving each critical section, so that
# the other task runs between any two locked steps.
jyb_test_stand_in(${JYB_TEST_TARGET} vPortExitCritical)
