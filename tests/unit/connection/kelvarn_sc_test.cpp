// The SmartConfig frame decoder against the phone app's frames: both encodings
// with every frame shape, the edge cases of each step, and a table of hostile
// or damaged air (noise, a sixth sender, losses, reordering, wrapping sequence
// numbers, a wrong key, truncated ciphertext, lengths outside every window).
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "connection/internal/kelvarn_sc.h"
#include "host/console_ctl.h"
#include "host_fixture.h"
#include "sc_frames.h"

namespace {

using namespace sc_test;

// What one run of frames produced. feed() fills the two completion fields and result() the others;
// ssid and password stay empty unless kelvarn_sc_getResult answered 0.
struct Result {
    bool complete = false;
    // Counted from 1, so it is the index of the completing frame plus one; 0 means that completion
    // was not seen.
    size_t frames_to_complete = 0;  // frames fed until the first 2
    int32_t got = -1;
    std::string ssid, password;
};

// Fixture around the decoder's shared state. A test calls kelvarn_sc_init itself, hands frames to
// run() or parse(), and may look into jyb::sc_decoder_state() until it calls kelvarn_sc_deinit.
// Console output is captured from SetUp on and gathered in console_, so a test can search what the
// decoder printed.
class Decoder : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        jyb_host::console_capture_begin();
    }
    void TearDown() override {
        // Releases the decoder even when a failed ASSERT left the test early. After a test that
        // has already released it, this is a second deinit, which has to be harmless.
        kelvarn_sc_deinit();
        console_ += jyb_host::console_capture_end();
        HostTest::TearDown();
    }
    // Every frame as the callback hands it over: its length plus the FCS.
    Result feed(const std::vector<Bytes> &frames) {
        Result r;
        // Feeding goes on after completion, so late frames are still held to the range 0 to 2,
        // while the test of r.complete keeps the count of the first completion.
        for (size_t i = 0; i < frames.size(); ++i) {
            Bytes f = frames[i];  // a buffer exactly as long as the frame: ASan sees any read past it
            // The length passed is 4 more than the buffer holds: the FCS is counted, but its bytes
            // are not there. A decoder that read up to the given length would run past the buffer.
            const int32_t s = kelvarn_sc_parse(f.data(), static_cast<int32_t>(f.size()) + 4);
            EXPECT_GE(s, 0);
            EXPECT_LE(s, 2);
            if (s == SC_STATUS_COMPLETE && !r.complete) {
                r.complete = true;
                r.frames_to_complete = i + 1;
            }
        }
        return r;
    }
    Result result(Result r) {
        char ssid[33] = {}, pw[65] = {};
        // -7 is outside both accepted ranges, so a call that answers 0 without writing the lengths
        // fails the checks below.
        int32_t sl = -7, pl = -7;
        r.got = kelvarn_sc_getResult(ssid, &sl, pw, &pl);
        if (r.got == 0) {
            EXPECT_GE(sl, 1);
            EXPECT_LE(sl, 32);
            EXPECT_GE(pl, 0);
            EXPECT_LE(pl, 64);
            // Copied by the reported length rather than up to a NUL, so a length that is off by
            // one shows up when a test compares the strings.
            r.ssid.assign(ssid, static_cast<size_t>(sl));
            r.password.assign(pw, static_cast<size_t>(pl));
        }
        return r;
    }
    Result run(const std::vector<Bytes> &frames) { return result(feed(frames)); }
    // Ends the capture to get at its text, then starts a new one so that later output is still
    // caught. The comma operator fixes that order, and the returned copy holds the text gathered
    // since SetUp.
    std::string console() { return console_ += jyb_host::console_capture_end(), jyb_host::console_capture_begin(), console_; }

    std::string console_;
};

// Ciphertext alone, without frames around it, for the cases that cut it before it is framed.
Bytes cipher(const std::string &plain, const std::string &key = JYB_PROVISIONING_KEY) {
    return *jyb_provision::sc_encrypt(plain, key);
}

