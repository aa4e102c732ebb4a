// jyb-cloud in-process on ephemeral loopback ports, with a clock the test
// moves, a temporary database and files folder, and devices to log in.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_api.h"
#include "server.h"
#include "sim_device.h"
#include "store.h"
#include "temp_dir.h"

namespace cloud_test {

// The first four characters differ between the two ids, and add_device() builds the names from
// them: "test 0101" and "test 0202".
inline constexpr char kDev[] = "0101020304050607080901020304050607";
inline constexpr char kDev2[] = "0202020304050607080901020304050607";
// Both PINs have exactly 32 characters, the length that the device add command insists on.
inline constexpr char kPin[] = "PINkeyPINkey0123IVivIVivIVivIViv";
inline constexpr char kPin2[] = "SecondPINkey4567SecondIVivIViv89";
inline constexpr char kKxup[] = "KXUP000000000001";

// One data point of each of the five types.
inline constexpr char kProfile[] =
    R"({"mode":"MODEL","cmd":[{"name":"power","id":1,"type":0,"len":1},)"
    R"({"name":"temp","id":2,"type":1,"len":1,"min":16,"max":30},)"
    R"({"name":"mode","id":3,"type":2,"len":1,"options":[0,1,2]},)"
    R"({"name":"label","id":4,"type":3,"len":10},)"
    R"({"name":"blob","id":5,"type":4,"len":4}]})";

// A socket the test drives by hand.
class Raw {
public:
    // For UDP, connect only records the peer's address, so ok() can be true with no server
    // listening. For TCP it means that the connection was accepted. A failure is not reported
    // here; the test has to ask ok().
    Raw(uint16_t port, bool udp) {
        fd_ = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Raw() { ::close(fd_); }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that would end the whole test program. The assertion returns from this method only,
    // and the test goes on.
    void send(const std::string &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
    // True once the server has closed the connection (waits at most 5 s).
    bool closed() {
        // The deadline is set once and the remaining time is worked out again in each round, so a
        // server that keeps sending cannot stretch the wait past 5 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - std::chrono::steady_clock::now())
                                                  .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
            char b[4096];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            // An orderly end and a receive error such as a reset both count as closed. Data that
            // arrives before that is thrown away, so read the frames you need with frame() first.
            if (n <= 0) return true;
        }
    }
    // One frame "QMZ...}\r\n", waiting at most 5 s.
    std::string frame() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            // TCP may deliver half a frame or several at once, so bytes gather in buf_ until a
            // terminator is there. With one whole frame and the start of the next in the buffer,
            // the first is returned with its 3 terminator bytes and the rest stays for the next
            // call.
            const auto end = buf_.find("}\r\n");
            if (end != std::string::npos) {
                std::string f = buf_.substr(0, end + 3);
                buf_.erase(0, end + 3);
                return f;
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - std::chrono::steady_clock::now())
                                                  .count());
            pollfd p{fd_, POLLIN, 0};
            // An empty string stands for a timeout, and below for a closed connection. A real
            // frame has at least the 3 bytes of its terminator, so the two cannot be confused.
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return "";
            char b[4096];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

// Each test gets its own folder, database, server and HTTP API, all in this process. A derived
// fixture changes the server's options through tune().
class CloudTest : public ::testing::Test {
protected:
    // The store has to come first: add_device() writes to it, and start() hands it to both the
    // server and the API.
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        files_ = dir_ + "/files";
        ASSERT_EQ(::mkdir(files_.c_str(), 0700), 0);
        db_ = dir_ + "/cloud.db";
        std::string err;
        store_ = jyb_cloud::Store::open(db_, &err);
        ASSERT_TRUE(store_) << err;
        add_device(kDev, kPin, kKxup);
        add_device(kDev2, kPin2, "");
        start();
    }

    // The server and the API were built on *store_, so they are stopped and destroyed before the
    // store goes. The collected log is printed only when the test has failed.
    void TearDown() override {
        stop();
        store_.reset();
        if (::testing::Test::HasFailure()) {
            std::lock_guard<std::mutex> l(log_mu_);
            for (const auto &line : log_) std::fprintf(stderr, "cloud: %s\n", line.c_str());
        }
    }

