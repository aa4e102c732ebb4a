/*
 * Serves devices over TCP and UDP on two loopback address pairs, one for login and one for the
 * link, and gives the API its calls on them. Bytes go through a frame reader to on_frame, which
 * decrypts and checks them and passes them to on_login, on_answer or on_request. A login sealed
 * with the device's PIN creates a session key and token; a link request then ties a connection to
 * that session, and only then can API requests go out. Connections and sessions have no lock: they
 * belong to one io thread, and public methods reach them through Impl::run. Profiles, cuts and the
 * event handler have their own mutexes.
 */
#include "server.h"

#include <asio.hpp>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <future>
#include <set>

#include "cloud_frame.h"
#include "peer_crypto.h"
#include "seq_window.h"

namespace jyb_cloud {

using jyb_peer::ojson;
using json = nlohmann::json;

bool parse_loopback(const std::string &text, std::string *host, uint16_t *port, std::string *err) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        *err = text + ": expected 127.0.0.1:PORT";
        return false;
    }
    std::string h = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    if (h == "localhost") h = "127.0.0.1";
    asio::error_code ec;
    const auto a = asio::ip::make_address_v4(h, ec);
    if (ec || (a.to_uint() >> 24) != 127) {
        *err = text + ": only loopback addresses (127.0.0.0/8) are served";
        return false;
    }
    // At most five digits, so stoul cannot overflow; 70000 then fails the range test. Port 0
    // passes, and bind_pair lets the system choose the number.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(p) > 65535) {
        *err = text + ": bad port";
        return false;
    }
    *host = h;
    *port = static_cast<uint16_t>(std::stoul(p));
    return true;
}

namespace {

}  // namespace

// Short label of a frame code for the event stream. Codes not listed fall back on parity: on_frame
// takes only even codes from a device, and the server's own frames here carry odd ones.
const char *frame_summary(int code) {
    switch (code) {
        case 1000: return "heartbeat";
        case 1001: return "heartbeat answer";
        case 1002: return "login";
        case 1003: return "login answer";
        case 1004: return "link";
        case 1005: return "link answer";
        case 2002: return "query answer";
        case 2003: return "query";
        case 2004: return "command answer";
        case 2005: return "command";
        case 2006: return "status report";
        case 2008: return "alarm report";
        case 2010: return "fault report";
        case 2014: return "sub-device answer";
        case 2015: return "sub-device request";
        case 2024: return "check answer";
        case 2025: return "check";
        case 2026: return "upgrade result";
        case 2028: return "resource report";
        case 2030: return "resource setting answer";
        case 2031: return "resource setting";
        case 2032: return "event report";
        case 4000: return "profile version";
        case 4002: return "profile notice answer";
        case 4003: return "profile upgrade notice";
        case 4004: return "profile upgrade result";
        case 4006: return "log report";
        case 4008: return "log switch answer";
        case 4009: return "log switch";
        case 4010: return "start report (modules)";
        case 4012: return "module notice answer";
        case 4013: return "module upgrade notice";
        case 4014: return "module upgrade result";
        default: return (code % 2) ? "answer" : "report";
    }
}

