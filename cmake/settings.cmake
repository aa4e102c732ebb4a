# Settings of the build, passed to the library as compile definitions
# (src/core/settings.h holds the same defaults).
set(JYB_DEFAULT_LOGIN_HOST "127.0.0.1" CACHE STRING "Login server of a device without a stored record")
set(JYB_NTP_SERVER_ADDR "127.0.0.1" CACHE STRING "NTP server (IPv4 dotted text)")
set(JYB_NTP_SERVER_PORT "123" CACHE STRING "UDP port of the NTP server")
set(JYB_PROVISIONING_KEY "9075306140928391" CACHE STRING
  "Provisioning key shared with the phone app: 16 characters, AES-128 key and IV")
string(LENGTH "${JYB_PROVISIONING_KEY}" _jyb_key_len)
if(NOT _jyb_key_len EQUAL 16)
  message(FATAL_ERROR "JYB_PROVISIONING_KEY must have 16 characters")
endif()

# A second copy of the device record in a spare sector, written and checked
# before the record's own sector is erased. 0 keeps one copy. The host port's
# flash has 0xFE000 free; a target port picks a free sector of its own layout.
if(JYB_TARGET_ONLY)
  set(_jyb_spare_default "0")
else()
  set(_jyb_spare_default "0xFE000")
endif()
set(JYB_RECORD_SPARE_SECTOR "${_jyb_spare_default}" CACHE STRING
  "Flash address of the sector holding the device record's second copy (0: one copy)")

function(jyb_settings target)
  target_compile_definitions(${target} PRIVATE
    "JYB_DEFAULT_LOGIN_HOST=\"${JYB_DEFAULT_LOGIN_HOST}\""
    "JYB_NTP_SERVER_ADDR=\"${JYB_NTP_SERVER_ADDR}\""
    "JYB_NTP_SERVER_PORT=${JYB_NTP_SERVER_PORT}"
    "JYB_PROVISIONING_KEY=\"${JYB_PROVISIONING_KEY}\""
    "JYB_RECORD_SPARE_SECTOR=${JYB_RECORD_SPARE_SECTOR}")
endfunction()
