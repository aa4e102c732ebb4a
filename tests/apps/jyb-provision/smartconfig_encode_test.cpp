// The phone app's SmartConfig encoder against fixed vectors: its CRCs, the
// symbols of each encoding, the 802.11 frames it builds, the pcap file it
// writes (read back by Debian's tshark), and the command's refusals.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pcap_writer.h"
#include "peer_crypto.h"
#include "smartconfig_encode.h"

namespace {

using namespace jyb_provision;

// Sixteen characters make an AES-128 key; the test below passes the same string as the IV too.
const std::string kKey = "9075306140928391";

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST(ScEncode, CrcCheckValues) {
    // "123456789" is the customary check input for CRCs, so the values can be compared with other
    // implementations.
    const Bytes digits = bytes("123456789"), abc = bytes("abc");
    EXPECT_EQ(sc_crc8(digits.data(), digits.size()), 0xBC);
    EXPECT_EQ(sc_crc8(abc.data(), abc.size()), 0xF8);
    EXPECT_EQ(sc_crc16(digits.data(), digits.size()), 0x906E);
    EXPECT_EQ(sc_crc16(abc.data(), abc.size()), 0x9E25);
    // The magic CRC of each ciphertext length.
    const uint8_t k[7] = {0xD8, 0xAD, 0x75, 0x47, 0x9F, 0xEA, 0x32};
    for (int i = 0; i < 7; ++i) {
        // The CRC covers the single byte that holds the length, for 16, 32 and so on up to 112.
        const uint8_t len = static_cast<uint8_t>(16 * (i + 1));
        EXPECT_EQ(sc_crc8(&len, 1), k[i]) << int(len);
    }
}

TEST(ScEncode, MulticastSymbols) {
    const Bytes ssid(16, 0xA0), pw(32, 0xB0);
    Bytes s = ssid, p = pw;
    // The SSID bytes count from 0x00 and the password bytes from 0x80, so every address below
    // tells which field and position it carries.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0x80 + i);
    const auto round = sc_multicast_round(s, p);
    // Three start symbols, then one symbol for every two bytes: 16 / 2 = 8 for the SSID and 32 / 2
    // = 16 for the password.
    ASSERT_EQ(round.size(), 3u + 8 + 16);
    const Mac start[3] = {{0x01, 0x00, 0x5E, 0x78, 'Z', '-'}, {0x01, 0x00, 0x5E, 0x79, 'W', 'A'},
                          {0x01, 0x00, 0x5E, 0x7A, 'R', 'P'}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(round[i], (ScSymbol{start[i], 20}));
    // The fourth byte is 0x40 plus the frame's index for the SSID and 0x20 plus it for the
    // password; the last two are the data. The payload size tells the field's length plus 20: 16 +
    // 20 = 36 and 32 + 20 = 52.
    EXPECT_EQ(round[3], (ScSymbol{{0x01, 0x00, 0x5E, 0x40, 0x00, 0x01}, 36}));   // SSID frame 0
    EXPECT_EQ(round[10], (ScSymbol{{0x01, 0x00, 0x5E, 0x47, 0x0E, 0x0F}, 36}));  // SSID frame 7
    EXPECT_EQ(round[11], (ScSymbol{{0x01, 0x00, 0x5E, 0x20, 0x80, 0x81}, 52}));  // password frame 0
    EXPECT_EQ(round[26], (ScSymbol{{0x01, 0x00, 0x5E, 0x2F, 0x9E, 0x9F}, 52}));  // password frame 15
    // 64 and 80 are the next whole 16-byte blocks above the two limits, so the size alone is what
    // gets refused.
    EXPECT_TRUE(sc_multicast_round(Bytes(64, 1), p).empty()) << "an SSID field holds 48 bytes";
    EXPECT_TRUE(sc_multicast_round(s, Bytes(80, 1)).empty()) << "a password field holds 64";
    EXPECT_TRUE(sc_multicast_round(s, Bytes(20, 1)).empty()) << "whole blocks only";
}

TEST(ScEncode, BroadcastSymbols) {
    Bytes c(48);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i * 7);
    const auto round = sc_broadcast_round(c);
    // Eight head symbols, then six for each four-byte chunk: 48 / 4 = 12 chunks.
    ASSERT_EQ(round.size(), 8u + 6 * 12);
    std::vector<size_t> lens;
    for (const auto &s : round) {
        // Every symbol goes to the broadcast address, so the payload length is all that carries
        // information.
        EXPECT_EQ(s.dest, (Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
        lens.push_back(s.payload);
    }
    // After the fixed 1, 3, 6, 10 come the nibbles of the length and of its CRC, each with its own
    // offset. The length 48 is 0x30, giving 16 + 3 = 19 and 32 + 0 = 32. Its CRC-8 is 0x75, giving
    // 48 + 7 = 55 and 64 + 5 = 69.
    EXPECT_EQ(std::vector<size_t>(lens.begin(), lens.begin() + 8), (std::vector<size_t>{1, 3, 6, 10, 19, 32, 55, 69}));
    // Chunk 5: CRC-8 of its four bytes (low 7 bits), its index, then the bytes.
    const uint8_t *chunk = c.data() + 20;
    // Chunk 5 starts after 5 * 6 = 30 symbols. CRC and index are sent from 128 up and data bytes
    // from 256 up, so a receiver can tell them apart by length.
    EXPECT_EQ(lens[8 + 30], 128u + (sc_crc8(chunk, 4) & 0x7F));
    EXPECT_EQ(lens[8 + 31], 128u + 5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lens[8 + 32 + i], 256u + chunk[i]);
    EXPECT_TRUE(sc_broadcast_round(Bytes(128, 0)).empty()) << "at most 112 bytes";
}

TEST(ScEncode, FramesOfEveryShape) {
    const ScSymbol sym{{0x01, 0x00, 0x5E, 0x41, 0x12, 0x34}, 36};
    const Mac bssid = {0x0A, 0, 0, 0, 0, 6}, phone = {0x02, 0x50, 0x48, 0x4F, 0x4E, 0x45};
    struct Case {
        bool qos, protect;
        size_t len;  // without the FCS: 60 + payload + 2 (QoS) + 16 (protected)
        uint8_t fc0, fc1;
    };
    // With a payload of 36 the plain frame is 60 + 36 = 96 bytes. In the first control byte 0x08
    // marks data and 0x80 adds QoS; in the second 0x01 means towards the access point and 0x40
    // protected.
    for (const Case c : {Case{false, false, 96, 0x08, 0x01}, Case{true, false, 98, 0x88, 0x01},
                         Case{false, true, 112, 0x08, 0x41}, Case{true, true, 114, 0x88, 0x41}}) {
        SCOPED_TRACE(testing::Message() << c.qos << c.protect);
        const Bytes f = sc_frame({bssid, phone, c.qos, c.protect}, sym, 0xABC);
        ASSERT_EQ(f.size(), c.len);
        EXPECT_EQ(f[0], c.fc0);
        EXPECT_EQ(f[1], c.fc1);
        // In a frame towards the access point the three addresses are the BSSID, the sender and
        // the final destination, in that order.
        EXPECT_TRUE(std::equal(bssid.begin(), bssid.end(), f.begin() + 4));
        EXPECT_TRUE(std::equal(phone.begin(), phone.end(), f.begin() + 10));
        EXPECT_TRUE(std::equal(sym.dest.begin(), sym.dest.end(), f.begin() + 16));
        // The sequence number fills the upper 12 bits of a little-endian field, above a fragment
        // number of 0: 0xABC becomes the bytes C0 AB.
        EXPECT_EQ(f[22] | f[23] << 8, 0xABC << 4);
        // For a protected frame only the length and the header are checked, not the body.
        if (!c.protect) {
            // The body starts after the 24-byte header and the 2 QoS bytes, if present. It holds 8
            // bytes of LLC/SNAP, 20 of IPv4 and 8 of UDP before the payload.
            const size_t body = 24 + (c.qos ? 2 : 0);
            EXPECT_EQ(f[body], 0xAA);
            EXPECT_EQ(f[body + 8 + 16], 239) << "IPv4 group of the destination MAC";
            // The last byte of the group address equals the last byte of the destination MAC.
            EXPECT_EQ(f[body + 8 + 19], 0x34);
            EXPECT_EQ(f[body + 8 + 20 + 4] << 8 | f[body + 8 + 20 + 5], 8 + 36) << "UDP length";
        }
    }
}

TEST(ScEncode, PlanChecksAndSequenceWrap) {
    ScPlan plan;
    plan.ssid = "HomeNet-10";
    plan.password = "pw-4711-xy";
    plan.key = kKey;
    plan.rounds = 2;
    plan.first_seq = 4090;
    std::string why;
    auto f = sc_frames(plan, &why);
    ASSERT_TRUE(f.has_value()) << why;
    // Each ten-character text pads to one 16-byte block, which is 8 symbols, so a round is 3 + 8 +
    // 8 = 19 frames.
    ASSERT_EQ(f->size(), 2u * 19);
    // Frame 5 has 4090 + 5 = 4095, the highest number that 12 bits can hold.
    EXPECT_EQ((*f)[5][22] | (*f)[5][23] << 8, 4095 << 4);
    EXPECT_EQ((*f)[6][22] | (*f)[6][23] << 8, 0) << "wraps at 4096";
    // The SSID's ciphertext is what OpenSSL gives for the key, in the addresses.
    const auto c = jyb_peer::aes128_cbc_encrypt("HomeNet-10", kKey, kKey);
    ASSERT_TRUE(c.has_value());
    // Frame 3 is the first after the three start frames. The destination begins at offset 16, so
    // 20 and 21 are its last two bytes, where the data sits.
    EXPECT_EQ((*f)[3][20], static_cast<uint8_t>((*c)[0]));
    EXPECT_EQ((*f)[3][21], static_cast<uint8_t>((*c)[1]));

    struct Bad {
        std::string ssid, password, key;
        bool multicast;
    };
    for (const Bad &b : {Bad{"", "x", kKey, true}, Bad{std::string(33, 's'), "x", kKey, true},
                         Bad{"s", std::string(64, 'p'), kKey, false}, Bad{"s", "p", "short", true}}) {
        // Starting from the plan accepted above leaves the replaced fields as the only cause of a
        // refusal.
        ScPlan p = plan;
        p.ssid = b.ssid;
        p.password = b.password;
        p.key = b.key;
        p.multicast = b.multicast;
        EXPECT_FALSE(sc_frames(p, &why).has_value()) << b.ssid.size() << "/" << b.password.size();
    }
}

// Gives each test a directory of its own, removed with its content afterwards.
class Files : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name in place of the X characters.
        char tmpl[] = "/tmp/jyb-sc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string write(const std::string &name, const std::string &text, mode_t mode = 0600) {
        const std::string p = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the mode is set. The explicit chmod makes the mode independent of the umask.
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    // Exit status and output of a command line.
    std::pair<int, std::string> sh(const std::string &cmd) {
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        std::string out;
        char buf[4096];
        // The output is read to its end before pclose, so the command cannot block on a full pipe.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int st = pclose(p);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    }
    std::string dir_;
};

TEST_F(Files, PcapIsReadByTsharkAsDataFrames) {
    const std::string pw = write("pw", "pw-4711-xy\n");
    const std::string pcap = dir_ + "/b.pcap";
    auto [rc, out] = sh(std::string(JYB_PROVISION_EXE) + " smartconfig --ssid HomeNet-10 --password-file " + pw +
                        " --mode broadcast --qos --protected --rounds 2 --bssid 0a:00:00:00:00:06 --pcap " + pcap);
    ASSERT_EQ(rc, 0) << out;
    // The password must not show up in what the command prints.
    EXPECT_EQ(out.find("pw-4711-xy"), std::string::npos);
    auto [trc, fields] = sh("tshark -r " + pcap +
                            " -T fields -e wlan.fc.type -e wlan.fc.subtype -e wlan.fc.protected -e wlan.bssid "
                            "-e wlan.da -e frame.len");
    ASSERT_EQ(trc, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = fields.find('\n', at)) != std::string::npos; at = nl + 1)
        if (fields[at] >= '0' && fields[at] <= '9') lines.push_back(fields.substr(at, nl - at));  // not tshark's notes
    // 56 is 8 head frames plus 8 chunks of 6, which stands for 32 bytes of ciphertext in each of
    // the two rounds.
    ASSERT_EQ(lines.size(), 2u * 56);
    // QoS data, protected, to the router's BSSID, broadcast; 60 + 1 + 2 + 16 bytes for the first head frame.
    EXPECT_EQ(lines[0], "2\t8\t1\t0a:00:00:00:00:06\tff:ff:ff:ff:ff:ff\t79");
    // The second head symbol has a payload of 3, so 60 + 3 + 2 + 16 = 81.
    EXPECT_EQ(lines[1].substr(lines[1].rfind('\t') + 1), "81");
}

TEST_F(Files, PcapWriterFormat) {
    const std::string p = dir_ + "/w.pcap";
    PcapWriter w;
    ASSERT_TRUE(w.open(p));
    // The time is given in microseconds: 1500000 has to be split into 1 second and 500000
    // microseconds.
    ASSERT_TRUE(w.write(1500000, Bytes{1, 2, 3}));
    ASSERT_TRUE(w.close());
    std::ifstream in(p, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A 24-byte file header, a 16-byte record header and the 3 bytes of data.
    ASSERT_EQ(all.size(), 24u + 16 + 3);
    // The magic number of a pcap file with microsecond times, as stored in little-endian order.
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(all[20], 105) << "IEEE 802.11 link type";
    EXPECT_EQ(all[24], 1) << "seconds";
    // Three of the four bytes are enough, since 500000 is below 2 to the power of 24.
    EXPECT_EQ(all[28] | all[29] << 8 | all[30] << 16, 500000) << "microseconds";
    EXPECT_EQ(all[32], 3);
    EXPECT_FALSE(w.open("/nonexistent/dir/x.pcap"));
}

TEST_F(Files, CommandRefusals) {
    const std::string exe = JYB_PROVISION_EXE;
    // The same password as in the private file, but with mode 0644, so the permissions are the
    // only difference.
    const std::string open_pw = write("open", "pw-4711-xy\n", 0644);
    const std::string pw = write("pw", "pw-4711-xy\n");
    struct Case {
        std::string args;
        const char *says;
    };
    // Each command line breaks one rule, and the text beside it must appear in the output so that
    // the refusal is for that reason. The SSID of 33 characters is one over the limit.
    const Case cases[] = {
        {"--ssid S --mode multicast", "one of --udp PORT or --pcap FILE"},
        {"--ssid S --mode unicast --pcap x", "unicast"},
        {"--ssid S --mode multicast --password-file " + open_pw + " --pcap " + dir_ + "/x", "chmod 600"},
        {"--ssid S --mode multicast --password-file " + pw + " --bssid 0a:00 --pcap " + dir_ + "/x", "--bssid"},
        {"--ssid " + std::string(33, 's') + " --mode broadcast --pcap " + dir_ + "/x", "1 to 32"},
        {"--ssid S --mode multicast --udp 5 --pcap " + dir_ + "/x", "excludes"},
    };
    for (const Case &c : cases) {
        auto [rc, out] = sh(exe + " smartconfig " + c.args);
        EXPECT_NE(rc, 0) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
        EXPECT_EQ(out.find("pw-4711-xy"), std::string::npos);
    }
}

}  // namespace
