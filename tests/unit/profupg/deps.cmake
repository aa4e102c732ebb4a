# cJSON reads the queued result reports back; OpenSSL decrypts their data member.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})

# The announcement block belongs to the firmware upgrade, which is stood in for
# here (profupg_fixture.cpp).
jyb_test_stand_in(${JYB_TEST_TARGET} OPP_OTA_DownLoadInit OPP_OTA_DownLoadDeInit)
