// Soft-AP provisioning: the request processor shared with the Wi-Fi layer's
// configuration server.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Processes one received configuration request: 0 credentials taken, -1 not a
 * configuration request, -2 no SSID in the decrypted text. */
int Apcfg_Recv_Process(char *pdata, int pdata_len);

#ifdef __cplusplus
}
#endif
