// Load of jyb-cloud: many simulated devices in one process (epoll), each
// logging in, linking and then sending status reports one after another,
// each waiting for its answer. Prints figures, asserts nothing:
//   - login+link: devices online, time taken
//   - reports: frames answered per second, answer latency p50 / p99 / max
//   - memory: the server's resident set growth per connected device
//
// Loopback only. The devices must be known to the cloud (see cloud_load.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cloud_frame.h"
#include "peer_crypto.h"

namespace {

using Clock = std::chrono::steady_clock;
using jyb_peer::ojson;

struct Options {
  std::string login = "127.0.0.1:0";
  int devices = 1000;
  std::string id_prefix = "bench";
  int id_width = 0;  // total id length; 0: prefix and number as they are
  std::string pin;
  std::string kxup = "KXUP000000000001";
  double duration = 10.0;
  double rate = 5000.0;  // reports/s offered in the paced phase (0: no paced phase)
  int connect_window = 64;  // logins in flight at once
  int server_pid = 0;
  double setup_timeout = 120.0;
  std::string report_members = R"({"statusSerials":[{"serialId":"0","statusSerial":[{"statusName":"temp","curStatusValue":"21"}]}]})";
};

// A device moves through these in order and then alternates between Ready and ReportWait; Failed
// is final and can follow any of them. The counters in Load depend on it: in_flight_ covers
// LoginConnecting to LinkWait, online_ covers Ready and ReportWait, so a change of phase must
// adjust them as well.
enum class Phase { Idle, LoginConnecting, LoginWait, LinkConnecting, LinkWait, Ready, ReportWait, Failed };

// The socket belongs to the device, but no destructor closes it: close_fd does that. The same
// record serves first the login connection and then the link connection, with key and token
// carried from one to the other.
struct Device {
  std::string id;
  int fd = -1;
  Phase phase = Phase::Idle;
  jyb_peer::FrameReader reader;
  std::string out;  // bytes not yet written
  std::string key, token;
  std::string link_host;
  uint16_t link_port = 0;
  int seq = 0;
  int expect = -1;  // sequence of the report waiting for its answer
  Clock::time_point sent_at{};
  std::string why;
};

// CPU seconds (user + system) the process has used.
double cpu_s(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or parentheses, so the split starts
  // after the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> fields;
  // Two past the parenthesis is the state, field 3, which lands in fields[0]. Field n is therefore
  // fields[n - 3]: utime, 14, is at 11 and stime, 15, at 12, so 13 entries are enough.
  size_t pos = close + 2;
  while (pos < text.size() && fields.size() < 13) {
    const size_t sp = text.find(' ', pos);
    fields.push_back(text.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

long rss_kib(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Splits at the last colon and accepts only 127.x.x.x or the word localhost, which is replaced
// without a resolver. The outputs may already be written when it returns false, so use them only
// on true.
bool parse_hostport(const std::string &hp, std::string *host, uint16_t *port) {
  const auto c = hp.rfind(':');
  if (c == std::string::npos) return false;
  *host = hp.substr(0, c) == "localhost" ? "127.0.0.1" : hp.substr(0, c);
  const long p = std::strtol(hp.c_str() + c + 1, nullptr, 10);
  if (p <= 0 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  in_addr a{};
  return inet_pton(AF_INET, host->c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Everything runs on one thread: pump waits for socket events and drives each device's phase, and
// the other methods are called from it or from the loops in run and phase. An event carries the
// device's index in devs_, so the vector must not be resized or reordered once sockets are
// registered.
class Load {
 public:
  explicit Load(Options o) : opt_(std::move(o)) {}

  int run();

 private:
  bool start_connect(Device &d, const std::string &host, uint16_t port, Phase next);
  void queue_frame(Device &d, int code, const ojson &members, bool login);
  void flush(Device &d);
  void on_readable(Device &d);
  void on_frame(Device &d, const std::string &frame);
  void fail(Device &d, const std::string &why);
  void close_fd(Device &d);
  void send_report(Device &d);
  void update_events(Device &d);
  void pump(int timeout_ms);

  Options opt_;
  std::vector<Device> devs_;
  int ep_ = -1;
  std::string login_host_;
  uint16_t login_port_ = 0;
  int online_ = 0, failed_ = 0, in_flight_ = 0;
  size_t next_login_ = 0;
  bool reporting_ = false;  // closed loop: the next report as soon as the answer is in
  void phase(const char *title, double seconds, double rate);
  long answers_ = 0, refused_ = 0, sent_ = 0, skipped_ = 0;
  std::vector<double> lat_ms_;
};

// Also empties both buffers, so half a frame from the login connection cannot run into the link
// connection. For a device without a socket it only clears these.
void Load::close_fd(Device &d) {
  if (d.fd >= 0) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, d.fd, nullptr);
    ::close(d.fd);
  }
  d.fd = -1;
  d.reader.clear();
  d.out.clear();
}

// The phase held at the moment of failure decides which counter goes down, so it must be read
// before it is overwritten, and the early return keeps a second call from counting twice. A device
// still Idle has not been added to in_flight_, so nothing is taken off for it.
void Load::fail(Device &d, const std::string &why) {
  if (d.phase == Phase::Failed) return;
  if (d.phase == Phase::LoginConnecting || d.phase == Phase::LoginWait || d.phase == Phase::LinkConnecting ||
      d.phase == Phase::LinkWait)
    --in_flight_;
  if (d.phase == Phase::Ready || d.phase == Phase::ReportWait) --online_;
  d.phase = Phase::Failed;
  d.why = why;
  ++failed_;
  close_fd(d);
  if (failed_ <= 5) std::fprintf(stderr, "cloud_load: %s: %s\n", d.id.c_str(), why.c_str());
}

void Load::update_events(Device &d) {
  epoll_event ev{};
  // Writability is asked for only while connecting, when it signals the outcome, or while bytes
  // are waiting. An idle socket is nearly always writable, so asking all the time would make
  // epoll_wait return at once again and again.
  ev.events = EPOLLIN | (d.out.empty() && d.phase != Phase::LoginConnecting && d.phase != Phase::LinkConnecting
                             ? 0u
                             : static_cast<uint32_t>(EPOLLOUT));
  ev.data.u32 = static_cast<uint32_t>(&d - devs_.data());
  epoll_ctl(ep_, EPOLL_CTL_MOD, d.fd, &ev);
}

bool Load::start_connect(Device &d, const std::string &host, uint16_t port, Phase next) {
  // Closing first drops the old socket and whatever is in d.out, so callers must queue their frame
  // after this call.
  close_fd(d);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) {
    fail(d, "not a loopback address: " + host);
    return false;
  }
  d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (d.fd < 0) {
    fail(d, std::string("socket: ") + std::strerror(errno));
    return false;
  }
  int one = 1;
  // Without this, small frames could be held back to be merged, and the wait would show up in the
  // latency figures.
  setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // On a non-blocking socket EINPROGRESS is the normal result; pump learns the outcome when the
  // socket becomes writable.
  if (::connect(d.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    fail(d, std::string("connect: ") + std::strerror(errno));
    return false;
  }
  d.phase = next;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.u32 = static_cast<uint32_t>(&d - devs_.data());
  epoll_ctl(ep_, EPOLL_CTL_ADD, d.fd, &ev);
  return true;
}

void Load::queue_frame(Device &d, int code, const ojson &members, bool login) {
  ojson inner;
  inner["sequence"] = std::to_string(d.seq);
  // Inside the encrypted part 1000 and 1004 name the device by token, the other codes by device
  // id. The outer frame has its own rule: device id for a login, token for everything after it. A
  // 2006 report thus carries the id inside and the token outside.
  if (code == 1000 || code == 1004)
    inner["token"] = d.token;
  else
    inner["deviceId"] = d.id;
  inner["time"] = static_cast<unsigned long>(std::time(nullptr));
  for (auto it = members.begin(); it != members.end(); ++it) inner[it.key()] = it.value();
  const std::string plain = inner.dump();
  if (login) {
    // A login has no session yet, so key and IV come from the PIN; later frames use the session
    // key for both.
    auto b = jyb_peer::seal(plain, jyb_peer::pin_key(opt_.pin), jyb_peer::pin_iv(opt_.pin));
    d.out += jyb_peer::device_frame(code, "deviceId", d.id, b.value_or(""));
  } else {
    auto b = jyb_peer::seal(plain, d.key, d.key);
    d.out += jyb_peer::device_frame(code, "token", d.token, b.value_or(""));
  }
}

void Load::flush(Device &d) {
  while (!d.out.empty()) {
    const ssize_t n = ::send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // A full socket buffer is no failure: the rest stays in d.out, update_events then asks for
      // writability, and pump comes back here.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      fail(d, std::string("send: ") + std::strerror(errno));
      return;
    }
    d.out.erase(0, static_cast<size_t>(n));
  }
  update_events(d);
}

void Load::send_report(Device &d) {
  // Sequence numbers stay within 16 bits: 65535 is followed by 0. The link request used 1, so a
  // device's first report has 2.
  d.seq = (d.seq + 1) & 0xFFFF;
  d.expect = d.seq;
  static const ojson members = ojson::parse(opt_.report_members);
  queue_frame(d, 2006, members, false);
  d.phase = Phase::ReportWait;
  // Taken after the frame is built and encrypted, so that work is not in the latency, while the
  // write to the socket is.
  d.sent_at = Clock::now();
  ++sent_;
  flush(d);
}

void Load::on_frame(Device &d, const std::string &frame) {
  std::string why;
  auto outer = jyb_peer::parse_outer(frame, &why);
  if (!outer) return fail(d, "bad frame: " + why);
  const bool pin = d.phase == Phase::LoginWait;
  auto plain = pin ? jyb_peer::unseal(outer->data, jyb_peer::pin_key(opt_.pin), jyb_peer::pin_iv(opt_.pin))
                   : jyb_peer::unseal(outer->data, d.key, d.key);
  if (!plain) return fail(d, "frame does not decrypt, code " + std::to_string(outer->code));
  auto j = ojson::parse(*plain, nullptr, false);
  if (!j.is_object()) return fail(d, "inner object is not JSON");
  // Takes a number or a string of digits, so 0 and "0" both read as 0; a missing member gives -1,
  // which cannot pass for success.
  auto num = [&](const char *k) -> long {
    auto it = j.find(k);
    if (it == j.end()) return -1;
    if (it->is_number_integer()) return it->get<long>();
    if (it->is_string()) return std::strtol(it->get<std::string>().c_str(), nullptr, 10);
    return -1;
  };
  switch (d.phase) {
    case Phase::LoginWait: {
      if (outer->code != 1003) return;
      if (num("result") != 0) return fail(d, "login refused, result " + std::to_string(num("result")));
      d.key = j.value("sessionKey", "");
      d.token = j.value("token", "");
      std::string hp = j.value("tcpHost", "");
      if (d.key.size() != 16 || d.token.empty() || !parse_hostport(hp, &d.link_host, &d.link_port))
        return fail(d, "login answer incomplete");
      // start_connect has to come first because it clears d.out. If it fails, the device is still
      // in LoginWait at that point, so fail takes it off in_flight_.
      if (!start_connect(d, d.link_host, d.link_port, Phase::LinkConnecting)) return;
      d.seq = 1;
      queue_frame(d, 1004, {{"devVersion", "1.0.0"}, {"model", "1"}}, false);
      return;
    }
    case Phase::LinkWait: {
      if (outer->code != 1005) return;
      if (num("result") != 0) return fail(d, "link refused, result " + std::to_string(num("result")));
      d.phase = Phase::Ready;
      --in_flight_;
      ++online_;
      if (reporting_) send_report(d);
      return;
    }
    case Phase::ReportWait: {
      if (outer->code != 2007 || num("sequence") != d.expect) return;  // anything else: not ours to count
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - d.sent_at).count();
      if (num("result") != 0) ++refused_;
      ++answers_;
      lat_ms_.push_back(ms);
      d.phase = Phase::Ready;
      if (reporting_) send_report(d);
      return;
    }
    default:
      return;
  }
}

void Load::on_readable(Device &d) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(d.fd, buf, sizeof buf, 0);
    if (n == 0) return fail(d, "closed by the server");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail(d, std::string("recv: ") + std::strerror(errno));
    }
    d.reader.feed(std::string_view(buf, static_cast<size_t>(n)));
    std::string frame;
    for (;;) {
      const auto st = d.reader.next(&frame);
      if (st == jyb_peer::FrameReader::Status::NeedMore) break;
      if (st != jyb_peer::FrameReader::Status::Frame) return fail(d, "garbage from the server");
      on_frame(d, frame);
      // After a login answer the fd is the new link connection and the reader has been emptied, so
      // the loop goes on with those. A failed device has to stop here, since its socket is gone.
      if (d.phase == Phase::Failed || d.fd < 0) return;
    }
  }
}

void Load::pump(int timeout_ms) {
  epoll_event evs[256];
  const int n = epoll_wait(ep_, evs, 256, timeout_ms);
  for (int i = 0; i < n; ++i) {
    Device &d = devs_[evs[i].data.u32];
    if (d.fd < 0 || d.phase == Phase::Failed) continue;
    // While connecting, errors are left to the SO_ERROR check below, which gives the reason. With
    // EPOLLIN also set, on_readable takes the remaining data first and then reports the end
    // itself.
    if (evs[i].events & (EPOLLERR | EPOLLHUP) && d.phase != Phase::LoginConnecting && d.phase != Phase::LinkConnecting) {
      if (!(evs[i].events & EPOLLIN)) {
        fail(d, "connection error");
        continue;
      }
    }
    if (evs[i].events & EPOLLOUT) {
      if (d.phase == Phase::LoginConnecting || d.phase == Phase::LinkConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          fail(d, std::string("connect: ") + std::strerror(err));
          continue;
        }
        d.phase = d.phase == Phase::LoginConnecting ? Phase::LoginWait : Phase::LinkWait;
      }
      flush(d);
      if (d.phase == Phase::Failed) continue;
    }
    if (evs[i].events & EPOLLIN) on_readable(d);
  }
}