// Two encodings, with and without QoS, with and without protection: eight runs, with a fresh
// decoder for each.
TEST_F(Decoder, BothEncodingsInEveryFrameShape) {
    for (bool multicast : {true, false})
        for (bool qos : {false, true})
            for (bool protect : {false, true}) {
                SCOPED_TRACE(testing::Message() << "multicast " << multicast << " qos " << qos << " protected " << protect);
                // Measured before init, so that after deinit the figure must be back to the byte.
                // A buffer kept from one run would fail that same run.
                const size_t heap = jyb_host_heap_stats().bytes_in_use;
                ASSERT_EQ(kelvarn_sc_init(), 0);
                Send s;
                s.multicast = multicast;
                s.qos = qos;
                s.protect = protect;
                const Result r = run(frames(s));
                EXPECT_TRUE(r.complete);
                EXPECT_EQ(r.got, 0);
                EXPECT_EQ(r.ssid, s.ssid);
                EXPECT_EQ(r.password, s.password);
                kelvarn_sc_deinit();
                EXPECT_EQ(jyb_host_heap_stats().bytes_in_use, heap) << "decoder memory back";
            }
    // Read after all eight runs. One matching line anywhere satisfies the searches for expected
    // text, while the search for the password covers the output of every run.
    const std::string text = console();
    EXPECT_NE(text.find("[m] Complete.\r\n"), std::string::npos);
    EXPECT_NE(text.find("[m] ssid: HomeNet-10, ssid_len: 10\r\n"), std::string::npos);
    EXPECT_NE(text.find("[b] ssid: HomeNet-10, passwd: "), std::string::npos);
    EXPECT_EQ(text.find("pw-4711-xy"), std::string::npos) << "the password never reaches the console";
}

// Padding brings each plaintext to the next whole 16-byte block, with a full block for an empty
// one. Multicast encrypts the two fields apart: 1 byte gives 16, 32 give 48, 63 give 64. Broadcast
// encrypts SSID, NUL and password together, so "a" with no password is 2 bytes and gives 16.
TEST_F(Decoder, CredentialsAtTheEdgesOfEachEncoding) {
    struct Case {
        bool multicast;
        std::string ssid, password;
    };
    // The password stops at 63 bytes because 64 would be padded to 80, more than the 64-byte
    // password field holds. The broadcast maximum of 112 is also the last length in the table of
    // BroadcastMagicAnnouncesTheLength.
    const Case cases[] = {
        {true, "a", ""},                                   // empty password: one block of padding
        {true, std::string(32, 'S'), std::string(63, 'p')},  // longest of each field (48 and 64 bytes)
        {false, "a", ""},
        {false, std::string(32, 'S'), std::string(63, 'p')},  // 96 bytes of plaintext: 112 of ciphertext
        {false, "x y\tz", "\x01\x7f"},
    };
    for (const Case &c : cases) {
        // The trace names the password by its length, which is enough to tell the cases apart.
        SCOPED_TRACE(c.ssid + " / " + std::to_string(c.password.size()));
        ASSERT_EQ(kelvarn_sc_init(), 0);
        Send s;
        s.multicast = c.multicast;
        s.ssid = c.ssid;
        s.password = c.password;
        const Result r = run(frames(s));
        EXPECT_EQ(r.got, 0);
        EXPECT_EQ(r.ssid, c.ssid);
        EXPECT_EQ(r.password, c.password);
        kelvarn_sc_deinit();
    }
}

TEST_F(Decoder, ResultsBeforeInitAndOfBadArguments) {
    uint8_t f[40] = {0x08, 0x01};
    // No init has run yet in this test, so even a call with a valid pointer and length has to be
    // turned down before the frame is looked at.
    EXPECT_EQ(kelvarn_sc_parse(f, sizeof f), SC_STATUS_NOTINIT);
    char ssid[33], pw[65];
    int32_t sl, pl;
    EXPECT_EQ(kelvarn_sc_getResult(ssid, &sl, pw, &pl), -1);
    ASSERT_EQ(kelvarn_sc_init(), 0);
    EXPECT_EQ(kelvarn_sc_parse(nullptr, 40), SC_STATUS_INVALID_PARAMS);
    EXPECT_EQ(kelvarn_sc_parse(f, -1), SC_STATUS_INVALID_PARAMS);
    // Valid arguments and an initialised decoder still give -1 as long as no encoding has
    // delivered credentials.
    EXPECT_EQ(kelvarn_sc_getResult(ssid, &sl, pw, &pl), -1) << "nothing finished";
    EXPECT_EQ(kelvarn_sc_getResult(nullptr, &sl, pw, &pl), -1);
    EXPECT_EQ(kelvarn_sc_getResult(ssid, nullptr, pw, &pl), -1);
    EXPECT_EQ(kelvarn_sc_getResult(ssid, &sl, nullptr, &pl), -1);
    EXPECT_EQ(kelvarn_sc_getResult(ssid, &sl, pw, nullptr), -1);
    EXPECT_EQ(kelvarn_sc_init(), 0) << "again: cleared, not allocated twice";
    kelvarn_sc_deinit();
    // The second release finds nothing to free and must leave the state pointer null, which
    // TearDown also relies on.
    kelvarn_sc_deinit();
    EXPECT_EQ(jyb::sc_decoder_state(), nullptr);
}

