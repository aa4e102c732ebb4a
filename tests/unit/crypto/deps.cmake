# OpenSSL is the reference the crypto tests compare against.
jyb_test_uses_openssl(${JYB_TEST_TARGET})
