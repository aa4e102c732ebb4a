/*
 * Replaces the socket calls with an in-memory server that plays back one prepared answer.
 * socket_serve sets the answer and the read sizes, each open rewinds both, and reads then hand the
 * answer out in pieces. The open count goes up and down with the handles.
 */
#include "socket_stand_in.h"

#include <cstring>

#include "hal/socket.h"
#include "plat/kernel.h"

namespace jyb_fuzz {
namespace {

const uint8_t *g_answer = nullptr;
size_t g_len = 0, g_pos = 0;
const uint8_t *g_sizes = nullptr;
size_t g_nsizes = 0, g_read = 0;
int g_open = 0;
volatile uint8_t g_sink;

}  // namespace

// Both arrays are borrowed, so they must outlive the reads. The open count is left as it is.
void socket_serve(const uint8_t *answer, size_t len, const uint8_t *sizes, size_t nsizes) {
    g_answer = answer;
    g_len = len;
    g_pos = 0;
    g_sizes = sizes;
    g_nsizes = nsizes;
    g_read = 0;
}

int socket_open_count() { return g_open; }

}  // namespace jyb_fuzz

using namespace jyb_fuzz;

extern "C" {

P_SocketHandle __wrap_HAL_Socket_Open(const char *hostname, uint16_t, E_SocketIs, E_SocketType) {
    if (hostname == nullptr) return nullptr;
    g_sink = static_cast<uint8_t>(std::strlen(hostname));
    auto *h = static_cast<P_SocketHandle>(pvPortMalloc(sizeof(_tSocketNode)));
    if (h == nullptr) return nullptr;
    std::memset(h, 0, sizeof *h);
    ++g_open;
    g_pos = 0;  // every connection is answered from the start
    g_read = 0;
    return h;
}

int __wrap_HAL_Socket_Close(P_SocketHandle h) {
    if (h == nullptr) return -1;
    vPortFree(h);
    --g_open;
    return 0;
}

int __wrap_HAL_Socket_Write(P_SocketHandle h, uint8_t *data, uint32_t len) {
    if (h == nullptr) return -22;
    // The volatile sink forces every byte to be read, so a wrong length shows.
    for (uint32_t i = 0; i < len; ++i) g_sink = data[i];
    return static_cast<int>(len);
}

int __wrap_HAL_Socket_Read(P_SocketHandle h, uint8_t *data, uint32_t cap) {
    if (h == nullptr) return -22;
    // Sizes repeat in a cycle. With a 10-byte answer, sizes {4, 0} and ample cap, reads return 4,
    // -1, 4, -1, 2, -1, then 0.
    const uint8_t size = g_nsizes ? g_sizes[g_read % g_nsizes] : 0;
    ++g_read;
    if (size == 0) return -1;  // nothing waiting this time
    if (g_pos == g_len) return 0;
    size_t n = size;
    if (n > cap) n = cap;
    if (n > g_len - g_pos) n = g_len - g_pos;
    std::memcpy(data, g_answer + g_pos, n);
    g_pos += n;
    return static_cast<int>(n);
}

}  // extern "C"