TEST_F(Decoder, InitWithoutMemoryReportsAndRetries) {
    // Makes the first allocation from here on fail and lets the following one through, so the
    // second init succeeds without a deinit in between.
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(kelvarn_sc_init(), -1);
    // The number 180 is part of the expected text, so this check holds only while the message
    // stays the same byte for byte.
    EXPECT_NE(console().find("[malloc] Error at line 180 in func kelvarn_sc_init!!!\r\n"), std::string::npos);
    EXPECT_EQ(kelvarn_sc_init(), 0);
}

// Multicast start frames: destination 01:00:5E:(0x78+i):pair i of "Z-WARP".
Bytes start_frame(uint8_t b3, uint8_t b4, uint8_t b5, size_t payload = 20, Mac phone = kPhone, bool qos = false,
                  bool protect = false) {
    // Start frames made here all carry sequence number 1, so the multicast tests built on them
    // cannot depend on the number advancing. The default payload of 20 is the start frame's
    // length; a data frame has 20 plus the size of its field, such as 36 for 16 bytes of
    // ciphertext.
    return jyb_provision::sc_frame({kRouter, phone, qos, protect}, {{0x01, 0x00, 0x5E, b3, b4, b5}, payload}, 1);
}

// Takes the frame by value, so the buffer is the test's own, and adds the same 4 bytes of FCS as
// feed().
int32_t parse(Bytes f) { return kelvarn_sc_parse(f.data(), static_cast<int32_t>(f.size()) + 4); }

TEST_F(Decoder, MulticastStartPattern) {
    ASSERT_EQ(kelvarn_sc_init(), 0);
    // Refers into the decoder's own memory: valid from init until deinit, and it shows changes
    // made by later parse calls.
    const sc_multicast_t &m = jyb::sc_decoder_state()->multicast;
    EXPECT_EQ(parse(start_frame(0x7B, 'Z', '-')), 0) << "i = 3 is no start frame";
    EXPECT_EQ(parse(start_frame(0x78, 'Z', '-', 21)), 0) << "one byte too long";
    EXPECT_EQ(parse(start_frame(0x78, 'Z', '-', 19)), 0) << "one byte too short";
    EXPECT_EQ(parse(start_frame(0x78, 'Z', '+')), 0) << "wrong pair";
    EXPECT_EQ(parse(start_frame(0x79, 'Z', '-')), 0) << "pair of another index";
    EXPECT_EQ(m.filter.pre.src[0].enable, 0) << "none of them took a slot";
    // Another sender first sends one start frame; then the phone all three, one twice.
    const Mac other = {0x02, 0, 0, 0, 0, 9};
    // After the next three calls the two senders together have sent all three pairs: 0x78 and 0x79
    // from the other, 0x7A from the phone. Progress shared between senders would lock there; kept
    // per sender, the lock waits for the phone's own 0x78 and 0x79. The phone's order is 0x7A,
    // 0x7A, 0x78, 0x79, so neither order nor a repeat matters.
    EXPECT_EQ(parse(start_frame(0x78, 'Z', '-', 20, other)), 0);
    EXPECT_EQ(parse(start_frame(0x7A, 'R', 'P')), 0);
    EXPECT_EQ(parse(start_frame(0x7A, 'R', 'P')), 0);
    EXPECT_EQ(parse(start_frame(0x79, 'W', 'A', 20, other)), 0);
    EXPECT_EQ(parse(start_frame(0x78, 'Z', '-')), 0);
    EXPECT_EQ(m.state, SC_STEP_SCANNING);
    EXPECT_EQ(parse(start_frame(0x79, 'W', 'A')), SC_STATUS_CHANNEL_LOCKED);
    EXPECT_EQ(m.state, SC_STEP_LOCKED);
    EXPECT_EQ(m.src_crc, jyb_provision::sc_crc16(kPhone.data(), 6)) << "the phone, not the sender seen first";
    // The length that data frames are measured against. It belongs to a 20-byte payload, so a
    // payload of 36 is 16 bytes longer and announces a 16-byte field.
    EXPECT_EQ(m.filter_len, 84);
    // Locked: a frame that passes the length test answers 1 whoever sent it;
    // another sender's frames change nothing.
    EXPECT_EQ(parse(start_frame(0x40, 'R', 'P', 36, other)), SC_STATUS_CHANNEL_LOCKED);
    EXPECT_EQ(m.filter.data.ssid.cur_mask, 0u);
    // 37 is 17 bytes over the start payload, which is not a whole number of cipher blocks, so even
    // the phone's own frame is turned away with 0.
    EXPECT_EQ(parse(start_frame(0x40, 'R', 'P', 37)), 0) << "fails the length test";
}

