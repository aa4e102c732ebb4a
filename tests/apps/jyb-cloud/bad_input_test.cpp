// Bad input from one device, each case handled (connection closed, or the
// frame dropped and logged) while another device on the same server keeps working.
#include <thread>

#include "cloud_cipher.h"
#include "cloud_fixture.h"

namespace cloud_test {
namespace {

using ojson = nlohmann::ordered_json;

const unsigned char *uc(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

std::string login_frame(const std::string &id, const std::string &pin, int seq = 0) {
    const std::string inner = R"({"sequence":")" + std::to_string(seq) + R"(","deviceId":")" + id +
                              R"(","time":1,"devKXUP":")" + kKxup + R"("})";
    return "QMZ{\"code\":1002,\"deviceId\":\"" + id + "\",\"data\":\"" +
           jyb_test::cloud_encrypt(inner, uc(pin.substr(0, 16)), uc(pin.substr(16, 16))) + "\"}\r\n";
}

// A frame of the device's session, sequence and code chosen by the test.
std::string session_frame(const jyb_peer::SimDevice &d, int code, int seq, const std::string &outer_token) {
    const std::string plain = d.inner(seq, code == 1000, ojson::object()).dump();
    return jyb_peer::device_frame(code, "token", outer_token, d.encrypt_with_session(plain));
}

class BadInput : public CloudTest {};