namespace {

// Secrets never leave in history, events or logs.
ojson masked(ojson j) {
    for (const char *k : {"sessionKey", "token"})
        if (j.contains(k)) j[k] = "***";
    return j;
}

// A sequence text ("12") into a number; -1 when it is not 0..65535.
int seq_of(const ojson &inner) {
    // Gives 0 to 65535, or -1 for the value -1 itself, or -2 when the sequence is missing or
    // unreadable. A text "12" and a number 12 read alike; "70000" gives -2. on_login refuses both
    // negative results, on_frame only -2.
    auto s = inner.find("sequence");
    if (s == inner.end()) return -2;
    std::string t;
    if (s->is_string())
        t = s->get<std::string>();
    else if (s->is_number_integer())
        t = s->dump();
    else
        return -2;
    if (t == "-1") return -1;
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return -2;
    const long v = std::stol(t);
    return v > 65535 ? -2 : static_cast<int>(v);
}

// A number given as digits in a text or as a number.
std::optional<int64_t> num_of(const ojson &inner, const char *key) {
    // Nothing is returned for a missing key, another type or a malformed number, so callers choose
    // their own fallback. The limit of 10 characters, sign included, keeps stoll in range, and a
    // lone "-" is refused.
    auto s = inner.find(key);
    if (s == inner.end()) return std::nullopt;
    if (s->is_number_integer()) return s->get<int64_t>();
    if (!s->is_string()) return std::nullopt;
    const std::string t = s->get<std::string>();
    if (t.empty() || t.size() > 10) return std::nullopt;
    const bool neg = t[0] == '-';
    if (t.find_first_not_of("0123456789", neg ? 1 : 0) != std::string::npos || (neg && t.size() == 1))
        return std::nullopt;
    return std::stoll(t);
}

// A missing member and one that is not a text both give an empty text, so callers cannot tell them
// apart.
std::string text_of(const ojson &inner, const char *key) {
    auto s = inner.find(key);
    return s != inner.end() && s->is_string() ? s->get<std::string>() : std::string();
}

// Newer by 1..32767 in 16-bit arithmetic.
bool newer(int seq, int last) {
    // The mask makes the difference wrap: sequence 3 after 65534 gives 5 and counts as newer,
    // while the same number again gives 0 and does not.
    const int d = (seq - last) & 0xFFFF;
    return d >= 1 && d <= 32767;
}

// The name is joined to the files folder's path. Without a slash it cannot name another folder,
// and refusing a leading dot rules out "..". "fw_1.2.bin" passes.
bool safe_file_name(const std::string &n) {
    if (n.empty() || n.size() > 64 || n[0] == '.') return false;
    for (unsigned char c : n)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

struct Server::Impl {
    enum class Role { Login, Link };

    struct Session;

    // One TCP connection, or one UDP remote address treated as a connection. For UDP, tcp stays
    // null and peer holds the address to answer. Completion handlers hold a shared_ptr, so a Conn
    // can outlive its map entry; closed tells them to stop.
    struct Conn {
        uint64_t id = 0;
        Role role = Role::Login;
        bool udp = false;
        std::unique_ptr<asio::ip::tcp::socket> tcp;
        asio::ip::udp::endpoint peer;
        std::string peer_text;
        jyb_peer::FrameReader reader;
        int64_t last_rx = 0;
        bool closed = false;
        std::string device;  // known once a frame named it
        // Frames waiting for a TCP connection; the front one is being sent while writing is true.
        // UDP does not use it.
        std::deque<std::shared_ptr<std::string>> outq;
        bool writing = false;
        char rbuf[2048];
    };

    // A request sent to the device. result means something only once answered is true. Answered
    // entries stay in the list so that requests_json can show them.
    struct Pending {
        int code = 0, seq = 0;
        int64_t time = 0;
        bool answered = false;
        int result = 0;
    };

    // Requests the appliance answers through the module, and how long (seconds) one
    // may stay unanswered before another of its code is sent.
    static bool appliance_answers(int code) { return code == 2003 || code == 2005 || code == 2015 || code == 2031; }
    // Unit is seconds, compared with now_s().
    static constexpr int64_t kAnswerWaitS = 30;

    // What one login created. It outlives its link: closing the connection clears linked and link
    // but leaves the token in by_token, so the device can send a new link request without a new
    // login. A later login replaces the session.
    struct Session {
        std::string device, key, token;
        SeqWindow seqs;  // device sequences taken in this session
        // Last sequence the server used in this session. It starts at 0, so the first request
        // carries 1.
        int next_seq = 0;
        bool profile_offered = false;  // its own profile announced in this session
        bool linked = false;
        // Weak, so that the session does not keep a closed connection alive; lock() gives null
        // once it is gone.
        std::weak_ptr<Conn> link;
        int64_t db_session = 0;
        std::deque<Pending> pending;
    };

    Impl(Server &o, Store &s, ServerOptions op, ClockFn c, LogFn l)
        : owner(o), store(s), opt(std::move(op)), clock(std::move(c)), log(std::move(l)) {}

    Server &owner;
    Store &store;
    ServerOptions opt;
    ClockFn clock;
    LogFn log;
    EventFn events;
    // Guards events, because emit() runs on the io thread as well as on the thread that calls
    // download_progress().
    std::mutex events_mu;

    asio::io_context io;
    // Keeps io.run() from returning while no handler is waiting.
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    // Lets run() see that it is already on the io thread.
    std::thread::id io_id;
    std::atomic<bool> running{false};
    // Index 0 is the login server and 1 the link server, in all the paired arrays here.
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor[2];
    std::unique_ptr<asio::ip::udp::socket> udp[2];
    asio::ip::udp::endpoint udp_from[2];
    char udp_buf[2][65536];
    std::unique_ptr<asio::steady_timer> tick;
    uint64_t next_conn = 1;
    // TCP connections by id. Like udp_peers, the session maps and last_login_seq, it is touched
    // only on the io thread while the server runs.
    std::map<uint64_t, std::shared_ptr<Conn>> conns;
    std::map<std::string, std::shared_ptr<Conn>> udp_peers[2];
    // Two ways to the same sessions: by_token for arriving frames, by_device for API calls.
    // on_login changes both together.
    std::map<std::string, std::shared_ptr<Session>> by_token, by_device;
    // Newest device sequence known for each device. It is kept apart from the session so that a
    // login can be checked against the numbers of the one before.
    std::map<std::string, int> last_login_seq;
    // parsed tells a fresh map entry from a document that was refused, so a bad document is also
    // parsed only once.
    struct ParsedProfile {
        bool parsed = false;
        std::optional<Profile> profile;
        std::string why;
    };
    std::mutex profiles_mu;
    std::map<std::string, ParsedProfile> profiles;  // by document text
    // after is the byte count at which a download is cut, left how many more downloads are to be
    // cut.
    struct Cut {
        int64_t after = 0;
        int left = 0;
    };
    std::mutex cuts_mu;
    std::map<int64_t, Cut> cuts;  // by download, with the upgrade fault hooks only

    int64_t now_ms() { return clock(); }
    int64_t now_s() { return clock() / 1000; }

    template <typename F>
    auto run(F f) -> decltype(f()) {
        // Runs f on the io thread and waits for its result. When already on that thread it calls f
        // directly, since waiting for itself would never end; the same holds while the server is
        // not running, when no thread would take the task. A caller must not hold a lock that the
        // io thread may need.
        if (!running || std::this_thread::get_id() == io_id) return f();
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        // Capturing task by reference works because get() below keeps this stack frame alive until
        // the result is set.
        asio::post(io, [&task] { task(); });
        return fut.get();
    }

    void emit(const std::string &type, const json &obj) {
        // The handler runs with events_mu held, so it must not call set_event_handler() or
        // anything that emits on the same thread. While it runs on the io thread, no frame is
        // handled.
        std::lock_guard<std::mutex> l(events_mu);
        if (events) events(type, obj);
    }

    // ---- sockets ----------------------------------------------------------

    bool bind_pair(int idx, const std::string &host, uint16_t port, uint16_t *bound, std::string *err) {
        // This form throws on a bad address, so host must already be a valid IPv4 text.
        const auto addr = asio::ip::make_address_v4(host);
        // With port 0 the TCP port is chosen first and UDP takes the same number.
        for (int attempt = 0; attempt < 20; ++attempt) {
            asio::error_code ec;
            auto acc = std::make_unique<asio::ip::tcp::acceptor>(io);
            acc->open(asio::ip::tcp::v4(), ec);
            // Each step runs only if the one before succeeded, so ec keeps the first error for the
            // message.
            if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) acc->bind({addr, port}, ec);
            if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
            if (ec) {
                *err = "cannot listen on " + host + ":" + std::to_string(port) + " (TCP): " + ec.message();
                return false;
            }
            const uint16_t p = acc->local_endpoint().port();
            auto u = std::make_unique<asio::ip::udp::socket>(io);
            u->open(asio::ip::udp::v4(), ec);
            if (!ec) u->bind({addr, p}, ec);
            if (ec) {
                // The system chose a TCP number that UDP cannot have. Leaving this round destroys
                // the acceptor, which frees the number, and the next round gets a new choice. A
                // fixed port fails at once, as a retry would ask for the same one.
                if (port == 0) continue;
                *err = "cannot listen on " + host + ":" + std::to_string(port) + " (UDP): " + ec.message();
                return false;
            }
            // Stored only after both sockets are bound, so a failed call leaves the slots as they
            // were.
            acceptor[idx] = std::move(acc);
            udp[idx] = std::move(u);
            *bound = p;
            return true;
        }
        *err = "no port free for both TCP and UDP";
        return false;
    }

    void accept(int idx) {
        auto sock = std::make_unique<asio::ip::tcp::socket>(io);
        // Taken before the unique_ptr moves into the handler: sock may already be empty when the
        // other argument is evaluated. The socket object itself does not move.
        auto *raw = sock.get();
        acceptor[idx]->async_accept(*raw, [this, idx, s = std::move(sock)](asio::error_code ec) mutable {
            if (ec) {
                // An aborted accept means that stop() closed the acceptor; after other errors the
                // server goes on accepting.
                if (ec != asio::error::operation_aborted && running) accept(idx);
                return;
            }
            auto c = std::make_shared<Conn>();
            c->id = next_conn++;
            c->role = idx == 0 ? Role::Login : Role::Link;
            asio::error_code e2;
            auto ep = s->remote_endpoint(e2);
            c->peer_text = "tcp " + ep.address().to_string() + ":" + std::to_string(ep.port());
            c->tcp = std::move(s);
            c->last_rx = now_ms();
            conns[c->id] = c;
            read(c);
            accept(idx);
        });
    }

    void read(const std::shared_ptr<Conn> &c) {
        // One read at a time per connection, because they share rbuf; the next starts only after
        // drain() has used these bytes. The handler's copy of c keeps the buffer alive.
        c->tcp->async_read_some(asio::buffer(c->rbuf), [this, c](asio::error_code ec, std::size_t n) {
            // close() also ends the pending read, which then arrives here with an error that needs
            // no second close.
            if (c->closed) return;
            if (ec) {
                close(c, ec == asio::error::eof ? "closed by the device" : "read failed: " + ec.message());
                return;
            }
            c->last_rx = now_ms();
            c->reader.feed(std::string_view(c->rbuf, n));
            if (drain(c)) read(c);
        });
    }

    // One socket serves all UDP peers of a server. The sender's address and port pick the Conn,
    // which is made at the first datagram, so each peer has its own frame reader.
    void receive_udp(int idx) {
        udp[idx]->async_receive_from(
            asio::buffer(udp_buf[idx]), udp_from[idx], [this, idx](asio::error_code ec, std::size_t n) {
                if (ec) {
                    if (ec != asio::error::operation_aborted && running) receive_udp(idx);
                    return;
                }
                const std::string key =
                    udp_from[idx].address().to_string() + ":" + std::to_string(udp_from[idx].port());
                auto &peer = udp_peers[idx][key];
                if (!peer) {
                    peer = std::make_shared<Conn>();
                    peer->id = next_conn++;
                    peer->role = idx == 0 ? Role::Login : Role::Link;
                    peer->udp = true;
                    // Copied, because the next receive overwrites udp_from.
                    peer->peer = udp_from[idx];
                    peer->peer_text = "udp " + key;
                }
                // A copy of the pointer, not the map's own: drain() may close the peer, which
                // erases the map entry that the reference peer leads to.
                auto c = peer;
                c->last_rx = now_ms();
                c->reader.feed(std::string_view(udp_buf[idx], n));
                drain(c);
                receive_udp(idx);
            });
    }

    // Processes the whole frames held; false when the connection was closed.
    bool drain(const std::shared_ptr<Conn> &c) {
        // One read may hold several frames or only part of one. The loop handles whole frames
        // until the reader wants more bytes, and stops when a frame's handling closed the
        // connection, so that nothing after it is processed.
        std::string frame;
        for (;;) {
            switch (c->reader.next(&frame)) {
                case jyb_peer::FrameReader::Status::Frame:
                    on_frame(c, frame);
                    if (c->closed) return false;
                    break;
                case jyb_peer::FrameReader::Status::NeedMore:
                    return true;
                case jyb_peer::FrameReader::Status::Garbage:
                    close(c, "not a frame");
                    return false;
                case jyb_peer::FrameReader::Status::TooLong:
                    close(c, "more than 4096 bytes without a frame end");
                    return false;
            }
        }
    }

    void write(const std::shared_ptr<Conn> &c, std::string bytes) {
        if (c->closed) return;
        // asio does not copy the bytes, so the handler holds this shared buffer until the send has
        // ended.
        auto buf = std::make_shared<std::string>(std::move(bytes));
        if (c->udp) {
            const int idx = c->role == Role::Login ? 0 : 1;
            udp[idx]->async_send_to(asio::buffer(*buf), c->peer, [buf](asio::error_code, std::size_t) {});
            return;
        }
        // TCP frames are queued and sent one by one, because two overlapping async_write calls
        // could mix their bytes. A datagram is a unit of its own and needs no queue.
        c->outq.push_back(buf);
        if (!c->writing) write_next(c);
    }

    void write_next(const std::shared_ptr<Conn> &c) {
        // Sends the front of the queue and calls itself when done. writing falls back to false
        // only here, so write() starts a new chain just when none is running.
        if (c->outq.empty() || c->closed) {
            c->writing = false;
            return;
        }
        c->writing = true;
        auto buf = c->outq.front();
        asio::async_write(*c->tcp, asio::buffer(*buf), [this, c, buf](asio::error_code ec, std::size_t) {
            c->outq.pop_front();
            if (ec) {
                close(c, "write failed: " + ec.message());
                return;
            }
            write_next(c);
        });
    }

    // The one way a connection ends. A second call does nothing, because closed is set before
    // anything else. Callers must pass a shared_ptr of their own and not the one in the map, since
    // the entry is erased while c is still in use.
    void close(const std::shared_ptr<Conn> &c, const std::string &why) {
        if (c->closed) return;
        c->closed = true;
        log("close " + c->peer_text + (c->device.empty() ? "" : " device " + c->device) + ": " + why);
        if (c->udp) {
            const int idx = c->role == Role::Login ? 0 : 1;
            const std::string key = c->peer.address().to_string() + ":" + std::to_string(c->peer.port());
            udp_peers[idx].erase(key);
        } else {
            asio::error_code ec;
            c->tcp->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            c->tcp->close(ec);
            conns.erase(c->id);
        }
        // The device's link is gone: offline.
        if (!c->device.empty()) {
            auto s = by_device.find(c->device);
            // The device goes offline only if this was its current link. Closing its login
            // connection, or a link that has already been replaced, must not touch the state of
            // the new one.
            if (s != by_device.end() && s->second->link.lock() == c) {
                s->second->linked = false;
                s->second->link.reset();
                store.set_online(c->device, false, now_s());
                store.end_session(s->second->db_session, now_s());
                log("offline " + c->device);
                emit_device(c->device);
            }
        }
    }

    void check_timeouts() {
        // last_rx is in milliseconds, the options in seconds. With a heartbeat of 60 and a grace
        // of 30, a connection is closed once it has been silent for more than 90000 ms.
        const int64_t limit = (static_cast<int64_t>(opt.heartbeat_s) + opt.grace_s) * 1000;
        const int64_t now = now_ms();
        // Collected first and closed afterwards, because close() erases from the maps being
        // walked. UDP announces no disconnect, so silence is how a lost peer is noticed.
        std::vector<std::shared_ptr<Conn>> silent;
        for (auto &kv : conns)
            if (now - kv.second->last_rx > limit) silent.push_back(kv.second);
        for (auto &m : udp_peers)
            for (auto &kv : m)
                if (now - kv.second->last_rx > limit) silent.push_back(kv.second);
        for (auto &c : silent) close(c, "silent for more than " + std::to_string(limit / 1000) + " s");
    }

    void schedule_tick() {
        // Arms itself again once a second; a cancelled timer or a stopped server ends the chain.
        tick->expires_after(std::chrono::seconds(1));
        tick->async_wait([this](asio::error_code ec) {
            if (ec || !running) return;
            check_timeouts();
            schedule_tick();
        });
    }

    // ---- frames -----------------------------------------------------------

    void drop(const std::shared_ptr<Conn> &c, int code, const std::string &why) {
        // Ignores one frame and keeps the connection. Frames that cannot be parsed or decrypted
        // lead to close() instead.
        log("drop " + c->peer_text + (c->device.empty() ? "" : " device " + c->device) + " code " +
            std::to_string(code) + ": " + why);
    }

    // Puts one frame into the store, the log when verbose, and the event stream. All three take
    // the masked copy, so the session key and token are not in them. dir is "up" from the device
    // and "down" to it.
    void record(const std::string &device, const std::string &dir, int code, int seq, const ojson &inner) {
        const ojson data = masked(inner);
        const int64_t t = now_s();
        store.add_frame(device, t, dir, code, seq, data.dump());
        if (opt.verbose) log(dir + " " + device + " " + std::to_string(code) + " " + data.dump());
        emit("frame", json{{"device", device}, {"dir", dir}, {"code", code}, {"seq", seq},
                           {"data", json::parse(data.dump())}, {"time", t}, {"summary", frame_summary(code)}});
    }

    // Builds, checks and sends one server frame; false when it would not fit the module.
    bool send_frame(const std::shared_ptr<Conn> &c, const std::string &device, int code, const ojson &inner,
                    std::string_view key, std::string_view iv, std::string *why) {
        std::string plain = inner.dump();
        auto b64 = jyb_peer::seal(plain, key, iv);
        // Wiped before the result is tested, so the plain text, which holds the session key in a
        // login answer, is cleared on failure too.
        jyb_peer::wipe(plain);
        if (!b64) {
            *why = "cannot encrypt";
            return false;
        }
        std::string frame = jyb_peer::server_frame(code, *b64);
        // Checked before recording, so a frame that is not sent leaves no history entry.
        if (frame.size() >= jyb_peer::kMaxFrame) {
            *why = "frame of " + std::to_string(frame.size()) + " bytes exceeds the module's 4096";
            return false;
        }
        // Recorded first, so that the history holds every frame a device has seen.
        record(device, "down", code, seq_of(inner), inner);
        // True means handed to the socket or its queue, not that the device received it.
        write(c, std::move(frame));
        return true;
    }

    // Common members of an answer. The sequence is the request's own, sent back as text, and
    // result 0 stands for success.
    ojson answer_inner(int seq, const std::string &device, int result) {
        ojson o;
        o["sequence"] = std::to_string(seq);
        o["deviceId"] = device;
        o["time"] = now_s();
        o["result"] = result;
        return o;
    }

    // The checks run from the outside in: frame form, code, token, decryption, identity, sequence,
    // link. drop() ignores a frame and leaves the connection open, while close() ends it when the
    // content cannot be read at all.
    void on_frame(const std::shared_ptr<Conn> &c, const std::string &frame) {
        std::string why;
        auto outer = jyb_peer::parse_outer(frame, &why);
        if (!outer) {
            close(c, why);
            return;
        }
        const int code = outer->code;
        if (code % 2 != 0) {
            drop(c, code, "odd code from a device");
            return;
        }
        if (code == 1002) {
            on_login(c, *outer);
            return;
        }
        if (!outer->token) {
            drop(c, code, "no token");
            return;
        }
        // The token outside the encrypted part only selects the session; its key must then decrypt
        // the data, and the identity inside must match as well.
        auto it = by_token.find(*outer->token);
        if (it == by_token.end()) {
            drop(c, code, "token of no current session");
            return;
        }
        // A copy, so the session lives on through this call even if it is replaced in the maps.
        auto s = it->second;
        // From here close() can set the device offline and disconnect() can find this connection.
        c->device = s->device;
        auto plain = jyb_peer::unseal(outer->data, s->key, s->key);
        if (!plain) {
            close(c, "data does not decrypt with the session key (code " + std::to_string(code) + ")");
            return;
        }
        auto inner = ojson::parse(*plain, nullptr, false);
        jyb_peer::wipe(*plain);
        if (inner.is_discarded() || !inner.is_object()) {
            close(c, "decrypted data is not a JSON object");
            return;
        }
        // Heartbeats and link requests prove their session with the inner token, the others with
        // the inner deviceId.
        if (code == 1000 || code == 1004) {
            if (text_of(inner, "token") != s->token) {
                drop(c, code, "inner token is not the session's");
                return;
            }
        } else if (text_of(inner, "deviceId") != s->device) {
            drop(c, code, "inner deviceId is not the session's device");
            return;
        }
        const int seq = seq_of(inner);
        if (seq < -1) {
            drop(c, code, "no sequence");
            return;
        }
        if (c->role != Role::Link) {
            drop(c, code, "only the login request is taken on the login server");
            return;
        }
        // The code of an answer is one below that of its request: 2004 answers 2005. Answers are
        // matched with the pending list by sequence, which is the server's own number, so they do
        // not go through the window of device sequences.
        if (jyb_peer::is_server_request(code + 1)) {
            on_answer(c, s, code, seq, inner);
            return;
        }
        if (code != 1004 && !s->linked) {
            drop(c, code, "no link request yet");
            return;
        }
        if (code != 1004 && s->link.lock() != c) {
            drop(c, code, "not on the session's link");
            return;
        }
        // Last of the checks, because take() marks the number as seen: a frame dropped earlier
        // must not use it up.
        if (!s->seqs.take(seq)) {
            drop(c, code,
                 "sequence " + std::to_string(seq) + " replayed (highest " + std::to_string(s->seqs.highest()) + ")");
            return;
        }
        // Raises the mark for the next login to the highest number of this session. After a login
        // with 10 and frames up to 25, a login with 20 is refused and one with 26 is taken.
        last_login_seq[s->device] = s->seqs.highest();
        record(s->device, "up", code, seq, inner);
        on_request(c, s, code, seq, inner);
    }

    // Checks a login and replaces the device's session. The device is named outside the encrypted
    // data, because its PIN must be looked up before anything can be decrypted. A device that
    // passes gets a new key and token; one whose identity code differs gets an answer with result
    // 1 and no session.
    void on_login(const std::shared_ptr<Conn> &c, const jyb_peer::Outer &outer) {
        if (c->role != Role::Login) {
            drop(c, 1002, "login request on the link server");
            return;
        }
        if (!outer.device_id || outer.device_id->empty()) {
            close(c, "login without deviceId");
            return;
        }
        const std::string id = *outer.device_id;
        auto dev = store.device(id);
        if (!dev) {
            close(c, "login of unknown device " + (jyb_peer::plain_text(id, 64) ? id : std::string("(unprintable)")));
            return;
        }
        c->device = id;
        auto plain = jyb_peer::unseal(outer.data, jyb_peer::pin_key(dev->pin), jyb_peer::pin_iv(dev->pin));
        if (!plain) {
            close(c, "login data does not decrypt with the device's PIN");
            return;
        }
        auto inner = ojson::parse(*plain, nullptr, false);
        jyb_peer::wipe(*plain);
        if (inner.is_discarded() || !inner.is_object()) {
            close(c, "decrypted login data is not a JSON object");
            return;
        }
        // The outer deviceId is not encrypted, so it must agree with the one sealed under the PIN.
        if (text_of(inner, "deviceId") != id) {
            drop(c, 1002, "inner deviceId differs from the frame's");
            return;
        }
        const int seq = seq_of(inner);
        if (seq < 0) {
            drop(c, 1002, "no sequence");
            return;
        }
        // Sequence 0 is a device that restarted; anything else must be new.
        auto last = last_login_seq.find(id);
        // Nothing is compared at the first login since the server object was made, because the map
        // is then empty for the device. With 25 as the last number, 25 and 24 are refused while 26
        // and 0 pass.
        if (seq != 0 && last != last_login_seq.end() && !newer(seq, last->second)) {
            drop(c, 1002, "sequence " + std::to_string(seq) + " replayed (last " + std::to_string(last->second) + ")");
            return;
        }
        last_login_seq[id] = seq;
        record(id, "up", 1002, seq, inner);
        std::string key = jyb_peer::pin_key(dev->pin).data() ? std::string(jyb_peer::pin_key(dev->pin)) : "";
        std::string iv(jyb_peer::pin_iv(dev->pin));
        int result = 0;
        // An empty code in the store turns this check off.
        if (!dev->kxup.empty() && text_of(inner, "devKXUP") != dev->kxup) {
            result = 1;
            log("login refused " + id + ": identity code differs");
        }
        ojson a;
        a["sequence"] = std::to_string(seq);
        a["deviceId"] = id;
        a["time"] = now_s();
        a["result"] = result;
        std::shared_ptr<Session> s;
        if (result == 0) {
            s = std::make_shared<Session>();
            s->device = id;
            s->key = jyb_peer::random_text(16);
            s->token = jyb_peer::random_text(16);
            // The login's own number counts as seen, so the session's frames cannot use it again.
            s->seqs.reset(seq);
            a["sessionKey"] = s->key;
            a["token"] = s->token;
            // link_port_ is the port really bound, which differs from the option when that is 0.
            // udpHost is added only for a device that logged in over UDP.
            a["tcpHost"] = opt.link_host + ":" + std::to_string(owner.link_port_);
            if (c->udp) a["udpHost"] = opt.link_host + ":" + std::to_string(owner.link_port_);
        }
        std::string err;
        // Sealed with the PIN's key, since the device learns the session key only from this
        // answer.
        if (!send_frame(c, id, 1003, a, key, iv, &err)) log("login answer for " + id + " not sent: " + err);
        jyb_peer::wipe(key);
        jyb_peer::wipe(iv);
        if (result != 0) return;
        // The new session replaces the device's old one.
        auto old = by_device.find(id);
        if (old != by_device.end()) {
            auto o = old->second;
            // Must come before the wipe below, because the token is the map's key.
            by_token.erase(o->token);
            // Done while by_device still leads to the old session: close() finds it there and
            // marks the device offline. With the new session already in place it would not
            // recognise the link.
            if (auto l = o->link.lock()) close(l, "replaced by a new login");
            store.end_session(o->db_session, now_s());
            jyb_peer::wipe(o->key);
            jyb_peer::wipe(o->token);
        }
        s->db_session = store.start_session(id, now_s(), c->udp ? "udp" : "tcp");
        by_token[s->token] = s;
        by_device[id] = s;
        log("login " + id + " over " + (c->udp ? "udp" : "tcp"));
    }

    void on_answer(const std::shared_ptr<Conn> &c, const std::shared_ptr<Session> &s, int code, int seq,
                   const ojson &inner) {
        // Marks the first open request with this code and sequence. A second answer to the same
        // request finds none and is dropped. A missing or unreadable result counts as -1, so it is
        // not taken for success.
        for (auto &p : s->pending) {
            if (p.code == code + 1 && p.seq == seq && !p.answered) {
                p.answered = true;
                p.result = static_cast<int>(num_of(inner, "result").value_or(-1));
                record(s->device, "up", code, seq, inner);
                // A refused upgrade notice ends its download record.
                if (code == 4002 && p.result != 0) finish(s->device, "profile", "", p.result, false);
                // Firmware and module upgrades share request 4013, so this answer does not tell
                // which was refused; the last argument makes finish() try both kinds.
                if (code == 4012 && p.result != 0) finish(s->device, "firmware", "", p.result, true);
                return;
            }
        }
        drop(c, code, "answer to no open request (sequence " + std::to_string(seq) + ")");
    }

    void finish(const std::string &device, const std::string &kind, const std::string &module, int result,
                bool any_module_kind) {
        // Ends a download record and applies its outcome. Without a matching record nothing
        // happens. The event has the same members as the one from download_progress().
        auto d = store.finish_download(device, kind, module, result);
        if (!d && any_module_kind) d = store.finish_download(device, "module", module, result);
        if (!d) return;
        log("upgrade " + device + " " + d->kind + " " + d->file + " result " + std::to_string(result));
        // An offered profile has a record without a file name, because it is already the device's
        // own; only its version is stored then.
        if (d->kind == "profile" && result == 0 && !d->file.empty()) {
            // The device now runs this profile: commands are built from it.
            std::ifstream f(opt.files_dir + "/" + d->file);
            std::string doc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // Parsed again, because the file may have changed since upgrade() checked it.
            if (parse_profile(doc, nullptr)) store.set_profile(device, doc);
        }
        if (d->kind == "profile" && result == 0) store.set_profile_version(device, d->version);
        emit("upgrade", json{{"device", device}, {"kind", d->kind}, {"file", d->file}, {"sent", d->sent},
                             {"size", d->size}, {"result", result}});
        emit_device(device);
    }

    void on_request(const std::shared_ptr<Conn> &c, const std::shared_ptr<Session> &s, int code, int seq,
                    const ojson &inner) {
        const std::string &id = s->device;
        // The answer is prepared with result 0, the cases add to it or change it, and one send at
        // the end covers them all.
        ojson a = answer_inner(seq, id, 0);
        bool offer = false;
        switch (code) {
            case 1004: {
                // Closed before the new link is stored, because close() clears linked and link
                // when the old connection is still the session's. In the other order the device
                // would miss its offline step.
                if (auto old = s->link.lock(); old && old != c) close(old, "replaced by a new link");
                s->linked = true;
                s->link = c;
                const std::string v = text_of(inner, "devVersion");
                if (!v.empty() && jyb_peer::plain_text(v, 32)) store.set_fw_version(id, v);
                a["heartBeat"] = opt.heartbeat_s;
                a["authInterval"] = opt.auth_interval_ms;
                store.set_online(id, true, now_s());
                log("online " + id);
                break;
            }
            case 1000:
                store.set_online(id, true, now_s());
                break;
            case 4000: {
                const std::string v = text_of(inner, "profileVersion");
                if (jyb_peer::plain_text(v, 32)) store.set_profile_version(id, v);
                // Only noted here, so that the answer goes out before the server's own request
                // 4003.
                offer = true;
                break;
            }
            case 4010: {
                // Keeps only entries with a text as name. The list is stored as JSON text, which
                // device_obj() parses again.
                json mods = json::array();
                if (auto m = inner.find("modules"); m != inner.end() && m->is_array())
                    for (const auto &e : *m)
                        if (e.is_object() && e.contains("name") && e["name"].is_string())
                            mods.push_back({{"name", e["name"]}, {"version", e.value("version", "")}});
                store.set_modules(id, mods.dump());
                // The entry named 8710BN gives the version shown as the device's firmware; a link
                // request can set the same field.
                for (const auto &e : mods)
                    if (e["name"] == "8710BN" && e["version"].is_string()) store.set_fw_version(id, e["version"]);
                break;
            }
            case 4004: {
                // Without a readable status the upgrade ends as -1, not as 0, which would store
                // the profile.
                const int st = static_cast<int>(num_of(inner, "status").value_or(-1));
                finish(id, "profile", "", st, false);
                break;
            }
            case 4014: {
                const int st = static_cast<int>(num_of(inner, "status").value_or(-1));
                const std::string name = text_of(inner, "moduleName");
                // A report without a module name is about the firmware too, the same name that
                // upgrade() stores for that kind.
                if (name.empty() || name == "8710BN")
                    finish(id, "firmware", "", st, false);
                else
                    finish(id, "module", name, st, false);
                if (st == 0 && !name.empty() && name != "8710BN") {
                    // The module reports its new version at its next start.
                }
                break;
            }
            case 2006:
            case 2028:
                take_values(id, inner, code == 2006);
                break;
            case 2012:
            case 2016:
            case 2018:
            case 2020:
                // Sent back so that the device can match the answer; text that is not plain or too
                // long is replaced by an empty one.
                a["subDeviceId"] = jyb_peer::plain_text(text_of(inner, "subDeviceId"), 64)
                                       ? text_of(inner, "subDeviceId")
                                       : std::string();
                break;
            case 1002:
                break;
            default:
                // These reports need nothing beyond the history entry that on_frame has made, so
                // they are confirmed with result 0.
                if (!(code == 2008 || code == 2010 || code == 2022 || code == 2026 || code == 2032 || code == 3000 ||
                      code == 3002 || code == 4006))
                    a["result"] = 38;  // a request this cloud does not know
                break;
        }
        std::string err;
        if (!send_frame(c, id, code + 1, a, s->key, s->key, &err)) log("answer " + std::to_string(code + 1) + ": " + err);
        if (offer) offer_profile(s, text_of(inner, "profileVersion"));
        if (code == 1004 || code == 4010 || code == 4000) emit_device(id);
    }

    // A module repeats its profile version report while it has no profile:
    // the device's own profile is announced to it, once a session, when the
    // document names its version and the module reports another one.
    void offer_profile(const std::shared_ptr<Session> &s, const std::string &reported) {
        // Tells the module where to fetch its profile, with a download record as upgrade() makes.
        // own_profile() gives nothing for a document without a usable version, and then no offer
        // is made.
        if (s->profile_offered) return;
        auto own = owner.own_profile(s->device);
        if (!own || own->version == reported) return;
        // Set before the attempt, so one that fails is not repeated at each version report; a new
        // login starts with the flag cleared.
        s->profile_offered = true;
        const std::string base = profiles_base_url();
        if (base.empty()) return;
        DownloadRow d;
        d.device = s->device;
        d.kind = "profile";
        d.version = own->version;
        d.size = static_cast<int64_t>(own->doc.size());
        d.time = now_s();
        // Stored before the request is built, because the URL carries the record's number.
        const int64_t dl = store.add_download(d);
        ojson lp;
        lp["latestVersion"] = own->version;
        lp["profileUrl"] = base + s->device + ".json?dl=" + std::to_string(dl);
        lp["profileMd5"] = jyb_peer::md5_hex(own->doc);
        ojson req;
        req["latestProfile"] = lp;
        log("profile version " + own->version + " offered to " + s->device + " (it reports " +
            (jyb_peer::plain_text(reported, 32) ? reported : std::string("an unreadable one")) + ")");
        const CallResult r = send_request(s->device, 4003, req);
        // The request did not go out, so the record is ended with -1 and does not stay open.
        if (r.status != 202)
            store.finish_download(s->device, "profile", "", -1);
        else if (r.body.contains("seq") && r.body["seq"].is_number_integer())
            store.set_download_seq(dl, r.body["seq"].get<int>());
    }

    // "http://127.0.0.1:PORT/files/" gives "http://127.0.0.1:PORT/profiles/".
    std::string profiles_base_url() const {
        const std::string &f = opt.files_base_url;
        const std::string tail = "/files/";
        // A base URL with another ending, or an empty one, gives an empty text, and
        // offer_profile() then stops.
        if (f.size() < tail.size() || f.compare(f.size() - tail.size(), tail.size(), tail) != 0) return {};
        return f.substr(0, f.size() - tail.size()) + "/profiles/";
    }

    // Stores the values of a status or resource report. Both have the same shape under different
    // names: an array of groups, each with an array of name and value pairs. Broken groups and
    // entries are skipped one by one, so the rest of the report still counts.
    void take_values(const std::string &id, const ojson &inner, bool status) {
        std::string why;
        auto prof = owner.profile_of(id, &why);
        const char *arr = status ? "statusSerials" : "resourceSerials";
        const char *sub = status ? "statusSerial" : "resourceSerial";
        const char *nk = status ? "statusName" : "resourceName";
        const char *vk = status ? "curStatusValue" : "resourceInfo";
        auto groups = inner.find(arr);
        if (groups == inner.end() || !groups->is_array()) return;
        for (const auto &g : *groups) {
            if (!g.is_object() || !g.contains(sub) || !g[sub].is_array()) continue;
            for (const auto &e : g[sub]) {
                if (!e.is_object() || !e.contains(nk) || !e[nk].is_string() || !e.contains(vk)) continue;
                const std::string name = e[nk].get<std::string>();
                json v = json::parse(e[vk].dump());
                // With a profile, unknown names and values that do not fit are left out, and the
                // others are converted: "1" for a switch is stored as true. Without a profile the
                // value is stored as it came.
                if (prof) {
                    const DataPoint *dp = prof->find(name);
                    if (!dp) continue;
                    auto rv = reported_value(*dp, v);
                    if (!rv) continue;
                    v = *rv;
                }
                store.set_datapoint(id, name, v.dump(), now_s());
            }
        }
        emit_device(id);
    }

    // ---- API side ----------------------------------------------------------

    json device_obj(const DeviceRow &d) {
        // Stored text that is not JSON becomes an empty list, so callers get an array instead of a
        // discarded value.
        json mods = json::parse(d.modules, nullptr, false);
        if (mods.is_discarded()) mods = json::array();
        auto s = by_device.find(d.id);
        // Taken from the live session, not from the store. It reads by_device, so while the server
        // runs this method must be called on the io thread.
        const bool on = s != by_device.end() && s->second->linked && s->second->link.lock() != nullptr;
        return json{{"id", d.id},
                    {"name", d.name},
                    {"kxup", d.kxup},
                    {"online", on},
                    {"last_seen", d.last_seen ? json(*d.last_seen) : json(nullptr)},
                    {"fw_version", d.fw_version},
                    {"profile_version", d.profile_version},
                    {"modules", mods}};
    }

    void emit_device(const std::string &id) {
        auto d = store.device(id);
        if (d) emit("device", device_obj(*d));
    }

    // Sends one request on the device's link and returns at once: 202 means sent, and the outcome
    // appears later in pending. 404 is an unknown device, 409 one that is offline or still busy,
    // 400 a frame that cannot be built. Must run on the io thread.
    CallResult send_request(const std::string &device, int code, const ojson &members) {
        if (!store.device(device)) return CallResult::error(404, "no device " + device);
        auto it = by_device.find(device);
        std::shared_ptr<Conn> link;
        if (it != by_device.end() && it->second->linked) link = it->second->link.lock();
        if (!link) return CallResult::error(409, "device " + device + " is offline");
        auto s = it->second;
        // The module keeps one open request of each code and answers with the newest
        // one's sequence: while the appliance has not answered a request, a second one
        // of the same code would take the first's answer and lose its own. Such a
        // request waits for the answer, or for kAnswerWaitS seconds.
        if (appliance_answers(code)) {
            // A request sent at second 100 blocks another of its code through second 129; at 130
            // the next may go even without an answer.
            for (const auto &p : s->pending)
                if (p.code == code && !p.answered && now_s() - p.time < kAnswerWaitS)
                    return CallResult::error(409, "request " + std::to_string(code) + " to " + device +
                                                      " still waits for its answer (sequence " +
                                                      std::to_string(p.seq) + ")");
        }
        // The number after 65535 wraps to 0, which is skipped, so it goes on with 1.
        s->next_seq = (s->next_seq + 1) & 0xFFFF;
        if (s->next_seq == 0) s->next_seq = 1;
        ojson in;
        in["sequence"] = std::to_string(s->next_seq);
        in["deviceId"] = device;
        in["time"] = now_s();
        // Added after the common members, so one of the same name would replace theirs.
        for (auto m = members.begin(); m != members.end(); ++m) in[m.key()] = m.value();
        std::string err;
        if (!send_frame(link, device, code, in, s->key, s->key, &err)) return CallResult::error(400, err);
        // Added only after a successful send, so a failed one does not block its code. Beyond 64
        // entries the oldest goes, and a late answer to it is dropped as unmatched.
        s->pending.push_back({code, s->next_seq, now_s(), false, 0});
        while (s->pending.size() > 64) s->pending.pop_front();
        log("request " + std::to_string(code) + " to " + device + " sequence " + std::to_string(s->next_seq));
        return {202, json{{"seq", s->next_seq}}};
    }
};

// Impl gets a reference to this object for the bound link port and the profile lookups, so it must
// not outlive it.
Server::Server(Store &store, ServerOptions opt, ClockFn clock, LogFn log)
    : impl_(std::make_unique<Impl>(*this, store, std::move(opt), std::move(clock), std::move(log))) {}

Server::~Server() { stop(); }

void Server::set_event_handler(EventFn fn) {
    // The lock waits for a running emit(), so once this returns the old handler is no longer
    // called.
    std::lock_guard<std::mutex> l(impl_->events_mu);
    impl_->events = std::move(fn);
}

// Takes no lock, so it must not overlap with upgrade() or a profile offer, which read the URL.
void Server::set_files_base_url(std::string url) { impl_->opt.files_base_url = std::move(url); }

// Binds both address pairs, then arms the first handlers and starts the io thread. A false result
// comes with the reason in *err, and no thread runs then.
bool Server::start(std::string *err) {
    auto &m = *impl_;
    if (m.opt.heartbeat_s < 1 || m.opt.heartbeat_s > 65535) {
        *err = "heartbeat must be 1 to 65535 s";
        return false;
    }
    if (!m.bind_pair(0, m.opt.login_host, m.opt.login_port, &login_port_, err)) return false;
    if (!m.bind_pair(1, m.opt.link_host, m.opt.link_port, &link_port_, err)) return false;
    // Clears online marks left in the store; no device has a session yet.
    m.store.all_offline();
    m.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m.io.get_executor());
    m.tick = std::make_unique<asio::steady_timer>(m.io);
    for (int i = 0; i < 2; ++i) {
        m.accept(i);
        m.receive_udp(i);
    }
    m.schedule_tick();
    // Set before the thread starts, because the tick handler ends its chain when it finds this
    // false.
    m.running = true;
    m.thread = std::thread([&m] {
        m.io_id = std::this_thread::get_id();
        m.io.run();
    });
    return true;
}

