# The cloud peer of the login tests reads the module's frames with cJSON and
# OpenSSL. The phone app's SmartConfig encoder (its own AES through OpenSSL, its
# own CRCs) makes the frames the decoder is tested with, so a fault in the
# library is not mirrored.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})
target_link_libraries(${JYB_TEST_TARGET} PRIVATE jyb_provision_sc)
target_include_directories(${JYB_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/apps/jyb-provision)
# The phone app's peer of the soft-AP tests (ap_config_test.cpp) encrypts with
# OpenSSL, with the library's provisioning key setting.
jyb_test_uses_openssl(${JYB_TEST_TARGET})
