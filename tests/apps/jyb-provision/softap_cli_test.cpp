// jyb-provision softap against a configuration server in this test: the
// request's format and encryption, the answers, and what the tool refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "peer_crypto.h"

namespace {

// Used as both key and IV when the server decrypts.
constexpr const char *kKey = "9075306140928391";  // the build's default setting

// One connection: reads one JSON object, keeps the decrypted credentials, answers `answer` (none when empty).
class ConfigServer {
public:
    // The socket already listens and port_ is known when the constructor returns, so a client can
    // connect at once without waiting for the thread.
    explicit ConfigServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses the socket and the other members, which have to be
        // ready by then.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still waiting for a connection, so the join need not last until
    // the poll times out. A thread left unjoined would end the whole process.
    ~ConfigServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    bool connected() const { return connected_; }
    // The server thread fills this and plaintext before it answers or closes the connection.
    std::string request;    // as received
    std::string plaintext;  // decrypted with the key

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        // Bounds the wait for a client that never comes, as when the tool refuses its arguments.
        if (poll(&p, 1, 20000) <= 0) return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        connected_ = true;
        char buf[2048];
        // The request may arrive in pieces. It is a flat object and its data is hex, so the first
        // closing brace is its end.
        while (request.find('}') == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // The false turns exceptions off: broken input gives a value that is not an object and so
        // fails the test below.
        auto j = nlohmann::json::parse(request, nullptr, false);
        if (j.is_object() && j.contains("data") && j["data"].is_string()) {
            auto bytes = jyb_peer::hex_decode(j["data"].get<std::string>());
            // When decryption fails plaintext stays empty, which the tests take as the sign of
            // another key.
            if (bytes) plaintext = jyb_peer::aes128_cbc_decrypt(*bytes, kKey, kKey).value_or("");
        }
        // With an empty answer the connection just closes, which is the "no answer" case for the
        // tool.
        if (!answer_.empty()) send(c, answer_.data(), answer_.size(), 0);
        close(c);
    }
    int fd_ = -1, port_ = 0;
    std::string answer_;
    std::atomic<bool> connected_{false};
    std::thread thread_;
};

// Returns the path of a new file with this text and mode; the caller unlinks it.
std::string temp_file(const std::string &text, mode_t mode) {
    char path[] = "/tmp/jyb-provision-test-XXXXXX";
    const int fd = mkstemp(path);
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
    chmod(path, mode);
    return path;
}

struct Result {
    // Stays -1 when the tool does not exit normally, for instance after a signal, so it matches no
    // expected status.
    int status = -1;
    std::string out;
};

// Single quotes carry spaces and double quotes through the shell unchanged, as in "Home Net" and
// a"b. An argument must not contain a single quote itself.
Result run(const std::vector<std::string> &args) {
    std::string cmd = JYB_PROVISION_EXE;
    for (const auto &a : args) cmd += " '" + a + "'";
    // Error messages go into the same text as normal output, so the checks see both.
    cmd += " 2>&1";
    Result r;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(ProvisionSoftap, SendsTheEncryptedCredentialsAndReportsTheAnswer) {
    const std::string pw = temp_file("router-pass-1\n", 0600);
    // The exit status follows the module's answer: 0 for ok, and 1 for failed or for silence. The
    // open network case leaves out the password file.
    struct Case {
        const char *name;
        std::string answer;
        bool with_password;
        int status;
        const char *printed;
    } cases[] = {
        {"ok", R"({"cmd":"apconfig","data":"ok"})", true, 0, "the module answered ok"},
        {"open network", R"({"cmd":"apconfig","data":"ok"})", false, 0, "the module answered ok"},
        {"failed", R"({"cmd":"apconfig","data":"failed"})", true, 1, "the module answered failed"},
        {"no answer", "", true, 1, "no answer from the module"},
    };
    for (const Case &c : cases) {
        // A new server for each case, since one accepts a single connection.
        ConfigServer server(c.answer);
        std::vector<std::string> args = {"softap", "--ssid", "Home Net", "--port", std::to_string(server.port()),
                                         "--timeout", "5"};
        if (c.with_password) args.insert(args.end(), {"--password-file", pw});
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find("router-pass-1"), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find(kKey), std::string::npos) << c.name;
        // {"cmd":"apconfig","data":"<hex>"}, the data decrypting to the credentials.
        auto req = nlohmann::json::parse(server.request, nullptr, false);
        ASSERT_TRUE(req.is_object()) << c.name << ": " << server.request;
        EXPECT_EQ(req["cmd"], "apconfig");
        auto creds = nlohmann::json::parse(server.plaintext, nullptr, false);
        ASSERT_TRUE(creds.is_object()) << c.name << ": did not decrypt with the build's key";
        EXPECT_EQ(creds["SSID"], "Home Net");
        if (c.with_password) {
            // The file ends in a newline that must not become part of the password.
            EXPECT_EQ(creds["PASSWORD"], "router-pass-1");
        } else {
            // For an open network the member is left out and not sent empty.
            EXPECT_FALSE(creds.contains("PASSWORD"));
        }
    }
    unlink(pw.c_str());
}

TEST(ProvisionSoftap, AKeyFileReplacesTheBuiltInKey) {
    const std::string key = temp_file("ABCDEFGHIJKLMNOP\n", 0600);
    // The answer "failed" makes the tool end with 1, but the request has been received by then,
    // and that is what this test is about.
    ConfigServer server(R"({"cmd":"apconfig","data":"failed"})");
    const Result r = run({"softap", "--ssid", "x", "--key-file", key, "--port", std::to_string(server.port())});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(server.plaintext.empty()) << "decrypted with the built-in key although another was given";
    auto bytes = jyb_peer::hex_decode(nlohmann::json::parse(server.request)["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    // The given key also takes the place of the built-in one as the IV.
    EXPECT_EQ(jyb_peer::aes128_cbc_decrypt(*bytes, "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP").value_or(""),
              R"({"SSID":"x"})");
    unlink(key.c_str());
}

TEST(ProvisionSoftap, RefusesWhatTheModuleCouldNotCarryAndNonLoopbackTargets) {
    const std::string open_pw = temp_file("readable-by-all\n", 0644);
    const std::string quote_pw = temp_file("pa\"ss\n", 0600);
    const std::string short_key = temp_file("0123456789\n", 0600);
    // Its port is a real target, so a request that slipped through would be noticed by
    // connected().
    ConfigServer server("");
    const std::string port = std::to_string(server.port());
    // Bad input ends with 2 and the target that is not loopback with 1. The SSID of 32 characters
    // is one over the limit of 31, and the short key has 10 characters where 16 are needed.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *why;
    } cases[] = {
        {{"softap", "--ssid", "x", "--password-file", open_pw, "--port", port}, 2, "chmod 600"},
        {{"softap", "--ssid", "x", "--password-file", quote_pw, "--port", port}, 2, "without quotes"},
        {{"softap", "--ssid", "a\"b", "--port", port}, 2, "without quotes"},
        {{"softap", "--ssid", std::string(32, 's'), "--port", port}, 2, "1 to 31"},
        {{"softap", "--ssid", "x", "--key-file", short_key, "--port", port}, 2, "16 characters"},
        {{"softap", "--ssid", "x", "--host", "10.0.0.1", "--port", port}, 1, "loopback"},
        {{"softap", "--ssid", "x", "--password-file", "/nonexistent/pw", "--port", port}, 2, "cannot read"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2] << "\n" << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
        // The content of the file must not be shown, even while the tool complains about its mode.
        EXPECT_EQ(r.out.find("readable-by-all"), std::string::npos);
    }
    EXPECT_FALSE(server.connected()) << "a refused request reached the server";
    for (const auto &f : {open_pw, quote_pw, short_key}) unlink(f.c_str());
}
