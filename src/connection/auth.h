// Authentication and login: the results and settings the cloud side hands over.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back-off between login attempts given by the server, in ms. */
void Connection_SetAuthInterval(uint16_t IntervalTime);
/* Result of the login (1003) or link (1005) answer, 0 = success; always 0. */
int Connection_SetAuthResult(int32_t sdwCode, uint32_t dwResult, void *pvargs);

#ifdef __cplusplus
}
#endif
