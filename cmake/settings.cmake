# Settings of the build, with their defaults: this file is the one place that
# holds them. They become the header jyb/settings.h in the build tree
# (from cmake/settings.h.in), which the library, its tests and the programs
# built with it include.
set(JYB_DEFAULT_LOGIN_HOST "127.0.0.1" CACHE STRING "Login server of a device without a stored record")
set(JYB_NTP_SERVER_ADDR "127.0.0.1" CACHE STRING "NTP server (IPv4 dotted text)")
set(JYB_NTP_SERVER_PORT "123" CACHE STRING "UDP port of the NTP server")

# The provisioning key every build has unless it is set: fine for the host
# port and the tests, never for devices in the field.
set(_jyb_builtin_provisioning_key "9075306140928391")
set(JYB_PROVISIONING_KEY "${_jyb_builtin_provisioning_key}" CACHE STRING
  "Provisioning key shared with the phone app: 16 characters, AES-128 key and IV")
string(LENGTH "${JYB_PROVISIONING_KEY}" _jyb_key_len)
if(NOT _jyb_key_len EQUAL 16)
  message(FATAL_ERROR "JYB_PROVISIONING_KEY must have 16 characters")
endif()
if((JYB_TARGET_ONLY OR CMAKE_CROSSCOMPILING) AND JYB_PROVISIONING_KEY STREQUAL _jyb_builtin_provisioning_key)
  message(WARNING "JYB_PROVISIONING_KEY keeps the built-in value of every unconfigured build: "
    "a device built so shares its provisioning key with all others. Set the key of your product with "
    "-DJYB_PROVISIONING_KEY=<16 characters> (the phone app uses the same key).")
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

set(JYB_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${JYB_GENERATED_INCLUDE_DIR}/jyb/settings.h @ONLY)
