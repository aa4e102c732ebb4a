// Soft-AP provisioning from the phone's side: one JSON request to the module's
// configuration server, {"cmd":"apconfig","data":HEX}, where HEX is the
// AES-128-CBC ciphertext (key and IV: the provisioning key) of
// {"SSID":...,"PASSWORD":...}; the module answers {"cmd":"apconfig","data":"ok"}
// or "failed".
//
// The soft AP's address maps to loopback on the host, and this tool talks to
// loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "commands.h"
#include "peer_crypto.h"

namespace jyb_provision {
namespace {

using Clock = std::chrono::steady_clock;

struct SoftapOptions {
    std::string ssid, password_file, key_file, host = "127.0.0.1";
    int port = 7681;
    double wait = 0;     // keep trying to connect this long
    double timeout = 10; // for the answer
};

// A value the module's member lookup can carry: it ends at the next double
// quote and knows no escapes, so neither may appear; no control characters.
bool plain_text(const std::string &s) {
    for (unsigned char c : s)
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// The caller must close the socket returned; on -1 the reason is in *why. The deadline is tested
// after each failed attempt, so a wait of 0 still makes one try.
int connect_loopback(const std::string &host, int port, double wait_s, std::string *why) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
        *why = "the configuration server must be on loopback (127.0.0.0/8), not " + host;
        return -1;
    }
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_s));
    for (;;) {
        // Each attempt gets its own socket: after a failed connect the state of the old one is
        // unspecified.
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            *why = std::string("socket: ") + std::strerror(errno);
            return -1;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr = a;
        if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return s;
        // Saved before close, which may overwrite errno, so that the message names the connect
        // failure.
        const int e = errno;
        close(s);
        if (Clock::now() >= until) {
            *why = host + ":" + std::to_string(port) + ": " + std::strerror(e);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the soft AP is not up yet: ask again
    }
}

