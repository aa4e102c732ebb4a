// A server that answers with the fuzzer's bytes, standing in (with --wrap) for
// the socket calls of the HTTP download client: HAL_Socket_Open hands out a
// heap handle that HAL_Socket_Close must give back, HAL_Socket_Write takes the
// request, HAL_Socket_Read serves the answer in reads of the sizes given
// (cycling), with "nothing yet" between some reads, and 0 (closed) at the end.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace jyb_fuzz {

// The answer and the read sizes for the next connection; both must outlive it.
void socket_serve(const uint8_t *answer, size_t len, const uint8_t *sizes, size_t nsizes);
// Handles opened and not closed.
int socket_open_count();

}  // namespace jyb_fuzz
