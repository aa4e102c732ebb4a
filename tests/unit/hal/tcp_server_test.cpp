// The multi-client TCP server with its two tasks on the host kernel, driven by
// the manual clock, with host sockets as its clients.
#include <errno.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "hal/socket.h"
#include "net_fixture.h"

namespace {

enum class Mode { Echo, CloseAfterReply, DestroyFromCallback };

// What the callback does and saw; it runs in the server's receive task.
struct Seen {
    std::mutex mu;
    Mode mode = Mode::Echo;
    TcpSvrHandle_t server = nullptr;
    std::vector<std::string> data;
    TcpSvrOfCliHandle_t last_client = nullptr;
    int destroy_result = 0;
    int destroy_error = 0;
    int second_close = 0;
    int send_after_close = 0;
};
Seen g_seen;

void server_cb(TcpSvrOfCliHandle_t cli, unsigned char *data, int len) {
    std::lock_guard<std::mutex> lk(g_seen.mu);
    g_seen.data.emplace_back(reinterpret_cast<char *>(data), static_cast<size_t>(len));
    g_seen.last_client = cli;
    switch (g_seen.mode) {
    case Mode::Echo:
        HAL_Socket_TcpServerSend(cli, data, len);
        break;
    case Mode::CloseAfterReply: {
        unsigned char bye[] = {'b', 'y', 'e'};
        HAL_Socket_TcpServerSend(cli, bye, sizeof bye);
        HAL_Socket_TcpServerClose(cli);
        g_seen.second_close = HAL_Socket_TcpServerClose(cli);
        g_seen.send_after_close = HAL_Socket_TcpServerSend(cli, bye, sizeof bye);
        break;
    }
    case Mode::DestroyFromCallback:
        g_seen.destroy_result = HAL_Socket_DestroyTcpServer(g_seen.server);
        g_seen.destroy_error = jyb::last_error();
        HAL_Socket_TcpServerSend(cli, data, len);
        break;
    }
}

int children(TcpSvrHandle_t s) {
    int n = 0;
    for (connect_list_t *c = s->child; c; c = c->next) n++;
    return n;
}

class TcpServerThreads : public nettest::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        jyb_host_scheduler_start();
        {
            std::lock_guard<std::mutex> lk(g_seen.mu);
            g_seen.mode = Mode::Echo;
            g_seen.server = nullptr;
            g_seen.data.clear();
            g_seen.last_client = nullptr;
        }
        port_ = nettest::free_port();
    }
    void TearDown() override {
        for (int p : peers_) close(p);
        HAL_Socket_DestroyTcpServer(nullptr);
        EXPECT_TRUE(wait_tasks_gone());  // before the reset: the receive task frees its buffer on the way out
        NetTest::TearDown();
    }
    // The two tasks end by themselves once no server is left.
    bool wait_tasks_gone() {
        for (int i = 0; i < 50 && jyb_host_task_count() > 0; ++i) jyb_host_clock_advance(100);
        return jyb_host_task_count() == 0;
    }
    int connect_peer(uint16_t port) {
        int s = nettest::peer_connect(port);
        if (s >= 0) peers_.push_back(s);
        return s;
    }
    void say(int peer, const std::string &text) { ASSERT_EQ(send(peer, text.data(), text.size(), 0), (ssize_t)text.size()); }
    // The connection the callback saw last (after a round of talk).
    TcpSvrOfCliHandle_t last_client() {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        return g_seen.last_client;
    }
    // Gives the server time to accept, then sends `text` and lets it be served.
    void exchange(int peer, const std::string &text) {
        jyb_host_clock_advance(500);
        say(peer, text);
        jyb_host_clock_advance(500);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        return g_seen.data;
    }

    uint16_t port_ = 0;
    std::vector<int> peers_;
};

}  // namespace

TEST_F(TcpServerThreads, ServesSeveralClientsAndDropsOneThatLeaves) {
    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb);
    ASSERT_NE(srv, nullptr);
    EXPECT_TRUE(logged("Handle is not null.\r\n"));
    for (const char *name : {"TcpSvrAcceptTask", "TcpSvrRecvTask"}) {
        jyb_task_info_t t = jyb_host_task_info(name);
        EXPECT_TRUE(t.exists) << name;
        EXPECT_EQ(t.priority, 1u);
        EXPECT_EQ(t.stack_depth, 1024u);
    }

    int peer[3];
    for (int &p : peer) ASSERT_GE(p = connect_peer(port_), 0);
    jyb_host_clock_advance(1000);  // one connection per accept attempt
    EXPECT_EQ(children(srv), 3);

    for (int i = 0; i < 3; ++i) say(peer[i], "ping-" + std::to_string(i));
    jyb_host_clock_advance(1000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nettest::peer_read(peer[i]), "ping-" + std::to_string(i));

    close(peer[1]);
    peers_.erase(peers_.begin() + 1);
    jyb_host_clock_advance(1000);
    EXPECT_TRUE(logged("connection closed by peer!!!\r\n"));
    EXPECT_EQ(children(srv), 2);
    say(peer[2], "still");
    jyb_host_clock_advance(1000);
    EXPECT_EQ(nettest::peer_read(peer[2]), "still");

    EXPECT_EQ(HAL_Socket_DestroyTcpServer(srv), 0);
    EXPECT_TRUE(logged("[DestroyTcpServer] host\r\n"));
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_TRUE(nettest::peer_sees_eof(peer[0]));
    EXPECT_TRUE(wait_tasks_gone());
    EXPECT_TRUE(logged("Exit TcpSvrAcceptTask\r\n"));
    EXPECT_TRUE(logged("Exit TcpSvrRecvTask\r\n"));
    EXPECT_LT(nettest::peer_connect(port_), 0);
}

