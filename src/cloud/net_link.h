// The cloud link: the socket to the cloud and its receive pass.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int OPP_NET_Config(void);
int OPP_NET_Loop(void);

#ifdef __cplusplus
}
#endif
