/*
 * Plays the device's side of the cloud link over one blocking loopback socket. login() exchanges
 * 1002/1003 under the PIN and stores the session key, token and link address; link() needs all
 * three, so it has to come second. Requests then run through send(), which numbers, encrypts and
 * frames them, and wait_answer(), which reads frames until the matching one arrives and puts
 * server requests into kept_. receive() hands those out before it reads the socket again. Failures
 * leave their reason in error_.
 */
#include "sim_device.h"

#include "peer_crypto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace jyb_peer {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Stops at 0 because poll() takes a negative timeout to mean waiting without limit.
int ms_left(SteadyClock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// "host:port" of a login answer.
bool split_host(const std::string &hp, std::string *host, uint16_t *port) {
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string p = hp.substr(colon + 1);
    // At most five digits keeps std::stoul in range; the value itself is tested next, so "70000"
    // passes here and is refused there.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(p);
    if (v == 0 || v > 65535) return false;
    *host = hp.substr(0, colon);
    *port = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// A sequence travels as decimal text. One that is missing, not a string, empty or longer than 6
// characters gives -1, which matches no sequence that wait_answer() is asked for.
int Received::sequence() const {
    auto s = data.find("sequence");
    if (s == data.end() || !s->is_string()) return -1;
    const std::string t = s->get<std::string>();
    if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789-") != std::string::npos) return -1;
    return std::stoi(t);
}

SimDevice::SimDevice(SimDeviceConfig cfg) : cfg_(std::move(cfg)) {}

SimDevice::~SimDevice() {
    close();
    wipe(key_);
    wipe(token_);
}

// Returns false so that callers can write "return fail(...)". No later success clears error_, so
// it is meaningful only right after a call that failed.
bool SimDevice::fail(const std::string &why) {
    error_ = why;
    return false;
}

void SimDevice::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Half a frame from the old connection must not be joined to the first bytes of the next one.
    // Server requests already in kept_ survive.
    reader_.clear();
}

bool SimDevice::open(const std::string &host, uint16_t port, bool udp) {
    close();
    // inet_pton() accepts only numeric addresses, so the one supported name is translated by hand.
    const std::string h = host == "localhost" ? "127.0.0.1" : host;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1) return fail("not an address: " + host);
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return fail("not a loopback address: " + host);
    fd_ = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd_ < 0) return fail("socket failed");
    // For UDP this sends nothing; it fixes the peer, so that send() and recv() work without an
    // address as they do for TCP.
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close();
        return fail("cannot connect to " + h + ":" + std::to_string(port));
    }
    udp_ = udp;
    return true;
}

