# OpenSSL is the reference the crypto tests compare against (tests only).
find_package(OpenSSL REQUIRED)
target_link_libraries(${JYB_TEST_TARGET} PRIVATE OpenSSL::Crypto)
