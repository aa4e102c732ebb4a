// The cloud link against loopback peers standing in for the cloud.
#include "cloud/net_link.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../hal/net_fixture.h"
#include "core/error.h"
#include "routing/ds_ctrl.h"
#include "storage/db.h"

namespace {

using nettest::peer_bound;
using nettest::port_of;

struct InRecord {
    int From;
    int To;
    std::string bytes;
};

class CloudLink : public nettest::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        ASSERT_EQ(OPP_DSCtrl_Config(), 0);
        ctrl_ = OPP_DSCtrl_GetHandle();
    }
    void TearDown() override {
        for (int fd : {conn_, srv_})
            if (fd >= 0) close(fd);
        NetTest::TearDown();
    }

    std::vector<InRecord> take_in_queue() {
        std::vector<InRecord> out;
        while (P_DSParam r = DS_Read(&ctrl_->pCommDsIn)) {
            out.push_back({r->From, r->To, std::string(reinterpret_cast<char *>(r->pBuffer), r->BufferLen)});
            DS_DeleteFirstPos(&ctrl_->pCommDsIn);
        }
        return out;
    }

    // Receive passes until `total` bytes are queued; loopback has them at once
    // or nearly, so a pass that finds nothing only yields briefly.
    std::vector<InRecord> pump(size_t total) {
        std::vector<InRecord> recs;
        size_t got = 0;
        for (int i = 0; i < 2000 && got < total; ++i) {
            EXPECT_EQ(OPP_NET_Loop(), 0);
            for (InRecord &r : take_in_queue()) {
                if (r.To == TO_MAX) continue;  // the end of the previous connection
                got += r.bytes.size();
                recs.push_back(std::move(r));
            }
            if (got < total) usleep(500);
        }
        return recs;
    }

    static int accept_one(int listener) {
        nettest::wait_readable(listener);
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    static tDSParam record(int8_t to, std::string &bytes) {
        return tDSParam{FROM_MCU, to, static_cast<uint16_t>(bytes.size()), reinterpret_cast<uint8_t *>(bytes.data())};
    }

    // A TCP link to a cloud of the test: srv_ listens, conn_ is the link's far end.
    void open_tcp_link() {
        srv_ = peer_bound(SOCK_STREAM, 0);
        ASSERT_GE(srv_, 0);
        ASSERT_EQ(OPP_NET_ClientOpen("127.0.0.1", port_of(srv_), SERVER_SOCK_TYPE_TCP), 0);
        EXPECT_EQ(jyb::last_error(), 0);
        conn_ = accept_one(srv_);
        ASSERT_GE(conn_, 0);
    }

    P_DSCtrl ctrl_ = nullptr;
    int srv_ = -1;
    int conn_ = -1;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26 + (i / 26) % 7);
    return s;
}

std::string joined(const std::vector<InRecord> &recs) {
    std::string all;
    for (const InRecord &r : recs) all += r.bytes;
    return all;
}

}  // namespace

