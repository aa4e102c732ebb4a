// Helpers shared by the plain sockets and the TCP server.
#pragma once
#include <stdint.h>

#include "plat/lwip_sockets.h"

namespace jyb {

// Address text to an address (network order); false when it is not one.
bool socket_text_to_addr(const char *text, uint32_t *out);
void socket_set_addr(struct lwip_sockaddr_in *sa, uint32_t addr, uint16_t port);
// FIONBIO on; the stack's result.
int socket_set_nonblocking(int fd);

}  // namespace jyb