TEST_F(TcpServerThreads, LifetimeRunsOutOnTheManualClock) {
    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 60000, server_cb);
    ASSERT_NE(srv, nullptr);
    const std::string timeout_line = "accept <" + std::to_string(srv->fd) + "> timeout\r\n";

    jyb_host_clock_advance(30000);
    // A client in between uses up an attempt like an empty one.
    ASSERT_GE(connect_peer(port_), 0);
    jyb_host_clock_advance(25000);
    EXPECT_FALSE(logged(timeout_line));
    EXPECT_EQ(children(srv), 1);

    jyb_host_clock_advance(15000);  // about 600 attempts of 100 ticks (and lock turns) in all
    EXPECT_TRUE(logged(timeout_line));
    EXPECT_TRUE(nettest::peer_sees_eof(peers_[0]));
    EXPECT_LT(nettest::peer_connect(port_), 0);
    EXPECT_TRUE(wait_tasks_gone());
}

TEST_F(TcpServerThreads, DestroyFromTheReceiveTaskIsRefused) {
    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb);
    ASSERT_NE(srv, nullptr);
    {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        g_seen.mode = Mode::DestroyFromCallback;
        g_seen.server = srv;
    }
    int peer = connect_peer(port_);
    ASSERT_GE(peer, 0);
    exchange(peer, "x");
    {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        EXPECT_EQ(g_seen.destroy_result, -13);
        EXPECT_EQ(g_seen.destroy_error, 13);
    }
    EXPECT_TRUE(logged("[DestroyTcpServer] Not allowed destroy server by client peer!!!\r\n"));
    EXPECT_EQ(nettest::peer_read(peer), "x");  // the server lives on

    // From another task (here the test's thread) it is allowed, and both tasks end.
    EXPECT_EQ(HAL_Socket_DestroyTcpServer(srv), 0);
    EXPECT_TRUE(wait_tasks_gone());
    EXPECT_TRUE(nettest::peer_sees_eof(peer));
}

TEST_F(TcpServerThreads, CallbackMayReplyAndCloseItsConnection) {
    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer(nullptr, port_, 0, server_cb);
    ASSERT_NE(srv, nullptr);
    {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        g_seen.mode = Mode::CloseAfterReply;
    }
    int peer = connect_peer(port_);
    ASSERT_GE(peer, 0);
    exchange(peer, "hello");
    EXPECT_EQ(seen(), std::vector<std::string>{"hello"});
    EXPECT_EQ(nettest::peer_read(peer), "bye");
    EXPECT_TRUE(nettest::peer_sees_eof(peer));
    {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        EXPECT_EQ(g_seen.second_close, -22);
        EXPECT_EQ(g_seen.send_after_close, -22);
    }
    EXPECT_EQ(children(srv), 0);  // unlinked and freed right after the callback
}

TEST_F(TcpServerThreads, SendAndCloseFromAnotherTaskNeverTouchAFreedConnection) {
    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb);
    ASSERT_NE(srv, nullptr);
    int a = connect_peer(port_);
    int b = connect_peer(port_);
    exchange(a, "a");
    TcpSvrOfCliHandle_t cli_a = last_client();
    ASSERT_NE(cli_a, nullptr);
    EXPECT_EQ(nettest::peer_read(a), "a");

    unsigned char push[] = {'p', 'u', 's', 'h'};
    EXPECT_EQ(HAL_Socket_TcpServerSend(cli_a, push, sizeof push), 4);
    EXPECT_EQ(nettest::peer_read(a), "push");

    // The peer leaves; the receive task frees the connection; the stale handle
    // is then refused instead of being used.
    close(a);
    peers_.erase(peers_.begin());
    jyb_host_clock_advance(1000);
    EXPECT_EQ(children(srv), 1);
    EXPECT_EQ(HAL_Socket_TcpServerSend(cli_a, push, sizeof push), -22);
    EXPECT_EQ(HAL_Socket_TcpServerClose(cli_a), -22);

    // Closing a live connection from outside: the peer sees the end and the
    // receive task drops the entry on its next pass.
    say(b, "b");
    jyb_host_clock_advance(500);
    TcpSvrOfCliHandle_t cli_b = last_client();
    ASSERT_NE(cli_b, cli_a);
    EXPECT_EQ(nettest::peer_read(b), "b");
    EXPECT_EQ(HAL_Socket_TcpServerClose(cli_b), 0);
    EXPECT_TRUE(nettest::peer_sees_eof(b));
    jyb_host_clock_advance(500);
    EXPECT_EQ(children(srv), 0);
}