// Reads until one whole JSON object has arrived (the answer has no line end).
std::optional<std::string> read_answer(int s, double timeout_s) {
    std::string got;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    for (;;) {
        // The scan starts again from the first byte after each read, so no state has to survive a
        // chunk boundary. For {"cmd":"apconfig","data":"ok"} depth rises to 1 at the first brace
        // and falls back to 0 at the last, and the text up to there is returned. Braces inside
        // strings do not count.
        int depth = 0;
        bool in_str = false, started = false;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const char c = got[i];
            if (in_str) {
                if (c == '"') in_str = false;
            } else if (c == '"') {
                in_str = true;
            } else if (c == '{') {
                ++depth;
                started = true;
            } else if (c == '}' && --depth == 0 && started) {
                return got.substr(0, i + 1);
            }
        }
        // Worked out anew on each pass, so neither a trickle of bytes nor a signal can stretch the
        // total wait beyond timeout_s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{s, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[256];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        // Zero means the peer has closed. The scan above would already have returned a complete
        // answer, so what got holds here is a fragment and is discarded.
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Returns 2 when the SSID, the password or the key is unusable, 1 when encryption or the exchange
// fails or the answer is not ok, and 0 only for ok. The checks that return 2 come before the first
// socket, so nothing has been sent then.
int run_softap(const SoftapOptions &o) {
    std::string why;
    if (o.ssid.empty() || o.ssid.size() > 31 || !plain_text(o.ssid)) {
        std::fprintf(stderr, "jyb-provision: the SSID must have 1 to 31 characters, without quotes, backslashes or control characters\n");
        return 2;
    }
    std::string password;
    if (!o.password_file.empty()) {
        auto p = read_secret_file(o.password_file, &why);
        if (!p) {
            std::fprintf(stderr, "jyb-provision: password: %s\n", why.c_str());
            return 2;
        }
        password = std::move(*p);
        // A password file that yields an empty string is an error, not an open network; only
        // leaving out the option means open.
        if (password.empty() || password.size() > 63 || !plain_text(password)) {
            jyb_peer::wipe(password);
            std::fprintf(stderr, "jyb-provision: the password must have 1 to 63 characters, without quotes, backslashes or control characters\n");
            return 2;
        }
    }
    auto key = provisioning_key(o.key_file, &why);
    if (!key) {
        jyb_peer::wipe(password);
        std::fprintf(stderr, "jyb-provision: %s\n", why.c_str());
        return 2;
    }

    nlohmann::json creds = {{"SSID", o.ssid}};
    // For an open network the member is left out altogether instead of being sent empty.
    if (!password.empty()) creds["PASSWORD"] = password;
    std::string plain = creds.dump();
    auto cipher = jyb_peer::aes128_cbc_encrypt(plain, *key, *key);
    jyb_peer::wipe(plain);
    jyb_peer::wipe(password);
    jyb_peer::wipe(*key);
    if (!cipher) {
        std::fprintf(stderr, "jyb-provision: encryption failed\n");
        return 1;
    }
    const std::string request = nlohmann::json{{"cmd", "apconfig"}, {"data", jyb_peer::hex_encode(*cipher)}}.dump();

    std::printf("soft AP: sending the credentials of network %s%s to %s:%d\n", o.ssid.c_str(),
                o.password_file.empty() ? " (open)" : "", o.host.c_str(), o.port);
    const int s = connect_loopback(o.host, o.port, o.wait, &why);
    if (s < 0) {
        std::printf("soft AP: no configuration server: %s\n", why.c_str());
        return 1;
    }
    std::size_t at = 0;
    while (at < request.size()) {
        // send may take only part of the request, so at moves on by what was accepted.
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error here instead of a
        // SIGPIPE that would end the process.
        const ssize_t w = send(s, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::printf("soft AP: sending failed: %s\n", std::strerror(errno));
            close(s);
            return 1;
        }
        at += static_cast<std::size_t>(w);
    }
    auto answer = read_answer(s, o.timeout);
    close(s);
    if (!answer) {
        std::printf("soft AP: no answer from the module\n");
        return 1;
    }
    // With exceptions off, text that is not valid JSON gives a discarded value, which is not an
    // object. That, a different cmd text or data that is not a string leaves data empty, which
    // prints as "something else" and returns 1.
    nlohmann::json a = nlohmann::json::parse(*answer, nullptr, false);
    const std::string data = (a.is_object() && a.value("cmd", "") == "apconfig" && a.contains("data") && a["data"].is_string())
                                 ? a["data"].get<std::string>()
                                 : std::string();
    std::printf("soft AP: the module answered %s\n", data.empty() ? "something else" : data.c_str());
    return data == "ok" ? 0 : 1;
}

}  // namespace

void add_softap(CLI::App &app, std::vector<Command> &commands) {
    // CLI11 keeps references to these fields and fills them when the command line is parsed, after
    // this function has returned. The lambda's copy of the shared pointer keeps them alive until
    // the command runs.
    auto opts = std::make_shared<SoftapOptions>();
    CLI::App *sub = app.add_subcommand("softap", "send the router credentials to the module's soft AP");
    sub->add_option("--ssid", opts->ssid, "the router's network name (1 to 31 characters)")->required();
    sub->add_option("--password-file", opts->password_file, "file holding the router's password (private; none: open network)");
    sub->add_option("--key-file", opts->key_file, "file holding the 16-character provisioning key (default: the build's setting)");
    sub->add_option("--host", opts->host, "address the soft AP maps to (loopback only)")->capture_default_str();
    sub->add_option("--port", opts->port, "the configuration server's port")->check(CLI::Range(1, 65535))->capture_default_str();
    sub->add_option("--wait", opts->wait, "seconds to keep trying while the soft AP is not up yet")->check(CLI::NonNegativeNumber);
    sub->add_option("--timeout", opts->timeout, "seconds to wait for the answer")->check(CLI::PositiveNumber)->capture_default_str();
    commands.push_back({sub, [opts] { return run_softap(*opts); }});
}

}  // namespace jyb_provision