// Closes sockets on the io thread, then ends that thread. A second call returns at once, so the
// destructor may follow an explicit stop. It must not be called on the io thread, for example from
// the event handler, because a thread cannot join itself.
void Server::stop() {
    auto &m = *impl_;
    if (!m.running) return;
    m.run([&m] {
        for (int i = 0; i < 2; ++i) {
            asio::error_code ec;
            if (m.acceptor[i]) m.acceptor[i]->close(ec);
            if (m.udp[i]) m.udp[i]->close(ec);
        }
        m.tick->cancel();
        // Copied first, because close() erases from conns.
        std::vector<std::shared_ptr<Impl::Conn>> all;
        for (auto &kv : m.conns) all.push_back(kv.second);
        for (auto &c : all) m.close(c, "server stops");
        return 0;
    });
    // Only now, since run() above needs it true to hand its work to the io thread.
    m.running = false;
    m.work.reset();
    m.io.stop();
    if (m.thread.joinable()) m.thread.join();
    // Only TCP connections were closed one by one above; this also covers devices linked over UDP.
    m.store.all_offline();
}

void Server::check_timeouts() {
    // Does at once what the tick does each second. Silence is measured with the clock passed to
    // the constructor.
    impl_->run([this] {
        impl_->check_timeouts();
        return 0;
    });
}

