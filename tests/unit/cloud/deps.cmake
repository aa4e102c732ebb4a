# cJSON checks the frame builder's JSON; OpenSSL is the reference the session's
# data member encryption must agree with.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})
