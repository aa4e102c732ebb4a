// The NTP client exchange: open, send, read, one step per call so the manager
// task never waits on the network.
#include "connection/internal/ntp.h"

#include <stddef.h>
#include <string.h>


#include "cloud/session.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/log.h"
#include "jyb/settings.h"
#include "logger.h"
#include "plat/kernel.h"

static_assert(sizeof(ntp_cli_prot_t) == NTP_MSG_LEN, "NTP message size");
static_assert(offsetof(ntp_cli_prot_t, root_delay) == 4 && offsetof(ntp_cli_prot_t, ref_timestamp) == 16 &&
                  offsetof(ntp_cli_prot_t, srv_send_timestamp) == 40,
              "NTP message layout");
// The first byte of a request must be E3 (LI 3, VN 4, mode 3). Bit-fields are
// laid out from the least significant bit on little-endian targets (the x86-64
// and ARM procedure-call standards, for GCC and Clang alike), which the field
// order in the header relies on; the NTP tests check the bytes sent.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "NTP bit fields are declared for little-endian targets");

P_SocketHandle s_pNTPSocHandle = nullptr;  // declared extern "C" in the header

namespace {

// Steps of the exchange.
enum : int8_t {
    kOpen = 0,
    kSend = 1,
    kFirstRead = 2,
    kSecondRead = 3,  // the last read before the request is sent again
};

ntp_cli_prot_t *ntp_cli_dgram = nullptr;
int8_t s_ntpState = kOpen;

// The transmit seconds of a reply, or 0 when it carries none: shorter than a
// message, or a zero transmit time (a server that has no time yet). Either
// would otherwise set the clock to 2036.
uint32_t transmit_seconds(const uint8_t *reply, int n) {
    if (n < static_cast<int>(NTP_MSG_LEN)) return 0;
    return jyb::get_be32(reply + offsetof(ntp_cli_prot_t, srv_send_timestamp));
}

int step_open() {
    s_pNTPSocHandle = HAL_Socket_Open(JYB_NTP_SERVER_ADDR, JYB_NTP_SERVER_PORT, SOCKET_CLIENT, SOCKET_UDP);
    if (s_pNTPSocHandle != nullptr) s_ntpState = kSend;
    return jyb::fail(JYB_EFAIL);
}

int step_send() {
    if (ntp_cli_dgram_init() != 0) return jyb::fail(JYB_EFAIL);
    LOG_DBG_PRINTF("[NTP] Request len = %d\r\n", static_cast<int>(NTP_MSG_LEN));
    int n = HAL_Socket_Write(s_pNTPSocHandle, reinterpret_cast<uint8_t *>(ntp_cli_dgram), NTP_MSG_LEN);
    if (n == static_cast<int>(NTP_MSG_LEN)) s_ntpState = kFirstRead;
    return jyb::fail(JYB_EFAIL);
}

bool same_peer(const lwip_sockaddr_in &a, const lwip_sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int step_read() {
    uint8_t reply[NTP_READ_LEN] = {};
    // Only the server asked may set the clock: a datagram from anyone else is
    // dropped, and the socket keeps addressing the server.
    const lwip_sockaddr_in server = s_pNTPSocHandle->tSocParams.To;
    int n = HAL_Socket_Read(s_pNTPSocHandle, reply, sizeof reply);
    if (n >= 0 && !same_peer(s_pNTPSocHandle->tSocParams.To, server)) {
        LOG_DBG_PRINTF("[NTP] Reply from another sender ignored\r\n");
        s_pNTPSocHandle->tSocParams.To = server;
        n = 0;
    }
    uint32_t seconds = transmit_seconds(reply, n);
    if (seconds == 0) {
        // Nothing, or nothing usable: wait once more, then ask again.
        if (n > 0) LOG_DBG_PRINTF("[NTP] Reply without time ignored, len = %d\r\n", n);
        if (++s_ntpState > kSecondRead) s_ntpState = kSend;
        return jyb::fail(JYB_EFAIL);
    }
    HAL_Socket_Close(s_pNTPSocHandle);
    s_pNTPSocHandle = nullptr;
    uint32_t timestamp = seconds - NTP_UNIX_OFFSET;  // modulo 2^32
    jyb::log_printf("[NTP] Get timestamp %ld\r\n", static_cast<long>(timestamp));
    set_timestamp(timestamp);
    ntp_cli_dgram_deinit();
    s_ntpState = kOpen;
    return jyb::ok();
}

}  // namespace

extern "C" int NTP_GetTimeStamp(void) {
    // Every step after the open needs the socket; without one, start over.
    if (s_ntpState != kOpen && s_pNTPSocHandle == nullptr) s_ntpState = kOpen;
    switch (s_ntpState) {
    case kOpen:
        return step_open();
    case kSend:
        return step_send();
    default:
        return step_read();
    }
}

extern "C" int ntp_cli_dgram_init(void) {
    if (ntp_cli_dgram == nullptr) {
        ntp_cli_dgram = static_cast<ntp_cli_prot_t *>(pvPortMalloc(sizeof(ntp_cli_prot_t)));
        if (ntp_cli_dgram == nullptr) {
            // Reported with the line number field logs have always shown for it.
            jyb::log_malloc_error(69, "ntp_cli_dgram_init");
            return -1;
        }
    }
    memset(ntp_cli_dgram, 0, sizeof(ntp_cli_prot_t));
    ntp_cli_dgram->LI = 3;  // clock not synchronised
    ntp_cli_dgram->VN = 4;
    ntp_cli_dgram->mode = 3;  // client
    ntp_cli_dgram->poll = 6;
    ntp_cli_dgram->precision = -6;
    return 0;
}

extern "C" void ntp_cli_dgram_deinit(void) {
    if (ntp_cli_dgram == nullptr) return;
    vPortFree(ntp_cli_dgram);
    ntp_cli_dgram = nullptr;
}

extern "C" void get_ntp_cli_dgram(uint8_t **pstr, uint32_t *len) {
    if (pstr == nullptr || len == nullptr) return;
    *pstr = reinterpret_cast<uint8_t *>(ntp_cli_dgram);
    if (ntp_cli_dgram != nullptr) *len = NTP_MSG_LEN;
}

void jyb::ntp_reset() {
    if (s_pNTPSocHandle != nullptr) HAL_Socket_Close(s_pNTPSocHandle);
    s_pNTPSocHandle = nullptr;
    ntp_cli_dgram_deinit();
    s_ntpState = kOpen;
}
