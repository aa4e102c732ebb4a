// A small HTTP/1.1 server for the download tests: one thread, one listening
// socket on 127.0.0.1 with a port the kernel picks. Each connection gets the
// next scripted answer; an answer is a list of pieces, and a piece marked as
// gated waits for the test to release it, so a test decides where the client's
// reads can split the response.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

struct Piece {
    std::string bytes;
    bool gated = false;  // sent only after release()
};

struct Answer {
    std::vector<Piece> pieces;
    bool close_at_end = true;  // else the connection stays open until the server stops
};

// Header of a 200 answer announcing `length` body bytes.
inline std::string ok_header(size_t length) {
    return "HTTP/1.1 200 OK\r\nServer: test\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A file served in writes of `piece` bytes (the header is a write of its own).
inline Answer file_answer(const std::string &body, size_t piece) {
    Answer a;
    a.pieces.push_back({ok_header(body.size())});
    for (size_t at = 0; at < body.size(); at += piece) a.pieces.push_back({body.substr(at, piece)});
    return a;
}

// Every piece gated: the test sends them one at a time.
inline Answer stepped(std::vector<std::string> parts, bool close_at_end = false) {
    Answer a;
    for (std::string &p : parts) a.pieces.push_back({std::move(p), true});
    a.close_at_end = close_at_end;
    return a;
}

class Server {
public:
    Server() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 8);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        close(listen_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void add(Answer a) {
        std::lock_guard<std::mutex> l(m_);
        answers_.push_back(std::move(a));
    }

    // Lets the next gated piece go and returns once it has been written.
    void release() {
        std::unique_lock<std::mutex> l(m_);
        unsigned want = ++released_;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return sent_gated_ >= want || stop_; });
    }

    // The request of the n-th connection (waits a moment for it).
    std::string request(size_t n = 0) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return requests_.size() > n; });
        return n < requests_.size() ? requests_[n] : std::string();
    }

    // Requests received so far (no wait).
    size_t request_count() {
        std::lock_guard<std::mutex> l(m_);
        return requests_.size();
    }
    // True once the server has seen the client close the current connection.
    bool client_closed() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return client_closed_; });
        return client_closed_;
    }

    // Waits until the server has closed its side of the current connection, so
    // a descriptor count taken afterwards does not race the server thread.
    // A connection still waiting in the backlog counts as busy too.
    bool idle() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait_until(l, until, [&] { return !connected_; });
            if (connected_) return false;
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            cv_.wait_for(l, std::chrono::milliseconds(5));
        }
    }

private:
    bool stopping() {
        std::lock_guard<std::mutex> l(m_);
        return stop_;
    }

    // Waits for `fd` to be readable, watching for the stop request.
    bool wait_readable(int fd) {
        while (!stopping()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void run() {
        while (wait_readable(listen_)) {
            {
                std::lock_guard<std::mutex> l(m_);
                connected_ = true;  // before the accept, so idle() never sees a gap
            }
            int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                serve(c);
                close(c);
            }
            {
                std::lock_guard<std::mutex> l(m_);
                connected_ = false;
            }
            cv_.notify_all();
        }
    }

    void serve(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && wait_readable(c)) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        Answer a;
        {
            std::lock_guard<std::mutex> l(m_);
            requests_.push_back(req);
            client_closed_ = false;
            if (!answers_.empty()) {
                a = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        cv_.notify_all();
        for (const Piece &p : a.pieces) {
            if (p.gated) {
                std::unique_lock<std::mutex> l(m_);
                unsigned want = sent_gated_ + 1;
                cv_.wait(l, [&] { return released_ >= want || stop_; });
                if (stop_) return;
            }
            if (!send_all(c, p.bytes)) break;
            if (p.gated) {
                std::lock_guard<std::mutex> l(m_);
                sent_gated_++;
                cv_.notify_all();
            }
        }
        if (a.close_at_end) return;
        // Kept open: note when the client goes away.
        while (wait_readable(c)) {
            if (recv(c, buf, sizeof buf, 0) <= 0) {
                std::lock_guard<std::mutex> l(m_);
                client_closed_ = true;
                cv_.notify_all();
                return;
            }
        }
    }

    bool send_all(int c, const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0) {
                if (stopping()) return false;
                continue;
            }
            ssize_t n = send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) at += static_cast<size_t>(n);
        }
        return true;
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Answer> answers_;
    std::vector<std::string> requests_;
    unsigned released_ = 0;
    unsigned sent_gated_ = 0;
    bool client_closed_ = false;
    bool connected_ = false;
    bool stop_ = false;
};

}  // namespace httptest
