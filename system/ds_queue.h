// The data-stream queue: first-in-first-out records (source, destination and a
// private copy of the bytes). Many tasks may write; one task reads and deletes.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int8_t From;        /* FROM_* */
    int8_t To;          /* TO_* */
    uint16_t BufferLen; /* bytes in pBuffer, not counting the NUL that follows them */
    uint8_t *pBuffer;   /* owned by the queue that holds the record */
} tDSParam, *P_DSParam;

typedef struct tDSNode tDSNode, *P_DSNodeHandle;

/* A new empty queue, or null when it cannot be allocated. */
P_DSNodeHandle DS_Open(void);
/* Appends a copy of pBuf[0..len) followed by one NUL byte. 0, or -22 for bad
 * arguments (no queue, negative length, length over 65535, null bytes with a
 * length) and -28 when the copy cannot be allocated; the queue is unchanged on failure. */
int DS_Write(P_DSNodeHandle *ppHandle, uint8_t *pBuf, int len, char from, char to);
/* Appends a copy of the record (bytes copied); the given record is not touched. */
int DS_WriteDsParam(P_DSNodeHandle *ppHandle, P_DSParam pDsParam);
/* The oldest record, or null. It stays valid until DS_DeleteFirstPos on this queue. */
P_DSParam DS_Read(P_DSNodeHandle *ppHandle);
/* Removes and frees the oldest record; 0, or -61 when the queue is empty. */
int DS_DeleteFirstPos(P_DSNodeHandle *ppHandle);

/* Number of records held (for diagnostics and tests). */
unsigned DS_Count(P_DSNodeHandle *ppHandle);
/* Frees a queue and every record in it. */
void DS_Close(P_DSNodeHandle *ppHandle);

#ifdef __cplusplus
}
#endif
