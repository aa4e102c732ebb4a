// Soft-AP provisioning: the request processor on its own, then a phone app on
// loopback that joins the module's configuration server and sends credentials.
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../hal/net_fixture.h"
#include "connection/ap_config.h"
#include "connection/connection.h"
#include "connection/internal/ap_config_state.h"
#include "jyb/settings.h"
#include "host/board_ctl.h"
#include "host/wifi_ctl.h"
#include "netcfg_fixture.h"
#include "plat/wifi_drv.h"
#include "routing/manager.h"
#include "storage/db.h"

namespace netcfg_test {
namespace {

constexpr char kOk[] = R"({"cmd":"apconfig","data":"ok"})";
constexpr char kFailed[] = R"({"cmd":"apconfig","data":"failed"})";

// What the phone app puts into "data": AES-128-CBC with PKCS#7, key = IV, as
// hexadecimal text.
std::string app_cipher(const std::string &plain, const char *key = JYB_PROVISIONING_KEY, bool upper = false) {
    // One pointer serves as both key and IV, so key must point to at least 16 bytes.
    const auto *k = reinterpret_cast<const unsigned char *>(key);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // PKCS#7 adds 1 to 16 bytes, so 32 spare bytes are enough. A plaintext of 43 bytes becomes 48
    // bytes, or 96 hexadecimal digits.
    std::vector<unsigned char> bin(plain.size() + 32);
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k);
    EVP_EncryptUpdate(ctx, bin.data(), &l1, reinterpret_cast<const unsigned char *>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, bin.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    std::string hex;
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = 0; i < l1 + l2; ++i) {
        hex += digits[bin[i] >> 4];
        hex += digits[bin[i] & 15];
    }
    return hex;
}

// Both values are inserted as they stand, without escaping, which lets the tests pass data that is
// not valid ciphertext.
std::string request(const std::string &data, const std::string &cmd = "apconfig") {
    return R"({"cmd":")" + cmd + R"(","data":")" + data + R"("})";
}

// The request processor on a copy without terminator, as the server hands it.
int process(const std::string &req) {
    std::vector<char> bytes(req.begin(), req.end());
    return Apcfg_Recv_Process(bytes.data(), static_cast<int>(bytes.size()));
}

std::string stored_ssid() { return reinterpret_cast<const char *>(DB_Get_RouterSSID()); }
std::string stored_password() { return reinterpret_cast<const char *>(DB_Get_RouterPWD()); }

// Stores known router credentials before each test, so that a refused request shows as "OldNet"
// and "old-pass" still being there. The tear-down searches the collected console output for
// passwords before the base class finishes.
class ApConfigTest : public NetCfgTest {
protected:
    void SetUp() override {
        NetCfgTest::SetUp();
        ASSERT_EQ(DB_Set_RouterSSID(reinterpret_cast<uint8_t *>(const_cast<char *>("OldNet")), 6), 0);
        ASSERT_EQ(DB_Set_RouterPWD(reinterpret_cast<uint8_t *>(const_cast<char *>("old-pass")), 8), 0);
    }
    void TearDown() override {
        for (const char *secret : {"s3cret-Pass", "old-pass", "pa\"ss"})
            EXPECT_EQ(console_all_.find(secret), std::string::npos) << "secret printed: " << secret;
        NetCfgTest::TearDown();
    }
};

// Runs a table of requests through the processor and checks both the result and the flash
// contents. In the table, -1 stands for a request without a usable cmd or data member, -2 for data
// that does not yield an SSID, and 0 for an accepted request. Accepted does not imply stored: an
// SSID of 32 characters returns 0 but leaves the old name.
TEST_F(ApConfigTest, RequestsAreCheckedDecryptedAndStored) {
    struct Case {
        const char *what;
        std::string req;
        int result;
        const char *ssid;
        const char *password;
    };
    // This text is 43 bytes long, so its ciphertext has three blocks or 96 digits. The truncated
    // case keeps 64 digits, two whole blocks, so the decrypted text ends in the middle of the
    // password instead of in padding.
    const std::string creds = R"({"SSID":"HomeNet","PASSWORD":"s3cret-Pass"})";
    // The cmd cases sit on both sides of the 8-character comparison: "apconfigure" begins with
    // "apconfig" and passes, while "apconfi" has only 7 characters and fails. An empty data member
    // gives -2, but a missing one gives -1.
    const Case cases[] = {
        {"good, lower-case hex", request(app_cipher(creds)), 0, "HomeNet", "s3cret-Pass"},
        {"upper-case hex, blanks, other members",
         request(app_cipher(R"({"x":1, "PASSWORD" : "s3cret-Pass", "SSID" :"Net 2"})", JYB_PROVISIONING_KEY, true)), 0,
         "Net 2", "s3cret-Pass"},
        {"cmd compared on 8 characters", request(app_cipher(creds), "apconfigure"), 0, "HomeNet", "s3cret-Pass"},
        {"open network: password kept", request(app_cipher(R"({"SSID":"OpenNet"})")), 0, "OpenNet", "old-pass"},
        {"SSID too long: answered ok, kept", request(app_cipher(R"({"SSID":")" + std::string(32, 'S') + "\"}")), 0,
         "OldNet", "old-pass"},
        {"no cmd", R"({"data":")" + app_cipher(creds) + "\"}", -1, "OldNet", "old-pass"},
        {"other cmd", request(app_cipher(creds), "apconfi"), -1, "OldNet", "old-pass"},
        {"cmd cut short by the end", R"({"data":")" + app_cipher(creds) + R"(","cmd":"apcon)", -1, "OldNet",
         "old-pass"},
        {"no data", R"({"cmd":"apconfig"})", -1, "OldNet", "old-pass"},
        {"wrong key", request(app_cipher(creds, "0123456789abcdef")), -2, "OldNet", "old-pass"},
        {"no SSID", request(app_cipher(R"({"PASSWORD":"s3cret-Pass"})")), -2, "OldNet", "old-pass"},
        {"not hexadecimal", request(std::string(32, 'g')), -2, "OldNet", "old-pass"},
        {"odd digit count", request(app_cipher(creds) + "0"), -2, "OldNet", "old-pass"},
        {"truncated ciphertext", request(app_cipher(creds).substr(0, 64)), -2, "OldNet", "old-pass"},
        {"data without closing quote", R"({"cmd":"apconfig","data":")" + app_cipher(creds), 0, "HomeNet",
         "s3cret-Pass"},
        {"empty data", request(""), -2, "OldNet", "old-pass"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restored for each case, because an accepted request would otherwise leave its
        // credentials behind and the next refusal would no longer find "OldNet".
        DB_Set_RouterSSID(reinterpret_cast<uint8_t *>(const_cast<char *>("OldNet")), 6);
        DB_Set_RouterPWD(reinterpret_cast<uint8_t *>(const_cast<char *>("old-pass")), 8);
        EXPECT_EQ(process(c.req), c.result);
        EXPECT_EQ(stored_ssid(), c.ssid);
        EXPECT_EQ(stored_password(), c.password);
    }
    // A null pointer with a positive length and a valid pointer with length zero are both refused
    // with -1.
    EXPECT_EQ(Apcfg_Recv_Process(nullptr, 10), -1);
    char one[] = "{";
    EXPECT_EQ(Apcfg_Recv_Process(one, 0), -1);
    // The decrypted text is shown with the password masked.
    EXPECT_GT(count(R"(AESCBCDecode: {"SSID":"HomeNet","PASSWORD":"***"})"), 0);
}

