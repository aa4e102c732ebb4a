# cJSON reads the queued reports back; OpenSSL decrypts their data member.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})

# Network setup and the three upgrade machines are stood in for
# (service_fixture.cpp): the tests see what each pass asks of them.
jyb_test_stand_in(${JYB_TEST_TARGET}
  Connection_Config OPP_Connection_Loop OPP_OTA_Loop OPP_Profile_Upgrade_Loop OPP_MOD_OTA_Loop)