TEST_F(Decoder, FrameShapeSetsTheLengthBase) {
    struct Case {
        bool qos, protect;
        int filter_len;  // of the locked start frames
    };
    // Protection adds 16 to the base length and QoS adds nothing, so the same field size is found
    // in each of the four shapes.
    for (const Case c : {Case{false, false, 84}, Case{true, false, 84}, Case{false, true, 100}, Case{true, true, 100}}) {
        SCOPED_TRACE(testing::Message() << c.qos << c.protect);
        ASSERT_EQ(kelvarn_sc_init(), 0);
        // Differs from the frames that follow in the QoS flag alone, and must not keep the phone's
        // regular shape from locking afterwards.
        EXPECT_EQ(parse(start_frame(0x78, 'Z', '-', 20, kPhone, !c.qos, c.protect)), 0) << "shape of another length";
        EXPECT_EQ(parse(start_frame(0x78, 'Z', '-', 20, kPhone, c.qos, c.protect)), 0);
        EXPECT_EQ(parse(start_frame(0x79, 'W', 'A', 20, kPhone, c.qos, c.protect)), 0);
        EXPECT_EQ(parse(start_frame(0x7A, 'R', 'P', 20, kPhone, c.qos, c.protect)), SC_STATUS_CHANNEL_LOCKED);
        EXPECT_EQ(jyb::sc_decoder_state()->multicast.filter_len, c.filter_len);
        kelvarn_sc_deinit();
    }
}

TEST_F(Decoder, MulticastDataIndexBeyondTheFieldIsIgnored) {
    ASSERT_EQ(kelvarn_sc_init(), 0);
    // Sends pairs 0, 1 and 2, for example 0x79 with 'W' and 'A' for i = 1. The answers are dropped
    // because the ASSERT on the state below tells whether the lock came.
    for (uint8_t i = 0; i < 3; ++i) parse(start_frame(static_cast<uint8_t>(0x78 + i), "Z-WARP"[2 * i], "Z-WARP"[2 * i + 1]));
    const sc_multicast_t &m = jyb::sc_decoder_state()->multicast;
    ASSERT_EQ(m.state, SC_STEP_LOCKED);
    // SSID field of 16 bytes: frames 0 to 7.
    EXPECT_EQ(parse(start_frame(0x40 | 8, 1, 2, 36)), SC_STATUS_CHANNEL_LOCKED);
    EXPECT_EQ(m.filter.data.ssid.cur_mask, 0u);
    // The fourth address byte holds the field and the index: 0x40 for the SSID, 0x20 for the
    // password, with the index in the low five bits. Frame i carries bytes 2i and 2i + 1, so index
    // 7 fills bytes 14 and 15 and sets bit 7, which is 0x80.
    EXPECT_EQ(parse(start_frame(0x40 | 7, 1, 2, 36)), SC_STATUS_CHANNEL_LOCKED);
    EXPECT_EQ(m.filter.data.ssid.cur_mask, 0x80u);
    // 16 bytes arrive in 8 frames, so the field is complete once the low eight bits are set.
    EXPECT_EQ(m.filter.data.ssid.mask, 0xFFu);
    EXPECT_EQ(m.data_ssid[14], 1);
    EXPECT_EQ(m.data_ssid[15], 2);
    // 64 bytes would fit a password but not an SSID; 80 fit neither.
    EXPECT_EQ(parse(start_frame(0x40 | 0, 1, 2, 84)), SC_STATUS_CHANNEL_LOCKED);
    // Payload 84 means a 64-byte field. Under the SSID prefix it is refused, and the length
    // learned from the earlier valid frame stays.
    EXPECT_EQ(m.data_ssid_len, 16u);
    EXPECT_EQ(parse(start_frame(0x20 | 31, 1, 2, 84)), SC_STATUS_CHANNEL_LOCKED);
    // 64 bytes need 32 frames, the full width of the mask. This is the edge case for computing it,
    // since shifting a 32-bit value by 32 is undefined in C.
    EXPECT_EQ(m.filter.data.passwd.mask, 0xFFFFFFFFu);
    EXPECT_EQ(m.data_passwd[63], 2);
    EXPECT_EQ(parse(start_frame(0x20 | 0, 1, 2, 100)), SC_STATUS_CHANNEL_LOCKED);
    // Payload 100 would mean 80 bytes; the frame is ignored and the password length remains 64.
    EXPECT_EQ(m.data_passwd_len, 64u);
    // A frame 256 bytes longer than a 16-byte field is no 16-byte field.
    EXPECT_EQ(parse(start_frame(0x40 | 1, 9, 9, 36 + 256)), SC_STATUS_CHANNEL_LOCKED);
    // Still bit 7 alone: accepting the last frame would have set bit 1 and given 0x82.
    EXPECT_EQ(m.filter.data.ssid.cur_mask, 0x80u);
}

