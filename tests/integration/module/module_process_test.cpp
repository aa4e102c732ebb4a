// The firmware as a process: jyb-module on the threaded host port with a pty
// UART, an MCU peer in this test, restarts on the same flash image.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcu_frame.h"
#include "storage/db.h"
#include "temp_dir.h"

namespace {

using jyb_test::Bytes;
using Clock = std::chrono::steady_clock;
// Bounds the waits for the firmware process; generous, as a loaded machine can
// starve it for seconds, and a passing run never waits this long.
constexpr auto kPatience = std::chrono::seconds(30);

Bytes frame(uint16_t code, const Bytes &data = {}, uint8_t result = 0) {
    return jyb_test::mcu_frame(code, result, data);
}

struct Answer {
    uint16_t code = 0;
    uint8_t result = 0;
    Bytes data;
};

// One run of the firmware process, with the MCU's end of its UART.
class ModuleProcess {
public:
    explicit ModuleProcess(const std::string &flash) {
        int out[2];
        if (pipe(out) != 0) return;
        err_path_ = flash + ".stderr";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            execl(JYB_MODULE_EXE, JYB_MODULE_EXE, "--flash", flash.c_str(), "--uart", "pty", "--time-scale", "1",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        // The firmware prints the pty path the MCU side should open.
        const std::string marker = "on pty ";
        std::string path;
        if (read_stdout_until([&] {
                size_t at = stdout_.find(marker);
                if (at == std::string::npos) return false;
                size_t end = stdout_.find(' ', at + marker.size());
                if (end == std::string::npos) return false;
                path = stdout_.substr(at + marker.size(), end - at - marker.size());
                return true;
            })) {
            mcu_ = open(path.c_str(), O_RDWR | O_NOCTTY);
            if (mcu_ >= 0) {
                termios t{};
                tcgetattr(mcu_, &t);
                cfmakeraw(&t);
                tcsetattr(mcu_, TCSANOW, &t);
            }
        }
    }
    ~ModuleProcess() {
        stop();
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- firmware console ---\n%s\n", stdout_.c_str());
    }

    bool ready() const { return mcu_ >= 0; }

    // Sends a request and returns the module's answer (bounded wait for the bytes).
    Answer ask(const Bytes &request) {
        Answer a;
        if (write(mcu_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return a;
        Bytes in;
        size_t need = 8;
        const auto deadline = Clock::now() + kPatience;
        while (in.size() < need && Clock::now() < deadline) {
            pollfd p{mcu_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[512];
            ssize_t n = read(mcu_, buf, sizeof buf);
            if (n > 0) in.insert(in.end(), buf, buf + n);
            if (in.size() >= 3) need = 1u + ((in[1] << 8) | in[2]);
        }
        if (in.size() < 8 || in.size() != need) {
            ADD_FAILURE() << "no whole answer (" << in.size() << " bytes)";
            return a;
        }
        a.code = static_cast<uint16_t>((in[4] << 8) | in[5]);
        a.result = in[3];
        a.data.assign(in.begin() + 6, in.end() - 2);
        EXPECT_EQ(in, frame(a.code, a.data, a.result)) << "the answer's CRC";
        return a;
    }

    // Waits (bounded) for a text on the firmware's console.
    bool console_shows(const std::string &text) {
        return read_stdout_until([&] { return stdout_.find(text) != std::string::npos; });
    }
    // Waits (bounded) for a condition, reading the console meanwhile.
    template <typename Done>
    bool wait_until(Done done) {
        return read_stdout_until(done);
    }

    // Stops the process; returns what it wrote on stderr.
    std::string stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (mcu_ >= 0) close(mcu_);
        if (out_ >= 0) close(out_);
        mcu_ = out_ = -1;
        std::ifstream err(err_path_);
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        unlink(err_path_.c_str());
        return text;
    }

private:
    template <typename Done>
    bool read_stdout_until(Done done) {
        const auto deadline = Clock::now() + kPatience;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) stdout_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int mcu_ = -1;
    std::string stdout_;
    std::string err_path_;
};

using jyb_test::identity_data;

std::string read_record_field(const std::string &image, size_t offset, size_t len) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(DB_RECORD_FLASH_ADDR + offset));
    std::string s(len, '\0');
    f.read(s.data(), static_cast<std::streamsize>(len));
    return s;
}

class ModuleThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        image_ = tmp_.file("flash.img");
    }
    jyb_test::TempDir tmp_{"jyb-module-test"};
    std::string image_;
};

TEST_F(ModuleThreads, AnswersTheMcuAndRestoresOnlyABoundRecord) {
    const std::string id = "0202000000000000000000000000000042", pin(32, '7'), kxup = "KXUP000000000001";
    {
        ModuleProcess m(image_);
        ASSERT_TRUE(m.ready());
        Answer a = m.ask(frame(0x62));
        EXPECT_EQ(a.code, 0x63);
        EXPECT_EQ(a.result, 0);
        ASSERT_EQ(a.data.size(), 1u) << "the status byte";
        EXPECT_TRUE(m.console_shows("[app] frame to the MCU: code 0x0063")) << "the application saw the answer";

        a = m.ask(frame(0x5C, identity_data(id, pin, kxup)));
        EXPECT_EQ(a.code, 0x5D);
        EXPECT_EQ(a.result, 0);
        a = m.ask(frame(0x5E));
        EXPECT_EQ(a.code, 0x5F);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.data, identity_data(id, pin, kxup));

        // The save request reaches the image within a few manager passes.
        EXPECT_TRUE(m.wait_until([&] { return read_record_field(image_, offsetof(romdata_t, deviceId), 34) == id; }));
        std::string err = m.stop();
        EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find(pin), std::string::npos) << "the PIN code never reaches the console";
    }
    {
        // Not bound: a restart starts from the defaults.
        ModuleProcess m(image_);
        ASSERT_TRUE(m.ready());
        Answer a = m.ask(frame(0x5E));
        EXPECT_EQ(a.code, 0x5F);
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.data, (Bytes{0, 0, 0}));
        m.stop();
    }
    {
        // A bound record (as the login leaves it) is restored whole.
        {
            ModuleProcess m(image_);
            ASSERT_TRUE(m.ready());
            ASSERT_EQ(m.ask(frame(0x5C, identity_data(id, pin, kxup))).result, 0);
            ASSERT_TRUE(
                m.wait_until([&] { return read_record_field(image_, offsetof(romdata_t, deviceId), 34) == id; }));
            m.stop();
        }
        std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(DB_RECORD_FLASH_ADDR + offsetof(romdata_t, bindFlag));
        f.put(1);  // programming 0xFF/0x00 -> 0x01 only clears bits, as the login's save would
        f.close();
        ModuleProcess m(image_);
        ASSERT_TRUE(m.ready());
        Answer a = m.ask(frame(0x5E));
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.data, identity_data(id, pin, kxup));
        std::string err = m.stop();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
}

}  // namespace
