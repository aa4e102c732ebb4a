# The clock the network time sets and the socket layer's calls are seen through
# wrappers (wraps.cpp) that still reach the library's own functions.
jyb_test_stand_in(${JYB_TEST_TARGET} set_timestamp HAL_Socket_Close HAL_Socket_Read HAL_Socket_Write)
