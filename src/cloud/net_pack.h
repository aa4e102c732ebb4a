// Cloud frame packing: builds a complete cloud frame and queues it for the
// socket, translating the MCU's binary reports into JSON when the module
// handles the profile itself.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "cloud/net_object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the frame of `code` and queues it with OPP_DSCtrl_DataOut. pbuf is only
 * read during the call. 0; or a negative error with nothing queued: -56 odd
 * code, -28 no memory, -19 no device id (1002) or no sub-device id (2014),
 * -13 no token held (frames other than 1002), -61 no data for a verbatim report,
 * -22 negative len, a report builder's error, -1 anything else. */
int OPP_NET_Pack(int code, uint32_t result, void *pbuf, int len, char from, char to);

/* Releases the server request answered by `code` (an answer code stands for its
 * request, code + 1); with force only when every slot is in use. Nothing
 * unless is_ack. */
void dev_sequence_clr(int code, bool is_ack, bool force);

/* Appends the JSON member of a binary report block (2006, 2028, 2008, 2010,
 * 2032). -1 for a null builder or block, len < 5, or any other code. */
int dev_data_obj(T_Object *obj, int code, uint8_t *pbuf, int len);

/* Report builders: each appends one member and returns 0, or the negative
 * error (22 no data, 84 malformed block, 53 too short for the fixed fields,
 * 75 too long, 28 no memory, a translator error; -1 when none was recorded). */
int status_resources_report(T_Object *obj, uint8_t *pdata, int len, uint8_t is_status);
int events_report(T_Object *obj, uint8_t *pdata, int len);
int alarm_report(T_Object *obj, uint8_t *pdata, int len);
int fault_report(T_Object *obj, uint8_t *pdata, int len);

/* Work texts of the builders: the name text (20 bytes, only when pname is not
 * null) and the value text (256 bytes). 0, or -1 with both pointers null. */
int report_params_init(char **pname, char **pargs);
void report_params_deinit(char *pname, char *pargs);

#ifdef __cplusplus
}

namespace jyb {

// Prints one line of the cloud sender behind its "[Dev Profile] " prefix, in
// one hold of the console.
void dev_profile_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for the cloud receiver, behind "[Svr Profile] ".
void svr_profile_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends n bytes as they are, after checking the room ("[OBJ LEN]" log).
int append_raw(T_Object *obj, const void *p, int n);

}  // namespace jyb
#endif
