// The SmartConfig frame decoder: router credentials read from what any listener
// sees of a phone's frames on the router's network, without the network's key:
// the destination address of multicast frames, or the length of broadcast
// frames. Fed one 802.11 frame at a time by the promiscuous callback.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "sc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decoder results. */
#define SC_STATUS_NOTINIT (-3)
#define SC_STATUS_INVALID_PARAMS (-2)
#define SC_STATUS_FAILED (-1)
#define SC_STATUS_START 0
#define SC_STATUS_CONTINUE 0
#define SC_STATUS_CHANNEL_LOCKED 1
#define SC_STATUS_COMPLETE 2

/* Step of each encoding. */
typedef enum {
    SC_STEP_INIT = 0,
    SC_STEP_SCANNING = 1, /* looking for the start pattern */
    SC_STEP_LOCKED = 2,
    SC_STEP_PARSE = 3,
    SC_STEP_FINISHED = 4
} state_e;

/* A sender seen sending start frames: bit i of mask for start frame i. */
typedef struct {
    uint8_t enable;
    uint8_t mask;
    uint16_t src_crc;
} sc_src_slot_t;

typedef struct {
    uint32_t mask;     /* bits expected */
    uint32_t cur_mask; /* bits received */
} sc_field_mask_t;

typedef struct {
    uint8_t state;
    uint8_t filter_len; /* length of the start frames, the base of data-frame lengths */
    uint16_t src_crc;   /* CRC-16 of the locked sender's MAC address */
    union {
        struct {
            sc_src_slot_t src[5];
        } pre;
        struct {
            sc_field_mask_t ssid;
            sc_field_mask_t passwd;
        } data;
    } filter;
    uint32_t data_ssid_len;   /* ciphertext length, then plaintext length */
    uint32_t data_passwd_len;
    uint8_t data_ssid[48];
    uint8_t data_passwd[64];
} sc_multicast_t;

/* Magic counters, 4 bits each, saturating at 15: h_len_cnt << 4 | l_len_cnt,
 * then h_crc_cnt << 4 | l_crc_cnt. */
typedef struct {
    uint8_t len_cnt;
    uint8_t crc_cnt;
} sc_magic_info_t;

/* Flag bits of the live group. */
#define SC_F_FINISH 0x01u
#define SC_F_FULL 0x02u
#define SC_F_CRC8 0x04u
#define SC_F_INDEX 0x08u
#define SC_F_DATA1 0x10u
#define SC_F_DATA2 0x20u
#define SC_F_DATA3 0x40u
#define SC_F_DATA4 0x80u
#define SC_F_GROUP 0xFCu /* bits 2-7 */

typedef struct {
    uint8_t flag;
    uint8_t store; /* head and magic frames seen since the last data frame */
    uint8_t crc8;
    uint8_t index;
    uint8_t data[4];
    uint32_t finish_mask;
    uint16_t seqnum1; /* sequence number of the latest data frame */
    uint16_t seqnum2; /* ... of the broadcast data frame before it */
    sc_list_t list_base;
    sc_list_t list_cur;
    sc_list_t *list; /* the head that receives new entries, or null */
    uint32_t finish_mask1;
} sc_data_unit_t;

typedef struct {
    uint8_t state;
    uint8_t data_len; /* ciphertext length announced by the magic frames */
    uint16_t src_crc;
    uint16_t fds_cnt; /* accepted start and magic frames from the access point */
    uint16_t tds_cnt; /* ... and to it */
    union {
        struct {
            sc_src_slot_t src[5];
        } head;
        struct {
            sc_magic_info_t info[8];
        } magic;
        sc_data_unit_t data_unit;
    } filter;
    uint8_t data[112];  /* ciphertext from live groups, plaintext after decryption */
    uint8_t data1[112]; /* ciphertext from the frame list */
} sc_broadcast_t;

typedef struct {
    sc_multicast_t multicast;
    sc_broadcast_t broadcast;
} sc_params_t;

/* Allocates (unless it exists) and clears the decoder; 0, or -1 without memory. */
int32_t kelvarn_sc_init(void);
/* Releases the frame lists and the decoder. */
void kelvarn_sc_deinit(void);
/* One frame: `len` is the frame's length on the air including its 4-byte FCS,
 * that is the bytes at pbuffer plus 4 (only the 24-byte header is read).
 * SC_STATUS_NOTINIT before init, SC_STATUS_INVALID_PARAMS for a null buffer or a
 * negative length, otherwise 0 (nothing for us), 1 (channel locked / going on)
 * or 2 (complete). */
int32_t kelvarn_sc_parse(uint8_t *pbuffer, int32_t len);
/* The credentials of the encoding that finished: the SSID (at most 32 bytes)
 * and the password (at most 64, not copied when empty), with their lengths; no
 * terminators are written. 0, or -1 (nothing finished, empty or too long). */
int32_t kelvarn_sc_getResult(char *ssid, int32_t *ssid_len, char *passwd, int32_t *passwd_len);

/* Broadcast data frames and the check of the frame list (used by the decoder). */
int32_t kelvarn_sc_broadcast_data_parse(const uint8_t *src, int32_t len, uint8_t wep, uint8_t subtype);
int32_t kelvarn_sc_broadcast_data_verify(const uint16_t *pbuf, uint32_t len);
void kelvarn_sc_broadcast_data_deinit(void);
/* Start frames and head frames: 1 when the sender has now sent them all. */
int32_t kelvarn_sc_multicast_pre_parse(const uint8_t *dest, const uint8_t *src);
int32_t kelvarn_sc_broadcast_head_parse(const uint8_t *src, int32_t payload_len, uint8_t from_ds);

#ifdef __cplusplus
}

namespace jyb {
// The decoder's state for tests and diagnostics; null when not initialised.
const sc_params_t *sc_decoder_state();
}  // namespace jyb
#endif
