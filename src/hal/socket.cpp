// Plain sockets and address texts over the stack's BSD calls.
#include "hal/socket.h"

#include <errno.h>
#include <string.h>

#include <string_view>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "hal/internal/socket_util.h"

namespace jyb {

// Address text to an address (network order). The stack answers a text that is
// no address with the broadcast address; that must not turn a malformed server
// address into a broadcast, so only the literal text may give it.
bool socket_text_to_addr(const char *text, uint32_t *out) {
    // Tested first because a string_view must not be built from a null pointer. On every failure
    // *out keeps its old value.
    if (text == nullptr) return false;
    uint32_t a = ipaddr_addr(text);
    if (a == IPADDR_NONE && std::string_view(text) != "255.255.255.255") return false;
    *out = a;
    return true;
}

// The port is given in host order and swapped here, while addr must already be in network order
// and is stored as it is.
void socket_set_addr(struct lwip_sockaddr_in *sa, uint32_t addr, uint16_t port) {
    sa->sin_len = sizeof *sa;
    sa->sin_family = LWIP_AF_INET;
    sa->sin_port = lwip_htons(port);
    sa->sin_addr.s_addr = addr;
}

// Returns 0 on success, as the callers that test the result expect.
int socket_set_nonblocking(int fd) {
    int on = 1;
    return lwip_ioctl(fd, LWIP_FIONBIO, &on);
}

}  // namespace jyb

namespace {

int set_flag(int fd, int opt) {
    int on = 1;
    return lwip_setsockopt(fd, LWIP_SOL_SOCKET, opt, &on, sizeof on);
}

const struct lwip_sockaddr *as_sockaddr(const struct lwip_sockaddr_in *sa) {
    return reinterpret_cast<const struct lwip_sockaddr *>(sa);
}

// Both open helpers return the new socket, or -1 (logged) with `fd` holding a
// socket that the caller still has to close (or -1).
int open_tcp(T_SocketParams &p, const char *ip, uint16_t port, int &fd) {
    // fd is a reference into HAL_Socket_Open, so every error return below leaves the socket where
    // that function can close it.
    fd = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, LWIP_IPPROTO_TCP);
    if (fd < 0) {
        jyb::log_printf("socket error: %d\n", errno);
        return -1;
    }
    // Set before the bind, where it takes effect; a failure is only logged and the open goes on.
    if (set_flag(fd, LWIP_SO_REUSEADDR) != 0) jyb::log_printf("[setsockopt] SO_REUSEADDR err(%d)!!!\r\n", errno);
    uint32_t addr = LWIP_INADDR_ANY;
    // A client needs an address text, since null fails the conversion; a server may pass null and
    // then listens on all local addresses.
    if (p.isServer == SOCKET_CLIENT) {
        if (!jyb::socket_text_to_addr(ip, &addr)) {
            jyb::log_printf("[socket] Not found remote ipstring!!!\r\n");
            return -1;
        }
        jyb::socket_set_addr(&p.To, addr, port);
        jyb::log_printf("[TCP] Remote ip: %s, Remote port: %d\r\n", ip, port);
        // Still blocking here: the stack's own connect time-out applies.
        if (lwip_connect(fd, as_sockaddr(&p.To), sizeof p.To) != 0) {
            jyb::log_printf("connect error: %d\r\n", errno);
            return -1;
        }
    } else if (p.isServer == SOCKET_SERVER) {
        bool valid = ip == nullptr || jyb::socket_text_to_addr(ip, &addr);
        jyb::socket_set_addr(&p.To, addr, port);
        jyb::log_printf("[TCP] Local ip: %s, Local port: %d\r\n", ip ? ip : "0.0.0.0", port);
        if (!valid || lwip_bind(fd, as_sockaddr(&p.To), sizeof p.To) != 0) {
            // With a malformed address the bind was never tried and errno would be left over from
            // some earlier call, so EINVAL is logged instead.
            jyb::log_printf("bind error: %d\n", valid ? errno : EINVAL);
            return -1;
        }
        if (lwip_listen(fd, 5) != 0) {
            jyb::log_printf("listen error: %d\n", errno);
            return -1;
        }
    } else {
        jyb::log_printf("SOCKET_TCP\xef\xbc\x9aIsServer unclear\r\n");
        return -1;
    }
    jyb::socket_set_nonblocking(fd);  // the result does not matter: reads then merely block
    return fd;
}