std::size_t Server::connections() {
    // Counts TCP connections and UDP peers of both servers, including those that have not named a
    // device.
    return impl_->run([this] {
        std::size_t n = impl_->conns.size();
        for (auto &m : impl_->udp_peers) n += m.size();
        return n;
    });
}

bool Server::online(const std::string &device) {
    return impl_->run([&] {
        auto it = impl_->by_device.find(device);
        return it != impl_->by_device.end() && it->second->linked && it->second->link.lock() != nullptr;
    });
}

std::size_t Server::disconnect(const std::string &device) {
    return impl_->run([&] {
        // Gathers the connections before closing them, because close() changes the maps. Login
        // connections of the device count as well. The session's token stays valid, so the device
        // may link again.
        std::vector<std::shared_ptr<Impl::Conn>> found;
        for (auto &kv : impl_->conns)
            if (kv.second->device == device) found.push_back(kv.second);
        for (auto &m : impl_->udp_peers)
            for (auto &kv : m)
                if (kv.second->device == device) found.push_back(kv.second);
        for (auto &c : found) impl_->close(c, "disconnected through the API");
        return found.size();
    });
}

std::optional<Profile> Server::profile_of(const std::string &device, std::string *why) {
    auto d = impl_->store.device(device);
    if (!d) {
        if (why) *why = "no device " + device;
        return std::nullopt;
    }
    // A device without a profile of its own uses the default. The reference may lead into d, so d
    // has to stay alive while doc is used.
    const std::string &doc = d->profile.empty() ? impl_->opt.default_profile : d->profile;
    if (doc.empty()) {
        if (why) *why = "device " + device + " has no profile";
        return std::nullopt;
    }
    // Every report is read with its device's profile: each document is parsed once.
    std::lock_guard<std::mutex> l(impl_->profiles_mu);
    // The document's text is the key, so a device that gets a new profile simply finds another
    // entry, and devices with the same text share one.
    auto &cached = impl_->profiles[doc];
    if (!cached.parsed) {
        cached.profile = parse_profile(doc, &cached.why);
        cached.parsed = true;
    }
    if (!cached.profile && why) *why = cached.why;
    // Returns a copy, so the caller can use it after the lock is released.
    return cached.profile;
}

