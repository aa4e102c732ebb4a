// jyb-module's --air and --ntp refuse what they cannot use before the firmware
// starts: a bad scenario line names its number (never its content), an NTP
// server off loopback is refused.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "jyb/settings.h"

namespace {

// The status stays -1 unless the child exited by itself, so a crash by signal can never pass for
// the refusal status 2.
struct Exit {
    int status = -1;
    std::string out;
};

// The arguments go through the shell unquoted, and 2>&1 folds stderr into the text searched by the
// tests. It reads until the module closes its output, so it suits only arguments that make the
// module exit.
Exit run_module(const std::string &args) {
    const std::string cmd = std::string(JYB_MODULE_EXE) + " --uart memory " + args + " 2>&1";
    Exit e;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) e.out += buf;
    const int st = pclose(p);
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return e;
}

}  // namespace

TEST(ModuleOptions, ABadAirLineStopsTheStartWithItsNumber) {
    char path[] = "/tmp/jyb-air-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string good = "ap Home 02:00:00:00:00:01 3 hunter22pass 6 -50\n";
    struct Case {
        std::string second_line;
        const char *why;
    } cases[] = {
        {"ap Cafe 02:00:00:00:01 3 hunter22pass 6 -50", "line 3: BSSID"},
        {"ap Cafe 02:00:00:00:00:02 3 hunter22pass 15 -50", "line 3: CHANNEL"},
        {"ap Cafe 02:00:00:00:00:02 3 hunter22pass 6", "line 3: expected: ap SSID"},
        {"router Cafe 02:00:00:00:00:02 3 hunter22pass 6 -50", "line 3: unknown entry"},
        {"ap Cafe 02:00:00:00:00:02 x hunter22pass 6 -50", "line 3: SECURITY"},
        {"ap Cafe 02:00:00:00:00:02 3 hunter22pass 6 -200", "line 3: RSSI"},
        {"ap " + std::string(33, 'S') + " 02:00:00:00:00:02 3 - 6 -50", "line 3: SSID longer"},
    };
    for (const Case &c : cases) {
        // The temporary stream truncates the previous case's file, and closes at the end of this
        // statement, so the module reads complete content.
        std::ofstream(path) << "# air\n" << good << c.second_line << "\n";
        const Exit e = run_module(std::string("--air ") + path);
        // A shell that cannot find the program would give 127, not 2.
        EXPECT_EQ(e.status, 2) << c.second_line << "\n" << e.out;
        EXPECT_NE(e.out.find(c.why), std::string::npos) << e.out;
        EXPECT_EQ(e.out.find("hunter22pass"), std::string::npos) << "the password was shown:\n" << e.out;
    }
    // The loop uses EXPECT, which does not return on failure, so the file is removed even then.
    unlink(path);
    const Exit missing = run_module("--air /nonexistent/air");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.out.find("cannot read the air"), std::string::npos) << missing.out;
}

TEST(ModuleOptions, TheNtpServerMustBeALoopbackPortTheFirmwareCanReach) {
    // Another loopback address than the build's (a loopback one) cannot be reached.
    const bool built_on_loopback = std::string(JYB_NTP_SERVER_ADDR).rfind("127.", 0) == 0;
    const std::pair<const char *, const char *> cases[] = {
        {"10.0.0.1:123", "not a loopback address"},
        {built_on_loopback ? "127.0.0.2:1123" : "127.0.0.1:0", built_on_loopback ? "give that address" : "needs HOST:PORT"},
        {"127.0.0.1", "needs HOST:PORT"},
        {"127.0.0.1:0", "needs HOST:PORT"},
        {"ntp.example:123", "needs HOST:PORT"},
    };
    for (auto [arg, why] : cases) {
        const Exit e = run_module(std::string("--ntp ") + arg);
        EXPECT_EQ(e.status, 2) << arg << "\n" << e.out;
        EXPECT_NE(e.out.find(why), std::string::npos) << arg << "\n" << e.out;
    }
}
