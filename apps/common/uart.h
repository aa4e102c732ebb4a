// The appliance's end of the module's UART on the host: a serial device (or
// the pty the module prints) opened raw at 921600 baud 8N1, or a TCP line on
// loopback for a module started with `--uart tcp:PORT`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jyb_peer {

// Opens a tty raw: 921600 baud, 8 data bits, no parity, 1 stop bit, no flow
// control, no echo or byte translation; input still waiting is dropped.
// Returns the descriptor (blocking, close-on-exec) or -1 with a reason in `why`.
int open_serial_line(const std::string &path, std::string *why);

// A listening TCP socket on 127.0.0.1:port (port 0: any free port). Returns
// the descriptor or -1 with a reason in `why`.
int listen_loopback(uint16_t port, std::string *why);
// Port a socket is bound to (0 on error).
uint16_t bound_port(int fd);
// Accepts one connection (Nagle off), or -1.
int accept_line(int listen_fd);

// Writes every byte (retrying short writes and EINTR); false on error.
bool write_all(int fd, const uint8_t *p, std::size_t n);

}  // namespace jyb_peer
