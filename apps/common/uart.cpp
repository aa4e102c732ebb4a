/*
 * Hands out descriptors for a byte line to a module, either by opening a tty in raw mode or by
 * listening on loopback and accepting a connection, and writes bytes to them. Both ways give a
 * blocking, close-on-exec descriptor, so write_all works on either. The caller owns each returned
 * descriptor; one whose setup fails is closed here before -1 is returned.
 */
#include "uart.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jyb_peer {

int open_serial_line(const std::string &path, std::string *why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = path + ": " + std::strerror(errno);
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        if (why) *why = path + ": not a serial line: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    cfmakeraw(&t);
    // cfmakeraw does not touch the stop bits or hardware flow control, so an earlier user's
    // settings would stay without this.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // A read waits for at least one byte and has no timer, so a quiet line does not look like end
    // of file.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B921600) != 0 || cfsetospeed(&t, B921600) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
        if (why) *why = path + ": line settings refused: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    tcflush(fd, TCIFLUSH);
    return fd;
}

int listen_loopback(uint16_t port, std::string *why) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (why) *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    // Lets a restart bind the same port while old connections are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        if (why) *why = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(s);
        return -1;
    }
    return s;
}

uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
}

int accept_line(int listen_fd) {
    int c;
    do c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); while (c < 0 && errno == EINTR);
    if (c < 0) return -1;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

bool write_all(int fd, const uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        // A write that returns 0 counts as failure below, which keeps the loop from spinning
        // without progress.
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace jyb_peer
