// Host UART driver. A port's line is one of: an in-memory line (unit tests), a
// pty the driver creates, a tty device, or a TCP connection to a loopback port.
// A reader thread per port hands each received byte to the callback, in order;
// closing the port wakes the thread through a pipe and joins it, so no callback
// runs once HAL_UART_Close returns.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/uart_ctl.h"
#include "plat/console.h"
#include "uart.h"

namespace {

// The selection names the kind for the next HAL_UART_Open; a port keeps the kind it was opened
// with, so a later change of selection leaves open ports alone.
enum class Kind { Memory, Pty, Tty, Tcp };

// Returned negated, so a refused parameter reaches the caller as -22.
constexpr int kEINVAL = 22;
constexpr int kETIMEOUT = 62;
constexpr int kEWRITE = 70;
constexpr int kECONN = 101;
constexpr int kDefaultWriteTimeoutMs = 1000;

struct Selection {
    std::mutex mu;
    Kind kind = Kind::Memory;
    std::string tty_path;
    uint16_t tcp_port = 0;
};

Selection &selection() {
    static Selection *s = new Selection;
    return *s;
}

// State of one UART. The reader thread touches just `received` and the copies handed to it; the
// other fields need `mu`. A memory port has neither descriptors nor a thread.
struct Port {
    std::mutex mu;  // open, close, write and the memory line
    bool open = false;
    Kind kind = Kind::Memory;
    bool rx = false;
    bool tx = false;
    HAL_UART_RxCallback cb = nullptr;
    int fd = -1;        // tty, pty master or socket
    int hold_fd = -1;   // pty: our own hold on the slave, so the master never sees a hang-up
    // [0] is polled by the reader, [1] gets one byte from close_locked. Both are -1 while the port
    // has no reader.
    int wake[2] = {-1, -1};
    std::thread reader;
    std::string pty_path;
    std::deque<uint8_t> written;  // memory line
    std::atomic<uint64_t> received{0};
};

Port *port(int id) {
    static Port *ports = new Port[H_UART_ID_MAX];  // never destroyed: readers may outlive static destruction
    if (id < 0 || id >= H_UART_ID_MAX) return nullptr;
    return &ports[id];
}

// Resets the caller's variable, so a second call cannot close a number that has since been given
// to another file.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// B0 marks a rate without a constant here; settings_valid refuses it before apply_line_settings
// can use it.
speed_t baud_constant(uint32_t baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return B0;
    }
}

// Applied to every kind of line, even where rate and framing have no effect, so a bad set fails on
// the memory line too. The ID check is what lets HAL_UART_Open dereference port() without a null
// test.
bool settings_valid(const T_UartParams &p) {
    return p.ID >= 0 && p.ID < H_UART_ID_MAX && baud_constant(p.BaudRate) != B0 && p.WordLength >= 0 &&
           p.WordLength < H_UART_WORDLENGTH_MAX && p.StopBits >= 0 && p.StopBits < H_UART_STOPBITS_MAX &&
           p.Parity >= 0 && p.Parity < H_UART_PARITY_MAX && p.Mode >= H_UART_MODE_TX && p.Mode <= H_UART_MODE_TX_RX &&
           p.IT >= 0 && p.IT < H_UART_IT_MAX && p.HwFlowCtl >= 0 && p.HwFlowCtl < H_UART_HWCONTROL_MAX;
}