// Unlike TCP, nothing here waits for a peer, so the socket can be made non-blocking straight away.
// The client's target is merely stored in To, which HAL_Socket_Write uses for each datagram.
int open_udp(T_SocketParams &p, const char *ip, uint16_t port, int &fd) {
    fd = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, LWIP_IPPROTO_UDP);
    if (fd < 0) {
        jyb::log_printf("udp socket: %d\n", errno);
        return -1;
    }
    if (set_flag(fd, LWIP_SO_REUSEADDR) != 0) jyb::log_printf("[setsockopt] SO_REUSEADDR err(%d)!!!\r\n", errno);
    if (set_flag(fd, LWIP_SO_BROADCAST) != 0) jyb::log_printf("[setsockopt] SO_BROADCAST err(%d)!!!\r\n", errno);
    if (jyb::socket_set_nonblocking(fd) != 0) jyb::log_printf("[ioctlsocket] Set Nonblock failed!!!\r\n");
    uint32_t addr = LWIP_INADDR_ANY;
    if (p.isServer == SOCKET_CLIENT) {
        if (!jyb::socket_text_to_addr(ip, &addr)) {
            jyb::log_printf("[socket] Not found ipstring!!!\r\n");
            return -1;
        }
        jyb::socket_set_addr(&p.To, addr, port);  // datagrams go there; no connect
    } else if (p.isServer == SOCKET_SERVER) {
        bool valid = ip == nullptr || jyb::socket_text_to_addr(ip, &addr);
        jyb::socket_set_addr(&p.To, addr, port);
        if (!valid || lwip_bind(fd, as_sockaddr(&p.To), sizeof p.To) != 0) {
            jyb::log_printf("bind: %d\n", valid ? errno : EINVAL);
            return -1;
        }
    } else {
        jyb::log_printf("SOCKET_UDP: IsServer unclear\r\n");
        return -1;
    }
    return fd;
}

}  // namespace

// ------------------------------------------------------------ address texts

extern "C" uint8_t HAL_Socket_IsIpString(const char *hostname) {
    if (hostname == nullptr) return 0;
    int dots = 0;
    int digits = 0;  // in the current group
    for (const char *c = hostname;; ++c) {
        if (*c >= '0' && *c <= '9') {
            if (digits == 3) break;
            digits++;
        } else if (*c == '.') {
            // An empty group, as in "1..2.3" or a leading dot, is refused at once.
            if (digits == 0) return 0;
            dots++;
            digits = 0;
        } else {
            break;
        }
    }
    return (dots == 3 && digits > 0) ? 1 : 0;
}

// Gives the first address found, in network order. 0 stands for a null name as well as for a
// failed lookup.
extern "C" uint32_t HAL_Socket_gethostbyname(const char *hostname) {
    if (hostname == nullptr) return 0;
    struct lwip_hostent *h = lwip_gethostbyname(hostname);
    if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) return 0;
    uint32_t addr = 0;
    // The list holds char pointers, so the bytes are copied out instead of being read through a
    // cast that would assume alignment.
    memcpy(&addr, h->h_addr_list[0], sizeof addr);
    return addr;
}

// Null gives 0, but a malformed text gives IPADDR_NONE, the same value as the broadcast address.
extern "C" uint32_t HAL_Socket_Conver2Ipaddr(const char *ipStr) { return ipStr ? ipaddr_addr(ipStr) : 0; }

// The text lies in a static buffer of the stack: the next conversion overwrites it, so a caller
// that wants to keep it must copy it.
extern "C" const char *HAL_Socket_Convert2IpString(uint32_t ipaddr) {
    ip_addr_t a{ipaddr};
    return ipaddr_ntoa(&a);
}

// ------------------------------------------------------------ plain sockets