// Gives the document and its version, if that can be announced to a module. The default profile
// counts as the device's own when it has none. "12" is accepted, while "012", a number 12 and an
// empty version are not.
std::optional<Server::OwnProfile> Server::own_profile(const std::string &device) {
    auto d = impl_->store.device(device);
    if (!d) return std::nullopt;
    const std::string &doc = d->profile.empty() ? impl_->opt.default_profile : d->profile;
    if (doc.empty() || !profile_of(device, nullptr)) return std::nullopt;
    const json j = json::parse(doc, nullptr, false);
    if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return std::nullopt;
    const std::string v = j["version"].get<std::string>();
    // What the module keeps (3 characters); a version starting with "0" means none to it.
    if (v.empty() || v[0] == '0' || !jyb_peer::plain_text(v, 3)) return std::nullopt;
    return OwnProfile{doc, v};
}

std::optional<json> Server::device_json(const std::string &id, bool with_datapoints) {
    auto d = impl_->store.device(id);
    if (!d) return std::nullopt;
    // Only the online state needs the io thread; the profile and the stored values are read on the
    // caller's thread.
    json o = impl_->run([&] { return impl_->device_obj(*d); });
    if (!with_datapoints) return o;
    json dps = json::array();
    auto prof = profile_of(id, nullptr);
    auto values = impl_->store.datapoints(id);
    if (prof) {
        for (const auto &dp : prof->points) {
            json e = describe(dp);
            // Values are joined to the profile by name. A data point without a stored value has no
            // "value" member, and stored names that are not in the profile do not appear.
            for (const auto &v : values)
                if (v.name == dp.name) {
                    e["value"] = json::parse(v.value, nullptr, false);
                    e["updated"] = v.updated;
                }
            dps.push_back(e);
        }
    }
    o["datapoints"] = dps;
    return o;
}

