/*
 * Plays the servers a device talks to while it logs in: a login peer, a link peer, a time server
 * and a listener for broadcasts, on loopback sockets owned by the test. The device's main loops
 * run in the same thread through pass(), which also moves the simulated clock, while waits for
 * sockets are bounded in real time. A typical test makes passes until a request is out, answers it
 * with login_answer() or link_answer(), and makes another pass so the manager sees the outcome.
 * The console text is part of the mechanism, because deliver_answer() recognises a processed
 * answer by its log line.
 */
#include "login_fixture.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../hal/net_fixture.h"
#include "cloud/net_link.h"
#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "cloud_cipher.h"
#include "connection/auth.h"
#include "connection/connection.h"
#include "connection/internal/ntp.h"
#include "jyb/settings.h"
#include "core/os.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "host/net_ctl.h"
#include "host/wifi_ctl.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "service/service_active.h"
#include "storage/db.h"


namespace login_test {
namespace {

using Clock = std::chrono::steady_clock;
// Real time on the steady clock, unrelated to the simulated clock that pass() advances.
constexpr auto kPatience = std::chrono::seconds(10);

// True once `fd` has something to read; loopback traffic is there at once or
// nearly, the bound only keeps a broken test from hanging.
bool readable(int fd, int ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Drops const for setters that take a plain pointer. The strings passed here are constants, so the
// result must not be written through.
uint8_t *u8(const char *s) { return reinterpret_cast<uint8_t *>(const_cast<char *>(s)); }

const unsigned char *uc(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Lets a test compare a sequence as text whether it was sent as "7" or 7. A missing member arrives
// as null and gives an empty string.
std::string json_string(const cJSON *item) {
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
    return {};
}

// One frame "QMZ{...}\r\n" read back.
bool parse_request(const std::string &raw, Request *out, const std::string &key, const std::string &iv) {
    // The length test comes first: with fewer than 5 bytes there is no room for both prefix and
    // line end, and the subtractions below would wrap.
    if (raw.size() < 5 || raw.compare(0, 3, "QMZ") != 0 || raw.compare(raw.size() - 2, 2, "\r\n") != 0) return false;
    out->outer = raw.substr(3, raw.size() - 5);
    cJSON *outer = cJSON_ParseWithLength(out->outer.data(), out->outer.size());
    if (outer == nullptr) return false;
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(outer, "code");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(outer, "data");
    out->code = cJSON_IsNumber(code) ? code->valueint : -1;
    // Decrypted before the outer tree is deleted, since valuestring points into it. Without a data
    // string inner is empty, and the parse below then makes the function return false.
    out->inner = cJSON_IsString(data) ? jyb_test::cloud_decrypt(data->valuestring, uc(key), uc(iv)) : "";
    cJSON_Delete(outer);
    cJSON *inner = cJSON_ParseWithLength(out->inner.data(), out->inner.size());
    if (inner == nullptr) return false;
    out->sequence = json_string(cJSON_GetObjectItemCaseSensitive(inner, "sequence"));
    cJSON_Delete(inner);
    return true;
}

}  // namespace

// Port 0 lets the system choose a free port, so parallel tests do not collide. port_ is read from
// lfd_, which therefore has to be initialised first.
CloudPeer::CloudPeer() : lfd_(nettest::peer_bound(SOCK_STREAM, 0)), port_(nettest::port_of(lfd_)) {}

CloudPeer::~CloudPeer() {
    if (conn_ >= 0) close(conn_);
    close(lfd_);
}

bool CloudPeer::connection_waiting() {
    // Looks without waiting and without accepting, so the connection stays queued for
    // take_request() or drop_connection().
    pollfd p{lfd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool CloudPeer::take_request(Request *out, const std::string &key, const std::string &iv) {
    if (!readable(lfd_)) return false;
    // One connection at a time: the former one is closed, and its unread bytes are cleared below
    // so they cannot be mistaken for the start of the new request.
    if (conn_ >= 0) close(conn_);
    conn_ = accept(lfd_, nullptr, nullptr);
    if (conn_ < 0) return false;
    ++connections_;
    pending_.clear();
    return read_request(out, key, iv);
}

bool CloudPeer::read_request(Request *out, const std::string &key, const std::string &iv) {
    const auto until = Clock::now() + kPatience;
    size_t end;
    // Searches everything gathered so far, so a line end split over two reads is still found.
    // Bytes after it stay in pending_ for the next call.
    while ((end = pending_.find("\r\n")) == std::string::npos) {
        if (Clock::now() > until) return false;
        std::string more = nettest::peer_read(conn_, 1000);
        pending_ += more;
    }
    const std::string raw = pending_.substr(0, end + 2);
    pending_.erase(0, end + 2);
    return parse_request(raw, out, key, iv);
}

void CloudPeer::drop_connection() {
    const int fd = accept(lfd_, nullptr, nullptr);
    if (fd >= 0) close(fd);
}

void CloudPeer::send(const std::string &bytes) {
    ASSERT_GE(conn_, 0);
    // MSG_NOSIGNAL turns a connection already closed by the device into a failed assertion instead
    // of a SIGPIPE that ends the test program.
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The counterpart of parse_request(). The encrypted text goes between quotes as it is, so it must
// not contain characters that JSON would need escaped.
std::string server_frame(int code, const std::string &inner, const std::string &key, const std::string &iv) {
    return "QMZ{\"code\":" + std::to_string(code) + ",\"data\":\"" + jyb_test::cloud_encrypt(inner, uc(key), uc(iv)) +
           "\"}\r\n";
}

// members is raw JSON without a leading comma, such as "result":0; the comma is added here, and
// left out when there is nothing to add.
std::string server_inner(const std::string &seq, const std::string &members) {
    std::string out = "{\"sequence\":\"" + seq + "\",\"deviceId\":\"" + kDevId + "\",\"time\":" + std::to_string(kClock);
    if (!members.empty()) out += "," + members;
    return out + "}";
}

void LoginTest::SetUp() {
    HostTest::SetUp();
    jyb_host_net_set_open(0);
    ASSERT_EQ(jyb_host_flash_open_temp(), 0);
    ASSERT_EQ(DB_Set_DeviceID(u8(kDevId), 34), 0);
    ASSERT_EQ(DB_Set_PINCode(u8(kPin), 32), 0);
    DB_Set_LoginHost("127.0.0.1");
    DB_Set_LoginPort(login_.port());
    ASSERT_EQ(DB_Set_RouterSSID(u8(kSsid), static_cast<int>(std::strlen(kSsid))), 0);
    ASSERT_EQ(DB_Set_RouterPWD(u8(kPassword), static_cast<int>(std::strlen(kPassword))), 0);

    jyb_host_ap_t ap{kSsid, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 3, kPassword, 6, -50};
    ASSERT_EQ(jyb_host_wifi_add_ap(&ap), 0);

    ntp_fd_ = nettest::peer_bound(SOCK_DGRAM, 0);
    bc_fd_ = nettest::peer_bound(SOCK_DGRAM, 0);
    // The device keeps using its fixed ports; the aliases lead them to the sockets with
    // system-chosen ports above, so the sockets must be bound first.
    ASSERT_EQ(jyb_host_net_set_port_alias(JYB_NTP_SERVER_PORT, nettest::port_of(ntp_fd_)), 0);
    ASSERT_EQ(jyb_host_net_set_port_alias(AUTH_BROADCAST_PORT, nettest::port_of(bc_fd_)), 0);

    ASSERT_EQ(OPP_DSCtrl_Config(), 0);
    // Network setup holds credentials: its passes go to the login machine.
    Connection_SetState(FSM_Connection_Auth);
    start_tick_ = HAL_OS_GetSysTick();
    jyb_host::console_capture_begin();
}

void LoginTest::TearDown() {
    // Fetches the last output before the search, so the ban on printed secrets covers the whole
    // test. It also starts a new capture, which is why one more has to be ended below.
    console();
    for (const char *secret : {kPin, kPassword, kNewKey, kNewToken, "PINkeyPINkey0123", "IVivIVivIVivIViv"})
        EXPECT_EQ(console_all_.find(secret), std::string::npos) << "secret printed: " << secret;
    jyb_host::console_capture_end();
    close(ntp_fd_);
    close(bc_fd_);
    HostTest::TearDown();
}

// One turn of the main loop. OPP_DSCtrl_Loop runs on both sides of the manager, so work that the
// manager raises is handled in the same pass. The clock moves last, so a timeout can fire in the
// next pass at the earliest.
int LoginTest::pass(uint32_t ms) {
    OPP_NET_Loop();
    OPP_DSCtrl_Loop();
    const int rc = OPP_Manager_Loop();
    OPP_DSCtrl_Loop();
    jyb_host_clock_advance(ms);
    return rc;
}

void LoginTest::run_for(uint32_t ms, uint32_t step) {
    // Rounds up to whole steps: 100 ms in steps of 30 makes four passes and moves the clock by
    // 120. A step of 0 would not end.
    for (uint32_t t = 0; t < ms; t += step) pass(step);
}

bool LoginTest::pass_until_logged(const std::string &text, int max) {
    // Earlier lines with the same text are counted first, so only a new one ends the wait.
    const int before = count(text);
    for (int i = 0; i < max; ++i) {
        pass();
        if (count(text) > before) return true;
    }
    return false;
}

bool LoginTest::deliver_answer() {
    const std::string marker = "[Connection_SetAuthResult]";
    const int before = count(marker);
    const auto until = Clock::now() + kPatience;
    // Neither the manager nor the clock runs here. However long the answer takes in real time, no
    // simulated timeout can expire through this wait, and the manager meets the result in the
    // caller's next pass.
    while (Clock::now() < until) {
        OPP_NET_Loop();
        OPP_DSCtrl_Loop();
        if (count(marker) > before) return true;
        std::this_thread::yield();
    }
    return false;
}

bool LoginTest::ntp_request_waiting() {
    pollfd p{ntp_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool LoginTest::ntp_answer() {
    if (s_pNTPSocHandle == nullptr || !readable(ntp_fd_)) return false;
    char buf[128];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(ntp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) != 48) return false;
    // 0x24 is NTP version 4, mode 4, a server's reply. The seconds go into bytes 40 to 43, the
    // transmit timestamp, highest byte first.
    uint8_t reply[48] = {0x24};
    for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<uint8_t>(kNtpSeconds >> (24 - 8 * i));
    if (sendto(ntp_fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), len) != 48) return false;
    // Waits until the reply has reached the device's socket, so the very next pass finds it.
    return readable(s_pNTPSocHandle->tSocParams.fd);
}

bool LoginTest::login_answer(uint32_t result, Request *req) {
    Request r;
    // The PIN supplies both secrets of the login exchange: its first 16 characters are the key,
    // the next 16 the IV.
    const std::string key(kPin, 16), iv(kPin + 16, 16);
    if (!login_.take_request(&r, key, iv) || r.code != 1002) return false;
    std::string members = "\"result\":" + std::to_string(result);
    if (result == 0)
        members += std::string(",\"sessionKey\":\"") + kNewKey + "\",\"token\":\"" + kNewToken +
                   "\",\"tcpHost\":\"127.0.0.1:" + std::to_string(link_port_ != 0 ? link_port_ : link_.port()) + "\"";
    // Answers with the sequence of the request just read. login_trailer_ goes out in the same
    // send, directly behind the frame, so a test can add bytes to the stream.
    login_.send(server_frame(1003, server_inner(r.sequence, members), key, iv) + login_trailer_);
    if (req != nullptr) *req = r;
    return deliver_answer();
}

bool LoginTest::link_answer(uint32_t result, Request *req) {
    Request r;
    // From here on the session key handed out by login_answer() serves as key and as IV.
    if (!link_.take_request(&r, kNewKey, kNewKey) || r.code != 1004) return false;
    link_.send(server_frame(1005, server_inner(r.sequence, "\"result\":" + std::to_string(result)), kNewKey, kNewKey));
    if (req != nullptr) *req = r;
    return deliver_answer();
}

uint32_t LoginTest::next_connection(CloudPeer &peer, uint32_t max_ms, uint32_t step) {
    const uint32_t until = now() + max_ms;
    while (now() < until) {
        // Taken before the pass, so the result is the time at which the device connected and not
        // one step later. The connection stays queued; unless the caller takes or drops it, the
        // next call returns at once.
        const uint32_t t = now();
        pass(step);
        if (peer.connection_waiting()) return t;
    }
    return UINT32_MAX;
}

// Relies on the exact number of passes each step takes; a step that needs one more pass would make
// ntp_answer() fail.
void LoginTest::reach_login_step() {
    OPP_Manager_SetState(FSM_MGR_Connection);
    pass();  // router: not joined
    pass();  // join
    pass();  // time: open
    pass();  // time: send
    ASSERT_TRUE(ntp_answer());
    pass();  // time: reply
}

void LoginTest::reach_link_step() {
    reach_login_step();
    pass();  // login: first attempt at once
    pass();  // login: request sent
    ASSERT_TRUE(login_answer(0));
    pass();  // login: success seen
    ASSERT_NE(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
}

std::vector<std::string> LoginTest::broadcasts() {
    std::vector<std::string> out;
    char buf[512];
    for (;;) {
        // Empties the socket without waiting, so a call returns what came since the last one.
        // Datagrams longer than 512 bytes are cut.
        ssize_t n = recv(bc_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string LoginTest::console() {
    console_all_ += jyb_host::console_capture_end();
    jyb_host::console_capture_begin();
    return console_all_;
}

int LoginTest::count(const std::string &text) {
    const std::string all = console();
    int n = 0;
    // Moves on by one character, so overlapping matches are counted too.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// Unsigned subtraction, so the elapsed time stays right even if the tick counter wraps.
uint32_t LoginTest::now() const { return HAL_OS_GetSysTick() - start_tick_; }

}  // namespace login_test
