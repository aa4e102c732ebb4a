// jyb-mcu: the appliance's MCU on the module's UART.
//
//   jyb-mcu (--tty PATH | --listen PORT) --profile FILE [--device-id ID --pin-file FILE --kxup CODE]
//           [--report-every S] [--script FILE] [--hex] [--frame-gap MS]
//
// Keeps the state of the data points the profile names, answers control
// commands (2005) with 2004 after applying them, reports the state (2006)
// after every change and every --report-every seconds, gives the module its
// identity (0x5C) when the line comes up, and asks for provisioning (0x64) on
// request. Commands come from --script, then from the terminal (or a pipe).
// For soak runs it also disturbs its own line: `noise garbage N | badcrc |
// badlen | split` writes line noise or a damaged frame, `cut SECONDS` closes
// the serial line and opens it again after that many seconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "appliance.h"
#include "device_frame.h"
#include "peer_crypto.h"
#include "uart.h"

namespace {

using Clock = std::chrono::steady_clock;
// A handler may do very little, so it just sets this flag of a type it is allowed to write; the
// main loop tests it on each pass.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Wall-clock time, for log lines only. Timers use the steady Clock, so adjusting the system time
// shifts the stamps but no deadline.
std::string stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return b;
}

// False during startup, set once both input and output turn out to be terminals, and cleared
// before the last line so that no prompt follows it.
bool g_interactive = false;

// One line of output; on a terminal the prompt is drawn again below it.
void say(const std::string &line) {
    // Clears the old prompt before printing. The new prompt has no newline, so without the flush
    // it would stay in the line buffer.
    if (g_interactive) {
        std::printf("\r\033[K%s %s\nmcu> ", stamp().c_str(), line.c_str());
        std::fflush(stdout);
    } else {
        std::printf("%s %s\n", stamp().c_str(), line.c_str());
    }
}

bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Timeout for poll. A time already past gives 0, because poll takes a negative number as "wait
// without limit"; the cap keeps the cast within an int.
int ms_until(Clock::time_point t) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, 1000000));
}

}  // namespace

