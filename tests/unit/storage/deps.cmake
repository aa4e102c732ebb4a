# The store hands reconnection to the network-configuration and manager modules,
# and the database reads hex digits through the text helpers: the tests stand
# in for those calls at link time (storage_fixture.cpp) to see what was asked.
target_link_options(${JYB_TEST_TARGET} PRIVATE
  "LINKER:--wrap=Connection_Config"
  "LINKER:--wrap=OPP_Manager_SetState"
  "LINKER:--wrap=chr2hex")
