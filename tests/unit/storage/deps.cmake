# The store hands reconnection to the network-configuration and manager modules:
# the tests stand in for those calls (storage_fixture.cpp) to see what was
# asked, without running network setup.
jyb_test_stand_in(${JYB_TEST_TARGET} Connection_Config OPP_Manager_SetState)
# zlib's crc32 is the reference for the CRC of the record's spare copy.
find_package(ZLIB REQUIRED)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE ZLIB::ZLIB)