TEST_F(ApConfigTest, TheRequestIsWipedAfterUse) {
    std::string req = request(app_cipher(R"({"SSID":"HomeNet","PASSWORD":"s3cret-Pass"})"));
    std::vector<char> bytes(req.begin(), req.end());
    ASSERT_EQ(Apcfg_Recv_Process(bytes.data(), static_cast<int>(bytes.size())), 0);
    // The password enters the buffer only as hexadecimal ciphertext, so finding it here would mean
    // that decrypted text was left in the caller's memory.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("s3cret"), std::string::npos);
}

// The phone app: joins the module's network (loopback here) and talks to port 7681.
class PhoneApp : public ApConfigTest {
protected:
    void SetUp() override {
        ApConfigTest::SetUp();
        // The configuration server works in its own tasks, which need the scheduler running,
        // unlike the direct calls to the processor above.
        jyb_host_scheduler_start();
        // The last two bytes, 0A and 0B, come back as the ending "0A0B" of the network name
        // checked in the hand-over test.
        const uint8_t mac[6] = {0x02, 0x4a, 0x59, 0x42, 0x0A, 0x0B};
        jyb_host_wifi_set_mac(mac);
    }
    void TearDown() override {
        if (phone_ >= 0) close(phone_);
        // A configuration server left by the test ends while its tasks still
        // run: they give back their buffers on the way out, before the kernel
        // stops them.
        Connection_AP_DeInit();
        // Waits at most 100 steps of 10 ms, one second on the manual clock, for both server tasks
        // to end.
        for (int i = 0; i < 100 && (jyb_host_task_info("TcpSvrRecvTask").exists ||
                                    jyb_host_task_info("TcpSvrAcceptTask").exists); ++i)
            jyb_host_clock_advance(10);
        EXPECT_EQ(jyb_host_task_info("TcpSvrRecvTask").exists, 0) << "the server's tasks ended";
        ApConfigTest::TearDown();
    }
    // Passes until the configuration server listens (at most a few).
    bool server_up() {
        // The limit of five passes makes a server that does not start fail the caller's assertion
        // instead of hanging. The log count also requires that the wait state was entered exactly
        // once.
        for (int i = 0; i < 5 && running_steps() != "AP"; ++i) pass();
        return count("into FSM_AP_Wait\r\n") == 1 && running_steps() == "AP";
    }
    // The answer to the bytes sent: the module's tasks run on the manual clock
    // until the phone has something to read; "" when nothing came.
    std::string exchange(const std::string &bytes, int max_steps = 100) {
        // MSG_NOSIGNAL makes a send on a closed connection fail this expectation instead of
        // killing the test program with SIGPIPE. An empty string sends nothing on the stream, so
        // exchange("") merely waits for more output.
        EXPECT_EQ(::send(phone_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        std::string got;
        for (int i = 0; i < max_steps; ++i) {
            jyb_host_clock_advance(10);
            pollfd p{phone_, POLLIN, 0};
            // Each round gives the module 10 ms of manual time and the socket up to 5 ms of real
            // time. The first data to arrive ends the loop, so several answers may need several
            // calls.
            if (poll(&p, 1, 5) > 0) {
                got = nettest::peer_read(phone_, 100);
                break;
            }
        }
        return got;
    }
    // Negative while no connection is open; once a test has set it, TearDown() closes it.
    int phone_ = -1;
};

// Follows one provisioning from the opened network to the joined router. All requests go over the
// same connection, which shows that neither an ignored nor a failed request ends it.
TEST_F(PhoneApp, CredentialsOverTheConfigurationServerHandOverToTheLogin) {
    Connection_Config(TYPE_AP);
    ASSERT_TRUE(server_up());
    EXPECT_EQ(count("ap start success.\r\n"), 1);
    EXPECT_STREQ(jyb_host_wifi_state().ssid, "QRVN_000602_0A0B");

    phone_ = nettest::peer_connect(7681);
    ASSERT_GE(phone_, 0);
    // Not a configuration request: no answer, the connection stays open.
    EXPECT_EQ(exchange(R"({"cmd":"hello","data":"00"})", 20), "");
    // Encrypted with a different key from the module's, so the request is well formed but its data
    // cannot be used.
    EXPECT_EQ(exchange(request(app_cipher(R"({"SSID":"HomeNet"})", "0123456789abcdef"))), kFailed);
    EXPECT_EQ(exchange(request(app_cipher(R"({"SSID":"HomeNet","PASSWORD":"s3cret-Pass"})"))), kOk);

    pass();  // the step takes the credentials and hands over
    EXPECT_EQ(count("[OPP 9.0 L2] AP: Get SSID and Pwd\r\n"), 1);
    EXPECT_FALSE(config_port_taken()) << "the configuration server closed with the hand-over";
    EXPECT_EQ(Connection_Get_BindStatus(), BIND_STATUS_COMPLETE);
    EXPECT_EQ(jyb_host_gtimer_state(TIMER2).running, 0);
    EXPECT_EQ(stored_ssid(), "HomeNet");
    EXPECT_EQ(stored_password(), "s3cret-Pass");

    // The login machine joins the router with them.
    jyb_host_ap_t ap{"HomeNet", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 3, "s3cret-Pass", 6, -50};
    ASSERT_EQ(jyb_host_wifi_add_ap(&ap), 0);
    // Discards the starts recorded so far, so that the empty check further down covers only the
    // passes made while joining.
    take_starts();
    for (int i = 0; i < 5 && !jyb_host_wifi_state().joined; ++i) pass();
    EXPECT_TRUE(jyb_host_wifi_state().joined);
    EXPECT_STREQ(jyb_host_wifi_state().ssid, "HomeNet");
    EXPECT_EQ(jyb_host_wifi_state().mode, RTW_MODE_STA) << "the radio back in station mode";
    // No provisioning step ran again: the server stays closed.
    EXPECT_TRUE(take_starts().empty());
    EXPECT_FALSE(config_port_taken());
    EXPECT_EQ(jyb::ap_config_state(), FSM_AP_Init);
    OPP_Manager_SetState(FSM_MGR_Idle);
}

TEST_F(PhoneApp, OversizedRequestIsRefusedAndTheServerGoesOn) {
    Connection_Config(TYPE_AP);
    ASSERT_TRUE(server_up());
    phone_ = nettest::peer_connect(7681);
    ASSERT_GE(phone_, 0);
    // Far more than one read of the server: each piece is judged on its own.
    const std::string big = request(std::string(6000, 'A'));
    std::string answers = exchange(big);
    // More than one answer may come back for the single large request. This collects until two
    // answers' worth of text has arrived or 20 short waits of 50 ms manual time have passed; the
    // check below needs just one refusal.
    for (int i = 0; i < 20 && answers.size() < 2 * std::strlen(kFailed); ++i) answers += exchange("", 5);
    EXPECT_NE(answers.find(kFailed), std::string::npos);
    EXPECT_EQ(answers.find(kOk), std::string::npos);
    EXPECT_EQ(stored_ssid(), "OldNet");
    // Sent over the same connection, so it also shows that no remains of the large request spoil
    // the next one.
    EXPECT_EQ(exchange(request(app_cipher(R"({"SSID":"HomeNet"})"))), kOk);
}

TEST_F(PhoneApp, GivingUpClosesTheConfigurationServer) {
    Connection_Config(TYPE_AP);
    ASSERT_TRUE(server_up());
    // Lets 60 seconds pass, after which one more pass gives the state machine the chance to act on
    // the timeout.
    run_for(60000);
    pass();
    EXPECT_EQ(count("AP NetConfig timeout\r\n"), 1);
    const int late = nettest::peer_connect(7681);
    EXPECT_LT(late, 0) << "nobody listens after the provisioning was given up";
    // Reached with a valid descriptor only if the expectation above failed; closing it keeps the
    // failure from leaking a socket.
    if (late >= 0) close(late);
}

}  // namespace
}  // namespace netcfg_test
