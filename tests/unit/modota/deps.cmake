# cJSON reads the result reports back; OpenSSL decrypts their data member and
# gives the reference MD5.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})
