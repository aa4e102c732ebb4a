// Settings of the build. A firmware build for a real service sets them on the
// CMake command line (cache variables of the same names); the defaults keep a
// device that was never configured on the local machine.
#pragma once

/* Login server a device without a stored record starts with (4 to 32 characters). */
#ifndef JYB_DEFAULT_LOGIN_HOST
#define JYB_DEFAULT_LOGIN_HOST "127.0.0.1"
#endif

/* NTP server, IPv4 dotted text, and its UDP port. */
#ifndef JYB_NTP_SERVER_ADDR
#define JYB_NTP_SERVER_ADDR "127.0.0.1"
#endif
#ifndef JYB_NTP_SERVER_PORT
#define JYB_NTP_SERVER_PORT 123
#endif

/* Provisioning key shared with the phone app (soft AP and SmartConfig): 16
 * characters, used as AES-128 key and IV. */
#ifndef JYB_PROVISIONING_KEY
#define JYB_PROVISIONING_KEY "9075306140928391"
#endif

/* Flash address of the sector that holds the device record's second copy,
 * written and checked before the record's own sector is erased, so that a
 * power cut during a save never loses the record. 0: one copy only. The CMake
 * setting defaults to 0xFE000 on the host port and to 0 for a target build. */
#ifndef JYB_RECORD_SPARE_SECTOR
#define JYB_RECORD_SPARE_SECTOR 0
#endif