TEST_F(Decoder, BroadcastMagicAnnouncesTheLength) {
    using jyb_provision::sc_broadcast_magic;
    EXPECT_EQ(sc_broadcast_magic(48), (std::array<size_t, 4>{19, 32, 55, 69}));
    // One row for each ciphertext length from 16 to 112. The first value is 16 plus the number of
    // blocks, so 48 bytes give 19. The four columns lie in separate ranges, 16 to 31, 32 to 47, 48
    // to 63 and 64 to 79, so a value tells its own position.
    const size_t table[7][4] = {{17, 32, 61, 72}, {18, 32, 58, 77}, {19, 32, 55, 69}, {20, 32, 52, 71},
                                {21, 32, 57, 79}, {22, 32, 62, 74}, {23, 32, 51, 66}};
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const auto magic = sc_broadcast_magic(16 * (i + 1));
        EXPECT_TRUE(std::equal(magic.begin(), magic.end(), table[i]));
        ASSERT_EQ(kelvarn_sc_init(), 0);
        std::vector<jyb_provision::ScSymbol> symbols;
        const jyb_provision::Mac bc = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // Payload lengths 1, 3, 6 and 10 are the head that locks the decoder; the four magic
        // values have to follow it, since they are read after the lock.
        for (size_t p : {1, 3, 6, 10}) symbols.push_back({bc, p});
        for (size_t p : magic) symbols.push_back({bc, p});
        std::vector<int32_t> got;
        for (const Bytes &f : frames_of(symbols, 1)) got.push_back(parse(f));
        // The fourth head frame brings the lock and its answer 1; the magic frames keep answering
        // 1, as no data has been sent yet.
        EXPECT_EQ(got, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 1, 1}));
        const sc_broadcast_t &b = jyb::sc_decoder_state()->broadcast;
        EXPECT_EQ(b.state, SC_STEP_PARSE);
        EXPECT_EQ(b.data_len, 16 * (i + 1));
        // Four head and four magic frames, all sent towards the access point, so the opposite
        // counter stays at 0.
        EXPECT_EQ(b.tds_cnt, 8) << "frames to the access point";
        EXPECT_EQ(b.fds_cnt, 0);
        kelvarn_sc_deinit();
    }
}

TEST_F(Decoder, BroadcastDataFrameOpensAGroup) {
    ASSERT_EQ(kelvarn_sc_init(), 0);
    const jyb_provision::Mac bc = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<jyb_provision::ScSymbol> symbols;
    // Head, then the magic for 48 bytes, then one data symbol. 200 is 128 + 72, and 72 is the
    // value expected in crc8 below.
    for (size_t p : {1, 3, 6, 10, 19, 32, 55, 69, 200}) symbols.push_back({bc, p});
    for (const Bytes &f : frames_of(symbols, 1)) parse(f);
    const sc_data_unit_t &u = jyb::sc_decoder_state()->broadcast.filter.data_unit;
    EXPECT_EQ(u.flag & SC_F_CRC8, SC_F_CRC8);
    EXPECT_EQ(u.crc8, 72);
    // A single frame is enough to enter the group in the list, before any of its data has come.
    EXPECT_EQ(sc_list_size(u.list_base.next), 1u);
}

TEST_F(Decoder, ResultStaysUntilTheDecoderIsReleased) {
    ASSERT_EQ(kelvarn_sc_init(), 0);
    Send s;
    s.rounds = 3;
    const Result r = run(frames(s));
    ASSERT_EQ(r.got, 0);
    // Ten characters are padded to 16 bytes, two to a frame: 3 + 8 + 8 = 19. The remaining two
    // rounds are fed as well and must not change the result.
    EXPECT_EQ(r.frames_to_complete, 19u) << "three start frames, eight of each field";
    EXPECT_EQ(result(r).ssid, s.ssid) << "asked again";
    Send b;
    b.multicast = false;
    EXPECT_EQ(run(frames(b)).ssid, s.ssid) << "the first encoding to finish gives the result";
    kelvarn_sc_deinit();
    EXPECT_EQ(result(r).got, -1);
}

