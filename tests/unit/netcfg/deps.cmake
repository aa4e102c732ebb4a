# The provisioning steps stand in (netcfg_fixture.cpp) so that the tests see
# which step network setup runs on every pass (the soft-AP step may still run
# behind its stand-in); the login machine is the real one. The phone app's
# peer encrypts with OpenSSL, with the library's provisioning key setting.
jyb_test_uses_openssl(${JYB_TEST_TARGET})
jyb_test_stand_in(${JYB_TEST_TARGET}
  Connection_AP_Loop Connection_AP_SetState Connection_SmartConfig_Loop Connection_SC_SetState kelvarn_sc_deinit)
