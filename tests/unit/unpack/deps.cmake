# cJSON reads back the answers the module sends; OpenSSL encrypts the server's
# frames and decrypts the answers, independently of the library's codec.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})

# The login machine, the service loop and the upgrade modules receive what the
# cloud sends: the tests stand in for them (unpack_fixture.cpp) to see it.
jyb_test_stand_in(${JYB_TEST_TARGET}
  Connection_SetAuthResult Connection_SetAuthInterval OPP_ServiceActive_SvrResult OPP_ServiceActive_SetHeartbeat
  OPP_OTA_MasterModule OPP_MOD_OTA_ModUpgrade OPP_Profile_Upgrade OPP_OTA_Set_notifyCode)
