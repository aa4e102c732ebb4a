/*
 * Stands between the callers and the real clock and socket functions: the __wrap_ functions record
 * or delay a call, then pass it on to the __real_ counterpart. They share the one Wraps object.
 * Its close counter, raised by the close wrapper, also ends the wait in the read and write
 * wrappers.
 */
#include "net_test.h"

#include <chrono>
#include <thread>

#include "hal/socket.h"

namespace {

void linger_for_a_close() {
    nettest::Wraps &w = nettest::wraps();
    if (!w.linger) return;
    int closes = w.closes.load();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
    while (w.closes.load() == closes && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

nettest::Wraps &nettest::wraps() {
    static Wraps w;
    return w;
}

// Reset field by field, since a struct with atomic members cannot be assigned.
void nettest::reset_wraps() {
    Wraps &w = wraps();
    w.timestamps.clear();
    w.closes = 0;
    w.force_close_result = false;
    w.close_result = 0;
    w.linger = false;
}

extern "C" {
void __real_set_timestamp(uint32_t time);
int __real_HAL_Socket_Close(P_SocketHandle pHandle);
int __real_HAL_Socket_Read(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen);
int __real_HAL_Socket_Write(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen);

int __wrap_HAL_Socket_Read(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen) {
    linger_for_a_close();
    return __real_HAL_Socket_Read(pHandle, pData, dLen);
}

int __wrap_HAL_Socket_Write(P_SocketHandle pHandle, uint8_t *pData, uint32_t dLen) {
    linger_for_a_close();
    return __real_HAL_Socket_Write(pHandle, pData, dLen);
}

void __wrap_set_timestamp(uint32_t time) {
    nettest::wraps().timestamps.push_back(time);
    __real_set_timestamp(time);
}

// The socket is always really closed; a forced result stands in for a stack
// whose close reports an error.
int __wrap_HAL_Socket_Close(P_SocketHandle pHandle) {
    nettest::Wraps &w = nettest::wraps();
    // Counted before the real close, so that a lingering read or write goes on while the handle is
    // being closed.
    if (pHandle != nullptr) w.closes++;
    int r = __real_HAL_Socket_Close(pHandle);
    return w.force_close_result ? w.close_result : r;
}
}