TEST_F(CloudLink, WithoutASocketNothingIsReadAndWritesFail) {
    std::string frame = "{\"code\":1002}\r\n";
    tDSParam rec = record(TO_CLOUD, frame);
    EXPECT_EQ(OPP_NET_Loop(), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_TRUE(take_in_queue().empty());
    EXPECT_EQ(OPP_NET_Write(&rec), -1);
    EXPECT_EQ(jyb::last_error(), 1);
    EXPECT_TRUE(logged("Cloud Socket not Open"));
    EXPECT_EQ(OPP_NET_ClientClose(), -1);
    EXPECT_EQ(jyb::last_error(), 1);
}

TEST_F(CloudLink, TcpLinkQueuesReadsInChunksSendsCloudRecordsClosesAndReopens) {
    ASSERT_NO_FATAL_FAILURE(open_tcp_link());

    // More than two chunks' worth: every record holds at most one chunk, and
    // together they are the stream, in order.
    const std::string sent = pattern(3000);
    ASSERT_EQ(send(conn_, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    std::vector<InRecord> recs = pump(sent.size());
    ASSERT_GE(recs.size(), 3u);
    for (const InRecord &r : recs) {
        EXPECT_LE(r.bytes.size(), NET_RECV_CHUNK);
        EXPECT_EQ(r.From, FROM_CLOUD);
        EXPECT_EQ(r.To, TO_UNKOWN);
    }
    EXPECT_EQ(joined(recs), sent);

    // Only what is addressed to the cloud goes out.
    std::string to_app = "app-bytes";
    std::string frame = "{\"code\":2006,\"token\":\"t\",\"data\":\"QMZ\"}\r\n";
    tDSParam app = record(TO_APP, to_app);
    tDSParam cloud = record(TO_CLOUD, frame);
    EXPECT_EQ(OPP_NET_Write(&app), 0);
    EXPECT_EQ(OPP_NET_Write(&cloud), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_TRUE(logged("Send To Cloud:"));
    EXPECT_EQ(nettest::peer_read(conn_), frame);

    EXPECT_EQ(OPP_NET_ClientClose(), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_TRUE(logged("[OPP_NET_ClientClose] ret = 0\r\n"));
    EXPECT_TRUE(nettest::peer_sees_eof(conn_));
    EXPECT_EQ(OPP_NET_Loop(), 0);
    // Behind the connection's bytes only the mark of its end: nothing is read any more.
    const std::vector<InRecord> after_close = take_in_queue();
    ASSERT_EQ(after_close.size(), 1u);
    EXPECT_EQ(after_close[0].From, FROM_CLOUD);
    EXPECT_EQ(after_close[0].To, TO_MAX);
    EXPECT_EQ(after_close[0].bytes, "");
    EXPECT_EQ(OPP_NET_Write(&cloud), -1);

    // The link server comes next on the same path.
    ASSERT_EQ(OPP_NET_ClientOpen("127.0.0.1", port_of(srv_), SERVER_SOCK_TYPE_TCP), 0);
    int conn2 = accept_one(srv_);
    ASSERT_GE(conn2, 0);
    EXPECT_EQ(OPP_NET_Write(&cloud), 0);
    EXPECT_EQ(nettest::peer_read(conn2), frame);
    const std::string answer = "{\"code\":1005}\r\n";
    ASSERT_EQ(send(conn2, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(joined(pump(answer.size())), answer);

    close(conn2);
}

TEST_F(CloudLink, ASecondOpenClosesTheFirstSocket) {
    int login = peer_bound(SOCK_STREAM, 0);
    int link = peer_bound(SOCK_STREAM, 0);
    ASSERT_EQ(OPP_NET_ClientOpen("127.0.0.1", port_of(login), SERVER_SOCK_TYPE_TCP), 0);
    int c1 = accept_one(login);
    EXPECT_FALSE(logged("[OPP_NET_ClientClose]"));
    const uint64_t closes = jyb_host_net_stats().closes;
    ASSERT_EQ(OPP_NET_ClientOpen("localhost", port_of(link), SERVER_SOCK_TYPE_TCP), 0);
    int c2 = accept_one(link);
    EXPECT_TRUE(logged("[OPP_NET_ClientClose] ret = 0\r\n"));
    EXPECT_TRUE(nettest::peer_sees_eof(c1));
    EXPECT_EQ(jyb_host_net_stats().closes, closes + 1);

    std::string frame = "{\"code\":1004}\r\n";
    tDSParam rec = record(TO_CLOUD, frame);
    EXPECT_EQ(OPP_NET_Write(&rec), 0);
    EXPECT_EQ(nettest::peer_read(c2), frame);
    for (int fd : {c1, c2, login, link}) close(fd);
}

TEST_F(CloudLink, EveryTypeButTcpOpensADatagramLink) {
    for (uint8_t type : {uint8_t{SERVER_SOCK_TYPE_UDP}, uint8_t{2}, uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(type));
        int peer = peer_bound(SOCK_DGRAM, 0);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(OPP_NET_ClientOpen("127.0.0.1", port_of(peer), type), 0);

        std::string frame = "{\"code\":1002}\r\n";
        tDSParam rec = record(TO_CLOUD, frame);
        EXPECT_EQ(OPP_NET_Write(&rec), 0);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        char buf[256];
        ASSERT_TRUE(nettest::wait_readable(peer));
        ssize_t n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), frame);

        // Each datagram is one record.
        const std::string answer = "{\"code\":1003}\r\n";
        sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        std::vector<InRecord> recs = pump(answer.size());
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].bytes, answer);
        EXPECT_EQ(OPP_NET_ClientClose(), 0);
        close(peer);
    }
}

TEST_F(CloudLink, AFailedOpenLeavesTheLinkClosed) {
    // No TCP listener on a port that only a datagram socket holds.
    int udp_only = peer_bound(SOCK_DGRAM, 0);
    ASSERT_EQ(OPP_NET_ClientOpen("127.0.0.1", port_of(udp_only), SERVER_SOCK_TYPE_TCP), -1);
    EXPECT_EQ(jyb::last_error(), 1);
    std::string frame = "x";
    tDSParam rec = record(TO_CLOUD, frame);
    EXPECT_EQ(OPP_NET_Write(&rec), -1);
    EXPECT_EQ(OPP_NET_ClientClose(), -1);
    close(udp_only);
}

TEST_F(CloudLink, AReceivePassWithoutMemoryLeavesTheBytesForTheNext) {
    ASSERT_NO_FATAL_FAILURE(open_tcp_link());
    ASSERT_EQ(send(conn_, "abc", 3, 0), 3);

    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(OPP_NET_Loop(), -1);
    EXPECT_EQ(jyb::last_error(), 1);
    EXPECT_TRUE(logged("in func OPP_NET_Loop!!!\r\n"));
    EXPECT_TRUE(take_in_queue().empty());
    EXPECT_EQ(joined(pump(3)), "abc");
}

TEST_F(CloudLink, ACloseErrorIsReturnedAndTheHandleIsGoneAllTheSame) {
    ASSERT_NO_FATAL_FAILURE(open_tcp_link());
    // The stack reports an I/O error (5) on close.
    jyb_host_net_fail("lwip_close", EIO, 1);
    EXPECT_EQ(OPP_NET_ClientClose(), -5);
    EXPECT_EQ(jyb::last_error(), 5);
    EXPECT_TRUE(logged("[OPP_NET_ClientClose] ret = -5\r\n"));
    EXPECT_TRUE(nettest::peer_sees_eof(conn_));
    std::string frame = "x";
    tDSParam rec = record(TO_CLOUD, frame);
    EXPECT_EQ(OPP_NET_Write(&rec), -1);
    EXPECT_EQ(OPP_NET_ClientClose(), -1);
}

TEST_F(CloudLink, AWriteTheSocketDoesNotTakeWholeIsReported) {
    ASSERT_NO_FATAL_FAILURE(open_tcp_link());
    std::string frame = "{\"code\":2006}\r\n";
    tDSParam rec = record(TO_CLOUD, frame);

    jyb_host_net_fail("lwip_send", ECONNRESET, 1);
    EXPECT_EQ(OPP_NET_Write(&rec), -70);
    EXPECT_EQ(jyb::last_error(), 70);

    // A peer that stops reading: records go whole until the socket is full,
    // and the one it cannot take is reported, not passed off as sent.
    std::string big = pattern(60000);
    tDSParam bulk = record(TO_CLOUD, big);
    size_t whole = 0;
    int result = 0;
    for (int i = 0; i < 2000 && (result = OPP_NET_Write(&bulk)) == 0; ++i) whole++;
    EXPECT_EQ(result, -70);
    EXPECT_EQ(jyb::last_error(), 70);

    fcntl(conn_, F_SETFL, fcntl(conn_, F_GETFL) | O_NONBLOCK);
    std::vector<char> buf(1 << 16);
    size_t received = 0;
    for (;;) {
        ssize_t n = recv(conn_, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    EXPECT_GE(received, whole * big.size());
    EXPECT_LT(received, (whole + 1) * big.size());
}

// ------------------------------------------------------------------ threads

namespace {

// A cloud that accepts every connection, keeps sending to it and drains what
// arrives, until stopped.
class BusyCloud {
public:
    BusyCloud() : listener_(peer_bound(SOCK_STREAM, 0)), thread_([this] { run(); }) {}
    ~BusyCloud() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_of(listener_); }

private:
    void run() {
        std::vector<int> conns;
        char buf[4096];
        const std::string chunk = pattern(700);
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 1) > 0) {
                int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0) conns.push_back(c);
            }
            for (auto it = conns.begin(); it != conns.end();) {
                ssize_t n = recv(*it, buf, sizeof buf, 0);
                send(*it, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    close(*it);
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int c : conns) close(c);
    }

    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class CloudLinkThreads : public CloudLink {};

}  // namespace

TEST_F(CloudLinkThreads, CloseAndReopenWhileOtherTasksReadAndWrite) {
    BusyCloud cloud;
    const jyb_host_net_stats_t before = jyb_host_net_stats();
    // Reads and writes wait for a close before they use their socket: a close
    // that came under one of them would be counted every time.
    jyb_host_net_hold_io(1);
    std::atomic<bool> stop{false};
    std::atomic<int> writes_ok{0};

    // "Transfer": receive passes; "DsCtrl": sends; this thread is "Mgr".
    std::thread transfer([&] {
        while (!stop) {
            OPP_NET_Loop();
            std::this_thread::yield();
        }
    });
    std::thread dsctrl([&] {
        std::string frame = "{\"code\":2006,\"data\":\"QMZ\"}\r\n";
        tDSParam rec = record(TO_CLOUD, frame);
        while (!stop) {
            if (OPP_NET_Write(&rec) == 0) writes_ok++;
            std::this_thread::yield();
        }
    });

    int opens = 0;
    for (int i = 0; i < 100; ++i) {
        if (OPP_NET_ClientOpen("127.0.0.1", cloud.port(), SERVER_SOCK_TYPE_TCP) == 0) opens++;
        // Let the writer use this socket before it goes, so that closes meet writes in flight.
        int mark = writes_ok.load();
        for (int spin = 0; spin < 1000000 && writes_ok.load() == mark; ++spin) std::this_thread::yield();
        if (i % 2 == 0) OPP_NET_ClientClose();  // the other half is replaced by the next open
    }
    OPP_NET_ClientClose();
    stop = true;
    transfer.join();
    dsctrl.join();

    jyb_host_net_hold_io(0);
    const jyb_host_net_stats_t after = jyb_host_net_stats();

    EXPECT_EQ(opens, 100);
    EXPECT_EQ(after.closes - before.closes, 100u);  // every socket closed exactly once
    EXPECT_EQ(after.closed_in_call, before.closed_in_call) << "a socket was closed under a read or write";
    EXPECT_GE(writes_ok.load(), 100);
    // Whatever was read arrived as records of at most one chunk.
    for (const InRecord &r : take_in_queue()) EXPECT_LE(r.bytes.size(), NET_RECV_CHUNK);
}
