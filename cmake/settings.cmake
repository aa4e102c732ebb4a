# Settings of the build, passed to the library as compile definitions
# (src/core/settings.h holds the same defaults).
set(JYB_DEFAULT_LOGIN_HOST "127.0.0.1" CACHE STRING "Login server of a device without a stored record")
set(JYB_NTP_SERVER_ADDR "127.0.0.1" CACHE STRING "NTP server (IPv4 dotted text)")
set(JYB_NTP_SERVER_PORT "123" CACHE STRING "UDP port of the NTP server")

function(jyb_settings target)
  target_compile_definitions(${target} PRIVATE
    "JYB_DEFAULT_LOGIN_HOST=\"${JYB_DEFAULT_LOGIN_HOST}\""
    "JYB_NTP_SERVER_ADDR=\"${JYB_NTP_SERVER_ADDR}\""
    "JYB_NTP_SERVER_PORT=${JYB_NTP_SERVER_PORT}")
endfunction()
