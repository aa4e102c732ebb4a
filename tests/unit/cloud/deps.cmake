# cJSON checks the frame builder's JSON; OpenSSL is the reference the session's
# data member encryption must agree with.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})

# The session hands values on to the service, login and upgrade modules: the
# tests stand in for them (session_test.cpp) to see what arrives.
jyb_test_stand_in(${JYB_TEST_TARGET}
  OPP_ServiceActive_SvrResult OPP_ServiceActive_SetHeartbeat Connection_SetAuthResult Connection_SetAuthInterval
  OPP_OTA_Set_notifyCode OPP_MOD_OTA_Get_modulesNum OPP_MOD_OTA_Get_nameByIndex OPP_MOD_OTA_Get_versionByIndex
  OPP_MOD_OTA_Get_versionByName)