TEST_F(BadInput, EachCaseIsHandledWhileAnotherDeviceKeepsWorking) {
    auto good = online(kDev2, kPin2);
    enum class Outcome { Closed, Dropped };
    struct Case {
        const char *name;
        Outcome outcome;
        const char *logged;  // the reason in the log
        std::function<void(Raw *)> act;  // for Closed: acts on a fresh login connection
    };
    const std::vector<Case> closing = {
        {"not a frame", Outcome::Closed, "not a frame", [](Raw *r) { r->send("GET / HTTP/1.1\r\n\r\n"); }},
        {"broken JSON", Outcome::Closed, "frame is not JSON",
         [](Raw *r) { r->send("QMZ{\"code\":1002,\"deviceId\":\"x\",}\r\n"); }},
        {"bad Base64", Outcome::Closed, "does not decrypt",
         [](Raw *r) { r->send(std::string("QMZ{\"code\":1002,\"deviceId\":\"") + kDev + "\",\"data\":\"@@@@\"}\r\n"); }},
        {"wrong key", Outcome::Closed, "does not decrypt with the device's PIN",
         [](Raw *r) { r->send(login_frame(kDev, "WrongPINWrongPIN0123456789abcdef")); }},
        {"unknown device", Outcome::Closed, "login of unknown device 0909",
         [](Raw *r) { r->send(login_frame("0909020304050607080901020304050607", kPin)); }},
        {"5 KiB without a frame end", Outcome::Closed, "more than 4096 bytes without a frame end",
         [](Raw *r) { r->send("QMZ{\"code\":1000,\"data\":\"" + std::string(5120, 'A')); }},
    };
    for (const auto &c : closing) {
        SCOPED_TRACE(c.name);
        Raw r(server_->login_port(), false);
        ASSERT_TRUE(r.ok());
        c.act(&r);
        EXPECT_TRUE(r.closed());
        EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
        EXPECT_TRUE(good->heartbeat()) << good->error();
    }

    // Frames of a logged-in device that are refused: dropped, the link stays.
    auto dev = online(kDev, kPin);
    struct Drop {
        const char *name;
        const char *logged;
        std::function<std::string()> frame;
    };
    const std::vector<Drop> drops = {
        {"wrong token", "token of no current session",
         [&] { return session_frame(*dev, 1000, dev->local_sequence() + 1, "NotTheTokenAtAll"); }},
        {"odd code", "odd code from a device",
         [&] { return session_frame(*dev, 2007, dev->local_sequence() + 1, dev->token()); }},
        {"request without a sequence", "no sequence",
         [&] {
             ojson in = dev->inner(0, false, ojson::object());
             in.erase("sequence");
             return jyb_peer::device_frame(2006, "token", dev->token(), dev->encrypt_with_session(in.dump()));
         }},
        {"answer to no request", "answer to no open request",
         [&] { return session_frame(*dev, 2004, 77, dev->token()); }},
    };
    for (const auto &d : drops) {
        SCOPED_TRACE(d.name);
        ASSERT_TRUE(dev->send_raw(d.frame()));
        // The next frame from the server answers the heartbeat: the bad one got none.
        ASSERT_TRUE(dev->heartbeat()) << dev->error();
        EXPECT_NE(log_text().find(d.logged), std::string::npos) << log_text();
        EXPECT_TRUE(server_->online(kDev));
    }

    // Two reports packed by different tasks may arrive swapped: both are answered.
    {
        SCOPED_TRACE("swapped pair");
        const int seq = dev->local_sequence() + 1;
        ASSERT_TRUE(dev->send_raw(session_frame(*dev, 2006, seq + 1, dev->token())));
        ASSERT_TRUE(dev->send_raw(session_frame(*dev, 2006, seq, dev->token())));
        for (int want : {seq + 1, seq}) {
            auto a = dev->receive();
            ASSERT_TRUE(a) << dev->error() << log_text();
            EXPECT_EQ(a->code, 2007);
            EXPECT_EQ(a->sequence(), want);
        }
        dev->set_sequence(seq + 1);
    }
    // A sequence replayed within the session is dropped.
    {
        SCOPED_TRACE("replayed sequence");
        const int seq = dev->local_sequence() + 1;
        const std::string f = session_frame(*dev, 1000, seq, dev->token());
        ASSERT_TRUE(dev->send_raw(f));
        auto a = dev->receive();
        ASSERT_TRUE(a) << dev->error();
        EXPECT_EQ(a->code, 1001);
        ASSERT_TRUE(dev->send_raw(f));
        dev->set_sequence(seq);
        auto b = dev->request(1000);
        ASSERT_TRUE(b) << dev->error();
        EXPECT_EQ(b->sequence(), seq + 1) << "the replayed heartbeat was not answered";
        EXPECT_NE(log_text().find("sequence " + std::to_string(seq) + " replayed"), std::string::npos);
    }
    // After a restart the module starts again at 0: that login is taken.
    {
        SCOPED_TRACE("login after a restart");
        dev->restart();
        ASSERT_TRUE(dev->connect()) << dev->error();
        EXPECT_TRUE(dev->heartbeat());
        // The old login frame with a non-zero sequence seen before is a replay.
        Raw r(server_->login_port(), false);
        r.send(login_frame(kDev, kPin, 1));
        r.send("end");  // closes the connection once the login before it is handled
        EXPECT_TRUE(r.closed());
        EXPECT_NE(log_text().find("code 1002: sequence 1 replayed"), std::string::npos) << log_text();
        EXPECT_TRUE(dev->heartbeat()) << "the session stays";
        EXPECT_TRUE(server_->online(kDev));
    }

    // A silent connection is closed after heartbeat + grace; one that talks stays.
    {
        SCOPED_TRACE("silent connection");
        Raw silent(server_->link_port(), false);
        ASSERT_TRUE(silent.ok());
        // Until the server has taken the connection (good, dev and silent).
        for (int i = 0; i < 5000 && server_->connections() != 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(server_->connections(), 3u);
        now_ms_ += 69 * 1000;
        server_->check_timeouts();
        EXPECT_TRUE(good->heartbeat());
        EXPECT_TRUE(dev->heartbeat());
        now_ms_ += 2 * 1000;  // 71 s after the silent one's connect
        server_->check_timeouts();
        EXPECT_TRUE(silent.closed());
        EXPECT_NE(log_text().find("silent for more than 70 s"), std::string::npos);
        EXPECT_TRUE(good->heartbeat()) << good->error();
        EXPECT_TRUE(server_->online(kDev2));
        // And a device that stops sending goes offline.
        now_ms_ += 71 * 1000;
        server_->check_timeouts();
        EXPECT_TRUE(dev->closed_by_server(5000));
        EXPECT_FALSE(server_->online(kDev));
    }
}

TEST_F(BadInput, UdpDatagramsOfOneBadPeerDoNotDisturbAnother) {
    auto good = online(kDev2, kPin2, true);
    EXPECT_TRUE(good->link_udp());
    Raw bad(server_->login_port(), true);
    bad.send("garbage that is no frame");
    bad.send(login_frame(kDev, "WrongPINWrongPIN0123456789abcdef"));
    EXPECT_TRUE(good->heartbeat()) << good->error();
    // The same peer may still log in properly afterwards.
    bad.send(login_frame(kDev, kPin, 0));
    EXPECT_NE(bad.frame(), "");
    EXPECT_TRUE(good->heartbeat()) << good->error();
}

}  // namespace
}  // namespace cloud_test