bool SimDevice::write_all(const std::string &bytes) {
    if (fd_ < 0) return fail("not connected");
    if (udp_) {
        // A datagram goes out whole or not at all, so one call carries the frame and there is no
        // remainder to continue with.
        if (::send(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return fail("send failed");
        return true;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // TCP may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return fail("send failed");
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SimDevice::send_raw(const std::string &bytes) { return write_all(bytes); }

ojson SimDevice::inner(int seq, bool with_token, const ojson &members) const {
    ojson o;
    o["sequence"] = std::to_string(seq);
    if (with_token)
        o["token"] = token_;
    else
        o["deviceId"] = cfg_.device_id;
    o["time"] = static_cast<unsigned long>(std::time(nullptr));
    // Assigning by key appends new members in their given order, but a member named like one set
    // above replaces its value in place.
    for (auto it = members.begin(); it != members.end(); ++it) o[it.key()] = it.value();
    return o;
}

std::string SimDevice::encrypt_with_session(const std::string &plain) const {
    return seal(plain, key_, key_).value_or("");
}

int SimDevice::send(int code, const ojson &members) {
    if (code % 2 != 0) {
        fail("odd code");
        return -1;
    }
    // An answer is one lower than its request: 2004 answers 2005. It must repeat the server's
    // sequence, taken from members, and does not use up one of the device's own numbers.
    const bool answer_code = is_server_request(code + 1);
    int seq;
    if (answer_code) {
        seq = members.contains("sequence") ? std::stoi(members["sequence"].get<std::string>()) : -1;
    } else if (code == 1002 && seq_ == 0 && token_.empty()) {
        // The first login goes out as 0 and leaves seq_ at 0, so the link request after it gets 1.
        // A login made while a token is still held takes the next number instead.
        seq = 0;
    } else {
        // The counter stays within 16 bits: 65535 is followed by 0.
        seq_ = (seq_ + 1) & 0xFFFF;
        seq = seq_;
    }
    ojson m = members;
    // inner() writes the sequence itself; left in m, the copy would overwrite it.
    m.erase("sequence");
    const bool with_token = code == 1000 || code == 1004;
    const std::string plain = inner(seq, with_token, m).dump();
    std::string frame;
    // The session key does not exist until the login answer arrives, so 1002 is encrypted with the
    // PIN halves and identified by the device ID. Every other code uses the session key, as both
    // key and IV, and the token.
    if (code == 1002) {
        auto b = seal(plain, pin_key(cfg_.pin), pin_iv(cfg_.pin));
        if (!b) {
            fail("PIN is not 32 characters");
            return -1;
        }
        frame = device_frame(code, "deviceId", cfg_.device_id, *b);
    } else {
        auto b = seal(plain, key_, key_);
        if (!b) {
            fail("no session key");
            return -1;
        }
        frame = device_frame(code, "token", token_, *b);
    }
    if (!write_all(frame)) return -1;
    return seq;
}

std::optional<Received> SimDevice::read_frame(int wait_ms) {
    // The deadline is fixed once, so a server that sends a few bytes at a time cannot stretch the
    // wait.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        std::string frame;
        // The buffer is tried before the socket, because one recv() can deliver several frames and
        // poll() would not report those already read.
        const auto st = reader_.next(&frame);
        if (st == FrameReader::Status::Frame) {
            std::string why;
            auto outer = parse_outer(frame, &why);
            if (!outer) {
                fail("server sent a bad frame: " + why);
                return std::nullopt;
            }
            // Only the answer to a login in progress is under the PIN; in_login_ limits this to
            // the time login() is waiting.
            const bool pin = in_login_ && outer->code == 1003;
            auto plain = pin ? unseal(outer->data, pin_key(cfg_.pin), pin_iv(cfg_.pin)) : unseal(outer->data, key_, key_);
            if (!plain) {
                fail("server frame does not decrypt (code " + std::to_string(outer->code) + ")");
                return std::nullopt;
            }
            auto j = ojson::parse(*plain, nullptr, false);
            if (j.is_discarded() || !j.is_object()) {
                fail("server inner object is not JSON");
                return std::nullopt;
            }
            Received r;
            r.code = outer->code;
            r.data = std::move(j);
            r.raw = std::move(frame);
            return r;
        }
        if (st != FrameReader::Status::NeedMore) {
            fail("server sent garbage");
            // The reader does not skip bad bytes by itself, so without clearing it each later read
            // would fail on the same ones.
            reader_.clear();
            return std::nullopt;
        }
        if (fd_ < 0) {
            fail("not connected");
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        const int left = ms_left(until);
        if (::poll(&p, 1, left) <= 0) {
            fail("no frame from the server in time");
            return std::nullopt;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            fail("connection closed by the server");
            close();
            return std::nullopt;
        }
        reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

std::optional<Received> SimDevice::wait_answer(int code, int seq) {
    const auto until = SteadyClock::now() + std::chrono::milliseconds(cfg_.wait_ms);
    for (;;) {
        auto r = read_frame(ms_left(until));
        if (!r) return std::nullopt;
        // Both must match: a 1004 sent with sequence 1 is answered only by a 1005 with sequence 1,
        // so a late answer to an earlier request is not mistaken for this one.
        if (r->code == code + 1 && r->sequence() == seq) return r;
        if (is_server_request(r->code)) kept_.push_back(std::move(*r));
        // Anything else (a late answer) is dropped.
    }
}

std::optional<Received> SimDevice::request(int code, const ojson &members) {
    const int seq = send(code, members);
    if (seq < 0) return std::nullopt;
    return wait_answer(code, seq);
}

bool SimDevice::login() {
    if (!open(cfg_.login_host, cfg_.login_port, cfg_.udp)) return false;
    in_login_ = true;
    ojson m;
    m["version"] = "1.0";
    m["devMac"] = "02005e000001";
    m["devKXUP"] = cfg_.kxup;
    m["parentDevMac"] = "02005e0000fe";
    m["ip"] = "127.0.0.1";
    m["rptType"] = "1";
    auto r = request(1002, m);
    // Reset before the result is examined, so that a failed login does not leave it set either.
    in_login_ = false;
    if (!r) return false;
    // The default of -1 makes an answer without "result" count as a refusal.
    const int result = r->data.value("result", -1);
    if (result != 0) return fail("login refused with result " + std::to_string(result));
    const std::string key = r->data.value("sessionKey", ""), token = r->data.value("token", "");
    // The key is checked before it is stored because AES-128 accepts exactly 16 bytes; a refused
    // answer leaves the previous key and token in place.
    if (key.size() != 16 || token.empty()) return fail("login answer without session key or token");
    key_ = key;
    token_ = token;
    std::string hp = r->data.value("tcpHost", "");
    link_udp_ = false;
    // A non-empty udpHost takes precedence over tcpHost and also decides the transport that link()
    // uses, whichever one the login ran over.
    if (r->data.contains("udpHost") && !r->data.value("udpHost", "").empty()) {
        hp = r->data.value("udpHost", "");
        link_udp_ = true;
    }
    if (!split_host(hp, &link_host_, &link_port_)) return fail("login answer without a link server");
    // The login connection has done its work; link() opens its own to the address just stored.
    close();
    return true;
}

bool SimDevice::link() {
    if (!open(link_host_, link_port_, link_udp_)) return false;
    ojson m;
    m["devVersion"] = cfg_.fw_version;
    m["model"] = "1";
    auto r = request(1004, m);
    if (!r) return false;
    const int result = r->data.value("result", -1);
    if (result != 0) return fail("link refused with result " + std::to_string(result));
    // Accepts a number or its decimal text, so 30 and "30" both give 30. A missing member, an
    // empty text or one with other characters, such as "-5", gives 0.
    auto num = [&](const char *k) {
        auto it = r->data.find(k);
        if (it == r->data.end()) return 0;
        if (it->is_number_integer()) return it->get<int>();
        if (it->is_string()) {
            const std::string s = it->get<std::string>();
            return s.empty() || s.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoi(s);
        }
        return 0;
    };
    heartbeat_ = num("heartBeat");
    auth_interval_ = num("authInterval");
    return true;
}

bool SimDevice::answer(const Received &req, int result, const ojson &members) {
    ojson m = members;
    m["sequence"] = std::to_string(req.sequence());
    ojson full;
    full["sequence"] = m["sequence"];
    full["result"] = result;
    if (req.code == 2005 || req.code == 4003 || req.code == 4009) full["dscp"] = result == 0 ? "success" : "failed";
    // Copied last, so a member called "result" or "dscp" replaces the value set above while
    // keeping its place in the order.
    for (auto it = members.begin(); it != members.end(); ++it) full[it.key()] = it.value();
    return send(req.code - 1, full) >= 0;
}

std::optional<Received> SimDevice::receive(int wait_ms) {
    if (!kept_.empty()) {
        Received r = std::move(kept_.front());
        kept_.pop_front();
        return r;
    }
    return read_frame(wait_ms < 0 ? cfg_.wait_ms : wait_ms);
}

// Reads and discards whatever still arrives, since the end of the connection shows only once the
// pending data is gone. Frames received during this call are lost to receive(). False means only
// that no close was seen within the time.
bool SimDevice::closed_by_server(int wait_ms) {
    if (fd_ < 0) return true;
    const auto until = SteadyClock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms_left(until)) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            close();
            return true;
        }
    }
}

}  // namespace jyb_peer
