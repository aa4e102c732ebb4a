# The provisioning steps stand in (netcfg_fixture.cpp) so that the tests see
# which step network setup runs on every pass; the login machine is the real one.
jyb_test_stand_in(${JYB_TEST_TARGET}
  Connection_AP_Loop Connection_AP_SetState Connection_SmartConfig_Loop Connection_SC_SetState kelvarn_sc_deinit)
