# cJSON reads back the JSON members built from translated attributes and the
# queued result reports of a profile upgrade; OpenSSL decrypts their data member.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})