// Raw line at the port's rate and framing: no echo, no line editing, no byte translation.
bool apply_line_settings(int fd, const T_UartParams &p) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    const speed_t sp = baud_constant(p.BaudRate);
    if (cfsetispeed(&t, sp) != 0 || cfsetospeed(&t, sp) != 0) return false;
    // The old size bits must go first: on Linux CS8 is 0x30 and CS6 is 0x10, so OR-ing CS6 onto
    // CS8 would still give 8 bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    switch (p.WordLength) {
    case H_UART_WORDLENGTH_5B: t.c_cflag |= CS5; break;
    case H_UART_WORDLENGTH_6B: t.c_cflag |= CS6; break;
    default: t.c_cflag |= CS8; break;
    }
    if (p.StopBits == H_UART_STOPBITS_2) t.c_cflag |= CSTOPB;
    if (p.Parity != H_UART_PARITY_NO) {
        t.c_cflag |= PARENB;
        // PARENB alone adds parity to what is sent; INPCK also checks it on input.
        t.c_iflag |= INPCK;
        if (p.Parity == H_UART_PARITY_ODD) t.c_cflag |= PARODD;
    }
    // termios knows only both signals together.
    if (p.HwFlowCtl != H_UART_HWCONTROL_NONE) t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    // Drops bytes queued before the new settings, so the callback gets no leftovers from an
    // earlier use of the line.
    tcflush(fd, TCIOFLUSH);
    return true;
}

// write_fd depends on this: a full line must answer EAGAIN for its timeout to work, instead of
// blocking inside the write.
bool set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// The port reads and writes the master, while the line settings go on the slave, the end the peer
// opens. `pt` is filled in after the last step that can fail, so a failed open leaves it
// untouched.
int open_pty(Port &pt, const T_UartParams &p) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return -kECONN;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return -kECONN;
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0 || !apply_line_settings(s, p) || !set_nonblocking(m)) {
        if (s >= 0) ::close(s);
        ::close(m);
        return -kECONN;
    }
    pt.fd = m;
    pt.hold_fd = s;
    pt.pty_path = name;
    rtl_printf("[uart] UART%d on pty %s (the MCU side opens this path)\r\n", static_cast<int>(p.ID), name);
    return 0;
}

int open_tty(Port &pt, const T_UartParams &p, const std::string &path) {
    // O_NONBLOCK also keeps the open itself from waiting for a carrier signal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        rtl_printf("[uart] cannot open %s: %s\r\n", path.c_str(), strerror(errno));
        return -kECONN;
    }
    if (!apply_line_settings(fd, p)) {
        rtl_printf("[uart] %s: line settings refused: %s\r\n", path.c_str(), strerror(errno));
        ::close(fd);
        return -kECONN;
    }
    pt.fd = fd;
    return 0;
}

int open_tcp(Port &pt, uint16_t tcp_port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -kECONN;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tcp_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the peer is always on this machine
    // The socket is still blocking, so the result is known here; a non-blocking one would report
    // EINPROGRESS.
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        rtl_printf("[uart] cannot connect to 127.0.0.1:%u: %s\r\n", tcp_port, strerror(errno));
        ::close(s);
        return -kECONN;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!set_nonblocking(s)) {
        ::close(s);
        return -kECONN;
    }
    pt.fd = s;
    return 0;
}

// Takes its descriptors and callback by value so that it never needs `mu`: the thread closing the
// port holds that lock while it joins this one. For the same reason `cb` must not wait for this
// port's `mu`.
void reader_loop(Port *pt, int fd, int wake_fd, HAL_UART_RxCallback cb) {
    uint8_t buf[256];
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the data, so a close gets through even on a line that never stops sending.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) cb(buf[i]);
            // Added after the callbacks, with release order: whoever reads a count of 5 knows that
            // the callbacks for those 5 bytes have returned.
            pt->received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The far end went away: nothing more will come until the port is reopened.
            rtl_printf("[uart] line closed by the peer\r\n");
            // poll skips a negative descriptor, so the loop now sleeps on the wake pipe instead of
            // spinning on the hang-up. close_locked still closes the real descriptor.
            fds[0].fd = -1;
        }
    }
}

// The caller holds `pt.mu`; a closed port is left as it is. The join must come before the
// descriptors are closed, because the thread still polls them. Memory-line bytes not yet taken are
// lost, but `received` stays readable until the next open.
void close_locked(Port &pt) {
    if (!pt.open) return;
    if (pt.reader.joinable()) {
        const char c = 0;
        ssize_t r;
        do r = ::write(pt.wake[1], &c, 1); while (r < 0 && errno == EINTR);
        pt.reader.join();
    }
    close_fd(pt.wake[0]);
    close_fd(pt.wake[1]);
    close_fd(pt.fd);
    close_fd(pt.hold_fd);
    pt.pty_path.clear();
    pt.written.clear();
    pt.cb = nullptr;
    pt.open = false;
}

