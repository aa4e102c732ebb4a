// jyb-module: the module's firmware running on the host port.
//
//   jyb-module [--flash FILE] [--uart pty|tty:PATH|tcp:PORT|memory] [--time-scale N]
//              [--device-id ID] [--pin-file FILE] [--kxup CODE] [--server HOST:PORT]
//              [--fw-version VER] [--air FILE] [--ntp HOST:PORT] [--air-frames udp:PORT|pcap:FILE]
//              [--heap-log SECONDS]
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "air_options.h"
#include "host/board_ctl.h"
#include "host/flash_ctl.h"
#include "host/kernel_ctl.h"
#include "host/uart_ctl.h"
#include "host/wifi_ctl.h"
#include "jyb/jyb.h"
#include "host_restart.h"
#include "plat/console.h"
#include "plat/kernel.h"
#include "sample_app.h"

namespace {

// The caller picks the stream: --help prints to stdout and exits with 0, a bad option prints to
// stderr and exits with 2.
void usage(FILE *out) {
    std::fputs(
        "usage: jyb-module [options]\n"
        "  --flash FILE        flash image (1 MiB NOR; created erased when missing). Default: a temporary image\n"
        "  --uart MODE         MCU line: pty (default; the path to open is printed), tty:PATH, tcp:PORT\n"
        "                      (connects to 127.0.0.1:PORT) or memory\n"
        "  --time-scale N      run the kernel clock N times faster than real time (default 1, or JYB_TIME_SCALE)\n"
        "  --device-id ID      device id (34 characters)\n"
        "  --pin-file FILE     file holding the PIN code (32 characters); the PIN is never printed\n"
        "  --kxup CODE         operator device code (16 characters)\n"
        "  --server HOST:PORT  login server (loopback unless the network is opened with JYB_NET=open)\n"
        "  --fw-version VER    firmware version reported to the cloud (at most 16 characters)\n"
        "  --air FILE          access points on the simulated air, one a line:\n"
        "                      ap SSID BSSID SECURITY PASSWORD|- CHANNEL RSSI\n"
        "  --ntp HOST:PORT     the NTP server (loopback)\n"
        "  --air-frames FEED   802.11 frames on the simulated air: udp:PORT (each datagram to 127.0.0.1:PORT\n"
        "                      is one raw frame) or pcap:FILE (link type 105, replayed at its spacing, over and over)\n"
        "  --heap-log SECONDS  print the kernel heap's figures every SECONDS of the module's clock:\n"
        "                      \"[app] heap: N bytes in use in N blocks, peak N, N allocations, N failed\"\n"
        "  --help              this text\n"
        "Exit status 75: the firmware restarts into a new image its upgrade selected; start it again.\n",
        out);
}

// Accepts a complete decimal number from 1 to 65535 and leaves *port untouched otherwise. The
// range is tested on the long, before the cast, because 65536 would wrap to 0 in 16 bits.
bool parse_port(const char *s, uint16_t *port) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 1 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Takes at most 127 bytes and drops the line ends at the tail, so a PIN saved by an editor with
// "\r\n" after it comes out bare. False means the file could not be opened; an empty file gives an
// empty PIN and true.
bool read_pin(const char *path, std::string *pin) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buf[128] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
    pin->assign(buf, n);
    return true;
}

// The kernel heap's figures, one line every `period` ticks of the module's clock
// (a task of its own, so the line follows the scaled clock like the firmware).
void heap_log_task(void *arg) {
    // The pointer carries the tick count itself, not an address, so there is nothing to keep alive
    // or to free.
    const TickType_t period = static_cast<TickType_t>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        // Waiting first puts the first line one full period after the task starts.
        vTaskDelay(period);
        const jyb_heap_stats_t s = jyb_host_heap_stats();
        rtl_printf("[app] heap: %zu bytes in use in %zu blocks, peak %zu, %llu allocations, %llu failed\r\n",
                   s.bytes_in_use, s.blocks_in_use, s.peak_bytes, static_cast<unsigned long long>(s.allocations),
                   static_cast<unsigned long long>(s.failures));
    }
}

