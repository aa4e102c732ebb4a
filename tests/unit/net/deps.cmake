# The clock the network time sets and the socket layer's close are seen through
# link-time wrappers (wraps.cpp): both still reach the library's own functions.
target_link_options(${JYB_TEST_TARGET} PRIVATE
  "LINKER:--wrap=set_timestamp"
  "LINKER:--wrap=HAL_Socket_Close")
