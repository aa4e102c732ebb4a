// The receive state machine and the write path, over the in-memory UART line:
// bytes are injected in the test's own thread, one callback per byte.
#include <gtest/gtest.h>

#include <cstring>

#include "core/error.h"
#include "host/console_ctl.h"
#include "host/uart_ctl.h"
#include "logger.h"
#include "serial/com_input.h"
#include "serial_fixture.h"

namespace {

using serial_test::Bytes;
using serial_test::frame;

constexpr char kLenError[] = "\r\n[Protocol]Com Frame Len Error...\r\n";
constexpr char kOneFrame[] = "\r\n[Protocol]Com Receive One Frame...\r\n";

// Each search resumes one character after the last match, so the loop ends once no further match
// is found.
size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

class ComInput : public serial_test::QueuesFixture {
protected:
    void SetUp() override {
        QueuesFixture::SetUp();
        // The in-memory line has to be chosen before OPP_COM_Config, which opens the UART.
        jyb_host_uart_use_memory();
        jyb_host::console_capture_begin();
        EXPECT_EQ(OPP_COM_Config(), 0);
        EXPECT_EQ(jyb_host::console_capture_end(), "com config..\r\n");
        // Without the receive cache no injected byte would be kept, so the tests stop here if it
        // was not created.
        ASSERT_NE(OPP_COM_GetHandle()->PreDc, nullptr);
    }
    static void feed(const Bytes &b) { ASSERT_EQ(jyb_host_uart_inject(H_UART_ID_0, b.data(), b.size()), b.size()); }
    // One pass with the debug lines captured.
    static std::string pass(uint8_t *taken = nullptr) {
        // Calls the frame check directly instead of the loop, because its return value tells
        // whether a frame was taken.
        jyb_host::console_capture_begin();
        const uint8_t r = OPP_COM_FrameCheck();
        if (taken) *taken = r;
        return jyb_host::console_capture_end();
    }
};

// The noise holds no 0x5A, so each of its bytes is dropped and the frame behind it is queued from
// its magic byte on. The destination is still unknown at this point; only the sender is set.
TEST_F(ComInput, NoiseBeforeTheMagicByteIsSkipped) {
    Bytes in{0x00, 0xFF, 0x13, 0xA5};
    const Bytes f = frame(0x62, 0, {});
    in.insert(in.end(), f.begin(), f.end());
    feed(in);
    uint8_t taken = 0;
    EXPECT_EQ(pass(&taken), kOneFrame);
    EXPECT_EQ(taken, 1);
    int8_t from = -1, to = -1;
    EXPECT_EQ(take(in_queue(), &from, &to), (Bytes{0x5A, 0x00, 0x07, 0x00, 0x00, 0x62, 0xD8, 0x42}));
    EXPECT_EQ(from, FROM_MCU);
    EXPECT_EQ(to, TO_UNKOWN);
    // A second pass finds the cache empty, logs nothing and leaves the state machine waiting for a
    // magic byte.
    EXPECT_EQ(pass(&taken), "");
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(OPP_COM_GetHandle()->Frame.Step, COM_FRAME_STEP_NONE);
}

TEST_F(ComInput, LengthWindowAndResynchronisation) {
    const Bytes good = frame(0x62, 0, {});
    struct Case {
        const char *what;
        Bytes lead;  // bytes before a good frame
        size_t len_errors;
        Bytes first;  // the first frame queued
    };
    // The whole length is the field plus one and must lie between 8 and 1032. Thus 0x0006 gives 7,
    // 0x0408 gives 1033, and 0xFFFF + 1 wraps to 0 in 16 bits. In the fourth case the field reads
    // 0x5A06, far too large. The last case fails first with 1 and then with 4097.
    const Case cases[] = {
        {"whole length 7", {0x5A, 0x00, 0x06, 0x11}, 1, good},
        {"whole length 1033", {0x5A, 0x04, 0x08}, 1, good},
        {"length field wraps to 0", {0x5A, 0xFF, 0xFF, 0x00}, 1, good},
        // The bytes taken as a length are not scanned again: the second 5A is lost.
        {"magic byte inside a bad length", {0x5A, 0x5A, 0x06}, 1, good},
        {"two bad heads in a row", {0x5A, 0x00, 0x00, 0x5A, 0x10, 0x00}, 2, good},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes in = c.lead;
        in.insert(in.end(), good.begin(), good.end());
        feed(in);
        // A single pass reads through the bad heads and on to the good frame; a length error does
        // not end it.
        const std::string log = pass();
        EXPECT_EQ(count(log, kLenError), c.len_errors) << log;
        EXPECT_EQ(count(log, kOneFrame), 1u) << log;
        EXPECT_EQ(take(in_queue()), c.first);
        EXPECT_EQ(DS_Count(in_queue()), 0u);
    }
    // The largest whole length, 1032 bytes, is accepted.
    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const Bytes big = frame(0x07D6, 0, data);
    // The field is 0x0407, or 1031, which gives a whole length of 1032.
    ASSERT_EQ(big[1], 0x04);
    ASSERT_EQ(big[2], 0x07);
    // Five pieces of 200 bytes and one of 32, each emptied from the cache by a pass before the
    // next arrives.
    for (size_t off = 0; off < big.size(); off += 200) {  // the cache holds 255 bytes between passes
        feed(Bytes(big.begin() + static_cast<long>(off), big.begin() + static_cast<long>(std::min(big.size(), off + 200))));
        pass();
    }
    EXPECT_EQ(take(in_queue()), big);
}

// The data contains 0x5A twice. Once a length is accepted, bytes are only counted, so these must
// not start a new frame.
TEST_F(ComInput, AFrameOverSeveralPassesIsQueuedWithItsLastByte) {
    const Bytes f = frame(0x2006, 0, {0x01, 0x5A, 0x02, 0x5A, 0x03});
    uint8_t taken = 0;
    // Cut inside the length field, inside the data and before the last CRC byte.
    const size_t cuts[] = {2, 8, f.size() - 1};
    size_t at = 0;
    for (size_t cut : cuts) {
        feed(Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(cut)));
        at = cut;
        pass(&taken);
        EXPECT_EQ(taken, 0);
        EXPECT_EQ(DS_Count(in_queue()), 0u);
    }
    feed(Bytes(f.begin() + static_cast<long>(at), f.end()));
    pass(&taken);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(take(in_queue()), f);
}