// Sends all `n` bytes or returns an error, after which part of the data may already be out. The
// timeout covers each wait for room, not the whole call: a line that takes some bytes every 900 ms
// never reaches a limit of 1000.
int write_fd(int fd, bool socket, const uint8_t *p, size_t n, int timeout_ms) {
    while (n > 0) {
        // With MSG_NOSIGNAL a vanished TCP peer gives an error, and so -kEWRITE, rather than a
        // SIGPIPE that would end the process.
        const ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            const int r = poll(&pf, 1, timeout_ms);
            if (r == 0) return -kETIMEOUT;
            if (r < 0 && errno != EINTR) return -kEWRITE;
            continue;
        }
        return -kEWRITE;
    }
    return 0;
}

}  // namespace

// Parameters are checked before anything is touched, so a refused call leaves an open port
// running. After that the old line is closed first, and a failure leaves the port closed.
extern "C" int HAL_UART_Open(T_UartParams *pParams, HAL_UART_RxCallback pRxCallback) {
    if (pParams == nullptr || !settings_valid(*pParams)) return -kEINVAL;
    const bool rx = (pParams->Mode & H_UART_MODE_RX) != 0;
    if (rx && pRxCallback == nullptr) return -kEINVAL;

    Kind kind;
    std::string tty_path;
    uint16_t tcp_port;
    {
        // Copied under its own lock, so a slow connect does not hold up the host controls.
        Selection &s = selection();
        std::lock_guard<std::mutex> lk(s.mu);
        kind = s.kind;
        tty_path = s.tty_path;
        tcp_port = s.tcp_port;
    }

    Port &pt = *port(pParams->ID);
    std::lock_guard<std::mutex> lk(pt.mu);
    close_locked(pt);
    int r = 0;
    switch (kind) {
    case Kind::Memory: break;
    case Kind::Pty: r = open_pty(pt, *pParams); break;
    case Kind::Tty: r = open_tty(pt, *pParams, tty_path); break;
    case Kind::Tcp: r = open_tcp(pt, tcp_port); break;
    }
    if (r != 0) return r;

    pt.kind = kind;
    pt.rx = rx;
    pt.tx = (pParams->Mode & H_UART_MODE_TX) != 0;
    pt.cb = pRxCallback;
    pt.received.store(0, std::memory_order_relaxed);
    if (rx && kind != Kind::Memory) {
        if (pipe2(pt.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            // close_locked does nothing while `open` is false, so the new descriptors are released
            // by hand.
            close_fd(pt.fd);
            close_fd(pt.hold_fd);
            pt.pty_path.clear();
            return -kECONN;
        }
        pt.reader = std::thread(reader_loop, &pt, pt.fd, pt.wake[0], pRxCallback);
    }
    pt.open = true;
    return 0;
}

// Holds `mu` for the whole write, so two writers cannot mix their bytes and a close waits for the
// write to end.
extern "C" int HAL_UART_Write(E_UartId ID, uint8_t *pBuf, uint16_t Len, uint32_t Timeout) {
    Port *pt = port(ID);
    if (pt == nullptr || (pBuf == nullptr && Len > 0)) return -kEINVAL;
    std::lock_guard<std::mutex> lk(pt->mu);
    if (!pt->open || !pt->tx) return -kEINVAL;
    if (Len == 0) return 0;
    if (pt->kind == Kind::Memory) {
        pt->written.insert(pt->written.end(), pBuf, pBuf + Len);
        return 0;
    }
    // poll takes an int and waits without limit on a negative one: 0xFFFFFFFF would become -1, so
    // larger values are capped at 0x7FFFFFFF.
    const int timeout_ms = Timeout == 0 ? kDefaultWriteTimeoutMs
                                        : static_cast<int>(Timeout > 0x7FFFFFFFu ? 0x7FFFFFFFu : Timeout);
    return write_fd(pt->fd, pt->kind == Kind::Tcp, pBuf, Len, timeout_ms);
}

extern "C" int HAL_UART_Close(E_UartId ID) {
    Port *pt = port(ID);
    if (pt == nullptr) return -kEINVAL;
    std::lock_guard<std::mutex> lk(pt->mu);
    close_locked(*pt);
    return 0;
}

// ---- host controls -----------------------------------------------------------

extern "C" void jyb_host_uart_use_memory(void) {
    Selection &s = selection();
    std::lock_guard<std::mutex> lk(s.mu);
    s.kind = Kind::Memory;
}

extern "C" void jyb_host_uart_use_pty(void) {
    Selection &s = selection();
    std::lock_guard<std::mutex> lk(s.mu);
    s.kind = Kind::Pty;
}

// The path is not tried here; a device that cannot be opened shows up as -kECONN from the next
// HAL_UART_Open.
extern "C" void jyb_host_uart_use_tty(const char *path) {
    Selection &s = selection();
    std::lock_guard<std::mutex> lk(s.mu);
    s.kind = Kind::Tty;
    s.tty_path = path != nullptr ? path : "";
}

extern "C" void jyb_host_uart_use_tcp(uint16_t tcp_port) {
    Selection &s = selection();
    std::lock_guard<std::mutex> lk(s.mu);
    s.kind = Kind::Tcp;
    s.tcp_port = tcp_port;
}

// Returns the length without the terminator: "/dev/pts/3" needs a `cap` of 11 and gives 10.
extern "C" int jyb_host_uart_pty_path(int id, char *buf, size_t cap) {
    Port *pt = port(id);
    if (pt == nullptr || buf == nullptr) return -1;
    std::lock_guard<std::mutex> lk(pt->mu);
    if (!pt->open || pt->kind != Kind::Pty || pt->pty_path.size() + 1 > cap) return -1;
    memcpy(buf, pt->pty_path.c_str(), pt->pty_path.size() + 1);
    return static_cast<int>(pt->pty_path.size());
}

// Runs the callback on the caller's thread with `mu` held. The mutex is not recursive, so the
// callback must not call anything that locks the same port.
extern "C" size_t jyb_host_uart_inject(int id, const uint8_t *bytes, size_t len) {
    Port *pt = port(id);
    if (pt == nullptr || (bytes == nullptr && len > 0)) return 0;
    std::lock_guard<std::mutex> lk(pt->mu);
    if (!pt->open || pt->kind != Kind::Memory || !pt->rx) return 0;
    for (size_t i = 0; i < len; ++i) pt->cb(bytes[i]);
    pt->received.fetch_add(len, std::memory_order_release);
    return len;
}

// Oldest bytes first; what exceeds `cap` stays for the next call. With 10 bytes written and a
// `cap` of 4, three calls give 4, 4 and 2.
extern "C" size_t jyb_host_uart_take_written(int id, uint8_t *buf, size_t cap) {
    Port *pt = port(id);
    if (pt == nullptr || buf == nullptr) return 0;
    std::lock_guard<std::mutex> lk(pt->mu);
    size_t n = 0;
    while (n < cap && !pt->written.empty()) {
        buf[n++] = pt->written.front();
        pt->written.pop_front();
    }
    return n;
}

// Takes no lock; the acquire pairs with the release of the thread that delivered the bytes.
extern "C" uint64_t jyb_host_uart_rx_count(int id) {
    Port *pt = port(id);
    return pt != nullptr ? pt->received.load(std::memory_order_acquire) : 0;
}

extern "C" int jyb_host_uart_is_open(int id) {
    Port *pt = port(id);
    if (pt == nullptr) return 0;
    std::lock_guard<std::mutex> lk(pt->mu);
    return pt->open ? 1 : 0;
}
