// Cloud frame packing: builds a complete cloud frame and queues it for the socket.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int OPP_NET_Pack(int code, uint32_t result, void *pbuf, int len, char from, char to);

#ifdef __cplusplus
}
#endif
