// HTTP/1.1 download client: one GET per download, body handed to a callback
// chunk by chunk. Never blocks: each step makes at most one socket read, and
// the caller's loop drives the transfer and owns the overall time-out.
//
// Results: 0, or a negated error number (also stored in the error indicator):
//   -22 argument null / no download at all   -28 heap exhausted
//   -14 malformed URL                         -71 scheme neither http:// nor https://
//   -93 https://, or a response without a usable Content-Length
//   -101 socket open failed, status not "200 OK", or the server closed early
//   -70 request not written                   -11 nothing to do yet (try again)
//   -63 no download with this id
#pragma once
#include <stdint.h>

#include "hal/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Body consumer: (bytes, count); its result is ignored. Called in order, at
 * most 1024 bytes at a time, never with more than the announced length. */
typedef int (*T_HTTPDownloadParseCB)(uint8_t *p_ucBuf, int32_t sdwLen);

typedef enum {
    HTTP_DN_STATE_NONE = 0,           /* record created */
    HTTP_DN_STATE_CONNECTED = 1,      /* socket open */
    HTTP_DN_STATE_SEND_REQUEST = 2,   /* request sent, status line awaited */
    HTTP_DN_STATE_RECV_RESPONE1 = 3,  /* "200 OK" seen, Content-Length awaited */
    HTTP_DN_STATE_RECV_RESPONE2 = 4,  /* total known, end of header awaited */
    HTTP_DN_STATE_RECVING = 5,        /* delivering body bytes */
    HTTP_DN_STATE_RECV_OK = 6,        /* the whole announced body delivered */
    HTTP_DN_STATE_FINISHED = 7,       /* not used */
} E_HttpDnState;

typedef struct _tHttpDownload {
    uint16_t wId;
    uint16_t wState;       /* E_HttpDnState */
    uint32_t sdwTotalSize; /* Content-Length */
    uint32_t sdwSize;      /* body bytes delivered so far */
    uint8_t *p_ucPbuf;     /* not used (null) */
    uint32_t sdwPbufLen;   /* not used (0) */
    P_SocketHandle netHdl;
    T_HTTPDownloadParseCB p_tCallback;
    struct _tHttpDownload *p_tNext;
    /* Header scanner, carried from one read to the next: the header may arrive
     * in pieces of any size. */
    uint32_t sdwHdrValue; /* Content-Length digits read so far */
    uint16_t wHdrPos;     /* characters of the current header line seen */
    uint8_t ucHdrFlags;   /* internal */
} T_HttpDownload;

/* Starts a download: parses the URL, connects and sends the request; the id
 * goes to *p_sdwId. */
int OPP_HTTP_Init(int32_t *p_sdwId, const char *p_cUrl, T_HTTPDownloadParseCB p_tCallback);
/* One step: at most one read of up to 1024 bytes. 0 also once complete. After
 * -101 or -93 the download is gone (later calls: -63). */
int OPP_HTTP_Download(int32_t sdwId);
uint8_t OPP_HTTP_DownloadOk(int32_t sdwId);           /* 1 once complete, else 0 */
uint32_t OPP_HTTP_DownLoadTotalSize(int32_t sdwId);   /* 0 for an unknown id */
uint32_t OPP_HTTP_DownLoadSize(int32_t sdwId);        /* 0 for an unknown id */
/* Closes the socket and removes the download; -22 / -63 for an unknown id. */
int OPP_HTTP_DeInit(int32_t sdwId);

/* "http://host[:port]/path" into new heap strings (free them with
 * OPP_HTTP_ParseUrlDeInit) and a port (80 by default). Both outputs are null
 * after a failure. */
int OPP_HTTP_ParseUrlInit(const char *p_cUrl, char **p_cDomain, char **p_cPath, uint16_t *p_wPort);
int OPP_HTTP_ParseUrlDeInit(char *p_cDomain, char *p_cPath);

/* The download list. Insert appends and gives the smallest id not in use. */
int OPP_HTTP_DataInsert(T_HttpDownload **p_tHeader, T_HttpDownload *p_tData);
int OPP_HTTP_GetDataById(T_HttpDownload *p_tHeader, T_HttpDownload **p_tData, int32_t sdwId);
int OPP_HTTP_ReleaseById(T_HttpDownload **p_tHeader, int32_t sdwId);
/* Scans *p_sdwLen header bytes; 0 with the header's length in *p_sdwLen once
 * the blank line ending it was seen (the rest of the chunk is body), -11 when
 * more is needed, -101 / -93 when the response cannot be used. */
int OPP_HTTP_ParseRespones(T_HttpDownload *p_tData, const char *p_cPbuf, int32_t *p_sdwLen);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void http_client_reset();
}  // namespace jyb
#endif
