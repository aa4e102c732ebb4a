# Compiler options shared by every target.

set(JYB_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Werror)

# Library and system modules: the firmware's language rules.
function(jyb_firmware_options target)
  target_compile_options(${target} PRIVATE ${JYB_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -Wnon-virtual-dtor>)
endfunction()

# Host-only code (host port, apps, tools, tests).
function(jyb_host_options target)
  target_compile_options(${target} PRIVATE ${JYB_WARNINGS})
endfunction()