    void add_device(const std::string &id, const std::string &pin, const std::string &kxup) {
        jyb_cloud::DeviceRow d;
        d.id = id;
        d.pin = pin;
        d.kxup = kxup;
        d.name = "test " + id.substr(0, 4);
        d.profile = kProfile;
        std::string err;
        ASSERT_TRUE(store_->add_device(d, &err)) << err;
    }

    // Called by start() just before the server is built. That happens in SetUp and not in a
    // constructor, so an override in a derived fixture takes effect.
    virtual void tune(jyb_cloud::ServerOptions &) {}

    // The order matters. The API starts first, on port 0, so that the system picks a free port;
    // only then can the base URL for downloads be formed. The server starts last, when the URL and
    // the event handler are already in place for the first device that logs in.
    void start() {
        jyb_cloud::ServerOptions opt;
        opt.heartbeat_s = 60;
        opt.grace_s = 10;
        opt.files_dir = files_;
        tune(opt);
        // The server reads its time from now_ms_, so for it time stands still until a test moves
        // it.
        server_ = std::make_unique<jyb_cloud::Server>(*store_, opt, [this] { return now_ms_.load(); },
                                                      [this](const std::string &l) {
                                                          std::lock_guard<std::mutex> g(log_mu_);
                                                          log_.push_back(l);
                                                      });
        std::string err;
        token_ = "T0kenT0kenT0kenT0kenT0kenT0ken12";
        api_ = std::make_unique<jyb_cloud::HttpApi>(*server_, *store_, token_, files_, [this](const std::string &l) {
            std::lock_guard<std::mutex> g(log_mu_);
            log_.push_back(l);
        });
        ASSERT_TRUE(api_->start("127.0.0.1", 0, &err)) << err;
        server_->set_files_base_url("http://127.0.0.1:" + std::to_string(api_->port()) + "/files/");
        server_->set_event_handler([this](const std::string &t, const nlohmann::json &o) { api_->publish(t, o); });
        ASSERT_TRUE(server_->start(&err)) << err;
    }

    // The event handler calls into api_, so it is removed before the API stops. The API was built
    // on *server_ and is therefore destroyed first. The null checks allow for a SetUp that ended
    // early, since TearDown runs even then.
    void stop() {
        if (server_) server_->set_event_handler(nullptr);
        if (api_) api_->stop();
        if (server_) server_->stop();
        api_.reset();
        server_.reset();
    }

    jyb_peer::SimDeviceConfig config(const std::string &id = kDev, const std::string &pin = kPin, bool udp = false) {
        jyb_peer::SimDeviceConfig c;
        c.device_id = id;
        c.pin = pin;
        // Matches what SetUp registered: kDev has a kxup value and kDev2 an empty one. The
        // comparison is by content, since id is a std::string.
        c.kxup = id == kDev ? kKxup : "";
        c.login_port = server_->login_port();
        c.udp = udp;
        c.wait_ms = 5000;
        return c;
    }

    // A failed connect is recorded but does not stop the test, and the device is returned all the
    // same.
    std::unique_ptr<jyb_peer::SimDevice> online(const std::string &id = kDev, const std::string &pin = kPin,
                                                bool udp = false) {
        auto d = std::make_unique<jyb_peer::SimDevice>(config(id, pin, udp));
        EXPECT_TRUE(d->connect()) << d->error();
        return d;
    }

    std::string log_text() {
        std::lock_guard<std::mutex> g(log_mu_);
        std::string all;
        for (const auto &l : log_) all += l + "\n";
        return all;
    }

    void write_file(const std::string &name, const std::string &content) {
        // The stream closes when the method returns, so the content is complete before the test
        // makes its next call.
        std::ofstream f(files_ + "/" + name, std::ios::binary);
        f << content;
    }

    // Declared first and so destroyed last, after the store, server and API that work with files
    // inside it.
    jyb_test::TempDir tmp_{"jyb-cloud-test"};
    std::string dir_, files_, db_, token_;
    // Milliseconds. The fixed start gives each test the same time to begin with, and being atomic
    // it can be moved while another thread reads it.
    std::atomic<int64_t> now_ms_{1765900000000};
    std::unique_ptr<jyb_cloud::Store> store_;
    std::unique_ptr<jyb_cloud::Server> server_;
    std::unique_ptr<jyb_cloud::HttpApi> api_;
    // Guards log_, which the log callbacks of both the server and the API append to.
    std::mutex log_mu_;
    std::vector<std::string> log_;
};

}  // namespace cloud_test
