// Cloud frame reception: reassembles, decrypts and handles frames from the cloud.
//
// Runs in the data-stream task only. Every function but check_svr_sequence
// returns 0 or a negative error whose positive value is in the error indicator.
#pragma once
#include <stdint.h>

#include "ds_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Holds the beginning of a frame that arrived in pieces. */
typedef struct {
    uint16_t cur_len;     /* bytes stored */
    uint16_t buffer_size; /* capacity: 4096 while a buffer is held */
    uint8_t *buffer;      /* heap buffer, or null when no frame is pending */
} kv_recv_params_t;

#define KV_RECV_BUFFER_SIZE 4096u

/* Zero at start. Read it only for inspection. */
extern kv_recv_params_t kv_recv_p;

/* One in-queue record from the cloud: json_frame_recv_parse on its bytes. */
int OPP_NET_Unpack(P_DSParam pDsParam);

/* Cuts the bytes into "QMZ…}\r\n" frames and processes each. The result of the
 * last frame processed; -8 no header, -11 an incomplete frame was stored, -75
 * a stored frame is still incomplete or outgrew the buffer and was dropped,
 * -28 no memory. The bytes are decrypted in place. */
int json_frame_recv_parse(char *pdata, int len);

/* 1 for a server request (its sequence recorded), 0 for an answer the module
 * was waiting for, -1 otherwise (even code, unknown sequence). */
int check_svr_sequence(int code, int seq);

/* One complete frame of len bytes, decrypted in place and acted on. */
int svr_profile_process(char *pbuf, int len);

/* A server request the module carries out; pdata is the plain inner object of
 * len bytes. -38 for a code the module does not carry out. */
int svr_frame_parse(int code, const char *pdata, int len);

/* The handlers of 2005 (control), 2031 (resources), 4013 (module upgrades)
 * and 4003 (profile upgrade). status_control takes the terminated "cmd" array. */
int status_control(int serialId, const char *cmd);
int resources_management(const char *pdata, int len);
int mods_ota_notify_entry(const char *pmod, int pmod_len);
int profile_ota_notify_entry(const char *pinfo, int pinfo_len);

#ifdef __cplusplus
}

#include <string_view>

namespace jyb {

// status_control over a bounded "cmd" array.
int status_control_text(int serial_id, std::string_view cmd);

// Starts the receiving side afresh (a new in-queue): drops a frame held for
// reassembly and forgets ends of connections still to be met.
void net_unpack_reset();
// The same from any task: the receiving task drops the held frame before it
// handles its next record.
void net_unpack_reset_request();

// Called by the task that closed the cloud socket, once no read of it is in
// flight: every record of that connection is in the in-queue by then. Queues
// an end-of-connection record behind them; the receiving task drops those
// records and any frame held from them, and reads what follows (the next
// connection's bytes) afresh. Falls back to a reset request when the record
// cannot be queued.
void net_unpack_connection_ended();
// True for the end-of-connection record (from the cloud, no bytes, addressed
// to no one): it answers nothing.
bool is_connection_end(const tDSParam *rec);

}  // namespace jyb
#endif