// Runs in signal context, where printf could deadlock on a lock the interrupted code holds; write
// and _exit are among the calls POSIX permits there.
void on_signal(int) {
    // Flash writes reach the image file before they return: leaving is safe.
    static const char msg[] = "\njyb-module: stopped\n";
    ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    // _exit skips exit handlers and static destructors, which must not run while other threads are
    // still going.
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering lets a program that reads stdout through a pipe see each line as soon as it
    // ends. It has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *flash = nullptr;
    std::string uart = "pty";
    // Zero means the option was not given: the parser accepts only values above zero, so the two
    // cannot be confused.
    double scale = 0.0;
    // These strings own the text that cfg.pin and cfg.server_host point to. They must live as long
    // as the firmware runs, which holds because main stays in vTaskStartScheduler.
    std::string pin, server_host;
    SampleAppConfig cfg;

    std::string air_frames;
    long heap_log_s = 0;
    // getopt_long returns these values as its result. Running from 1 to 13, they stay clear of -1,
    // which ends the loop, and of '?' (63), which reports a bad option and lands in the default
    // case.
    enum { kFlash = 1, kUart, kScale, kDeviceId, kPinFile, kKxup, kServer, kFwVersion, kHelp, kAir, kNtp, kAirFrames,
           kHeapLog };
    static const option opts[] = {
        {"flash", required_argument, nullptr, kFlash},       {"uart", required_argument, nullptr, kUart},
        {"time-scale", required_argument, nullptr, kScale},  {"device-id", required_argument, nullptr, kDeviceId},
        {"pin-file", required_argument, nullptr, kPinFile},  {"kxup", required_argument, nullptr, kKxup},
        {"server", required_argument, nullptr, kServer},     {"fw-version", required_argument, nullptr, kFwVersion},
        {"help", no_argument, nullptr, kHelp},               {"air", required_argument, nullptr, kAir},
        {"ntp", required_argument, nullptr, kNtp},           {"air-frames", required_argument, nullptr, kAirFrames},
        {"heap-log", required_argument, nullptr, kHeapLog},
        {nullptr, 0, nullptr, 0}};
    const char *air = nullptr;
    const char *ntp = nullptr;
    for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
        switch (c) {
        case kFlash: flash = optarg; break;
        case kUart: uart = optarg; break;
        case kScale: {
            char *end = nullptr;
            scale = std::strtod(optarg, &end);
            // Written as !(scale > 0.0) so that "nan", which strtod accepts, is refused too; scale
            // <= 0.0 would be false for it.
            if (end == optarg || *end != '\0' || !(scale > 0.0)) {
                std::fprintf(stderr, "jyb-module: --time-scale needs a positive number\n");
                return 2;
            }
            break;
        }
        case kDeviceId: cfg.device_id = optarg; break;
        case kPinFile:
            if (!read_pin(optarg, &pin)) {
                std::fprintf(stderr, "jyb-module: cannot read the PIN file %s: %s\n", optarg, std::strerror(errno));
                return 2;
            }
            // Taken again after each read, because assigning a new PIN to the string may move its
            // storage.
            cfg.pin = pin.c_str();
            break;
        case kKxup: cfg.kxup = optarg; break;
        case kServer: {
            const char *colon = std::strrchr(optarg, ':');
            if (colon == nullptr || colon == optarg || !parse_port(colon + 1, &cfg.server_port)) {
                std::fprintf(stderr, "jyb-module: --server needs HOST:PORT\n");
                return 2;
            }
            server_host.assign(optarg, static_cast<size_t>(colon - optarg));
            cfg.server_host = server_host.c_str();
            break;
        }
        case kFwVersion: cfg.fw_version = optarg; break;
        case kAir: air = optarg; break;
        case kNtp: ntp = optarg; break;
        case kAirFrames: air_frames = optarg; break;
        case kHeapLog: {
            char *end = nullptr;
            errno = 0;
            heap_log_s = std::strtol(optarg, &end, 10);
            // The upper limit is one day. Multiplied by 1000 below, it is 86,400,000, which still
            // fits in 32 bits.
            if (errno != 0 || end == optarg || *end != '\0' || heap_log_s < 1 || heap_log_s > 86400) {
                std::fprintf(stderr, "jyb-module: --heap-log needs 1 to 86400 seconds\n");
                return 2;
            }
            break;
        }
        case kHelp: usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }

    // The loop only records these two, so --help or a bad option exits before the radio or the
    // network aliases are touched. If an option is repeated, the last one counts.
    if (air != nullptr && !load_air(air)) return 2;
    if (ntp != nullptr && !use_ntp_server(ntp)) return 2;
    // From here on, status 1 means that something could not be opened or started, and 2 remains
    // for an option with a bad value.
    if (flash ? jyb_host_flash_open(flash) != 0 : jyb_host_flash_open_temp() != 0) {
        std::fprintf(stderr, "jyb-module: cannot open the flash image %s\n", flash ? flash : "(temporary)");
        return 1;
    }
    // The boot loader: a firmware image an upgrade selected becomes the one running.
    const jyb_module::BootInfo boot = jyb_module::boot(flash);
    // boot can clear ok only when it was given a path, so flash is not null in this message.
    if (!boot.ok) {
        std::fprintf(stderr, "jyb-module: cannot read the boot file %s.boot\n", flash);
        return 1;
    }
    if (boot.new_image)
        std::printf("jyb-module: starting the firmware image the upgrade selected (%u bytes)\n",
                    static_cast<unsigned>(boot.running_len));
    // Rests on the length, not on new_image, which is true only for the start that takes the
    // image; later starts still run upgraded firmware.
    cfg.upgraded_firmware = boot.running_len > 0;
    cfg.module_files = flash;
    // /proc/self/exe is Linux's link to the running program, so a restart depends neither on the
    // working directory nor on how argv[0] was typed. Passing argv on repeats the same options.
    jyb_module::install_restart("/proc/self/exe", argv);
    // rfind with position 0 is a prefix test. "tty:" without a path fails the size check and ends
    // up as an unknown mode, while "tcp:" without a port gets a message of its own.
    if (uart == "pty") {
        jyb_host_uart_use_pty();
    } else if (uart == "memory") {
        jyb_host_uart_use_memory();
    } else if (uart.rfind("tty:", 0) == 0 && uart.size() > 4) {
        jyb_host_uart_use_tty(uart.c_str() + 4);
    } else if (uart.rfind("tcp:", 0) == 0) {
        uint16_t port = 0;
        if (!parse_port(uart.c_str() + 4, &port)) {
            std::fprintf(stderr, "jyb-module: --uart tcp:PORT needs a port number\n");
            return 2;
        }
        jyb_host_uart_use_tcp(port);
    } else {
        std::fprintf(stderr, "jyb-module: unknown --uart mode %s\n", uart.c_str());
        return 2;
    }
    // A given --time-scale wins over the environment. Exactly 1 selects the real clock instead of
    // a scaled one with factor 1.
    if (scale > 0.0) {
        jyb_host_clock_set(scale == 1.0 ? JYB_CLOCK_REAL : JYB_CLOCK_SCALED, scale, 0);
    } else {
        jyb_host_clock_from_env();
    }

    if (!air_frames.empty()) {
        uint16_t port = 0;
        // The port is parsed inside the condition, so "udp:99999" fails here, does not match
        // "pcap:" either, and reaches the message about the expected form.
        if (air_frames.rfind("udp:", 0) == 0 && parse_port(air_frames.c_str() + 4, &port)) {
            if (jyb_host_wifi_feed_udp(port) != 0) {
                std::fprintf(stderr, "jyb-module: cannot bind the air frames' port 127.0.0.1:%u\n", port);
                return 1;
            }
        } else if (air_frames.rfind("pcap:", 0) == 0 && air_frames.size() > 5) {
            if (jyb_host_wifi_feed_pcap(air_frames.c_str() + 5, 0) != 0) {
                std::fprintf(stderr, "jyb-module: cannot replay %s (a pcap file of 802.11 frames, link type 105)\n",
                             air_frames.c_str() + 5);
                return 1;
            }
        } else {
            std::fprintf(stderr, "jyb-module: --air-frames needs udp:PORT or pcap:FILE\n");
            return 2;
        }
        std::printf("air frames: %s\n", air_frames.c_str());
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    // The board's general-purpose timers (the provisioning time-out) fire from
    // this thread, as they would from an interrupt on the chip.
    std::thread([] {
        // Loops for the life of the process, hence the detach. The sleep is host time: with
        // --time-scale 10 the kernel clock moves on about 10 ms between two polls.
        for (;;) {
            jyb_host_gtimer_poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }).detach();

    QYS_SrvStart();
    sample_app_start(cfg);
    // Without --heap-log the first test fails and no task is created. Otherwise the seconds become
    // ticks at 1000 a second, so 5 is passed as 5000 in the pointer argument. The task has to be
    // created before the scheduler call, which does not come back.
    if (heap_log_s > 0 &&
        xTaskGenericCreate(heap_log_task, "HeapLog", 1024,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(heap_log_s * 1000)), 1, nullptr, nullptr,
                           nullptr) != pdPASS) {
        std::fprintf(stderr, "jyb-module: cannot start the heap log\n");
        return 1;
    }
    vTaskStartScheduler();  // runs the firmware; does not return
    return 0;
}