TEST_F(TcpServerThreads, SendAndCloseRejectBadArgumentsWithoutTheErrorIndicator) {
    connect_list_t closed{-1, nullptr};
    unsigned char d[] = {1};
    jyb::set_error(77);
    EXPECT_EQ(HAL_Socket_TcpServerSend(nullptr, d, 1), -22);
    EXPECT_EQ(HAL_Socket_TcpServerSend(&closed, d, 1), -22);
    EXPECT_EQ(HAL_Socket_TcpServerClose(nullptr), -22);
    EXPECT_EQ(HAL_Socket_TcpServerClose(&closed), -22);

    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb);
    ASSERT_NE(srv, nullptr);
    int peer = connect_peer(port_);
    exchange(peer, "z");
    TcpSvrOfCliHandle_t cli = last_client();
    ASSERT_NE(cli, nullptr);
    jyb::set_error(77);
    EXPECT_EQ(HAL_Socket_TcpServerSend(cli, nullptr, 1), -22);
    EXPECT_EQ(HAL_Socket_TcpServerSend(cli, d, 0), -22);
    EXPECT_EQ(jyb::last_error(), 77);
}

TEST_F(TcpServerThreads, DestroyOneServerOrAll) {
    TcpSvrHandle_t first = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb);
    const uint16_t port2 = nettest::free_port();
    TcpSvrHandle_t second = HAL_Socket_CreateTcpServer("127.0.0.1", port2, 0, server_cb);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    accept_list_t stranger{};
    EXPECT_EQ(HAL_Socket_DestroyTcpServer(&stranger), 0);  // not ours: nothing changes

    EXPECT_EQ(HAL_Socket_DestroyTcpServer(first), 0);
    EXPECT_LT(nettest::peer_connect(port_), 0);
    int peer = connect_peer(port2);
    ASSERT_GE(peer, 0);
    exchange(peer, "second");
    EXPECT_EQ(nettest::peer_read(peer), "second");

    EXPECT_EQ(HAL_Socket_DestroyTcpServer(nullptr), 0);
    EXPECT_TRUE(nettest::peer_sees_eof(peer));
    EXPECT_TRUE(wait_tasks_gone());
}

TEST_F(TcpServerThreads, AcceptErrorRemovesTheServer) {
    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb);
    ASSERT_NE(srv, nullptr);
    jyb_host_net_fail("lwip_accept", ECONNABORTED, 1);
    jyb_host_clock_advance(500);
    EXPECT_TRUE(logged("accept error: " + std::to_string(ECONNABORTED) + "\r\n"));
    // The accept task logs first and then removes the server: wait for it to end.
    EXPECT_TRUE(wait_tasks_gone());
    EXPECT_LT(nettest::peer_connect(port_), 0);
}

TEST_F(TcpServerThreads, CreateFailuresLeaveNothingBehind) {
    EXPECT_EQ(HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, nullptr), nullptr);

    // Open's record is the first allocation, the server entry the second.
    jyb_host_heap_fail_nth(2, 1);
    EXPECT_EQ(HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb), nullptr);
    EXPECT_TRUE(logged("in func accept_list_create!!!\r\n"));
    EXPECT_EQ(jyb_host_task_count(), 0);

    jyb_host_fail_task_create("TcpSvrRecvTask", 1);
    EXPECT_EQ(HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb), nullptr);
    EXPECT_TRUE(logged("Handle is null.\r\n"));
    EXPECT_LT(nettest::peer_connect(port_), 0);
    EXPECT_TRUE(wait_tasks_gone());

    // A server whose own lock cannot be made still serves, unguarded.
    HAL_Socket_DestroyTcpServer(nullptr);  // the module's locks exist from here on
    jyb_host_fail_queue_create(1);
    TcpSvrHandle_t srv = HAL_Socket_CreateTcpServer("127.0.0.1", port_, 0, server_cb);
    ASSERT_NE(srv, nullptr);
    EXPECT_TRUE(logged("accept_list_create create semaphore failed!\r\n"));
    int peer = connect_peer(port_);
    exchange(peer, "unguarded");
    EXPECT_EQ(nettest::peer_read(peer), "unguarded");
}