json Server::devices_json() {
    // Rows are read first, so a single trip to the io thread covers the online state of all
    // devices.
    auto rows = impl_->store.devices();
    return impl_->run([&] {
        json arr = json::array();
        for (const auto &d : rows) arr.push_back(impl_->device_obj(d));
        return json{{"devices", arr}};
    });
}

json Server::requests_json(const std::string &id) {
    // Newest request first, with a null result until the answer arrives. The list belongs to the
    // session, so it is empty for an unknown device and starts afresh after each login.
    return impl_->run([&] {
        json arr = json::array();
        auto it = impl_->by_device.find(id);
        if (it != impl_->by_device.end())
            for (auto p = it->second->pending.rbegin(); p != it->second->pending.rend(); ++p)
                arr.push_back({{"code", p->code},
                               {"seq", p->seq},
                               {"time", p->time},
                               {"answered", p->answered},
                               {"result", p->answered ? json(p->result) : json(nullptr)}});
        return json{{"requests", arr}};
    });
}

CallResult Server::send_request(const std::string &device, int code, const ojson &members) {
    // Refuses codes the server may not send, then lets the io thread do the work.
    if (!jyb_peer::is_server_request(code)) return CallResult::error(400, "not a server request code");
    return impl_->run([&] { return impl_->send_request(device, code, members); });
}

