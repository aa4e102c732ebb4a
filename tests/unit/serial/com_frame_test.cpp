/*
 * Checks the device frame byte by byte, from building to parsing to queueing. Packing and parsing
 * are compared with a separate reference builder and CRC, so an error made the same way on both
 * sides would still show. The ComFrame tests work on plain buffers, while the ComPackToDS tests
 * use the queue fixture and read records back with their sender and destination. Failures are
 * checked through the return value, the last error and, in some cases, the exact console text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "core/error.h"
#include "host/console_ctl.h"
#include "host/kernel_ctl.h"
#include "serial/com_frame.h"
#include "serial_fixture.h"

namespace {

using serial_test::Bytes;

// The buffer is exactly the data plus eight bytes of framing, filled with 0xEE so that a byte left
// unwritten is likely to show. Empty data is passed as a null pointer, which is valid with length
// 0.
Bytes pack(int code, uint8_t result, Bytes data) {
    Bytes out(data.size() + 8, 0xEE);
    const uint16_t n = OPP_COM_Pack(out.data(), code, result, data.empty() ? nullptr : data.data(),
                                    static_cast<int>(data.size()), FROM_MODULE, TO_MCU);
    EXPECT_EQ(n, data.size() + 8);
    return out;
}

TEST(ComFrame, PackIsByteExact) {
    // The Wi-Fi status query without data.
    EXPECT_EQ(pack(0x62, 0, {}), (Bytes{0x5A, 0x00, 0x07, 0x00, 0x00, 0x62, 0xD8, 0x42}));
    // Code and length high bytes first; result in byte 3; CRC over bytes 1..5+n.
    Bytes data(0x100);
    std::iota(data.begin(), data.end(), 0);
    Bytes f = pack(0x1234, 0x10, data);
    // 256 data bytes plus 7 make 263, or 0x0107. Both length bytes are then nonzero and different,
    // so swapping them would be noticed.
    EXPECT_EQ((Bytes{f[0], f[1], f[2], f[3], f[4], f[5]}), (Bytes{0x5A, 0x01, 0x07, 0x10, 0x12, 0x34}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + 6));
    // The CRC covers 5 + 256 = 261 bytes, from the length field to the end of the data. The magic
    // byte is left out.
    const uint16_t crc = serial_test::ref_crc16(f.data() + 1, 5 + data.size());
    EXPECT_EQ(f[6 + data.size()], crc >> 8);
    EXPECT_EQ(f[7 + data.size()], crc & 0xFF);
    EXPECT_EQ(f, serial_test::frame(0x1234, 0x10, data));
    // The largest frame the receiver accepts.
    EXPECT_EQ(pack(0x07D6, 0, Bytes(1024, 0xA5)).size(), 1032u);
}

// The return value is a byte count, so 0 stands for failure and the reason is in the last error. A
// null output buffer is reported under the name of the head function.
TEST(ComFrame, PackRefusesWhatCannotBeBuilt) {
    jyb_host::console_capture_begin();
    EXPECT_EQ(OPP_COM_Pack(nullptr, 0x62, 0, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n[OPP_COM_SetFrameHead]Handle Error...\r\n");

    uint8_t buf[16];
    EXPECT_EQ(OPP_COM_Pack(buf, 0x62, 0, buf, -1, 0, 0), 0);
    EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
    EXPECT_EQ(OPP_COM_Pack(buf, 0x62, 0, nullptr, 4, 0, 0), 0);
    EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
}

TEST(ComFrame, SetFrameHead) {
    uint8_t h[6] = {};
    // The last argument is the number of data bytes, not the length field: 3 + 7 = 10 is written
    // as 0x0A.
    EXPECT_EQ(OPP_COM_SetFrameHead(h, 0x07D2, 0x01, 3), 0);
    EXPECT_EQ(Bytes(h, h + 6), (Bytes{0x5A, 0x00, 0x0A, 0x01, 0x07, 0xD2}));
    jyb_host::console_capture_begin();
    EXPECT_EQ(OPP_COM_SetFrameHead(nullptr, 0x62, 0, 0), -1);
    EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n[OPP_COM_SetFrameHead]Handle Error...\r\n");
}

TEST(ComFrame, ParseReadsTheHeadAndPointsIntoTheBuffer) {
    Bytes f = serial_test::frame(0x2006, 0x10, {0xDE, 0xAD, 0xBE});
    T_ComFrame cf;
    // Filled with junk so that a field the parser leaves alone does not match by luck.
    memset(&cf, 0xCC, sizeof cf);
    // A stale error from before must be cleared by a successful parse.
    jyb::set_error(99);
    ASSERT_EQ(OPP_COM_GetFrameStruct(&cf, f.data(), static_cast<uint16_t>(f.size())), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_EQ(cf.Head.MagicCode, 0x5A);
    EXPECT_EQ(cf.Head.FrameLen, 10);
    EXPECT_EQ(cf.Head.Resullt, 0x10);
    EXPECT_EQ(cf.Head.Code, 0x2006);
    // The data length is derived from the length field, 10 - 7 = 3.
    EXPECT_EQ(cf.DataLen, 3);
    // The data is not copied. The pointer aims into the caller's buffer and is good only as long
    // as that buffer is.
    EXPECT_EQ(cf.pDataBuf, f.data() + 6);

    // No data: DataLen 0 and the data pointer on the CRC bytes.
    Bytes e = serial_test::frame(0x62, 0, {});
    ASSERT_EQ(OPP_COM_GetFrameStruct(&cf, e.data(), static_cast<uint16_t>(e.size())), 0);
    EXPECT_EQ(cf.DataLen, 0);
    EXPECT_EQ(cf.pDataBuf, e.data() + 6);

    // Neither the magic byte nor the CRC is checked.
    e[0] = 0x00;
    e[7] ^= 0xFF;
    EXPECT_EQ(OPP_COM_GetFrameStruct(&cf, e.data(), static_cast<uint16_t>(e.size())), 0);
}

TEST(ComFrame, ParseKeepsTheLengthFieldInsideTheRecord) {
    T_ComFrame cf{};
    jyb_host::console_capture_begin();
    // A missing result struct gives -1 and a console message, while the missing buffer at the end
    // of this test gives -JYB_EINVAL.
    EXPECT_EQ(OPP_COM_GetFrameStruct(nullptr, nullptr, 0), -1);
    EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n[OPP_COM_GetFrameStruct]Struct Handle Error...\r\n");

    struct Case {
        const char *what;
        Bytes bytes;
        int result;
    };
    // A record of eight bytes allows a length field of exactly 7. With 6 there is no room for head
    // and CRC, and with 8 the frame would need nine bytes. A record longer than its frame is
    // accepted.
    const Case cases[] = {
        {"shorter than head and CRC", {0x5A, 0x00, 0x07, 0x00, 0x00, 0x62, 0xD8}, -JYB_ESHORT},
        {"length field below seven", {0x5A, 0x00, 0x06, 0x00, 0x00, 0x62, 0xD8, 0x42}, -JYB_EBADREC},
        {"length field past the record", {0x5A, 0x00, 0x08, 0x00, 0x00, 0x62, 0xD8, 0x42}, -JYB_EBADREC},
        {"trailing bytes after the frame", {0x5A, 0x00, 0x07, 0x00, 0x00, 0x62, 0xD8, 0x42, 0x00}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = c.bytes;
        EXPECT_EQ(OPP_COM_GetFrameStruct(&cf, b.data(), static_cast<uint16_t>(b.size())), c.result);
    }
    EXPECT_EQ(OPP_COM_GetFrameStruct(&cf, nullptr, 8), -JYB_EINVAL);
}

class ComPackToDS : public serial_test::QueuesFixture {};

// Both pack functions feed the same queue, and the records come out in the order they went in.
TEST_F(ComPackToDS, QueuesTheFrameForTheDestination) {
    uint8_t status = 0x70;
    EXPECT_EQ(OPP_COM_PackToDS(0x63, 0, &status, 1, FROM_MODULE, TO_MCU), 0);
    uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(OPP_DSCtrl_Pack(0x2005, 0, data, 3, FROM_CLOUD, TO_MODULE), 0);
    EXPECT_EQ(DS_Count(out_queue()), 2u);

    // Set to -1 first so that a value which was never filled in fails the checks below.
    int8_t from = -1, to = -1;
    EXPECT_EQ(take(out_queue(), &from, &to), serial_test::frame(0x63, 0, {0x70}));
    EXPECT_EQ(from, FROM_MODULE);
    EXPECT_EQ(to, TO_MCU);
    EXPECT_EQ(take(out_queue(), &from, &to), serial_test::frame(0x2005, 0, {1, 2, 3}));
    EXPECT_EQ(from, FROM_CLOUD);
    EXPECT_EQ(to, TO_MODULE);
}

TEST_F(ComPackToDS, AllocationFailureQueuesNothing) {
    jyb_host_heap_fail_nth(1, 1);
    jyb_host::console_capture_begin();
    EXPECT_EQ(OPP_COM_PackToDS(0x63, 0, nullptr, 0, FROM_MODULE, TO_MCU), -1);
    const std::string log = jyb_host::console_capture_end();
    EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
    EXPECT_NE(log.find("in func OPP_COM_PackToDS!!!\r\n"), std::string::npos) << log;
    // Searching backwards from position 0 asks whether the log starts with this text. The source
    // line number that follows is left unchecked, so it may change freely.
    EXPECT_EQ(log.rfind("[malloc] Error at line ", 0), 0u) << log;
    EXPECT_EQ(DS_Count(out_queue()), 0u);
}

TEST_F(ComPackToDS, RefusesLengthsTheFrameCannotCarry) {
    uint8_t b[4] = {};
    EXPECT_EQ(OPP_COM_PackToDS(0x63, 0, b, -1, FROM_MODULE, TO_MCU), -JYB_EINVAL);
    // 0x10000 data bytes would need a length field of 65543, which does not fit in its 16 bits.
    EXPECT_EQ(OPP_COM_PackToDS(0x63, 0, b, 0x10000, FROM_MODULE, TO_MCU), -JYB_EINVAL);
    EXPECT_EQ(OPP_COM_PackToDS(0x63, 0, nullptr, 2, FROM_MODULE, TO_MCU), -JYB_EINVAL);
    EXPECT_EQ(DS_Count(out_queue()), 0u);
    // The largest frame a record can hold still goes through.
    Bytes big(COM_FRAME_MAX_BUILD_DATA, 0x33);
    EXPECT_EQ(OPP_COM_PackToDS(0x63, 0, big.data(), static_cast<int>(big.size()), FROM_MODULE, TO_MCU), 0);
    EXPECT_EQ(take(out_queue()), serial_test::frame(0x63, 0, big));
}

}  // namespace
