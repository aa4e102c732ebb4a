# cJSON reads the frames back; OpenSSL decrypts their data member.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})