extern "C" P_SocketHandle HAL_Socket_Open(const char *hostname, uint16_t Port, E_SocketIs IsServer,
                                          E_SocketType SocketType) {
    const char *ip = hostname;
    // Only a text that does not look like an address goes through the lookup. Null skips it too
    // and is judged later by the open helpers, which accept it for a server only.
    if (hostname != nullptr && HAL_Socket_IsIpString(hostname) == 0) {
        // A failed lookup gives 0.0.0.0, which no connect reaches.
        ip = HAL_Socket_Convert2IpString(HAL_Socket_gethostbyname(hostname));
    }

    // rec owns the record until release() at the end, which is why the error returns below do not
    // free it.
    jyb::HeapBuf<_tSocketNode> rec(1);
    if (!rec) {
        JYB_LOG_MALLOC_ERROR();
        jyb::set_error(JYB_ENOMEM);
        return nullptr;
    }
    memset(rec.get(), 0, sizeof(_tSocketNode));
    _tSocketNode &node = rec[0];
    node.Next = nullptr;
    if (ip != nullptr) jyb::log_printf("[socket] Pre ip: %s, port: %d\r\n", ip, Port);
    T_SocketParams &p = node.tSocParams;
    p.To.sin_family = LWIP_AF_INET;
    p.isServer = IsServer;
    p.SocketType = SocketType;

    // Stays -1 when the type is unknown or no socket could be created, so the clean-up below
    // closes only a descriptor that exists.
    int fd = -1;
    int result = -1;
    if (SocketType == SOCKET_TCP) {
        result = open_tcp(p, ip, Port, fd);
    } else if (SocketType == SOCKET_UDP) {
        result = open_udp(p, ip, Port, fd);
    } else {
        jyb::log_printf("isServer is NULL\r\n");
    }
    if (result < 0) {
        if (fd >= 0) lwip_close(fd);
        // Whichever step failed, the caller sees JYB_ECONN; the precise cause is only in the log.
        // Lack of memory is reported separately above.
        jyb::set_error(JYB_ECONN);
        return nullptr;
    }
    p.fd = fd;
    jyb::log_printf("\r\n[HAL_Socket_Open] pInsert = %p, fd = %d\r\n", static_cast<void *>(rec.get()), fd);
    jyb::set_error(0);
    // From here the caller owns the record and must hand it to HAL_Socket_Close, which closes the
    // socket and frees the memory.
    return rec.release();
}

extern "C" int HAL_Socket_Close(P_SocketHandle pHandle) {
    if (pHandle == nullptr) return jyb::fail(JYB_EFAIL);
    const T_SocketParams &p = pHandle->tSocParams;
    int r = lwip_close(p.fd);
    // Saved at once, because the logging and freeing that follow could change errno.
    const int cause = errno;
    jyb::log_printf("\r\n[HAL_Socket_Close] close = %d, fd = %d, type = %d\r\n", r, p.fd,
                    static_cast<int>(p.SocketType));
    // Must come after the log call, since p refers into this record.
    vPortFree(pHandle);
    // The record is gone either way; a close the stack refused is reported, with its cause.
    if (r != 0) return jyb::fail(cause > 0 ? cause : JYB_EFAIL);
    return 0;
}

extern "C" int HAL_Socket_Write(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen) {
    if (pHandle == nullptr) return jyb::fail(JYB_EINVAL);
    T_SocketParams &p = pHandle->tSocParams;
    if (p.SocketType == SOCKET_TCP) {
        // The count may be smaller than dLen on a non-blocking socket; sending the rest is up to
        // the caller.
        int n = lwip_send(p.fd, pData, dLen, 0);
        if (n < 0) {
            jyb::log_printf("[TCP Send] failed errno: %d!\r\n", errno);
            return jyb::fail(JYB_EFAIL);
        }
        return n;
    }
    if (p.SocketType == SOCKET_UDP) {
        // To is the address given at open until a datagram is read; after that it is the latest
        // sender, so a write following a read answers that peer.
        int n = lwip_sendto(p.fd, pData, dLen, 0, as_sockaddr(&p.To), sizeof p.To);
        if (n < 0) {
            jyb::log_printf("[UDP Send] failed errno: %d!\r\n", errno);
            jyb::set_error(JYB_EFAIL);
        } else {
            jyb::log_printf("[UDP Send] send length = %d.\r\n", n);
        }
        return n;
    }
    return 0;
}

// The sockets are normally non-blocking, so a negative result can simply mean that nothing has
// arrived yet. It is returned as it is, without setting the library's error; 0 on TCP means that
// the peer has closed the connection.
extern "C" int HAL_Socket_Read(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen) {
    if (pHandle == nullptr) return jyb::fail(JYB_EINVAL);
    T_SocketParams &p = pHandle->tSocParams;
    int n = 0;
    if (p.SocketType == SOCKET_TCP) {
        n = lwip_recv(p.fd, pData, dLen, 0);
        if (n == 0) jyb::log_printf("[TCP Recv] ####Closed by server!####\r\n");
    } else if (p.SocketType == SOCKET_UDP) {
        // Received into a local first, so that a failed read cannot damage the stored peer.
        struct lwip_sockaddr_in from{};
        lwip_socklen_t len = sizeof from;
        n = lwip_recvfrom(p.fd, pData, dLen, 0, reinterpret_cast<struct lwip_sockaddr *>(&from), &len);
        // Only a datagram names a sender: a read that found nothing keeps To.
        if (n >= 0 && len >= sizeof from) p.To = from;
        if (n == 0) jyb::log_printf("[UDP Recv] ####Closed by server!####\r\n");
    }
    return n;
}
