# The modules beyond routing (network configuration, the cloud side, service)
# are stood in for at link time (stand_ins.cpp): the tests see what routing
# asks of them without running them.
target_link_options(${JYB_TEST_TARGET} PRIVATE
  "LINKER:--wrap=Connection_Config"
  "LINKER:--wrap=OPP_Connection_Init"
  "LINKER:--wrap=OPP_Connection_DeInit"
  "LINKER:--wrap=OPP_Connection_Loop"
  "LINKER:--wrap=OPP_ServiceActive_Init"
  "LINKER:--wrap=OPP_ServiceActive_Loop"
  "LINKER:--wrap=OPP_NET_Pack"
  "LINKER:--wrap=OPP_NET_Unpack"
  "LINKER:--wrap=OPP_NET_Write")
