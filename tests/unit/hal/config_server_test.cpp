// The soft-AP configuration server and client tasks on real loopback sockets,
// with the manual clock. No request here carries credentials the provisioning
// key decrypts, so every one that is answered gets "failed".
#include <atomic>
#include <cstring>
#include <string>

#include "net_fixture.h"
#include "hal/wifi.h"
#include "plat/kernel.h"

namespace {

constexpr uint16_t kConfigPort = 7681;
constexpr char kFailed[] = R"({"cmd":"apconfig","data":"failed"})";

bool flag(bool &f) { return std::atomic_ref<bool>(f).load(); }
int server_socket() { return std::atomic_ref<int>(g_APServerSocket).load(); }

class ConfigServer : public nettest::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        jyb_host_scheduler_start();
        std::atomic_ref<bool>(ser_close_f).store(false);
        std::atomic_ref<bool>(get_routemsg_f).store(false);
    }
    void TearDown() override {
        for (int p : peers_) close(p);
        NetTest::TearDown();
    }
    // Advances the clock in steps until `done` holds; false if it never did.
    template <typename F>
    bool advance_until(F done, uint32_t step_ms, int steps) {
        for (int i = 0; i < steps && !done(); ++i) jyb_host_clock_advance(step_ms);
        return done();
    }
    bool start(TaskFunction_t body, const char *name, void *arg) {
        return xTaskGenericCreate(body, name, 1024, arg, 1, nullptr, nullptr, nullptr) == pdPASS;
    }
    int peer(uint16_t port) {
        int s = nettest::peer_connect(port);
        if (s >= 0) peers_.push_back(s);
        return s;
    }
    // A connection whose module end the client task serves.
    int client_task_with_peer() {
        int listener = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, LWIP_IPPROTO_TCP);
        lwip_sockaddr_in a{};
        a.sin_len = sizeof a;
        a.sin_family = LWIP_AF_INET;
        a.sin_addr.s_addr = lwip_htonl(0x7F000001u);
        EXPECT_EQ(lwip_bind(listener, reinterpret_cast<lwip_sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(lwip_listen(listener, 1), 0);
        int p = peer(nettest::port_of(listener));
        int fd = lwip_accept(listener, nullptr, nullptr);
        lwip_close(listener);
        EXPECT_GE(fd, 1);
        EXPECT_TRUE(start(HAL_Wifi_Client_thread, "client_thread", reinterpret_cast<void *>(static_cast<intptr_t>(fd))));
        return p;
    }
    // The server listens once it waits for a client (each run logs its own line).
    bool start_server() {
        waits_logged_ = count_waits();
        return start(HAL_Wifi_Server_Thread, "ap_server", nullptr);
    }
    bool listening() {
        return advance_until([&] { return count_waits() > waits_logged_; }, 10, 100);
    }
    size_t count_waits() {
        const std::string &text = log();
        size_t n = 0;
        for (size_t at = text.find("\r\nWaiting client..."); at != std::string::npos;
             at = text.find("\r\nWaiting client...", at + 1))
            n++;
        return n;
    }
    bool tasks_gone() {
        return advance_until([] { return jyb_host_task_count() == 0; }, 100, 50);
    }

    std::vector<int> peers_;
    size_t waits_logged_ = 0;
};