namespace {

// serialId: 0..255, default 0.
std::optional<int> serial_of(const json &body, std::string *why) {
    if (!body.contains("serialId")) return 0;
    const auto &v = body["serialId"];
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) {
        *why = "serialId must be 0 to 255";
        return std::nullopt;
    }
    return static_cast<int>(v.get<int64_t>());
}

}  // namespace

// Turns {"set":{"NAME":value}} into request 2005. All values are checked before anything is sent,
// so one bad value means that none is set.
CallResult Server::command(const std::string &device, const json &body) {
    if (!impl_->store.device(device)) return CallResult::error(404, "no device " + device);
    std::string why;
    if (!body.is_object() || !body.contains("set") || !body["set"].is_object() || body["set"].empty())
        return CallResult::error(400, "expected {\"set\":{\"NAME\":value,...}}");
    auto serial = serial_of(body, &why);
    if (!serial) return CallResult::error(400, why);
    auto prof = profile_of(device, &why);
    if (!prof) return CallResult::error(400, why);
    ojson cmd = ojson::array();
    // json keeps its keys sorted, so the commands go out in the order of their names, not in that
    // of the body.
    for (auto it = body["set"].begin(); it != body["set"].end(); ++it) {
        const DataPoint *dp = prof->find(it.key());
        if (!dp) return CallResult::error(400, "no data point " + it.key() + " in the device's profile");
        auto p = command_param(*dp, it.value(), &why);
        if (!p) return CallResult::error(400, why);
        ojson e;
        e["cmdName"] = dp->name;
        // A text for each type: true becomes "1" and 25 becomes "25".
        e["cmdParam"] = *p;
        cmd.push_back(e);
    }
    ojson m;
    m["serialId"] = std::to_string(*serial);
    m["cmd"] = cmd;
    auto r = send_request(device, 2005, m);
    if (r.status == 202) r.body["serialId"] = *serial;
    return r;
}

// Like command(), with request 2031 and the values in resource form: the number 25 stays a bare
// number and true becomes the text "true". The entries form one group under the serial number.
CallResult Server::resource(const std::string &device, const json &body) {
    if (!impl_->store.device(device)) return CallResult::error(404, "no device " + device);
    std::string why;
    if (!body.is_object() || !body.contains("set") || !body["set"].is_object() || body["set"].empty())
        return CallResult::error(400, "expected {\"serialId\":N,\"set\":{\"NAME\":value,...}}");
    auto serial = serial_of(body, &why);
    if (!serial) return CallResult::error(400, why);
    auto prof = profile_of(device, &why);
    if (!prof) return CallResult::error(400, why);
    ojson list = ojson::array();
    for (auto it = body["set"].begin(); it != body["set"].end(); ++it) {
        const DataPoint *dp = prof->find(it.key());
        if (!dp) return CallResult::error(400, "no data point " + it.key() + " in the device's profile");
        auto v = resource_info(*dp, it.value(), &why);
        if (!v) return CallResult::error(400, why);
        ojson e;
        e["resourceName"] = dp->name;
        // Passed through text to get from the sorted JSON type to the ordered one.
        e["resourceInfo"] = ojson::parse(v->dump());
        list.push_back(e);
    }
    ojson g;
    g["serialId"] = std::to_string(*serial);
    g["resourceSerial"] = list;
    ojson m;
    m["resourceSerials"] = ojson::array({g});
    return send_request(device, 2031, m);
}

