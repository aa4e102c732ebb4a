# The modules beyond routing (network configuration, the cloud side, service)
# are stood in for (routing_fixture.cpp): the tests see what routing asks of
# them without running them.
jyb_test_stand_in(${JYB_TEST_TARGET}
  Connection_Config OPP_Connection_Init OPP_Connection_DeInit OPP_Connection_Loop OPP_ServiceActive_Init
  OPP_ServiceActive_Loop OPP_NET_Pack OPP_NET_Unpack OPP_NET_Write)

# The library keeps to the queue module's open, write, read and delete: the
# tests count its close (ds_ctrl_test.cpp).
jyb_test_stand_in(${JYB_TEST_TARGET} DS_Close)