// ---- the air at its worst --------------------------------------------------------

std::mt19937 &rng() {
    // One generator with a fixed seed serves noise() and lose(), so a run can be repeated. The
    // draws follow the order of calls: a case added in the middle changes the air of the cases
    // after it. The standard fixes the generator's output but not that of the distributions, so
    // another standard library gives other noise.
    static std::mt19937 g(4711);
    return g;
}

// Frames of other stations: multicast and broadcast data of any length, start
// and head frames, in both directions, with random sequence numbers.
std::vector<Bytes> noise(size_t n) {
    std::vector<Bytes> out;
    std::uniform_int_distribution<int> any(0, 255);
    for (size_t i = 0; i < n; ++i) {
        // Four possible senders, which with the phone makes five. The decoder follows no more than
        // five, so a wider choice here could leave the phone without a slot.
        const Mac who = {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(any(rng()) % 4)};
        jyb_provision::ScSymbol s;
        switch (any(rng()) % 4) {
        // The last two bytes, 1 and 2, match none of the start pairs, so this case makes no start
        // frame even when the fourth byte falls on 0x78 to 0x7A.
        case 0: s = {{0x01, 0x00, 0x5E, static_cast<uint8_t>(any(rng()) & 0x7F), 1, 2}, size_t(any(rng()) * 2)}; break;
        case 1: s = {{0x01, 0x00, 0x5E, 0x78, 'Z', '-'}, 20}; break;
        case 2: s = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, size_t(any(rng()) * 2)}; break;
        // Start and head frames, never a whole pattern: stations that only look like a phone.
        default: s = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, size_t(any(rng()) % 2 == 0 ? 1 : 3)}; break;
        }
        // The largest number is 255 * 16 = 4080, which stays inside the 12-bit range of 802.11
        // sequence numbers.
        Bytes f = jyb_provision::sc_frame({kRouter, who, any(rng()) % 2 == 0, false}, s, static_cast<uint16_t>(any(rng()) * 16));
        // Changes the direction flag alone. The address fields stay where they were, so the
        // decoder reads them in other roles than in a real relayed frame.
        if (any(rng()) % 3 == 0) f[1] = 0x02;  // from the access point
        out.push_back(f);
    }
    return out;
}

std::vector<Bytes> interleave(const std::vector<Bytes> &a, const std::vector<Bytes> &b) {
    std::vector<Bytes> out;
    // Takes turns until the shorter list ends, then the rest of the longer one follows alone. Each
    // list keeps its own order.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size()) out.push_back(a[i]);
        if (i < b.size()) out.push_back(b[i]);
    }
    return out;
}

std::vector<Bytes> lose(const std::vector<Bytes> &in, double rate) {
    std::vector<Bytes> out;
    std::bernoulli_distribution drop(rate);
    for (const Bytes &f : in)
        if (!drop(rng())) out.push_back(f);
    return out;
}

// Neighbours swapped, sequence numbers kept: the order of reception changes.
std::vector<Bytes> reorder(std::vector<Bytes> in) {
    // Swaps 10 with 11, 13 with 14, and so on. The first ten frames stay in place, which covers
    // the start pattern of the first round, or its head and magic.
    for (size_t i = 10; i + 1 < in.size(); i += 3) std::swap(in[i], in[i + 1]);
    return in;
}

// Five other senders, one start or head frame each, heard before the phone.
std::vector<Bytes> five_senders(bool multicast) {
    std::vector<Bytes> out;
    // Each address is new and sends one frame, enough to occupy a slot but too little to complete
    // a pattern.
    for (uint8_t k = 0; k < 5; ++k) {
        const Mac who = {0x02, 0x55, 0, 0, 0, k};
        const jyb_provision::ScSymbol s = multicast ? jyb_provision::ScSymbol{{0x01, 0x00, 0x5E, 0x78, 'Z', '-'}, 20}
                                                    : jyb_provision::ScSymbol{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1};
        out.push_back(jyb_provision::sc_frame({kRouter, who, false, false}, s, 0));
    }
    return out;
}

