// The programs as people run them: jyb-cloud's registry commands and start-up
// errors, and jyb-simdev printing server requests as JSON lines.
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <thread>

#include "cloud_fixture.h"

namespace cloud_test {
namespace {

// A status of -1 means that popen failed or the shell did not exit normally, so neither can pass
// for the 0 or 1 that the tests expect.
struct Ran {
    int status = -1;
    std::string out;  // stdout and stderr
};

// Runs the command through the shell and blocks until it ends. The caller must therefore quote
// anything the shell would interpret, as the Simdev test does with its JSON argument.
Ran run(const std::string &cmd) {
    Ran r;
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The loop above has read to end of file first, so the program is not cut off by a closed pipe
    // while it still has output to write. pclose then waits for it and returns a wait status,
    // which has to be unpacked before it is an exit code.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        // The streams here are temporaries that close at the end of their statements, so the files
        // are complete before a program opens them.
        std::ofstream(dir_ + "/pin") << kPin << "\n";
        std::ofstream(dir_ + "/short") << "tooshort\n";
        std::ofstream(dir_ + "/p.json") << kProfile;
    }
    std::string cloud(const std::string &args) { return std::string(JYB_CLOUD_EXE) + " " + args; }
    jyb_test::TempDir tmp_{"jyb-cloud-cli"};
    std::string dir_;
};

TEST_F(Cli, RegistryCommands) {
    const std::string db = " --db " + dir_ + "/c.db";
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    // The cases share one database and run in order. The second add is refused because the first
    // registered the same id, and the list finds Kitchen because the first add gave that name. The
    // PIN file also serves as a profile that is not JSON and as a file that is not a database.
    const std::vector<Case> cases = {
        {"device add " + std::string(kDev) + " --pin-file " + dir_ + "/pin --kxup " + kKxup + " --name Kitchen --profile " +
             dir_ + "/p.json" + db,
         0, "device " + std::string(kDev) + " added"},
        {"device add " + std::string(kDev) + " --pin-file " + dir_ + "/pin" + db, 1, "is already registered"},
        {"device add dev2 --pin-file " + dir_ + "/short" + db, 1, "must be 32 characters"},
        {"device add dev2 --pin-file " + dir_ + "/none" + db, 1, "cannot read"},
        {"device add dev2 --pin-file " + dir_ + "/pin --profile " + dir_ + "/pin" + db, 1, "not a JSON object"},
        {"device list" + db, 0, "Kitchen"},
        {"serve --login 10.0.0.1:7000" + db, 1, "only loopback addresses"},
        {"serve --http 192.168.1.2:80" + db, 1, "only loopback addresses"},
        {"serve --files " + dir_ + "/nothing" + db, 1, "is not a folder"},
        {"serve --db " + dir_ + "/pin", 1, "is not a jyb-cloud database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Ran r = run(cloud(c.args));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(kPin), std::string::npos) << "the PIN is never shown";
        if (c.status != 0) {
            // Counting newlines means a failure must end its message with one and add no usage
            // text after it.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
        }
    }
    Ran help = run(cloud("serve --help"));
    for (const char *opt : {"--db", "--login", "--link", "--http", "--files", "--profile", "--heartbeat",
                            "--grace", "--auth-interval", "--time-scale", "--verbose"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
}

// The server runs inside the test process, from the fixture, while the simulated device is a
// separate program that reaches it over the loopback login port.
class Simdev : public CloudTest {};

TEST_F(Simdev, PrintsEachServerRequestAsAJsonLine) {
    std::ofstream(dir_ + "/pin") << kPin << "\n";
    const std::string cmd = std::string(JYB_SIMDEV_EXE) + " --login 127.0.0.1:" + std::to_string(server_->login_port()) +
                            " --device-id " + kDev + " --kxup " + kKxup + " --pin-file " + dir_ +
                            "/pin --module mcu=3 --count 1 --report '2006:{\"statusSerials\":[]}'";
    // run() blocks until the program ends, but the program waits for a command that this thread
    // has still to send, hence the second thread. If an assertion leaves the test early, the
    // destructor of the future still waits for the program.
    auto done = std::async(std::launch::async, [&] { return run(cmd); });
    // Online once it has sent its start report.
    for (int i = 0; i < 5000 && store_->device(kDev)->modules.find("mcu") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above gives up silently after 5000 tries, so this is where a device that never came
    // online is noticed.
    ASSERT_TRUE(server_->online(kDev));
    auto res = server_->command(kDev, nlohmann::json::parse(R"({"set":{"label":"hi"}})"));
    ASSERT_EQ(res.status, 202) << res.body.dump();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Ran r = done.get();
    EXPECT_EQ(r.status, 0) << r.out;
    // Its stdout: the report's answer, then the request.
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        // run() merges stderr into the output, so lines that are not JSON are skipped here rather
        // than failing the parse.
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (!j.is_discarded()) lines.push_back(j);
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["answer"], 2007);
    EXPECT_EQ(lines[1]["code"], 2005);
    EXPECT_EQ(lines[1]["data"]["cmd"][0]["cmdName"], "label");
    // And it answered (read by the server before the link's end, which comes after).
    for (int i = 0; i < 5000 && server_->online(kDev); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Tells a link that really ended from a loop that ran out of tries; the answered flag is read
    // only after that.
    ASSERT_FALSE(server_->online(kDev));
    EXPECT_TRUE(server_->requests_json(kDev)["requests"][0]["answered"].get<bool>());
}

}  // namespace
}  // namespace cloud_test
