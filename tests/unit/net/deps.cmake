# The clock the network time sets and the socket layer's calls are seen through
# link-time wrappers (wraps.cpp): all still reach the library's own functions.
target_link_options(${JYB_TEST_TARGET} PRIVATE
  "LINKER:--wrap=set_timestamp"
  "LINKER:--wrap=HAL_Socket_Close"
  "LINKER:--wrap=HAL_Socket_Read"
  "LINKER:--wrap=HAL_Socket_Write")