std::vector<Bytes> concat(std::vector<Bytes> a, const std::vector<Bytes> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames whose lengths lie outside every window of the decoder, from the phone
// itself and at every step: no header, cut headers, lengths that are not whole
// blocks, far too long for any field (and 256 longer than a valid one).
std::vector<Bytes> off_window() {
    std::vector<Bytes> out;
    for (size_t n : {1, 2, 10, 23, 24, 27}) {
        // A valid first start frame, then cut, so its length is the one thing wrong with it.
        Bytes f = jyb_provision::sc_frame({kRouter, kPhone, false, false}, {{0x01, 0x00, 0x5E, 0x78, 'Z', '-'}, 20}, 0);
        f.resize(n);
        out.push_back(f);
    }
    // 292 and 308 are 256 more than a 16- and a 32-byte field: a length taken
    // as a byte would wrap onto them.
    for (size_t p : {0, 5, 21, 35, 100, 124, 127, 292 - 256, 308 - 256, 512, 1000, 1500, 2300})
        for (uint8_t b3 : {uint8_t(0x40), uint8_t(0x20), uint8_t(0x5F)}) {
            // 36 and 52 are valid lengths of 16 and 32 bytes and would be taken as data, so they
            // are sent only in the form 256 bytes longer.
            if (p == 36 || p == 52) {
                out.push_back(jyb_provision::sc_frame({kRouter, kPhone, false, false}, {{0x01, 0x00, 0x5E, b3, 7, 7}, p + 256}, 0));
                continue;
            }
            out.push_back(jyb_provision::sc_frame({kRouter, kPhone, false, false}, {{0x01, 0x00, 0x5E, b3, 7, 7}, p}, 0));
            out.push_back(jyb_provision::sc_frame({kRouter, kPhone, false, false}, {{0x01, 0x00, 0x5E, b3, 7, 7}, p + 256}, 0));
            out.push_back(jyb_provision::sc_frame({kRouter, kPhone, true, true}, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, p}, 0));
        }
    return out;
}