// One phase of reports. rate 0: closed loop, every device keeps one report in
// flight. rate R: report k goes out at start + k/R from device k mod N; a
// device still waiting for its previous answer skips its turn (counted).
void Load::phase(const char *title, double seconds, double rate) {
  answers_ = refused_ = sent_ = skipped_ = 0;
  lat_ms_.clear();
  // Answers still owed from before are not this phase's.
  const auto drain_end = Clock::now() + std::chrono::seconds(5);
  // pump keeps counting late answers during this drain, hence the second reset after it.
  // reporting_ is false here, so no new reports start; five seconds is the limit if an answer does
  // not come.
  while (Clock::now() < drain_end) {
    bool waiting = false;
    for (auto &d : devs_) waiting = waiting || d.phase == Phase::ReportWait;
    if (!waiting) break;
    pump(20);
  }
  answers_ = refused_ = 0;
  lat_ms_.clear();
  std::printf("-- %s\n", title);
  const double srv0 = cpu_s(opt_.server_pid), own0 = cpu_s(static_cast<int>(getpid()));
  const auto r0 = Clock::now();
  const auto r_end = r0 + std::chrono::duration<double>(seconds);
  if (rate <= 0) {
    // One report per ready device starts the loop; from then on on_frame sends the next as each
    // answer arrives, until the flag is cleared.
    reporting_ = true;
    for (auto &d : devs_)
      if (d.phase == Phase::Ready) send_report(d);
    while (Clock::now() < r_end) pump(20);
    reporting_ = false;
  } else {
    long k = 0;
    const size_t n = devs_.size();
    for (;;) {
      const auto now = Clock::now();
      if (now >= r_end) break;
      // Sends all that is due by now, so a late wake-up is made up for and the offered rate holds.
      // At 5000/s report 10000 is due 2 s after the start; among 1000 devices report 1003 falls to
      // index 3. The turn of a failed device passes uncounted.
      for (;;) {
        const auto due = r0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / rate));
        if (due > now) break;
        Device &d = devs_[static_cast<size_t>(k) % n];
        if (d.phase == Phase::Ready)
          send_report(d);
        else if (d.phase == Phase::ReportWait)
          ++skipped_;
        ++k;
      }
      const auto next = r0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / rate));
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      pump(static_cast<int>(std::clamp<long long>(wait_ms, 1, 20)));  // at most 1 ms late, no spinning
    }
  }
  const double run_s = std::chrono::duration<double>(Clock::now() - r0).count();
  const double srv1 = cpu_s(opt_.server_pid), own1 = cpu_s(static_cast<int>(getpid()));

  std::sort(lat_ms_.begin(), lat_ms_.end());
  auto pct = [&](double p) {
    if (lat_ms_.empty()) return 0.0;
    // Rounds to the nearest index of the sorted list: with 101 samples p99 is 0.99 * 100 + 0.5 =
    // 99.5, cut to index 99, and the median is index 50.
    size_t i = static_cast<size_t>(p * static_cast<double>(lat_ms_.size() - 1) + 0.5);
    return lat_ms_[std::min(i, lat_ms_.size() - 1)];
  };
  std::printf("reports sent          %ld, answered %ld in %.2f s (%ld refused, %ld turns skipped: answer still owed)\n",
              sent_, answers_, run_s, refused_, skipped_);
  std::printf("frames answered/s     %.0f\n", run_s > 0 ? answers_ / run_s : 0.0);
  std::printf("answer latency        p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.50), pct(0.99),
              lat_ms_.empty() ? 0.0 : lat_ms_.back());
  if (srv0 >= 0 && srv1 >= 0 && answers_ > 0) {
    // CPU seconds become microseconds per answer: 2 s spent on 40000 answers is 50 us each, which
    // one full core could do 20000 times a second.
    const double per = (srv1 - srv0) / static_cast<double>(answers_) * 1e6;
    std::printf("server CPU            %.0f%% of a core, %.0f us per answered report (one free core: ~%.0f/s)\n",
                100.0 * (srv1 - srv0) / run_s, per, per > 0 ? 1e6 / per : 0.0);
  }
  if (own0 >= 0 && own1 >= 0) std::printf("load client CPU       %.0f%% of a core\n", 100.0 * (own1 - own0) / run_s);
  std::printf("devices online        %d\n", online_);
}

