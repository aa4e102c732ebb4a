# The cloud peer reads the module's frames with cJSON and OpenSSL.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
jyb_test_uses_openssl(${JYB_TEST_TARGET})

# Network setup's entry points are not built yet: their stand-ins
# (login_fixture.cpp) run the login machine as network setup will.
jyb_test_stand_in(${JYB_TEST_TARGET} OPP_Connection_Loop OPP_Connection_Init OPP_Connection_DeInit)

# A connect that takes long (login_retry_test.cpp): the stand-in moves the
# manual clock on as a slow connect would, then connects.
jyb_test_stand_in(${JYB_TEST_TARGET} lwip_connect)