// Startup checks the options and files first, returning 2 for bad ones and 1 when the line or port
// cannot be opened. After that a single-threaded loop does all the work, and a serial line that is
// lost is tried again instead of ending the program.
int main(int argc, char **argv) {
    // Asks for line buffering even when the output is a file or pipe, so each log line appears as
    // soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CLI::App app{"jyb-mcu: the appliance's MCU on the module's UART"};
    std::string tty, profile_path, device_id, pin_file, kxup, script_path;
    int listen_port = -1;
    double report_every = 0;
    bool hex = false;
    double frame_gap_ms = 0;
    auto *o_tty = app.add_option("--tty", tty, "serial line: the pty jyb-module prints, or a serial device (raw 921600 8N1)");
    auto *o_listen = app.add_option("--listen", listen_port, "wait on 127.0.0.1:PORT for jyb-module --uart tcp:PORT")
                         ->check(CLI::Range(1, 65535));
    o_tty->excludes(o_listen);
    app.add_option("--profile", profile_path, "profile document (the one the cloud serves)")->required();
    app.add_option("--device-id", device_id, "device id given to the module (34 characters)");
    app.add_option("--pin-file", pin_file, "file holding the PIN code (32 characters); never printed");
    app.add_option("--kxup", kxup, "operator device code (16 characters)");
    app.add_option("--report-every", report_every, "seconds between status reports (0: only on change)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--script", script_path, "command file run once the line is up (then the terminal's commands)");
    app.add_option("--frame-gap", frame_gap_ms,
                   "milliseconds at least between two writes to the line; frames wait their turn (default 0)")
        ->check(CLI::Range(0.0, 10000.0));
    app.add_flag("--hex", hex, "also print the raw bytes of every frame (never those holding the PIN)");
    CLI11_PARSE(app, argc, argv);
    if (tty.empty() && listen_port < 0) {
        std::fprintf(stderr, "jyb-mcu: give --tty PATH or --listen PORT\n");
        return 2;
    }

    std::string text, why;
    if (!read_file(profile_path, &text)) {
        std::fprintf(stderr, "jyb-mcu: cannot read the profile %s\n", profile_path.c_str());
        return 2;
    }
    auto points = jyb_mcu::parse_profile(text, &why);
    if (!points) {
        std::fprintf(stderr, "jyb-mcu: %s: %s\n", profile_path.c_str(), why.c_str());
        return 2;
    }
    std::string pin;
    // The identity is all or nothing: giving any one of the three options makes the other two
    // required.
    const bool any_identity = !device_id.empty() || !pin_file.empty() || !kxup.empty();
    if (any_identity) {
        if (device_id.size() != 34 || kxup.size() != 16 || pin_file.empty()) {
            std::fprintf(stderr, "jyb-mcu: the identity needs --device-id (34 characters), --pin-file and --kxup (16 characters)\n");
            return 2;
        }
        if (!read_file(pin_file, &pin)) {
            std::fprintf(stderr, "jyb-mcu: cannot read the PIN file %s\n", pin_file.c_str());
            return 2;
        }
        while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
        // Trailing line ends have been removed above, so a file of 32 characters plus a newline
        // passes.
        if (pin.size() != 32) {
            jyb_peer::wipe(pin);
            std::fprintf(stderr, "jyb-mcu: the PIN file must hold 32 characters\n");
            return 2;
        }
    }
    std::deque<std::string> script;
    if (!script_path.empty()) {
        std::ifstream in(script_path);
        if (!in) {
            std::fprintf(stderr, "jyb-mcu: cannot read the script %s\n", script_path.c_str());
            return 2;
        }
        for (std::string l; std::getline(in, l);) script.push_back(l);
    }

    // A signal makes poll fail with EINTR, which leads back to the test of g_stop. One that lands
    // just before poll is noticed when its timeout ends, at most a second later.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // -1 means that the line is down; the lambdas below share this variable by reference.
    int line = -1;
    int listener = -1;
    if (listen_port > 0) {
        listener = jyb_peer::listen_loopback(static_cast<uint16_t>(listen_port), &why);
        if (listener < 0) {
            std::fprintf(stderr, "jyb-mcu: cannot listen: %s\n", why.c_str());
            return 1;
        }
        say("waiting for the module on 127.0.0.1:" + std::to_string(listen_port));
    }

    jyb_peer::FrameReader reader;
    // With --frame-gap, writes wait in this queue until the gap after the previous one
    // has passed: the module takes one frame per pass from a small receive cache.
    const auto frame_gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(frame_gap_ms));
    std::deque<jyb_peer::Bytes> outq;
    Clock::time_point next_write = Clock::now();
    auto write_line = [&](const jyb_peer::Bytes &b) {
        if (!jyb_peer::write_all(line, b.data(), b.size())) say(std::string("write failed: ") + std::strerror(errno));
        next_write = Clock::now() + frame_gap;
    };
    // Writes at once only when no gap is set. With a gap every write goes through the queue, even
    // on an idle line, and the main loop sends it once next_write has passed.
    auto send_line = [&](const jyb_peer::Bytes &b) {
        if (frame_gap_ms <= 0 && outq.empty())
            write_line(b);
        else
            outq.push_back(b);
    };
    jyb_mcu::Appliance appliance(
        *points,
        [&](const jyb_peer::Bytes &f) {
            if (line < 0) {
                say("line down: frame not sent");
                return;
            }
            // Bytes 4 and 5 hold the code, high byte first, so this matches 0x005C, the outgoing
            // frame that carries the PIN.
            if (hex && !(f.size() >= 6 && f[5] == jyb_mcu::kSetIdentity && f[4] == 0))
                say("   bytes " + jyb_peer::hex_bytes(f.data(), f.size()));
            send_line(f);
        },
        say);
    if (any_identity) appliance.set_identity(device_id, pin, kxup);
    jyb_peer::wipe(pin);
    say("profile " + profile_path + ": " + std::to_string(points->size()) + " data points");

    const bool interactive = isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0;
    g_interactive = interactive;
    bool stdin_open = true;
    std::string stdin_buf;
    Clock::time_point script_resume = Clock::now();
    // max() means that no report is due. line_up sets a real time if --report-every is positive,
    // and line_down puts max() back.
    Clock::time_point next_report = Clock::time_point::max();
    Clock::time_point retry_open = Clock::now();
    const auto report_period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(report_every));
    bool running = true;

    // Runs each time the line has been opened. The reset keeps half a frame from the previous line
    // from joining the new bytes, and the identity goes out before the first periodic report.
    auto line_up = [&] {
        reader.reset();
        say("line up");
        if (appliance.has_identity()) appliance.send_identity();
        if (report_every > 0) next_report = Clock::now() + report_period;
    };
    // Needs an open line. Writes still waiting are dropped, the periodic report stops, and a
    // serial line becomes due for another attempt after one second.
    auto line_down = [&](const char *why_down) {
        say(std::string("line closed: ") + why_down);
        if (!outq.empty()) say(std::to_string(outq.size()) + " queued writes dropped");
        outq.clear();
        ::close(line);
        line = -1;
        next_report = Clock::time_point::max();
        retry_open = Clock::now() + std::chrono::seconds(1);
    };
    auto print_counters = [&] {
        say("line: " + std::to_string(reader.frames()) + " frames, " + std::to_string(reader.noise_bytes()) +
            " noise bytes, " + std::to_string(reader.bad_crc()) + " bad CRC, " + std::to_string(reader.bad_length()) +
            " bad length");
    };
    std::minstd_rand noise_rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    // Line noise and damaged frames, written to the line between whole frames.
    // Each kind leaves the module's receiver hunting for the next frame start.
    auto noise = [&](const std::string &args) {
        std::istringstream in(args);
        std::string kind;
        long n = 0;
        in >> kind >> n;
        jyb_peer::Bytes bytes;
        // A Wi-Fi status query: harmless to send at any time.
        const jyb_peer::Bytes query = jyb_peer::encode_frame(jyb_mcu::kWifiStatus, 0).value();
        if (kind == "garbage" && n >= 1 && n <= 1024) {
            // No 0x5A: nothing in it can be taken for the start of a frame.
            std::uniform_int_distribution<int> byte(0, 254);
            // Draws from 255 values and moves the upper ones up by one: 0x59 stays, 0x5A becomes
            // 0x5B and 0xFE becomes 0xFF. The remaining values stay equally likely.
            for (long i = 0; i < n; ++i) {
                const int b = byte(noise_rng);
                bytes.push_back(static_cast<uint8_t>(b >= 0x5A ? b + 1 : b));
            }
        } else if (kind == "badcrc") {
            bytes = query;
            // Flipping every bit guarantees that the last byte is wrong while the rest of the
            // frame stays intact.
            bytes.back() ^= 0xFF;
        } else if (kind == "badlen") {
            // A length below the smallest frame, then one above the largest.
            bytes = {0x5A, 0x00, 0x03, 0x5A, 0x04, 0x08};
        } else if (kind == "split") {
            // A whole frame in two writes with a pause between them.
            if (line >= 0) {
                // The first three bytes are the start byte and the two-byte length, so the cut
                // falls right after the length.
                send_line(jyb_peer::Bytes(query.begin(), query.begin() + 3));
                // With a gap set, the queue keeps the two parts apart. Without one this sleep of
                // 20 ms does it, and the whole loop stands still meanwhile.
                if (frame_gap_ms <= 0) ::usleep(20000);
            }
            bytes.assign(query.begin() + 3, query.end());
        } else {
            say("usage: noise garbage N (1 to 1024) | noise badcrc | noise badlen | noise split");
            return;
        }
        if (line < 0) {
            say("line down: noise not sent");
            return;
        }
        send_line(bytes);
        say("noise " + kind + ": " + std::to_string(bytes.size()) + " bytes sent");
    };
    // Handles the commands that concern the script or the line itself and passes the rest to the
    // appliance. Script lines and typed lines both come through here.
    auto run_command = [&](const std::string &cmd) {
        const auto first = cmd.find_first_not_of(" \t\r");
        if (first == std::string::npos) return;
        const std::string c = cmd.substr(first);
        // Matches the whole word, so "waiting" goes on to the appliance. The wait holds up script
        // lines only, not typed ones; "wait 2.5" is two and a half seconds and a bare "wait" is 0.
        if (c.rfind("wait", 0) == 0 && (c.size() == 4 || c[4] == ' ')) {
            const double s = std::atof(c.c_str() + 4);
            script_resume = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
            return;
        }
        if (c == "stats") {
            print_counters();
            return;
        }
        if (c.rfind("noise", 0) == 0 && (c.size() == 5 || c[5] == ' ')) {
            noise(c.substr(5));
            return;
        }
        if (c.rfind("cut", 0) == 0 && (c.size() == 3 || c[3] == ' ')) {
            const double s = std::atof(c.c_str() + 3);
            if (tty.empty() || !(s > 0) || s > 3600) {
                say("usage: cut SECONDS (0 to 3600, serial lines only)");
                return;
            }
            if (line >= 0) line_down("cut");
            // Has to come after line_down, which sets the retry to one second. If the line is
            // already down, this just moves the next attempt.
            retry_open = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
            return;
        }
        if (!appliance.command(c)) running = false;
        if (c == "status") print_counters();
    };

    // With --listen the line starts out down and comes up when a connection is accepted.
    if (!tty.empty()) {
        line = jyb_peer::open_serial_line(tty, &why);
        if (line < 0) {
            std::fprintf(stderr, "jyb-mcu: cannot open the line: %s\n", why.c_str());
            return 1;
        }
        say("line " + tty + " open (921600 8N1 raw)");
        line_up();
    }

    // Each pass does the work that is due, then sleeps in poll until input arrives or the next
    // deadline comes, at most one second.
    while (running && !g_stop) {
        // Script lines run while the line is up and no wait is pending.
        while (line >= 0 && !script.empty() && Clock::now() >= script_resume && running) {
            // The line leaves the script before it runs, and the loop condition is tested again
            // after it, so a wait, a cut or a quit takes effect before the next line.
            const std::string l = script.front();
            script.pop_front();
            if (l.find_first_not_of(" \t\r") != std::string::npos && l[l.find_first_not_of(" \t")] != '#')
                say("script: " + l);
            run_command(l);
        }
        if (!running) break;
        // Each write moves next_write ahead by the gap, so normally one entry leaves per pass.
        while (line >= 0 && !outq.empty() && Clock::now() >= next_write) {
            write_line(outq.front());
            outq.pop_front();
        }
        // The next report is counted from now, so a late pass does not lead to a burst of reports.
        if (line >= 0 && Clock::now() >= next_report) {
            appliance.report();
            next_report = Clock::now() + report_period;
        }
        // Reopens serial lines only; with --listen it takes a new connection to bring the line
        // back.
        if (line < 0 && !tty.empty() && Clock::now() >= retry_open) {
            line = jyb_peer::open_serial_line(tty, &why);
            if (line >= 0) {
                say("line " + tty + " open again");
                line_up();
            } else {
                retry_open = Clock::now() + std::chrono::seconds(1);
            }
        }

        pollfd fds[3];
        int nfds = 0;
        // Positions in fds for this pass. -1 marks a source that is not polled, so its unset entry
        // is not read below.
        int i_line = -1, i_listen = -1, i_stdin = -1;
        if (line >= 0) {
            fds[nfds] = {line, POLLIN, 0};
            i_line = nfds++;
        }
        if (listener >= 0) {
            fds[nfds] = {listener, POLLIN, 0};
            i_listen = nfds++;
        }
        if (stdin_open) {
            fds[nfds] = {STDIN_FILENO, POLLIN, 0};
            i_stdin = nfds++;
        }
        int timeout = 1000;
        // Deadlines count only while the line is up. With it down, a script line already due would
        // give a timeout of 0 on every pass and keep the loop spinning.
        if (line >= 0 && next_report != Clock::time_point::max()) timeout = std::min(timeout, ms_until(next_report));
        if (line >= 0 && !script.empty()) timeout = std::min(timeout, ms_until(script_resume));
        if (line >= 0 && !outq.empty()) timeout = std::min(timeout, ms_until(next_write));
        const int r = poll(fds, static_cast<nfds_t>(nfds), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll: ") + std::strerror(errno));
            break;
        }
        // Any event counts, including a hang-up without data: the read then returns 0 or an error,
        // and the branch below closes the line.
        if (i_line >= 0 && fds[i_line].revents != 0) {
            uint8_t buf[4096];
            const ssize_t n = ::read(line, buf, sizeof buf);
            if (n > 0) {
                std::vector<jyb_peer::DeviceFrame> frames;
                const uint64_t skipped = reader.noise_bytes();
                reader.feed(buf, static_cast<std::size_t>(n), frames);
                if (reader.noise_bytes() != skipped)
                    say("skipped " + std::to_string(reader.noise_bytes() - skipped) + " bytes that were no frame");
                for (const auto &f : frames) {
                    // The identity frame has a PIN field, so its raw bytes stay out of the log.
                    if (hex && f.code != jyb_mcu::kIdentity) {
                        auto raw = jyb_peer::encode_frame(f.code, f.result, f.data);
                        say("   bytes " + jyb_peer::hex_bytes(raw->data(), raw->size()));
                    }
                    appliance.on_frame(f);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                line_down(n == 0 ? "end of stream" : std::strerror(errno));
            }
        }
        if (i_listen >= 0 && fds[i_listen].revents != 0) {
            const int c = jyb_peer::accept_line(listener);
            if (c >= 0) {
                if (line >= 0) {
                    say("a new connection replaces the line");
                    ::close(line);
                }
                line = c;
                line_up();
            }
        }
        if (i_stdin >= 0 && fds[i_stdin].revents != 0) {
            char buf[1024];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                // Input can arrive in pieces, so a partial line stays in the buffer until its
                // newline comes.
                stdin_buf.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = stdin_buf.find('\n')) != std::string::npos;) {
                    const std::string cmd = stdin_buf.substr(0, nl);
                    stdin_buf.erase(0, nl + 1);
                    run_command(cmd);
                    if (!running) break;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Input at its end would make poll return at once on every pass, so it is no
                // longer polled. A piped run goes on with its script and line.
                stdin_open = false;
                if (interactive) running = false;  // Ctrl-D on the terminal
            }
        }
    }
    print_counters();
    g_interactive = false;
    say("stopped");
    if (line >= 0) ::close(line);
    if (listener >= 0) ::close(listener);
    return 0;
}