// A pass stops after the frame it completes, and the bytes behind it stay in the cache for the
// next one. The loop returns 0 whether or not it took a frame, so the queue is what tells them
// apart.
TEST_F(ComInput, OneFramePerPass) {
    const Bytes a = frame(0x2006, 0, {0xAA});
    const Bytes b = frame(0x2004, 0x01, {0xBB, 0xBC});
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    feed(both);
    EXPECT_EQ(OPP_COM_Loop(), 0);
    EXPECT_EQ(DS_Count(in_queue()), 1u);
    EXPECT_EQ(take(in_queue()), a);
    EXPECT_EQ(OPP_COM_Loop(), 0);
    EXPECT_EQ(take(in_queue()), b);
    EXPECT_EQ(OPP_COM_Loop(), 0);
    EXPECT_EQ(DS_Count(in_queue()), 0u);
}

// The receive side does not check the CRC and passes the frame on with its bytes untouched, so any
// check has to come later.
TEST_F(ComInput, WrongCrcIsQueuedAsReceived) {
    Bytes f = frame(0x2006, 0, {1, 2, 3});
    f[f.size() - 1] ^= 0x55;
    feed(f);
    OPP_COM_Loop();
    EXPECT_EQ(take(in_queue()), f);
}

TEST_F(ComInput, OverflowKeepsTheUnreadBytes) {
    // 300 bytes arrive without a pass: the first 255 fit, the rest is dropped.
    const Bytes a = frame(0x2006, 0, Bytes(192, 0x11));  // 200 bytes
    const Bytes b = frame(0x2004, 0, Bytes(92, 0x22));   // 100 bytes
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    feed(both);
    // The cache is full at 255. The oldest bytes are kept, so the first frame is whole and 45
    // bytes of the second are lost.
    EXPECT_EQ(jyb::dc_count(OPP_COM_GetHandle()->PreDc), 255);
    OPP_COM_Loop();
    EXPECT_EQ(take(in_queue()), a);
    // What is left of the second frame waits for more bytes.
    OPP_COM_Loop();
    EXPECT_EQ(DS_Count(in_queue()), 0u);
    EXPECT_EQ(OPP_COM_GetHandle()->Frame.Step, COM_FRAME_STEP_DATAS);
    // 255 - 200 = 55 bytes of the second frame's 100 have been taken. The state machine keeps
    // waiting for the other 45.
    EXPECT_EQ(OPP_COM_GetHandle()->Frame.Index, 55);
}