// Returns 2 for an unusable login address or PIN, 1 if no device came online or at least one
// failed, else 0. The measured figures do not affect the result.
int Load::run() {
  if (!parse_hostport(opt_.login, &login_host_, &login_port_)) {
    std::fprintf(stderr, "cloud_load: --login needs a loopback HOST:PORT\n");
    return 2;
  }
  if (opt_.pin.size() != 32) {
    std::fprintf(stderr, "cloud_load: the PIN must be 32 characters\n");
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Each device holds one socket at a time. For 1000 devices a soft limit under 1064 is raised to
  // 1256, or to the hard limit if that is lower.
  if (rl.rlim_cur < static_cast<rlim_t>(opt_.devices) + 64) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(opt_.devices) + 256);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  devs_.resize(static_cast<size_t>(opt_.devices));
  for (int i = 0; i < opt_.devices; ++i) {
    std::string num = std::to_string(i + 1);
    std::string id = opt_.id_prefix;
    // With prefix bench and width 10, device 42 gets three zeros: bench00042. An id already that
    // long stays as it is.
    if (opt_.id_width > 0 && static_cast<int>(id.size() + num.size()) < opt_.id_width)
      id.append(static_cast<size_t>(opt_.id_width) - id.size() - num.size(), '0');
    devs_[static_cast<size_t>(i)].id = id + num;
  }

  const long rss0 = rss_kib(opt_.server_pid);
  const auto t0 = Clock::now();
  const auto setup_end = t0 + std::chrono::duration<double>(opt_.setup_timeout);
  while (online_ + failed_ < opt_.devices && Clock::now() < setup_end) {
    // Keeps at most connect_window devices between their connect and their link answer, so the
    // server is not hit by all logins at once.
    while (in_flight_ < opt_.connect_window && next_login_ < devs_.size()) {
      Device &d = devs_[next_login_++];
      d.seq = 0;
      if (start_connect(d, login_host_, login_port_, Phase::LoginConnecting)) {
        ++in_flight_;
        queue_frame(d, 1002,
                    {{"version", "1.0"}, {"devMac", "02005e000001"}, {"devKXUP", opt_.kxup},
                     {"parentDevMac", "02005e0000fe"}, {"ip", "127.0.0.1"}, {"rptType", "1"}},
                    true);
      }
    }
    pump(50);
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the server settle what it allocated for the links before measuring.
  const auto settle = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < settle) pump(50);
  const long rss1 = rss_kib(opt_.server_pid);
  std::printf("devices online        %d of %d (%d failed) in %.2f s (%.0f logins+links/s)\n", online_, opt_.devices,
              failed_, setup_s, setup_s > 0 ? online_ / setup_s : 0.0);
  if (rss0 > 0 && rss1 > 0 && online_ > 0) {
    std::printf("server RSS            %ld KiB idle, %ld KiB with %d devices linked\n", rss0, rss1, online_);
    std::printf("memory per device     %.1f KiB\n", static_cast<double>(rss1 - rss0) / online_);
  }
  if (online_ == 0) return 1;

  phase("as fast as answered (each device: next report when its answer is in)", opt_.duration, 0);
  if (opt_.rate > 0) {
    char title[128];
    std::snprintf(title, sizeof title, "paced: %.0f reports/s offered in all, each device every %.0f ms", opt_.rate,
                  1000.0 * online_ / opt_.rate);
    phase(title, opt_.duration, opt_.rate);
  }
  const long rss2 = rss_kib(opt_.server_pid);
  if (rss2 > 0) std::printf("server RSS after load %ld KiB\n", rss2);
  for (auto &d : devs_) close_fd(d);
  ::close(ep_);
  return failed_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  CLI::App app{"Load of jyb-cloud: N simulated devices log in, link and send status reports"};
  app.add_option("--login", o.login, "login server HOST:PORT (loopback)")->required();
  app.add_option("--devices", o.devices, "number of devices")->check(CLI::Range(1, 60000));
  app.add_option("--id-prefix", o.id_prefix, "device ids are this prefix and a number from 1");
  app.add_option("--id-width", o.id_width, "pad the number with zeros to this total id length");
  std::string pin_file;
  app.add_option("--pin-file", pin_file, "file holding the devices' 32-character PIN")->required();
  app.add_option("--kxup", o.kxup, "device identity code");
  app.add_option("--duration", o.duration, "seconds of each report phase");
  app.add_option("--rate", o.rate, "reports/s offered in all in the paced phase (0: skip it)");
  app.add_option("--window", o.connect_window, "logins in flight at once");
  app.add_option("--server-pid", o.server_pid, "pid of jyb-cloud, for its memory figures");
  app.add_option("--report", o.report_members, "JSON members of each 2006 status report");
  app.add_option("--setup-timeout", o.setup_timeout, "seconds allowed for all logins and links");
  CLI11_PARSE(app, argc, argv);
  // Only the first line counts, and line ends or spaces after the PIN are cut off. A file that
  // cannot be opened leaves the PIN empty, which run refuses through its length check.
  std::ifstream f(pin_file);
  std::getline(f, o.pin);
  while (!o.pin.empty() && (o.pin.back() == '\n' || o.pin.back() == '\r' || o.pin.back() == ' ')) o.pin.pop_back();
  return Load(std::move(o)).run();
}
