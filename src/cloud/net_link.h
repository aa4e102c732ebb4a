// The cloud link: the one socket to the cloud (login server, then link server)
// and its receive pass.
//
// Tasks: "Transfer" reads (OPP_NET_Loop), "DsCtrl" writes (OPP_NET_Write),
// "Mgr" opens and closes (any task may). A close waits for the reads and
// writes already using the socket, so that it is never freed under them; those
// that start later find the link closed.
#pragma once
#include <stdint.h>

#include "ds_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes read from the socket per receive pass; each read becomes one in-queue record. */
#define NET_RECV_CHUNK 1152u

int OPP_NET_Config(void);
/* 0 (also when nothing was read or no socket is open); -1 when the chunk cannot be allocated. */
int OPP_NET_Loop(void);
/* type: SERVER_SOCK_TYPE_TCP (0) opens TCP, anything else UDP. Closes a previous socket first.
 * 0, or -1 when the socket cannot be opened. */
int OPP_NET_ClientOpen(const char *ipStr, uint16_t Port, uint8_t type);
/* 0; -1 when no socket is open; otherwise the socket layer's close result. */
int OPP_NET_ClientClose(void);
/* Sends a TO_CLOUD record whole; other destinations are skipped (0).
 * -1 without a socket, -70 when the socket did not take every byte. */
int OPP_NET_Write(P_DSParam pDsParam);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void net_link_reset();
}  // namespace jyb
#endif
