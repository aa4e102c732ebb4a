# The store hands reconnection to the network-configuration and manager modules:
# the tests stand in for those calls at link time (storage_fixture.cpp) to see
# what was asked, without running network setup.
target_link_options(${JYB_TEST_TARGET} PRIVATE
  "LINKER:--wrap=Connection_Config"
  "LINKER:--wrap=OPP_Manager_SetState")