TEST_F(Decoder, HostileAirGivesTheRightCredentialsOrNone) {
    struct Case {
        const char *name;
        bool multicast;
        std::vector<Bytes> air;
        bool expect;  // the phone's credentials; otherwise none
    };
    const std::string key2 = "0123456789abcdef";
    Send m, b;
    b.multicast = false;
    // Works on a copy of the Send, so m and b keep their defaults from case to case.
    auto rounds = [](Send s, unsigned n, uint16_t seq = 0) {
        s.rounds = n;
        s.first_seq = seq;
        return frames(s);
    };
    Send wrong_key_m = m, wrong_key_b = b;
    wrong_key_m.key = wrong_key_b.key = key2;
    wrong_key_m.rounds = wrong_key_b.rounds = 3;
    // Truncated ciphertext: the last block of the field is never sent.
    Bytes pw_cut = cipher("pw-4711-xy-and-more-than-16");
    // 27 characters are padded to 32 bytes and cut to 16. That is still a whole block, so the
    // length tests pass, but the block decrypts to text ending in 'm', which is no valid padding.
    pw_cut.resize(16);
    Bytes b_cut = cipher(std::string("HomeNet-10") + '\0' + "pw-4711-xy-and-more-than-16");
    // 10 + 1 + 27 = 38 bytes are padded to 48, and 32 remain: again whole blocks without the
    // padding at their end.
    b_cut.resize(b_cut.size() - 16);

    std::vector<Case> cases;
    for (bool mc : {true, false}) {
        const Send &s = mc ? m : b;
        cases.push_back({"noise on the air", mc, interleave(noise(400), rounds(s, 3)), true});
        // The five strangers hold the slots before the phone is heard, so even three full rounds
        // from it must yield nothing.
        cases.push_back({"a sixth sender", mc, concat(five_senders(mc), rounds(s, 3)), false});
        // Here four strangers come first and the phone takes the fifth slot; the last stranger
        // turns up after the phone's first round and must not push it out.
        const std::vector<Bytes> others = five_senders(mc);
        cases.push_back({"the phone among five senders", mc,
                         concat(concat(std::vector<Bytes>(others.begin(), others.begin() + 4), rounds(s, 1)),
                                concat(others, rounds(s, 2))),
                         true});
        // A frame missed in three rounds running has a chance of 0.008, and with 19 different
        // frames that would leave a gap in about one run of seven. Sixty rounds make a gap
        // practically impossible.
        cases.push_back({"a fifth of the frames lost", mc, lose(rounds(s, 60), 0.2), true});
        cases.push_back({"repeated rounds", mc, rounds(s, 5), true});
        cases.push_back({"reordered frames", mc, reorder(rounds(s, 3)), true});
        cases.push_back({"sequence numbers wrapping", mc, rounds(s, 3, 4090), true});
        // Counting one number per frame from 4070, index 25 carries 4095 and index 26 carries 0.
        // Index 25 is one of the places where reorder() swaps, so the two numbers on either side
        // of the wrap arrive in the wrong order.
        cases.push_back({"reordered across the wrap", mc, reorder(rounds(s, 3, 4070)), true});
        cases.push_back({"a wrong key", mc, frames(mc ? wrong_key_m : wrong_key_b), false});
        cases.push_back({"truncated ciphertext", mc,
                         mc ? frames_of(jyb_provision::sc_multicast_round(cipher("HomeNet-10"), pw_cut), 3)
                            : frames_of(jyb_provision::sc_broadcast_round(b_cut), 3),
                         false});
        // The first ten frames take the decoder past its lock and into the data, so the odd
        // lengths meet it once while scanning and once in the middle of a field.
        const std::vector<Bytes> one = rounds(s, 1);
        cases.push_back({"lengths outside every window", mc,
                         concat(concat(off_window(), std::vector<Bytes>(one.begin(), one.begin() + 10)),
                                concat(off_window(), rounds(s, 2))),
                         true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (c.multicast ? " (multicast)" : " (broadcast)"));
        const size_t heap = jyb_host_heap_stats().bytes_in_use;
        ASSERT_EQ(kelvarn_sc_init(), 0);
        const Result r = run(c.air);
        if (c.expect) {
            EXPECT_EQ(r.got, 0);
            EXPECT_EQ(r.ssid, "HomeNet-10");
            EXPECT_EQ(r.password, "pw-4711-xy");
        } else {
            EXPECT_EQ(r.got, -1) << r.ssid;
            // A wrong key or missing padding must not even be announced as complete, besides
            // giving no result.
            EXPECT_FALSE(r.complete);
        }
        kelvarn_sc_deinit();
        EXPECT_EQ(jyb_host_heap_stats().bytes_in_use, heap) << "decoder memory back";
    }
    EXPECT_EQ(console().find("pw-4711-xy"), std::string::npos);
}

TEST_F(Decoder, BroadcastListAssemblesGroupsHeardOutOfOrder) {
    // Every group's frames swapped in pairs: no live group ever completes, the
    // list (in sequence order) has them all after one round.
    ASSERT_EQ(kelvarn_sc_init(), 0);
    Send b;
    b.multicast = false;
    std::vector<Bytes> air = frames(b);
    // Starts at 8 to leave the four head and four magic frames in order.
    for (size_t i = 8; i + 1 < air.size(); i += 2) std::swap(air[i], air[i + 1]);
    const Result r = run(air);
    EXPECT_EQ(r.got, 0);
    EXPECT_EQ(r.ssid, "HomeNet-10");
    EXPECT_EQ(jyb::sc_decoder_state()->broadcast.filter.data_unit.finish_mask, 0u) << "not from live groups";
}

TEST_F(Decoder, BroadcastFromTheAccessPointWhenItWasHeardMore) {
    // The access point relays the phone's broadcast (FromDS, the phone as source);
    // heard more often that way during head and magic, it is the side decoded.
    ASSERT_EQ(kelvarn_sc_init(), 0);
    Send b;
    b.multicast = false;
    std::vector<Bytes> air;
    for (Bytes f : frames(b)) {
        // A second copy is needed because the three addresses change places: f still holds the
        // original bytes while relayed is overwritten.
        Bytes relayed = f;
        relayed[1] = 0x02;  // FromDS: address 1 the destination, 2 the BSSID, 3 the source
        std::memcpy(&relayed[4], &f[16], 6);
        std::memcpy(&relayed[10], &f[4], 6);
        std::memcpy(&relayed[16], &f[10], 6);
        air.push_back(relayed);
        // The first direct frame follows the third relayed one, and from then on one follows every
        // two. During the eight head and magic frames this gives 8 relayed against 3 direct, a
        // clear majority for the access point's side.
        if (air.size() % 3 == 0) air.push_back(f);  // a few heard straight from the phone
    }
    const Result r = run(air);
    EXPECT_EQ(r.got, 0);
    EXPECT_EQ(r.password, "pw-4711-xy");
    EXPECT_GT(jyb::sc_decoder_state()->broadcast.fds_cnt, jyb::sc_decoder_state()->broadcast.tds_cnt);
}

}  // namespace
