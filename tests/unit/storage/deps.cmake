# zlib's crc32 is the reference for the CRC of the record's spare copy.
find_package(ZLIB REQUIRED)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE ZLIB::ZLIB)