TEST_F(ConfigServer, ClientTaskAnswersARejectedRequestAndCloses) {
    int p = client_task_with_peer();
    ASSERT_GE(p, 0);
    const std::string request = R"({"cmd":"hello"})";
    ASSERT_EQ(send(p, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(advance_until([] { return flag(ser_close_f); }, 100, 50));
    EXPECT_EQ(nettest::peer_read(p), kFailed);
    EXPECT_TRUE(nettest::peer_sees_eof(p));
    EXPECT_TRUE(flag(get_routemsg_f));
    EXPECT_TRUE(tasks_gone());
    EXPECT_TRUE(logged("\r\nrecv_buf: {\"cmd\":\"hello\"},recv len = 15"));
    EXPECT_TRUE(logged("\r\nsend ok...ret=34\r\nclient closed!")) << log();
}

// A peer that leaves without a word: every read returns at once, and the task
// gives up after 100001 passes 100 ms apart.
TEST_F(ConfigServer, ClientTaskOutlastsASilentPeer) {
    int p = client_task_with_peer();
    ASSERT_GE(p, 0);
    close(p);
    peers_.clear();
    jyb_host_clock_advance(100000u * 100u - 1000u);
    EXPECT_FALSE(flag(ser_close_f));
    ASSERT_TRUE(advance_until([] { return flag(ser_close_f); }, 100, 100));
    EXPECT_TRUE(flag(get_routemsg_f));
    EXPECT_TRUE(logged("\r\n********WAIT COUNT=100001*****"));
    EXPECT_TRUE(tasks_gone());
}

// Both runs of the server share port 7681, so they live in one test (test
// programs may run side by side).
TEST_F(ConfigServer, ServerServesOneClientOrTimesOut) {
    int probe = nettest::peer_bound(SOCK_STREAM, kConfigPort);
    if (probe < 0) GTEST_SKIP() << "port 7681 is in use on this machine";
    close(probe);

    // A client: handed to its task, answered, then the server closes.
    ASSERT_TRUE(start_server());
    ASSERT_TRUE(listening());
    EXPECT_TRUE(logged("[Server_Thread]Binding server to port 7681,sock=" + std::to_string(server_socket()) + "\r\n"));
    int p = peer(kConfigPort);
    ASSERT_GE(p, 0);
    ASSERT_TRUE(advance_until([] { return jyb_host_task_info("client_thread").exists != 0; }, 10, 100));
    EXPECT_TRUE(logged("\r\nclient ip=127.0.0.1,port="));
    ASSERT_EQ(send(p, "x", 1, 0), 1);
    ASSERT_TRUE(advance_until([] { return server_socket() == -1; }, 50, 100));
    EXPECT_EQ(nettest::peer_read(p), kFailed);
    EXPECT_TRUE(flag(get_routemsg_f));
    EXPECT_TRUE(logged("\r\nclose server socket&vTaskDelete"));
    EXPECT_TRUE(tasks_gone());

    // No client: eleven empty accept attempts of 30 s, then about 500 s of
    // waiting, and the server closes without reporting an exchange.
    ASSERT_TRUE(start(HAL_Wifi_Server_Thread, "ap_server", nullptr));
    ASSERT_TRUE(advance_until([] { return server_socket() >= 0; }, 10, 100));
    EXPECT_FALSE(flag(get_routemsg_f));  // cleared by the new server
    jyb_host_clock_advance(11u * 30000u);
    EXPECT_GE(server_socket(), 0);
    ASSERT_TRUE(advance_until([] { return server_socket() == -1; }, 1000, 600));
    EXPECT_FALSE(flag(get_routemsg_f));
    EXPECT_TRUE(logged("\r\ntimeout close server socket&vTaskDelete"));
    EXPECT_TRUE(tasks_gone());

    // A failed accept ends the server at once.
    ASSERT_TRUE(start_server());
    ASSERT_TRUE(listening());
    jyb_host_net_fail("lwip_accept", ECONNABORTED, 1);
    testing::internal::CaptureStderr();
    ASSERT_GE(peer(kConfigPort), 0);
    EXPECT_TRUE(tasks_gone());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("accept: ") + strerror(ECONNABORTED) + "\n");
    EXPECT_EQ(server_socket(), -1);
}

// A reset of the provisioning closes the listening socket from another task
// while the server still waits on it; the number is then given to another
// socket (the cloud link, say). The server must not close that one, however
// it ends: at the end of a select, or with the exchange over.
TEST_F(ConfigServer, ASocketTakenByAResetIsNotClosedAgain) {
    int probe = nettest::peer_bound(SOCK_STREAM, kConfigPort);
    if (probe < 0) GTEST_SKIP() << "port 7681 is in use on this machine";
    close(probe);
    for (const bool exchange_over : {false, true}) {
        SCOPED_TRACE(exchange_over ? "exchange over" : "select runs out");
        std::atomic_ref<bool>(ser_close_f).store(false);
        ASSERT_TRUE(start_server());
        ASSERT_TRUE(listening());
        const int fd = server_socket();
        ASSERT_GE(fd, 0);
        // What the reset does: take the number, close it.
        ASSERT_EQ(std::atomic_ref<int>(g_APServerSocket).exchange(-1), fd);
        ASSERT_EQ(lwip_close(fd), 0);
        const int reused = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, 0);
        ASSERT_EQ(reused, fd) << "the number is handed out again";
        if (exchange_over) std::atomic_ref<bool>(ser_close_f).store(true);
        // However long the server would have waited (eleven selects, then the wait phase).
        EXPECT_TRUE(advance_until([] { return jyb_host_task_count() == 0; }, 5000, 200));
        EXPECT_EQ(server_socket(), -1);
        EXPECT_EQ(lwip_close(reused), 0) << "the other socket was closed by the server task";
    }
}

TEST_F(ConfigServer, ServerStartFailures) {
    std::atomic_ref<bool>(ser_close_f).store(true);
    ASSERT_TRUE(start(HAL_Wifi_Server_Thread, "ap_server", this));  // a parameter: ends at once, flags untouched
    EXPECT_TRUE(tasks_gone());
    EXPECT_TRUE(flag(ser_close_f));

    // Each failing step is reported with the platform's perror.
    struct Case {
        const char *call;
        int err;
        const char *step;
    } cases[] = {{"lwip_socket", EMFILE, "socket error"}, {"lwip_bind", EADDRINUSE, "bind"},
                 {"lwip_listen", EOPNOTSUPP, "listen"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        jyb_host_net_fail(c.call, c.err, 1);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(start(HAL_Wifi_Server_Thread, "ap_server", nullptr));
        EXPECT_TRUE(tasks_gone());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.step) + ": " + strerror(c.err) + "\n");
        EXPECT_EQ(server_socket(), -1);  // and its socket closed: the fixture counts descriptors
    }
}

}  // namespace
