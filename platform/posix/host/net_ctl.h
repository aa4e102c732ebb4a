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
} jyb_host_net_stats_t;

jyb_host_net_stats_t jyb_host_net_stats(void);

/* Makes the next `count` calls of the named lwip_* function fail with `err`
 * (an errno value) before reaching the host ("lwip_socket", "lwip_accept", ...;
 * null clears every injection). */
void jyb_host_net_fail(const char *call, int err, int count);
/* The next lwip_connect takes `ms` on the module's clock, as a slow connect
 * would: it moves the manual clock on by that much, then connects (0: at once,
 * also what every later connect does). */
void jyb_host_net_next_connect_takes(uint32_t ms);

#ifdef __cplusplus
}
#endif
