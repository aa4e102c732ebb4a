#include "net_test.h"

#include "hal/socket.h"

nettest::Wraps &nettest::wraps() {
    static Wraps w;
    return w;
}

void nettest::reset_wraps() {
    Wraps &w = wraps();
    w.timestamps.clear();
    w.closes = 0;
    w.force_close_result = false;
    w.close_result = 0;
}

extern "C" {
void __real_set_timestamp(uint32_t time);
int __real_HAL_Socket_Close(P_SocketHandle pHandle);

void __wrap_set_timestamp(uint32_t time) {
    nettest::wraps().timestamps.push_back(time);
    __real_set_timestamp(time);
}

// The socket is always really closed; a forced result stands in for a stack
// whose close reports an error.
int __wrap_HAL_Socket_Close(P_SocketHandle pHandle) {
    nettest::Wraps &w = nettest::wraps();
    if (pHandle != nullptr) w.closes++;
    int r = __real_HAL_Socket_Close(pHandle);
    return w.force_close_result ? w.close_result : r;
}
}
