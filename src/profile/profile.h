// The device profile: the attribute table loaded from flash, and the
// translation of one attribute between the MCU's byte record (id, type,
// length, value) and the cloud's name/value text.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DP_TYPE_BOOL = 0,   /* 1 byte; "true" / "false" */
    DP_TYPE_VALUE = 1,  /* 1 to 4 bytes, unsigned, big-endian; decimal digits */
    DP_TYPE_ENUM = 2,   /* as DP_TYPE_VALUE */
    DP_TYPE_STRING = 3, /* the characters, no terminator */
    DP_TYPE_RAW = 4     /* arbitrary bytes; two lower-case hex digits per byte */
} E_DP_TYPE;

/* Field positions of an attribute record; a record is L + 3 bytes. */
typedef enum {
    DP_FMT_POS_ID = 0,
    DP_FMT_POS_TYPE = 1,
    DP_FMT_POS_LEN = 2,
    DP_FMT_POS_VALUE = 3
} E_DP_FMT_POS;

/* A profile entry: the list node in RAM. Its first 24 bytes are also the
 * stored entry in flash, which ends with a 4-byte little-endian link word in
 * place of p_tNext (nonzero: another entry follows). On the 32-bit target the
 * node is exactly the 28-byte stored entry. */
typedef struct __attribute__((packed)) T_ProfileParse {
    uint8_t ucId;
    uint8_t ucType;  /* E_DP_TYPE */
    uint8_t ucLen;   /* declared value length */
    uint8_t ucValue; /* unused */
    char cName[20];  /* 1 to 19 characters and a NUL */
    struct T_ProfileParse *p_tNext;
} T_ProfileParse;

#define PROFILE_ENTRY_SIZE 28u
#define PROFILE_NAME_MAX 19u

/* Loads the stored entries (appending to the list). 0, the failing flash
 * read's result, or -28; a failure leaves no profile at all. */
int OPP_Profile_Init(void);
/* Frees the list and clears the profile-loaded bit; 0. */
int OPP_Profile_DeInit(void);
/* Appends a copy of *p_tData (next set to null) to the list *p_tHeader.
 * 0, -22 for a null argument, -28 when the heap is short (logged). */
int OPP_Profile_DataInsert(T_ProfileParse **p_tHeader, T_ProfileParse *p_tData);
/* Frees p_tHeader and every node after it; -22 for null, else 0. */
int OPP_Profile_DataDeInit(T_ProfileParse *p_tHeader);
/* Prints the entry as one six-line block; nothing for null. */
void OPP_Profile_ShowParseData(T_ProfileParse *pData);
int32_t OPP_Profile_GetSerialIdMaxNum(void);

/* One attribute record of sdwInLen bytes to its name and value text. On entry
 * the two lengths are the capacities of the outputs; on success the characters
 * written (no terminator). The name is written before the value is checked.
 * 0; -22 bad argument or no profile, -84 record shorter than 4 bytes or than its
 * length byte says, -42 id not in the profile, -74 type or length does not match,
 * -105 output too small, -71 unknown type, -28 heap short. */
int OPP_Profile_Parse2Server(char *p_cOutName, int32_t *p_sdwOutNameLen, char *p_cOutParams,
                             int32_t *p_sdwOutParamsLen, const char *p_cIn, int32_t sdwInLen);

/* A NUL-terminated name and value text to one attribute record in p_cOut.
 * On entry *p_sdwOutLen is the capacity; on success the record's length.
 * 0; -22 bad argument or no profile, -105 output too small, -42 name not in the
 * profile, -71 value text not acceptable for the type, or unknown type. */
int OPP_Profile_Parse2Device(char *p_cOut, signed int *p_sdwOutLen, const char *p_cName, const char *p_cParams);

#ifdef __cplusplus
}

static_assert(offsetof(T_ProfileParse, ucId) == 0);
static_assert(offsetof(T_ProfileParse, ucType) == 1);
static_assert(offsetof(T_ProfileParse, ucLen) == 2);
static_assert(offsetof(T_ProfileParse, ucValue) == 3);
static_assert(offsetof(T_ProfileParse, cName) == 4);
static_assert(offsetof(T_ProfileParse, p_tNext) == 24);
static_assert(sizeof(T_ProfileParse) == 24 + sizeof(void *));
static_assert(sizeof(void *) != 4 || sizeof(T_ProfileParse) == PROFILE_ENTRY_SIZE);
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void profile_list_reset();
}  // namespace jyb
#endif
