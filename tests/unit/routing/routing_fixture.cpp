/*
 * Turns recorded calls and UART bytes into values that the routing tests can compare. The reader
 * functions pick calls from the fakes' recorder by name and convert their arguments by position,
 * while parse_frames undoes what frame builds. The fixture prepares flash and the in-memory line
 * before it configures the queues and the serial side. After that, mcu_sends drives one frame
 * through both loops, and uart_written collects the reply.
 */
#include "routing_fixture.h"

#include <cstring>

#include "fake.h"
#include "host/flash_ctl.h"
#include "mcu_frame.h"
#include "host/uart_ctl.h"
#include "serial/com_frame.h"
#include "serial/com_input.h"
#include "storage/db.h"
#include "uart.h"

namespace routing_test {

namespace {

// The sender is the first recorded argument and the destination the second. The checked access
// throws if a call was recorded with fewer.
Record record_of(const jyb_fake::Call &c) {
    return {static_cast<int8_t>(c.args.at(0)), static_cast<int8_t>(c.args.at(1)), c.bytes};
}

std::vector<Record> records(std::string_view name) {
    std::vector<Record> out;
    for (const jyb_fake::Call &c : jyb_fake::calls_of(name)) out.push_back(record_of(c));
    return out;
}

}  // namespace

std::vector<Packed> net_pack() {
    std::vector<Packed> out;
    for (const jyb_fake::Call &c : jyb_fake::calls_of("OPP_NET_Pack"))
        out.push_back({static_cast<int>(c.args.at(0)), static_cast<uint32_t>(c.args.at(1)), c.bytes,
                       static_cast<char>(c.args.at(2)), static_cast<char>(c.args.at(3))});
    return out;
}
std::vector<Record> net_unpack() { return records("OPP_NET_Unpack"); }
std::vector<Record> net_write() { return records("OPP_NET_Write"); }

std::vector<E_CONFIG_TYPE> net_config() {
    std::vector<E_CONFIG_TYPE> out;
    for (const jyb_fake::Call &c : jyb_fake::calls_of("Connection_Config"))
        out.push_back(static_cast<E_CONFIG_TYPE>(c.args.at(0)));
    return out;
}

std::vector<std::string> entry_calls() {
    return jyb_fake::names({"OPP_Connection_Init", "OPP_Connection_DeInit", "OPP_Connection_Loop",
                            "OPP_ServiceActive_Init", "OPP_ServiceActive_Loop"});
}

void set_loop_result(int rc) {
    jyb_fake::set_result("OPP_Connection_Loop", rc);
    jyb_fake::set_result("OPP_ServiceActive_Loop", rc);
}

Bytes frame(uint16_t code, uint8_t result, const Bytes &data) { return jyb_test::mcu_frame(code, result, data); }

// The length field counts everything after the magic byte, so a whole frame is one byte longer
// than the field says. An empty stream gives an empty list.
std::vector<Frame> parse_frames(const Bytes &s) {
    std::vector<Frame> out;
    size_t pos = 0;
    while (pos + 8 <= s.size()) {
        EXPECT_EQ(s[pos], 0x5A) << "at " << pos;
        const size_t len = (s[pos + 1] << 8) | s[pos + 2];
        // Seven is the length without data: two length bytes, result, two code bytes and two CRC
        // bytes. Anything less would put the end of the data before its start.
        if (pos + 1 + len > s.size() || len < 7) {
            ADD_FAILURE() << "truncated frame at " << pos;
            return out;
        }
        // With a length of 8 the data runs from offset 6 up to 7, which is one byte.
        Frame f{static_cast<uint16_t>((s[pos + 4] << 8) | s[pos + 5]), s[pos + 3],
                Bytes(s.begin() + pos + 6, s.begin() + pos + 1 + len - 2)};
        // The CRC is checked by building the frame again from its parsed fields and comparing all
        // the bytes.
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
    jyb_host_uart_use_memory();
    ASSERT_EQ(OPP_DSCtrl_Config(), 0);
    ASSERT_EQ(OPP_COM_Config(), 0);
    ctrl_ = OPP_DSCtrl_GetHandle();
}

void RoutingTest::TearDown() { HostTest::TearDown(); }

void RoutingTest::mcu_sends(const Bytes &bytes) {
    ASSERT_EQ(jyb_host_uart_inject(H_UART_ID_0, bytes.data(), bytes.size()), bytes.size());
    // The serial loop queues at most one frame per pass, so each call should carry a single frame.
    OPP_COM_Loop();
    OPP_DSCtrl_Loop();
}

Bytes RoutingTest::uart_written() {
    Bytes out(4096);
    out.resize(jyb_host_uart_take_written(H_UART_ID_0, out.data(), out.size()));
    return out;
}

}  // namespace routing_test

