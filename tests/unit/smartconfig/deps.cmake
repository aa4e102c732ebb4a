# The phone app's encoder (its own AES through OpenSSL, its own CRCs) makes the
# frames the decoder is tested with, so a fault in the library is not mirrored.
target_link_libraries(${JYB_TEST_TARGET} PRIVATE jyb_provision_sc)
target_include_directories(${JYB_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/apps/jyb-provision)
# A frame can arrive between the step's reading of the channel and its hop:
# the test reaches into that moment through the channel setter.
jyb_test_stand_in(${JYB_TEST_TARGET} wifi_set_channel)
