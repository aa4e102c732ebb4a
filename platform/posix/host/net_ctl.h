// Host socket controls: the loopback guard, its counters and fault injection.
// Not part of the firmware's platform API.
//
// The guard: a connect, send or bind whose address lies outside 127.0.0.0/8 is
// refused before the host's socket call is made (a console line, -1 with errno
// EACCES), and a name other than "localhost" or a dotted text is not looked up,
// unless the guard was opened (JYB_NET=open in the environment, or
// jyb_host_net_set_open(1)). Some addresses are aliases of loopback and are
// always mapped: 255.255.255.255 and the soft-AP address 192.168.43.1 go to
// 127.0.0.1, and a bind to any address binds 127.0.0.1 while the guard is closed.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void jyb_host_net_set_open(int open);
int jyb_host_net_is_open(void);
/* Reads JYB_NET again ("open" opens the guard, anything else closes it). */
void jyb_host_net_from_env(void);

/* Maps `from` (dotted text) to the loopback address `to`; returns 0, or -1 when
 * a text is not an address or `to` is not in 127.0.0.0/8. */
int jyb_host_net_set_alias(const char *from, const char *to);
/* Sends and connects to a loopback address on port `from` go to port `to`
 * instead (a test's server for a well-known port); 0, or -1 for port 0. */
int jyb_host_net_set_port_alias(uint16_t from, uint16_t to);
/* Back to the two built-in address aliases and no port aliases. */
void jyb_host_net_reset_aliases(void);

typedef struct {
    uint64_t refused;     /* calls the guard refused */
    uint64_t os_connects; /* connect calls handed to the host */
    uint64_t os_sends;    /* send/sendto calls handed to the host */
    uint64_t os_binds;    /* bind calls handed to the host */
    uint64_t lookups;     /* names handed to the host's resolver */
    uint64_t closes;      /* lwip_close calls (failed ones too) */
    uint64_t closed_in_call; /* sockets closed while a held read or write on them was going on */
    uint64_t holding;     /* reads and writes waiting in a hold right now (not a count) */
} jyb_host_net_stats_t;

jyb_host_net_stats_t jyb_host_net_stats(void);

/* Makes the next `count` calls of the named lwip_* function fail with `err`
 * (an errno value) before reaching the host ("lwip_socket", "lwip_accept", ...;
 * null clears every injection). A failed "lwip_close" still closes the socket,
 * as a stack does that reports an error on close after letting the socket go. */
void jyb_host_net_fail(const char *call, int err, int count);
/* The next lwip_connect takes `ms` on the module's clock, as a slow connect
 * would: it moves the manual clock on by that much, then connects (0: at once,
 * also what every later connect does). */
void jyb_host_net_next_connect_takes(uint32_t ms);

/* While on (1), every read and write (lwip_recv, lwip_recvfrom, lwip_send,
 * lwip_sendto) first waits, at most 3 ms of real time, for some socket to be
 * closed, then goes on; a socket closed while such a call on it was going on
 * is counted in closed_in_call. It widens the window in which code that shares
 * a socket between tasks could close it under a read or write. 0 turns it off. */
void jyb_host_net_hold_io(int on);

/* An in-memory TCP peer at the loopback address `addr` (dotted text) and
 * `port` (0: every port): a connect of a stream socket to it succeeds at once
 * without the host, and every connection reads the `len` bytes of `answer`
 * from their start, in reads of the sizes `sizes` taken in turn (cycling; a 0
 * is a read that finds nothing waiting, EWOULDBLOCK, which a blocking socket
 * skips; no sizes: as much as fits). After the whole answer each read gives 0,
 * the peer's close. Sends to it are taken whole and kept. The bytes are
 * copied; a new call replaces the peer and forgets what was sent. select does
 * not see these connections. 0, or -1 when `addr` is not a loopback address. */
int jyb_host_net_peer(const char *addr, uint16_t port, const uint8_t *answer, size_t len, const uint8_t *sizes,
                      size_t nsizes);
/* No peer any more; its connections become plain unconnected sockets. */
void jyb_host_net_peer_clear(void);
/* Connections to the peer that are not closed yet. */
int jyb_host_net_peer_connections(void);
/* Copies up to `cap` bytes of what was sent to the peer (all its connections,
 * in order) and returns how many there are in all. */
size_t jyb_host_net_peer_sent(uint8_t *buf, size_t cap);

#ifdef __cplusplus
}
#endif
