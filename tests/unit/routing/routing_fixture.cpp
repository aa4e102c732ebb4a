#include "routing_fixture.h"

#include <cstring>

#include "host/flash_ctl.h"
#include "mcu_frame.h"
#include "host/uart_ctl.h"
#include "serial/com_frame.h"
#include "serial/com_input.h"
#include "storage/db.h"
#include "uart.h"

namespace routing_test {

StandIns &stand_ins() {
    static StandIns s;
    return s;
}

Bytes frame(uint16_t code, uint8_t result, const Bytes &data) { return jyb_test::mcu_frame(code, result, data); }

std::vector<Frame> parse_frames(const Bytes &s) {
    std::vector<Frame> out;
    size_t pos = 0;
    while (pos + 8 <= s.size()) {
        EXPECT_EQ(s[pos], 0x5A) << "at " << pos;
        const size_t len = (s[pos + 1] << 8) | s[pos + 2];
        if (pos + 1 + len > s.size() || len < 7) {
            ADD_FAILURE() << "truncated frame at " << pos;
            return out;
        }
        Frame f{static_cast<uint16_t>((s[pos + 4] << 8) | s[pos + 5]), s[pos + 3],
                Bytes(s.begin() + pos + 6, s.begin() + pos + 1 + len - 2)};
        Bytes again = frame(f.code, f.result, f.data);
        EXPECT_TRUE(std::equal(again.begin(), again.end(), s.begin() + pos)) << "bad CRC, code " << f.code;
        out.push_back(f);
        pos += 1 + len;
    }
    EXPECT_EQ(pos, s.size()) << "trailing bytes";
    return out;
}

void RoutingTest::SetUp() {
    HostTest::SetUp();
    ASSERT_EQ(jyb_host_flash_open_temp(), 0);
    stand_ins() = StandIns{};
    jyb_host_uart_use_memory();
    ASSERT_EQ(OPP_DSCtrl_Config(), 0);
    ASSERT_EQ(OPP_COM_Config(), 0);
    ctrl_ = OPP_DSCtrl_GetHandle();
}

void RoutingTest::TearDown() { HostTest::TearDown(); }

void RoutingTest::mcu_sends(const Bytes &bytes) {
    ASSERT_EQ(jyb_host_uart_inject(H_UART_ID_0, bytes.data(), bytes.size()), bytes.size());
    OPP_COM_Loop();
    OPP_DSCtrl_Loop();
}

Bytes RoutingTest::uart_written() {
    Bytes out(4096);
    out.resize(jyb_host_uart_take_written(H_UART_ID_0, out.data(), out.size()));
    return out;
}

}  // namespace routing_test

namespace {
routing_test::Record record_of(P_DSParam p) {
    return {p->From, p->To, routing_test::Bytes(p->pBuffer, p->pBuffer + p->BufferLen)};
}
}  // namespace

extern "C" {

int __wrap_Connection_Config(E_CONFIG_TYPE eType) {
    routing_test::stand_ins().net_config.push_back(eType);
    return routing_test::stand_ins().net_config_result;
}
int __wrap_OPP_NET_Pack(int code, uint32_t result, void *pbuf, int len, char from, char to) {
    auto *b = static_cast<uint8_t *>(pbuf);
    routing_test::stand_ins().net_pack.push_back({code, result, routing_test::Bytes(b, b + len), from, to});
    return 0;
}
int __wrap_OPP_NET_Unpack(P_DSParam p) {
    routing_test::stand_ins().net_unpack.push_back(record_of(p));
    return 0;
}
int __wrap_OPP_NET_Write(P_DSParam p) {
    routing_test::stand_ins().net_write.push_back(record_of(p));
    return 0;
}
void __wrap_OPP_Connection_Init(void) { routing_test::stand_ins().calls.push_back("Connection_Init"); }
void __wrap_OPP_Connection_DeInit(void) { routing_test::stand_ins().calls.push_back("Connection_DeInit"); }
int __wrap_OPP_Connection_Loop(void) {
    routing_test::stand_ins().calls.push_back("Connection_Loop");
    return routing_test::stand_ins().loop_result;
}
void __wrap_OPP_ServiceActive_Init(void) { routing_test::stand_ins().calls.push_back("ServiceActive_Init"); }
int __wrap_OPP_ServiceActive_Loop(void) {
    routing_test::stand_ins().calls.push_back("ServiceActive_Loop");
    return routing_test::stand_ins().loop_result;
}

}  // extern "C"