TEST_F(ComInput, WriteSendsTheRecordUnchanged) {
    uint8_t status = 0x70;
    OPP_DSCtrl_Pack(0x63, 0, &status, 1, FROM_MODULE, TO_MCU);
    P_DSParam r = DS_Read(out_queue());
    ASSERT_NE(r, nullptr);
    // A leftover error that a successful write must reset to 0.
    jyb::set_error(5);
    EXPECT_EQ(OPP_COM_Write(r), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    // Writing does not take the record off the queue; that is left to the caller.
    DS_DeleteFirstPos(out_queue());
    uint8_t out[64];
    const size_t n = jyb_host_uart_take_written(H_UART_ID_0, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), frame(0x63, 0, {0x70}));

    EXPECT_EQ(OPP_COM_Write(nullptr), -JYB_EINVAL);
    // A record that claims four bytes but has no buffer. It is refused like a null record, and
    // nothing reaches the line.
    tDSParam broken{FROM_MODULE, TO_MCU, 4, nullptr};
    EXPECT_EQ(OPP_COM_Write(&broken), -JYB_EINVAL);
    EXPECT_EQ(jyb_host_uart_take_written(H_UART_ID_0, out, sizeof out), 0u);
}

TEST_F(ComInput, ConfigCarriesOnWithoutACache) {
    // SetUp has already opened the UART. Closing it first means that the open state checked below
    // comes from this configuration.
    HAL_UART_Close(H_UART_ID_0);
    // The cache record's allocation fails; the UART still opens.
    jyb_host_heap_fail_nth(1, 1);
    jyb_host::console_capture_begin();
    EXPECT_EQ(OPP_COM_Config(), 0);
    const std::string log = jyb_host::console_capture_end();
    EXPECT_EQ(log, "com config..\r\n[DC_Open]Malloc 1 Failed!!!DC_Open Failed..\r\n");
    // The missing cache is not reported in the return value, so callers have to look at the
    // handle.
    EXPECT_EQ(OPP_COM_GetHandle()->PreDc, nullptr);
    EXPECT_EQ(jyb_host_uart_is_open(H_UART_ID_0), 1);
    // Bytes find no cache and passes find nothing; neither crashes.
    feed(frame(0x62, 0, {}));
    EXPECT_EQ(OPP_COM_Loop(), 0);
    EXPECT_EQ(OPP_COM_FrameCheck(), 0);
    EXPECT_EQ(DS_Count(in_queue()), 0u);
}

// Configuring again must drop a half-received frame. Five of this frame's twelve bytes are in; if
// that count survived, the first seven bytes of the resent frame would be taken as the rest of the
// old one.
TEST_F(ComInput, ReconfigurationStartsAfresh) {
    const Bytes f = frame(0x2006, 0, {1, 2, 3, 4});
    feed(Bytes(f.begin(), f.begin() + 5));
    OPP_COM_Loop();
    // The data step begins right after the length field, so it also covers the result, the code
    // and the CRC.
    ASSERT_EQ(OPP_COM_GetHandle()->Frame.Step, COM_FRAME_STEP_DATAS);
    HAL_UART_Close(H_UART_ID_0);
    jyb_host::console_capture_begin();
    OPP_COM_Config();
    jyb_host::console_capture_end();
    EXPECT_EQ(OPP_COM_GetHandle()->Frame.Step, COM_FRAME_STEP_NONE);
    feed(f);
    OPP_COM_Loop();
    EXPECT_EQ(take(in_queue()), f);
}

}  // namespace
