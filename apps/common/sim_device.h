// A simulated device for tests and benchmarks of the cloud: it logs in and
// links as the module does (1002/1003 with the PIN halves, 1004/1005 with the
// session key), sends reports and heartbeats, and receives, decrypts and
// answers server requests. Blocking, one socket (TCP or UDP), loopback only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "cloud_frame.h"

namespace jyb_peer {

struct SimDeviceConfig {
    std::string device_id;
    std::string pin;  // 32 characters: key and IV of the login exchange
    std::string kxup;
    std::string login_host = "127.0.0.1";
    uint16_t login_port = 0;
    bool udp = false;  // log in (and link) over UDP instead of TCP
    std::string fw_version = "1.0.0";
    int wait_ms = 5000;  // bound of every wait for an answer
};

// One frame from the server, decrypted.
struct Received {
    int code = 0;
    ojson data;       // the inner object
    std::string raw;  // the whole frame as it came
    int sequence() const;
};

class SimDevice {
public:
    explicit SimDevice(SimDeviceConfig cfg);
    ~SimDevice();
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // Login and link; each false with the reason in error().
    bool login();
    bool link();
    bool connect() { return login() && link(); }
    // Closes the socket (the server sees the link go).
    void close();
    // A restart: the next login goes out with sequence 0 again.
    void restart() {
        close();
        seq_ = 0;
        token_.clear();
    }

    // Sends a request or report of the device side (even code) with these
    // members after "time"; returns its sequence, or -1.
    int send(int code, const ojson &members = ojson::object());
    // Sends and waits for the answer code + 1 with the same sequence; server
    // requests that arrive meanwhile are kept for receive().
    std::optional<Received> request(int code, const ojson &members = ojson::object());
    bool heartbeat() { return request(1000).has_value(); }
    // Answers a server request S with S - 1, its sequence and "result" (plus members).
    bool answer(const Received &req, int result, const ojson &members = ojson::object());
    // The next frame from the server (kept ones first), within wait_ms.
    std::optional<Received> receive(int wait_ms = -1);
    // Bytes as they are, for tests of bad input.
    bool send_raw(const std::string &bytes);
    // True when the server has closed the connection (waits at most wait_ms).
    bool closed_by_server(int wait_ms);

    const std::string &error() const { return error_; }
    const std::string &token() const { return token_; }
    const std::string &session_key() const { return key_; }
    const std::string &link_host() const { return link_host_; }
    uint16_t link_port() const { return link_port_; }
    bool link_udp() const { return link_udp_; }
    int heartbeat_period() const { return heartbeat_; }
    int auth_interval() const { return auth_interval_; }
    int local_sequence() const { return seq_; }
    void set_sequence(int s) { seq_ = s; }
    const SimDeviceConfig &config() const { return cfg_; }
    // The inner object a request would carry (for tests that build frames by hand).
    ojson inner(int seq, bool with_token, const ojson &members) const;
    std::string encrypt_with_session(const std::string &plain) const;

private:
    bool open(const std::string &host, uint16_t port, bool udp);
    bool write_all(const std::string &bytes);
    std::optional<Received> read_frame(int wait_ms);
    std::optional<Received> wait_answer(int code, int seq);
    bool fail(const std::string &why);

    SimDeviceConfig cfg_;
    int fd_ = -1;
    bool udp_ = false;
    FrameReader reader_;
    std::deque<Received> kept_;
    int seq_ = 0;
    std::string token_, key_, link_host_;
    uint16_t link_port_ = 0;
    bool link_udp_ = false;
    bool in_login_ = false;
    int heartbeat_ = 0, auth_interval_ = 0;
    std::string error_;
};

}  // namespace jyb_peer
