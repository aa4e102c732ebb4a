// The registry and history survive a restart; a database that is locked,
// corrupt, another program's or read-only gives a clear error at start.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "cloud_fixture.h"

namespace cloud_test {
namespace {

// Gives each test a path in a temporary folder with no file there yet; the tests create what they
// need, often through the store itself.
class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        path_ = tmp_.file("c.db");
    }
    jyb_test::TempDir tmp_{"jyb-cloud-store"};
    std::string path_;
};

TEST_F(StoreFile, CreatedPrivate) {
    std::string err;
    auto s = jyb_cloud::Store::open(path_, &err);
    ASSERT_TRUE(s) << err;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case puts something unusable at the same path, expects open() to fail with the right text,
// and clears the path for the next case.
TEST_F(StoreFile, BadFilesGiveAClearError) {
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *error;
    };
    // Lives outside the cases because the locking connection must stay open while the store tries
    // to open the file. It is null in the other cases.
    sqlite3 *locker = nullptr;
    const std::vector<Case> cases = {
        {"corrupt", [&] { std::ofstream(path_) << std::string(4096, 'x'); }, "is not a jyb-cloud database"},
        {"another program's",
         [&] {
             sqlite3 *db = nullptr;
             sqlite3_open(path_.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE songs(title TEXT)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "is not a jyb-cloud database (it holds another program's tables)"},
        {"locked",
         [&] {
             std::string err;
             // Creates a proper database first, so that the lock is its only trouble. The returned
             // store is not kept and closes at once, before the second connection takes the lock.
             ASSERT_TRUE(jyb_cloud::Store::open(path_, &err)) << err;
             sqlite3_open(path_.c_str(), &locker);
             ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         },
         "is locked by another program"},
        {"a folder", [&] { ::mkdir(path_.c_str(), 0700); }, "is not a jyb-cloud database (not a regular file)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        std::string err;
        EXPECT_FALSE(jyb_cloud::Store::open(path_, &err));
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << "one line";
        if (locker) {
            sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(locker);
            locker = nullptr;
        }
        // Handles the folder case as well as files. The -wal and -shm files are SQLite's
        // companions to the database and would otherwise be left lying beside the next case's
        // file.
        std::string cmd = "rm -rf '" + path_ + "' '" + path_ + "-wal' '" + path_ + "-shm'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
}

TEST_F(StoreFile, ReadOnlyFileGivesAClearError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes to read-only files";
    {
        std::string err;
        // The store closes again here, leaving a valid database whose only obstacle is the file
        // mode set next.
        ASSERT_TRUE(jyb_cloud::Store::open(path_, &err)) << err;
    }
    ::chmod(path_.c_str(), 0400);
    std::string err;
    EXPECT_FALSE(jyb_cloud::Store::open(path_, &err));
    EXPECT_NE(err.find("cannot be written"), std::string::npos) << err;
}

TEST_F(StoreFile, HistoryKeepsTheNewestFramesOfEachDevice) {
    std::string err;
    auto s = jyb_cloud::Store::open(path_, &err);
    ASSERT_TRUE(s) << err;
    s->set_history_limit(10, 1);
    for (int i = 0; i < 30; ++i) {
        // The counter serves as both time and sequence, so the sequences read back show which
        // frames were kept.
        s->add_frame("a", i, "up", 1000, i, "{}");
        if (i < 5) s->add_frame("b", i, "up", 1000, i, "{}");
    }
    // Asks for more than the limit, so it is the limit of 10 that cuts the 30 frames down to 29
    // through 20, newest first.
    const auto a = s->history("a", 100);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a.front().seq, 29);
    EXPECT_EQ(a.back().seq, 20);
    EXPECT_EQ(s->history("b", 100).size(), 5u) << "another device's frames stay";
}

TEST_F(StoreFile, QueuedWritesAreReadBackAndKeptWhenTheStoreCloses) {
    std::string err;
    {
        auto s = jyb_cloud::Store::open(path_, &err);
        ASSERT_TRUE(s) << err;
        jyb_cloud::DeviceRow d;
        d.id = "a";
        d.pin = "p";
        ASSERT_TRUE(s->add_device(d, &err)) << err;
        ASSERT_TRUE(s->device("a"));  // now held in memory
        s->set_online("a", true, 77);
        s->set_fw_version("a", "1.2.3");
        s->set_datapoint("a", "temp", "21", 77);
        s->add_frame("a", 77, "up", 2006, 5, "{}");
        // Read back at once through the store, written or not.
        EXPECT_EQ(s->device("a")->fw_version, "1.2.3");
        // The list of devices must show the queued last_seen too, just as the lookup of a single
        // device does.
        EXPECT_EQ(s->devices().at(0).last_seen, 77);
        s->set_profile_version("a", "9");
        s->add_frame("a", 78, "down", 2007, 5, "{}");
        s->set_datapoint("a", "temp", "22", 78);
        // Closed without another read: the queue is written on the way out.
    }
    // A new store has nothing in memory from the old one, so what it returns must come from the
    // file.
    auto s = jyb_cloud::Store::open(path_, &err);
    ASSERT_TRUE(s) << err;
    const auto d = s->device("a");
    ASSERT_TRUE(d);
    // The store gives back the online flag as it was written; closing and opening do not clear it.
    EXPECT_TRUE(d->online);
    EXPECT_EQ(d->fw_version, "1.2.3");
    EXPECT_EQ(d->profile_version, "9");
    const auto h = s->history("a", 10);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].code, 2007);
    const auto dp = s->datapoints("a");
    ASSERT_EQ(dp.size(), 1u);
    // The second write replaced "21", so there is one row with the newer value.
    EXPECT_EQ(dp[0].value, "22");
}

class Restart : public CloudTest {};

TEST_F(Restart, KeepsDevicesAndHistory) {
    {
        // The inner block ends the device's connection before the server is stopped.
        auto dev = online();
        ASSERT_TRUE(dev->request(2006, nlohmann::ordered_json::parse(
                                           R"({"statusSerials":[{"serialId":"0","statusSerial":[{"statusName":"temp","curStatusValue":"22"}]}]})")));
    }
    const auto before = store_->history(kDev, 100);
    ASSERT_GE(before.size(), 6u);  // login, link, the report and their answers
    // The server stops before its store goes away, and the old store is closed before the file is
    // opened again. Assigning directly would open the second store while the first still held the
    // database.
    stop();
    store_.reset();
    std::string err;
    store_ = jyb_cloud::Store::open(db_, &err);
    ASSERT_TRUE(store_) << err;
    start();
    EXPECT_EQ(store_->devices().size(), 2u);
    EXPECT_EQ(store_->device(kDev)->pin, kPin);
    const auto after = store_->history(kDev, 100);
    // Equal sizes show that neither stopping nor starting adds frames, so the newest two are still
    // the report and its answer.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].code, 2007);
    EXPECT_EQ(after[1].code, 2006);
    auto d = server_->device_json(kDev, true);
    EXPECT_FALSE((*d)["online"].get<bool>());
    EXPECT_EQ((*d)["datapoints"][1]["value"], 22);
    // No secret is kept in the history.
    for (const auto &f : after) {
        EXPECT_EQ(f.data.find(kPin), std::string::npos);
        if (f.code == 1003) {
            // The login answer stays in the history with its session key masked, not left out.
            EXPECT_NE(f.data.find(R"("sessionKey":"***")"), std::string::npos);
        }
    }
    // And the device logs in again on the restarted server.
    auto dev = online();
    EXPECT_TRUE(dev->heartbeat());
}

}  // namespace
}  // namespace cloud_test
