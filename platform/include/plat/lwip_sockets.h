// The lwIP BSD-style socket calls the firmware makes, declared in our own words.
// The target links the stack; the host port (platform/posix) maps them onto the
// host's sockets and keeps its traffic on loopback.
//
// Results follow BSD: a call that fails returns -1 (null for the name lookup)
// and leaves the reason in the C library's errno. On a non-blocking socket a
// call that would have to wait fails with errno EWOULDBLOCK (= EAGAIN).
//
// The types carry lwip_ / LWIP_ names so that they never meet the host's own
// socket declarations; their layouts and values are the stack's IPv4 ABI
// (a socket address begins with a length byte and a one-byte family).
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWIP_AF_INET 2
#define LWIP_SOCK_STREAM 1
#define LWIP_SOCK_DGRAM 2
#define LWIP_IPPROTO_IP 0
#define LWIP_IPPROTO_TCP 6
#define LWIP_IPPROTO_UDP 17

#define LWIP_SOL_SOCKET 0xfff
#define LWIP_SO_REUSEADDR 0x0004
#define LWIP_SO_KEEPALIVE 0x0008
#define LWIP_SO_BROADCAST 0x0020

/* lwip_ioctl: argp points to an int; non-zero makes the socket non-blocking. */
#define LWIP_FIONBIO ((long)0x8004667Eu)

/* lwip_recv / lwip_send flags */
#define LWIP_MSG_PEEK 0x01
#define LWIP_MSG_DONTWAIT 0x08

/* Addresses in network byte order. */
#define LWIP_INADDR_ANY ((uint32_t)0x00000000u)
#define LWIP_INADDR_NONE ((uint32_t)0xFFFFFFFFu)
#define LWIP_INADDR_BROADCAST ((uint32_t)0xFFFFFFFFu)
#define IPADDR_NONE ((uint32_t)0xFFFFFFFFu) /* ipaddr_addr: not an address text */

typedef uint32_t lwip_socklen_t;

struct lwip_in_addr {
    uint32_t s_addr; /* network byte order */
};

struct lwip_sockaddr_in {
    uint8_t sin_len; /* sizeof(struct lwip_sockaddr_in) */
    uint8_t sin_family; /* LWIP_AF_INET */
    uint16_t sin_port; /* network byte order */
    struct lwip_in_addr sin_addr;
    char sin_zero[8];
};

struct lwip_sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};

/* The stack's own address type. */
typedef struct ip_addr {
    uint32_t addr; /* network byte order */
} ip_addr_t;

/* Name lookup result: static storage of the stack, valid until the next lookup. */
struct lwip_hostent {
    char *h_name;
    char **h_aliases;
    int h_addrtype;    /* LWIP_AF_INET */
    int h_length;      /* 4 */
    char **h_addr_list; /* null-terminated list of 4-byte addresses */
};

struct lwip_timeval {
    long tv_sec;
    long tv_usec;
};

/* Socket sets for lwip_select. The stack's set is never larger than this one,
 * so a set of this size is always big enough for it. */
#ifndef LWIP_FD_SETSIZE
#define LWIP_FD_SETSIZE 64
#endif
typedef struct lwip_fd_set {
    unsigned char fd_bits[(LWIP_FD_SETSIZE + 7) / 8];
} lwip_fd_set;

#define LWIP_FD_ZERO(set) \
    do { \
        for (size_t i_ = 0; i_ < sizeof((set)->fd_bits); ++i_) (set)->fd_bits[i_] = 0; \
    } while (0)
#define LWIP_FD_SET(n, set) \
    do { \
        if ((n) >= 0 && (n) < LWIP_FD_SETSIZE) (set)->fd_bits[(n) / 8] |= (unsigned char)(1u << ((n) & 7)); \
    } while (0)
#define LWIP_FD_CLR(n, set) \
    do { \
        if ((n) >= 0 && (n) < LWIP_FD_SETSIZE) (set)->fd_bits[(n) / 8] &= (unsigned char)~(1u << ((n) & 7)); \
    } while (0)
#define LWIP_FD_ISSET(n, set) \
    (((n) >= 0 && (n) < LWIP_FD_SETSIZE) ? (((set)->fd_bits[(n) / 8] >> ((n) & 7)) & 1u) : 0u)

int lwip_socket(int domain, int type, int protocol);
int lwip_setsockopt(int s, int level, int optname, const void *optval, lwip_socklen_t optlen);
int lwip_ioctl(int s, long cmd, void *argp);
int lwip_connect(int s, const struct lwip_sockaddr *name, lwip_socklen_t namelen);
int lwip_bind(int s, const struct lwip_sockaddr *name, lwip_socklen_t namelen);
int lwip_listen(int s, int backlog);
int lwip_accept(int s, struct lwip_sockaddr *addr, lwip_socklen_t *addrlen);
/* timeout null waits without limit; {0, 0} only looks. Returns the number of
 * ready sockets (the sets then hold only those), 0 on time-out, -1 on error. */
int lwip_select(int maxfdp1, lwip_fd_set *readset, lwip_fd_set *writeset, lwip_fd_set *exceptset,
                struct lwip_timeval *timeout);
int lwip_send(int s, const void *dataptr, size_t size, int flags);
int lwip_sendto(int s, const void *dataptr, size_t size, int flags, const struct lwip_sockaddr *to,
                lwip_socklen_t tolen);
int lwip_recv(int s, void *mem, size_t len, int flags);
int lwip_recvfrom(int s, void *mem, size_t len, int flags, struct lwip_sockaddr *from, lwip_socklen_t *fromlen);
int lwip_close(int s);
struct lwip_hostent *lwip_gethostbyname(const char *name);

uint16_t lwip_htons(uint16_t x);
uint16_t lwip_ntohs(uint16_t x);
uint32_t lwip_htonl(uint32_t x);
uint32_t lwip_ntohl(uint32_t x);

/* Dotted text to an address in network byte order; IPADDR_NONE when the text
 * is not an address (so "255.255.255.255" cannot be told from an error). */
uint32_t ipaddr_addr(const char *cp);
/* Address to dotted text, in a static buffer of the stack. */
char *ipaddr_ntoa(const ip_addr_t *addr);

#ifdef __cplusplus
}
#endif
