// Host UART controls: which line the next HAL_UART_Open uses, and the test side
// of the in-memory line. Not part of the firmware's platform API.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The backend chosen applies to every HAL_UART_Open that follows. Default: memory. */
/* In-memory line: bytes come from jyb_host_uart_inject, writes are kept for
 * jyb_host_uart_take_written. */
void jyb_host_uart_use_memory(void);
/* A pty the driver creates, set up with the port's settings; the path a peer
 * should open is logged and returned by jyb_host_uart_pty_path. */
void jyb_host_uart_use_pty(void);
/* A tty device (a serial adapter, or a pty slave made elsewhere), opened raw
 * with the port's baud rate and framing. The path is copied. */
void jyb_host_uart_use_tty(const char *path);
/* A TCP connection to 127.0.0.1:port (loopback only), made at open. */
void jyb_host_uart_use_tcp(uint16_t port);

/* Path of the pty slave of an open pty port, copied into buf (NUL-terminated).
 * Returns its length, or -1 when the port is not a pty or buf is too small. */
int jyb_host_uart_pty_path(int id, char *buf, size_t cap);
/* Memory line: delivers the bytes to the port's callback, one call per byte,
 * in the calling thread. Returns the number delivered (0 when not open for receiving). */
size_t jyb_host_uart_inject(int id, const uint8_t *bytes, size_t len);
/* Memory line: moves up to cap written bytes, oldest first, into buf; returns how many. */
size_t jyb_host_uart_take_written(int id, uint8_t *buf, size_t cap);
/* Bytes handed to the callback since the port was opened (any backend). The
 * count is raised after the callbacks ran, so a reader of the count sees what
 * they stored. */
uint64_t jyb_host_uart_rx_count(int id);
/* 1 while the port is open. */
int jyb_host_uart_is_open(int id);

#ifdef __cplusplus
}
#endif
