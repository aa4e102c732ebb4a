// Fixture of the login tests: the module on the manual clock with the host's
// simulated radio (one access point), an NTP responder, a login server and a
// link server on loopback in the test, and a listener for the progress
// broadcast. The peers speak the cloud protocol through OpenSSL and cJSON,
// independently of the library's own packer and parser.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace login_test {

inline constexpr char kDevId[] = "0101020304050607080901020304050607";  // 34
inline constexpr char kPin[] = "PINkeyPINkey0123IVivIVivIVivIViv";    // 32
inline constexpr char kSsid[] = "HomeNet";
inline constexpr char kPassword[] = "router-pass-42";
inline constexpr char kNewKey[] = "linkKEYlinkKEY16";
inline constexpr char kNewToken[] = "tok-login-5e1d";
inline constexpr uint32_t kNtpSeconds = 3913056000u;  // 2024-01-01
inline constexpr uint32_t kClock = 1704067200u;

// A frame the module sent, read back.
struct Request {
    int code = -1;
    std::string outer;  // the JSON object between "QMZ" and "\r\n"
    std::string inner;  // the decrypted data member
    std::string sequence;
};

// A TCP server of the cloud (login or link) on loopback.
class CloudPeer {
public:
    CloudPeer();
    ~CloudPeer();
    uint16_t port() const { return port_; }
    // True when the module connected and a connection waits to be taken (no wait).
    bool connection_waiting();
    // Takes the next connection and reads one frame from it, waiting at most
    // a few seconds of real time; decrypted with key/iv.
    bool take_request(Request *out, const std::string &key, const std::string &iv);
    // Reads one more frame on the current connection.
    bool read_request(Request *out, const std::string &key, const std::string &iv);
    void send(const std::string &bytes);
    // Takes the next connection and closes it unread.
    void drop_connection();
    int connections() const { return connections_; }

private:
    int lfd_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    int connections_ = 0;
    std::string pending_;
};

// A frame from the server: QMZ{"code":C,"data":"<Base64 of AES-CBC(inner)>"}\r\n.
std::string server_frame(int code, const std::string &inner, const std::string &key, const std::string &iv);
// The server's inner object with the given members after sequence, deviceId and time.
std::string server_inner(const std::string &seq, const std::string &members);

class LoginTest : public jyb_test::HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One manager pass as the module's tasks run it (receive, control loop,
    // manager, control loop), then the clock moves on by `ms`.
    int pass(uint32_t ms = 50);
    // Passes every `step` ms for `ms` ms.
    void run_for(uint32_t ms, uint32_t step = 50);
    // Passes until the module logs `text` once more than now, or `max` passes.
    bool pass_until_logged(const std::string &text, int max = 200);
    // Reads the cloud socket until the receiving side has handled an answer
    // (its result line), waiting only for loopback delivery.
    bool deliver_answer();

    // True when an NTP request waits at the responder (no wait).
    bool ntp_request_waiting();
    // The NTP responder answers a waiting request; false when none came.
    bool ntp_answer();
    // Login: the peer takes the request and answers it (result 0 gives the
    // secrets and the link server).
    bool login_answer(uint32_t result, Request *req = nullptr);
    bool link_answer(uint32_t result, Request *req = nullptr);
    // Passes every `step` ms until `peer` sees a connection: the time of the
    // pass that made it (ms since set-up), or UINT32_MAX after `max_ms`.
    uint32_t next_connection(CloudPeer &peer, uint32_t max_ms, uint32_t step = 50);
    // Stored credentials to the login step: join, then the time.
    void reach_login_step();
    // Stored credentials to logged-in: join, time, login, answered.
    void reach_link_step();

    // Broadcast messages received so far.
    std::vector<std::string> broadcasts();

    int count(const std::string &text);
    std::string console();

    uint32_t now() const;

    CloudPeer login_;
    CloudPeer link_;
    int ntp_fd_ = -1;
    int bc_fd_ = -1;
    std::string console_all_;
    uint32_t start_tick_ = 0;
    std::string login_trailer_;  // bytes the login server sends after its answer
    uint16_t link_port_ = 0;  // the link server a login answer names: link_'s port unless set
};

}  // namespace login_test
