// Network time: one NTP request over UDP, stepped one call at a time by the
// login state machine, that sets the session clock.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "hal/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 48-byte NTP message. Multi-byte fields are in network order. The bit
 * fields of byte 0 are declared low bits first (GCC on little-endian targets),
 * so that LI is bits 7-6, VN bits 5-3 and mode bits 2-0. */
typedef struct {
    uint8_t mode : 3;
    uint8_t VN : 3;
    uint8_t LI : 2;
    uint8_t stratum;
    uint8_t poll;
    int8_t precision;
    uint32_t root_delay;
    uint32_t root_dispersion;
    uint32_t ref_id;
    uint8_t ref_timestamp[8];
    uint8_t org_timestamp[8];
    uint8_t srv_recv_timestamp[8];
    uint8_t srv_send_timestamp[8];
} ntp_cli_prot_t;

#define NTP_MSG_LEN 48u
#define NTP_READ_LEN 128u
/* Seconds from 1900-01-01 (NTP era 0) to 1970-01-01. */
#define NTP_UNIX_OFFSET 2208988800u

/* The exchange's socket while it is open (manager task only). */
extern P_SocketHandle s_pNTPSocHandle;

/* 0 when this call received the time and stored it (set_timestamp); -1 while
 * the exchange goes on: open, send, then up to two reads per request. */
int NTP_GetTimeStamp(void);
/* Allocates the request once and fills it; 0, or -1 when it cannot be allocated. */
int ntp_cli_dgram_init(void);
void ntp_cli_dgram_deinit(void);
/* The request and its length, when both outputs are given. */
void get_ntp_cli_dgram(uint8_t **pstr, uint32_t *len);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void ntp_reset();
}  // namespace jyb
#endif
