// The firmware's restart on the host: a restart into a newly selected image
// ends jyb-module with its own exit status, any other restart starts the same
// program again; the boot loader's state and the upgraded firmware's version
// survive from one process to the next.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/ota_ctl.h"
#include "host_restart.h"
#include "plat/ota.h"
#include "storage/db.h"
#include "temp_dir.h"

extern "C" void HAL_SYS_Reset(void);

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);  // bounds the waits; a passing run never waits this long

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        image_ = tmp_.file("flash.img");
        boot_ = image_ + ".boot";
        jyb_host_ota_reset();
    }
    void TearDown() override {
        jyb_host_ota_reset();
    }
    jyb_test::TempDir tmp_{"jyb-restart-test"};
    std::string image_, boot_;
};

// Runs `body` in a child process and returns its exit status (-1: no normal exit).
int in_child(const std::function<void()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(99);  // the reset returned
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// ---------------------------------------------------------------- the reset

using RestartStatus = TempDir;

TEST_F(RestartStatus, OnlyASelectedImageEndsWithItsOwnStatus) {
    // A restart that is not into a new image runs the program again with the
    // same arguments: here a shell that exits with 7.
    static char sh[] = "/bin/sh", c[] = "-c", exit7[] = "exit 7";
    static char *again[] = {sh, c, exit7, nullptr};
    struct Case {
        const char *what;
        std::function<void()> before_reset;
        int status;
    } cases[] = {
        {"image selected", [] { ota_platform_image_select(5000); }, jyb_module::kExitNewImage},
        {"nothing selected", [] {}, 7},
        {"selection withdrawn", [] { ota_platform_image_select(5000), ota_platform_image_select(0); }, 7},
        {"selection failed",
         [] {
             jyb_host_ota_fail_select(1);
             ota_platform_image_select(5000);
         },
         7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const int status = in_child([&] {
            jyb_host_ota_reset();
            jyb_module::install_restart("/bin/sh", again);
            k.before_reset();
            HAL_SYS_Reset();
        });
        EXPECT_EQ(status, k.status);
    }
    EXPECT_NE(jyb_module::kExitNewImage, 0);
    EXPECT_NE(jyb_module::kExitNewImage, 1);
    EXPECT_NE(jyb_module::kExitNewImage, 2);
}

// ---------------------------------------------------------------- the boot loader

using BootFile = TempDir;

TEST_F(BootFile, SelectionAndRunningImageOutliveTheProcess) {
    // Each jyb_host_ota_use_file stands for a new process on the same flash.
    ASSERT_EQ(jyb_host_ota_use_file(boot_.c_str()), 0) << "no file yet: nothing recorded";
    EXPECT_EQ(jyb_host_ota_boot(), 0);
    EXPECT_EQ(jyb_host_ota_state().running_len, 0u);

    ASSERT_EQ(ota_platform_image_select(4096), 0);  // an upgrade checked its image
    ASSERT_EQ(jyb_host_ota_use_file(boot_.c_str()), 0);
    EXPECT_EQ(jyb_host_ota_state().selected_len, 4096u);
    EXPECT_EQ(jyb_host_ota_boot(), 1) << "this start takes the new image";
    EXPECT_EQ(jyb_host_ota_state().selected_len, 0u);
    EXPECT_EQ(jyb_host_ota_state().running_len, 4096u);

    ASSERT_EQ(jyb_host_ota_use_file(boot_.c_str()), 0);
    EXPECT_EQ(jyb_host_ota_boot(), 0) << "the next start runs it still";
    EXPECT_EQ(jyb_host_ota_state().running_len, 4096u);
    // A later upgrade withdraws its own selection, not the running image.
    ASSERT_EQ(ota_platform_image_select(0), 0);
    ASSERT_EQ(jyb_host_ota_use_file(boot_.c_str()), 0);
    EXPECT_EQ(jyb_host_ota_state().running_len, 4096u);

    for (const char *bad : {"", "selected x\n", "selected 1\nrunning 99999999\n"}) {
        std::ofstream(boot_) << bad;
        EXPECT_EQ(jyb_host_ota_use_file(boot_.c_str()), -1) << bad;
    }
    EXPECT_EQ(jyb_host_ota_use_file(nullptr), 0);
}

// ---------------------------------------------------------------- the firmware process

namespace {

// One run of jyb-module on a flash image, its console read through a pipe.
class Module {
public:
    Module(const std::string &image, const char *fw_version) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            execl(JYB_MODULE_EXE, JYB_MODULE_EXE, "--flash", image.c_str(), "--uart", "memory", "--fw-version",
                  fw_version, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Module() {
        stop();
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- firmware console ---\n%s\n", text_.c_str());
    }
    // Waits (bounded) until `done` holds, reading the console meanwhile.
    bool wait_until(const std::function<bool()> &done) {
        const auto deadline = Clock::now() + kPatience;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) text_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool shows(const std::string &s) {
        return wait_until([&] { return text_.find(s) != std::string::npos; });
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    const std::string &text() const { return text_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

std::string record_version(const std::string &image) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(DB_RECORD_FLASH_ADDR + offsetof(romdata_t, fwVer)));
    char v[17] = {};
    f.read(v, 16);
    return v;
}

}  // namespace

using UpgradedFirmware = TempDir;

TEST_F(UpgradedFirmware, KeepsTheVersionTheUpgradeRecorded) {
    {
        // The record as a firmware upgrade leaves it: bound, with the new version.
        Module m(image_, "2.0.1");
        ASSERT_TRUE(m.wait_until([&] { return record_version(image_) == "2.0.1"; }));
        m.stop();
        std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(DB_RECORD_FLASH_ADDR + offsetof(romdata_t, bindFlag));
        f.put(1);  // 0xFF -> 0x01 only clears bits, as the login's save would
        ASSERT_EQ(jyb_host_ota_use_file(boot_.c_str()), 0);
        ASSERT_EQ(ota_platform_image_select(8192), 0);  // and the image it selected
        jyb_host_ota_reset();
    }
    for (const char *run : {"the start that takes the image", "a later start"}) {
        SCOPED_TRACE(run);
        Module m(image_, "1.0");  // the build's own version
        EXPECT_TRUE(m.shows("[app] firmware 2.0.1, installed by a firmware upgrade: --fw-version 1.0 not applied"));
        EXPECT_TRUE(m.shows("[app] started"));
        EXPECT_EQ(m.text().find("starting the firmware image the upgrade selected (8192 bytes)") != std::string::npos,
                  run == std::string("the start that takes the image"));
        m.stop();
        EXPECT_EQ(record_version(image_), "2.0.1");
    }
    ASSERT_EQ(jyb_host_ota_use_file(boot_.c_str()), 0);
    EXPECT_EQ(jyb_host_ota_state().running_len, 8192u);
    EXPECT_EQ(jyb_host_ota_state().selected_len, 0u);
    jyb_host_ota_reset();
    // Without the boot file the built firmware runs again, with the version it is given.
    ASSERT_EQ(unlink(boot_.c_str()), 0);
    Module m(image_, "1.0");
    EXPECT_TRUE(m.wait_until([&] { return record_version(image_) == "1.0"; }));
    EXPECT_EQ(m.text().find("installed by a firmware upgrade"), std::string::npos);
}
