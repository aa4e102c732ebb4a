// Socket adaptation: one handle for TCP and UDP clients and servers over the
// stack's sockets, a small multi-client TCP server with two tasks of its own,
// and IPv4 address texts.
#pragma once
#include <stdint.h>

#include "plat/lwip_sockets.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { SOCKET_UDP = 0, SOCKET_TCP = 1, SOCKET_MAX = 2 } E_SocketType;
typedef enum { SOCKET_CLIENT = 0, SOCKET_SERVER = 1, IS_MAX = 2 } E_SocketIs;

typedef struct {
    E_SocketIs isServer;
    E_SocketType SocketType;
    int fd;                       /* the stack's socket */
    struct lwip_sockaddr_in To;   /* client: the peer; server: the local address; UDP: last sender after a read */
    struct lwip_sockaddr_in From; /* not used */
    void *pSocAcceptHandle;       /* not used */
} T_SocketParams;

/* Owned by the caller from HAL_Socket_Open until HAL_Socket_Close. */
typedef struct _tSocketNode {
    T_SocketParams tSocParams;
    struct _tSocketNode *Next; /* always null: records are not chained */
} _tSocketNode, *P_SocketHandle;

/* ---- address texts ---- */
uint8_t HAL_Socket_IsIpString(const char *hostname);
uint32_t HAL_Socket_gethostbyname(const char *hostname);     /* network order; 0 when not found */
uint32_t HAL_Socket_Conver2Ipaddr(const char *ipStr);        /* network order; null gives 0 */
const char *HAL_Socket_Convert2IpString(uint32_t ipaddr);    /* the stack's static buffer */

/* ---- plain sockets ----
 * Open: a handle, or null (logged). TCP sockets are non-blocking once open,
 * UDP sockets from the start. Read returns the bytes read, 0 when the peer
 * closed (TCP) or an empty datagram came, a negative result when nothing waits.
 * A UDP read makes its sender the destination of later writes. */
P_SocketHandle HAL_Socket_Open(const char *hostname, uint16_t Port, E_SocketIs IsServer, E_SocketType SocketType);
int HAL_Socket_Close(P_SocketHandle pHandle);                          /* 0, or -errno of a failed close (the record freed all the same); null: -1 */
int HAL_Socket_Write(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen); /* bytes sent or negative; null: -22 */
int HAL_Socket_Read(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen);  /* see above; null: -22 */

/* ---- TCP server ---- */
typedef struct connect_list {
    int fd; /* -1 once closed by HAL_Socket_TcpServerClose */
    struct connect_list *next;
} connect_list_t, *TcpSvrOfCliHandle_t;

/* Runs in the server's receive task; the bytes are not terminated. */
typedef void (*TcpServerRecvCallback_t)(TcpSvrOfCliHandle_t client, unsigned char *data, int length);

typedef struct accept_list {
    int fd;                          /* listening socket */
    uint32_t timeout;                /* remaining lifetime in ms; 0 = unlimited */
    TcpServerRecvCallback_t recvCb;
    void *xSemaphore;                /* guards child */
    struct accept_list *next;
    connect_list_t *child;           /* first client connection */
} accept_list_t, *TcpSvrHandle_t;

/* A server that lives `timeout` ms (0: until destroyed); its data goes to Cb. Null on failure. */
TcpSvrHandle_t HAL_Socket_CreateTcpServer(const char *hostname, uint16_t Port, uint32_t timeout,
                                          TcpServerRecvCallback_t Cb);
/* Send and close work from the callback on its own connection, and from any
 * other task on a connection the server still has; otherwise -22. */
int HAL_Socket_TcpServerSend(TcpSvrOfCliHandle_t cli_hdl, unsigned char *pdata, int len);
int HAL_Socket_TcpServerClose(TcpSvrOfCliHandle_t cli_hdl);
/* Null destroys every server. Refused (-13) from the receive task. */
int HAL_Socket_DestroyTcpServer(TcpSvrHandle_t hdl);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void tcp_server_reset();
}  // namespace jyb
#endif
