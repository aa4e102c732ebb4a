# cJSON reads the queued reports back; OpenSSL decrypts their data member and
# gives the reference MD5 of the upgrade images.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})
# The sample application of jyb-module, whose modules keep their images in files.
target_sources(${JYB_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/apps/jyb-module/sample_app.cpp)
target_include_directories(${JYB_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/apps/jyb-module)
