// Session state: identity, secrets, sequences and the clock of the cloud session.
//
// Several tasks use the session at once (the manager packs login, link and
// service frames, the data-stream task packs MCU frames and handles server
// frames, the application reads the clock). Every access to the record below
// goes through these functions, each of which holds the kernel critical section
// for a few loads and stores only: nothing allocates, frees or prints inside it.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "core/os.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { FW_VER = 0, PROT_VER = 1, PROFILE_VER = 2 } version_e;
typedef enum { SVR_TYPE_LOGIN = 0, SVR_TYPE_TCP = 1, SVR_TYPE_UDP = 2 } svr_type_e;
/* Log levels: LOG_LEVEL_ALL .. LOG_LEVEL_ERROR in storage/db.h. */

#define PROFILE_SEQ_SLOTS 4

typedef struct {
    uint16_t sequence;
    uint16_t code;
} profile_seq_t;

typedef struct {
    uint8_t remote_seq_flag;                      /* bit i set while remote_seq[i] is in use */
    uint16_t local_seq;                           /* sequence of the last request sent */
    profile_seq_t remote_seq[PROFILE_SEQ_SLOTS];  /* server requests awaiting our answer, by server code */
    profile_seq_t local_seq_q[PROFILE_SEQ_SLOTS]; /* answers we expect: code = request code + 1, 0 = free */
    uint16_t sequence;                            /* spare value, getter and setter only */
    uint32_t timestamp;                           /* seconds, as last set or advanced */
    os_tick_t timestamp_tick;                     /* HAL_OS_GetSysTick() when timestamp last moved */
    char *token;                                  /* heap copy, NUL-terminated, or null */
    char *sessionKey;                             /* heap copy, NUL-terminated, or null */
} profile_utils_params_t;

/* Zero at start. Read it only for inspection: use the functions below. */
extern profile_utils_params_t profile_utils_params;

/* ---- identity and settings (forwarded to the database and other modules) ---- */
const char *get_version(version_e ver); /* unknown value: "1.0.0.0" */
const char *get_firm(version_e firm);
const char *get_profileversion(version_e ver); /* always the profile version */
const char *get_name(void);                    /* "8710BN" */
const char *get_model(void);                   /* "1" */
const char *get_devId(void);
const char *get_kxup(void);
const char *get_devPINcode(void);
const char *get_errorCode(void);
const char *get_errorInfo(void);
const char *get_traceId(void);
int get_serialId_max(void);
int get_modules_max(void); /* 2 */
void set_heartBeat(int heartBeat);
void set_authInterval(int authInterval);
uint8_t is_self_process_profile(void);
int get_mods_number(void);
const char *get_mod_name(unsigned char index);
const char *get_mod_version(unsigned char index);
const char *get_mod_version_by_name(const char *name);
void set_ota_notify_code(int code);
int get_log_level(void);
void set_log_level(const char *level); /* prefix of ERROR, WARN, INFO, DEBUG; else 0 */
int get_log_type(void);
void set_log_type(int type);
int get_log_switch(void);
void set_log_switch(char sw); /* 'Y' turns it on, anything else off */
/* Passes the result of a login-side answer to its owner (1001, 4001, 4011 to
 * the service loop; 1003, 1005 to the login machine); other codes: nothing. */
int server_command_ack(int32_t code, uint32_t result, void *args);

/* ---- secrets ----------------------------------------------------------------
 * set_*: copies `len` characters (the source need not be terminated) and adds a
 * NUL. 0; -1 (error 22) for a null text or len < 1, the old copy kept; -1
 * (error 28, "[malloc]" log) when no memory is left, the field then empty. The
 * replaced copy is wiped and freed.
 * get_*: the stored copy or null. The pointer stays valid only until the value
 * is next replaced, so code that may run beside a login answer (any task but
 * the one that handles server frames) copies it out with jyb::copy_secret. */
const char *get_sessionKey(void);
const char *get_token(void);
int set_sessionKey(const char *sessionKey, int sessionKey_len);
int set_token(const char *token, int token_len);

/* ---- sequences ---------------------------------------------------------------- */
int get_local_sequence(void);
void set_local_sequence(int seq);
int get_sequence(void);
void set_sequence(int seq);
/* Records an expected answer (code + 1, seq): 0, or -1 when all slots are taken. */
int set_local_expt_seq(int code, int seq);
/* Releases the first expected answer of this code whose sequence is not newer
 * than seq: 1 when one was released, else 0. */
uint8_t check_local_expt_seq(int code, int seq);
int get_remote_sequence(int code); /* -1 when not recorded */
void set_remote_sequence(int seq, int code);
void clr_remote_sequence(int code);
/* Frees the entry of this code only when all slots are in use. */
void clr_remote_sequence_force(int code);

/* ---- clock ------------------------------------------------------------------- */
uint32_t get_timestamp(void);
void set_timestamp(uint32_t time);
/* Adds the whole seconds since the clock last moved; the fraction is dropped. */
void timestamp_increase(void);

/* ---- server address -----------------------------------------------------------
 * "host:port" (the text may run on after the port). Stores the login server or
 * the link server (and its socket type) in the database. 0; -1 (error 22) when
 * the text is null, has no colon within the host's reach, a port outside 1 to
 * 65535, or a host the database does not take (too short or too long for its
 * field); nothing is stored then. */
int set_svr_info(const char *info_str, svr_type_e info_type);

/* ---- data member encryption ----------------------------------------------------
 * Key and IV: the login frames use the PIN code (first 16 characters as key,
 * next 16 as IV), all others the session key (first 16 characters as both).
 * encode: the *pdata_len plain bytes become the quoted Base64 text of their
 * ciphertext; pdata needs room for it (4*ceil(N/3) + 2, N = 16*(len/16 + 1)).
 * decode: the bare Base64 text becomes the plain text.
 * 0, or -1 with nothing changed: missing input (22), a key text too short for
 * key and IV (71), no memory (28), text that does not decrypt (1). */
int obj_data_encode(uint8_t *pdata, unsigned int *pdata_len, unsigned char is_login);
int obj_data_decode(uint8_t *pdata, unsigned int *pdata_len, unsigned char is_login);

#ifdef __cplusplus
}

#include <span>

namespace jyb {

enum class Secret { token, session_key };

// Copies the secret and a NUL into dst while holding the session lock. Returns
// its length; -1 when none is held or dst is too small (dst then holds "").
int copy_secret(Secret which, std::span<char> dst);

// Forgets the session as a reset would: secrets wiped and freed, sequence
// tables and clock back to zero.
void session_reset();

// The local sequence a request goes out with, read and raised in one step so
// that two tasks packing at the same moment never share a number. The first
// login of a fresh start (no token, sequence still 0) keeps 0 and raises
// nothing (raised false).
struct LocalSequence {
    uint16_t seq;
    bool raised;
};
LocalSequence take_local_sequence(bool first_login);

// Gives a number back after its frame failed, in the same single step: only
// while it is still the last one taken. True when it was given back.
bool give_back_local_sequence(uint16_t taken);

}  // namespace jyb
#endif