// An unknown device is not tested here; send_request() answers that with 404. The level defaults
// to ALL and is sent also when the log is switched off.
CallResult Server::log_switch(const std::string &device, const json &body) {
    if (!body.is_object() || !body.contains("enable") || !body["enable"].is_boolean())
        return CallResult::error(400, "expected {\"enable\":true|false}");
    std::string level = "ALL";
    if (body.contains("level")) {
        if (!body["level"].is_string()) return CallResult::error(400, "level must be a text");
        level = body["level"].get<std::string>();
        static const std::set<std::string> ok{"ERROR", "WARN", "INFO", "DEBUG", "ALL"};
        if (!ok.count(level)) return CallResult::error(400, "level must be ERROR, WARN, INFO, DEBUG or ALL");
    }
    ojson m;
    m["switch"] = body["enable"].get<bool>() ? "Y" : "N";
    m["logLevel"] = level;
    return send_request(device, 4009, m);
}

// Announces a file to the device, which then fetches it by URL. All checks come before the
// download record, and the record before the request, because the URL contains its number. A 202
// means only that the notice was sent; finish() ends the record later.
CallResult Server::upgrade(const std::string &device, const json &body) {
    auto &m = *impl_;
    if (!m.store.device(device)) return CallResult::error(404, "no device " + device);
    if (m.opt.files_dir.empty() || m.opt.files_base_url.empty())
        return CallResult::error(400, "no files folder (--files) or HTTP server");
    if (!body.is_object()) return CallResult::error(400, "expected a JSON object");
    const std::string kind = body.value("kind", ""), file = body.value("file", ""),
                      version = body.value("version", ""), module = body.value("module", "");
    if (kind != "firmware" && kind != "profile" && kind != "module")
        return CallResult::error(400, "kind must be firmware, profile or module");
    if (!safe_file_name(file)) return CallResult::error(400, "file must be a plain name inside the files folder");
    const std::size_t vmax = kind == "profile" ? 3 : 15;
    if (version.empty() || !jyb_peer::plain_text(version, vmax))
        return CallResult::error(400, "version must be 1 to " + std::to_string(vmax) + " plain characters");
    // 8710BN is the name stored for the firmware itself, which has its own kind.
    if (kind == "module" && (module.empty() || !jyb_peer::plain_text(module, 7) || module == "8710BN"))
        return CallResult::error(400, "module must name a registered module (1 to 7 characters)");
    const std::string path = m.opt.files_dir + "/" + file;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder is not a regular file and is
    // refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return CallResult::error(400, "no file " + file + " in the files folder");
    auto md5 = jyb_peer::md5_file_hex(path);
    if (!md5) return CallResult::error(400, "cannot read " + file);
    // Test hooks: a wrong digest announced, connections cut after some bytes.
    Impl::Cut cut;
    if (body.contains("md5") || body.contains("cut_after") || body.contains("cuts")) {
        if (!m.opt.upgrade_faults) return CallResult::error(400, "md5, cut_after and cuts need serve --upgrade-faults");
        if (body.contains("md5")) {
            if (!body["md5"].is_string() || body["md5"].get<std::string>().empty() ||
                !jyb_peer::plain_text(body["md5"].get<std::string>(), 64))
                return CallResult::error(400, "md5 must be 1 to 64 plain characters");
            md5 = body["md5"].get<std::string>();
        }
        if (body.contains("cut_after")) {
            // The cut must lie below the file's size, so at least one byte is left unsent.
            if (!body["cut_after"].is_number_integer() || body["cut_after"].get<int64_t>() < 0 ||
                body["cut_after"].get<int64_t>() >= static_cast<int64_t>(st.st_size))
                return CallResult::error(400, "cut_after must be a byte count below the file's size");
            cut.after = body["cut_after"].get<int64_t>();
            // One download is cut unless "cuts" gives another number below.
            cut.left = 1;
        }
        if (body.contains("cuts")) {
            if (!body.contains("cut_after") || !body["cuts"].is_number_integer() || body["cuts"].get<int64_t>() < 1 ||
                body["cuts"].get<int64_t>() > 1000000)
                return CallResult::error(400, "cuts must be 1 to 1000000, with cut_after");
            cut.left = body["cuts"].get<int>();
        }
    }
    if (kind == "profile") {
        std::ifstream f(path);
        std::string doc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::string why;
        // Refused here, so that the device is not told to fetch a profile it cannot read.
        if (!parse_profile(doc, &why)) return CallResult::error(400, "not a profile the module can read: " + why);
    }
    // Tested before the record is made, so an offline device leaves none behind. The device can
    // still go offline before the send, which the status test further down handles.
    if (!online(device)) return CallResult::error(409, "device " + device + " is offline");
    DownloadRow d;
    d.device = device;
    d.kind = kind;
    d.file = file;
    d.module = kind == "module" ? module : (kind == "firmware" ? "8710BN" : "");
    d.version = version;
    d.size = static_cast<int64_t>(st.st_size);
    d.time = m.now_s();
    const int64_t dl = m.store.add_download(d);
    if (cut.left > 0) {
        std::lock_guard<std::mutex> l(m.cuts_mu);
        // Registered before the notice goes out, so that the first download already finds it.
        m.cuts[dl] = cut;
    }
    const std::string url = m.opt.files_base_url + file + "?dl=" + std::to_string(dl);
    ojson req;
    int code;
    if (kind == "profile") {
        ojson lp;
        lp["latestVersion"] = version;
        lp["profileUrl"] = url;
        lp["profileMd5"] = *md5;
        req["latestProfile"] = lp;
        code = 4003;
    } else {
        ojson e;
        e["name"] = d.module;
        e["version"] = version;
        e["url"] = url;
        e["md5"] = *md5;
        req["modules"] = ojson::array({e});
        code = 4013;
    }
    auto r = send_request(device, code, req);
    if (r.status != 202) {
        // No notice went out, so no result will come from the device; -1 ends the record.
        m.store.finish_download(device, kind, d.module, -1);
        return r;
    }
    if (r.body.contains("seq") && r.body["seq"].is_number_integer()) m.store.set_download_seq(dl, r.body["seq"].get<int>());
    r.body["url"] = url;
    // The digest that was announced, which may be the one given in the body instead of the file's.
    r.body["md5"] = *md5;
    r.body["download"] = dl;
    return r;
}

// Tells at which byte to cut this download, or nothing when it should run whole. Each call uses up
// one cut: with cuts set to 2, two calls get the byte count, the entry is erased, and the third
// gets nothing.
std::optional<int64_t> Server::take_download_cut(int64_t download) {
    std::lock_guard<std::mutex> l(impl_->cuts_mu);
    auto it = impl_->cuts.find(download);
    if (it == impl_->cuts.end()) return std::nullopt;
    const int64_t after = it->second.after;
    if (--it->second.left <= 0) impl_->cuts.erase(it);
    return after;
}

// Stores how far a download has got and tells the event handler on the caller's thread. The result
// is null until finish_download() has set one; an unknown number is ignored.
void Server::download_progress(int64_t download, int64_t sent, int64_t size) {
    auto d = impl_->store.download(download);
    if (!d) return;
    impl_->store.set_download_sent(download, sent);
    impl_->emit("upgrade", json{{"device", d->device}, {"kind", d->kind}, {"file", d->file}, {"sent", sent},
                                {"size", size}, {"result", d->result ? json(*d->result) : json(nullptr)}});
}

}  // namespace jyb_cloud
