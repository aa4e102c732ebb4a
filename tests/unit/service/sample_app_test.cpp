// jyb-module's sample application: its modules keep a good image beside the
// flash image, never a bad one, and start with the version last installed.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "jyb/errors.h"
#include "modota_fixture.h"
#include "sample_app.h"
#include "service/mod_ota.h"

using httptest::file_answer;
using modota_test::image;
using modota_test::md5_hex;
using modota_test::ModOtaTest;

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A missing file gives an empty string, so a comparison with the expected image fails instead of
// the test crashing. Binary mode keeps every byte as stored.
std::string content(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

class SampleApp : public ModOtaTest {
protected:
    // The base fixture is set up first and, in release(), torn down last, so the directory lives
    // entirely within its lifetime.
    void prepare() override {
        ModOtaTest::prepare();
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/jyb-sample-app-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        prefix_ = dir_ + "/flash.img";
    }
    // rmdir() removes only an empty directory, so a further file written by the application must
    // be added to this list or the directory stays behind. Names that were never created just make
    // unlink() fail, which is ignored.
    void release() override {
        for (const char *f : {".mcu.bin", ".mcu.version", ".mcu.bin.part", ".mcu.version.part", ".lamp.bin",
                              ".lamp.version", ".lamp.bin.part", ".lamp.version.part"})
            unlink((prefix_ + f).c_str());
        rmdir(dir_.c_str());
        ModOtaTest::release();
    }
    void start_app() {
        SampleAppConfig cfg;
        // The pointer refers to the member prefix_, so it stays valid after cfg goes out of scope,
        // as long as prefix_ is not changed.
        cfg.module_files = prefix_.c_str();
        sample_app_start(cfg);
    }
    std::string dir_, prefix_;
};

TEST_F(SampleApp, KeepsGoodImagesBesideTheFlashImage) {
    start_app();
    EXPECT_EQ(OPP_MOD_OTA_Get_modulesNum(), 2);
    EXPECT_STREQ(OPP_MOD_OTA_Get_versionByName("mcu"), "1.0");
    const std::string good = image(3000, 90), bad = image(2000, 91);
    srv_.add(file_answer(good, 700));
    srv_.add(file_answer(bad, 700));
    announce("mcu", srv_.url("/mcu.bin"), md5_hex(good), "2.0");
    // The digest belongs to other data, so this download completes but fails its check and is
    // reported as 71.
    announce("lamp", srv_.url("/lamp.bin"), md5_hex("another image"), "3.0");
    ASSERT_TRUE(run_until_reports(2));
    EXPECT_EQ(reports_[0].status, "0");
    EXPECT_EQ(reports_[1].status, "71");

    EXPECT_EQ(content(prefix_ + ".mcu.bin"), good);
    EXPECT_EQ(content(prefix_ + ".mcu.version"), "2.0\n");
    // The good image may leave no .part file behind; the bad one may leave nothing at all, not
    // even a version file.
    for (const char *f : {".mcu.bin.part", ".mcu.version.part", ".lamp.bin", ".lamp.bin.part", ".lamp.version",
                          ".lamp.version.part"})
        EXPECT_FALSE(exists(prefix_ + f)) << f;
    // console() hands over the output gathered since its last call, so one copy is kept for all
    // the searches.
    const std::string log = console();
    EXPECT_NE(log.find("[app] module mcu: receiving an image of 3000 bytes"), std::string::npos);
    EXPECT_NE(log.find("[app] module mcu: image of 3000 bytes good, installed as " + prefix_ + ".mcu.bin, version 2.0"),
              std::string::npos);
    EXPECT_NE(log.find("[app] module lamp: image dropped (error 71)"), std::string::npos);

    // The next start registers the version last installed.
    jyb::mod_ota_reset();
    // After the reset the modules register anew: mcu takes 2.0 from its version file, while lamp,
    // which has none, starts at 1.0 again.
    start_app();
    EXPECT_STREQ(OPP_MOD_OTA_Get_versionByName("mcu"), "2.0");
    EXPECT_STREQ(OPP_MOD_OTA_Get_versionByName("lamp"), "1.0");
    EXPECT_NE(console().find("[app] module mcu registered, version 2.0"), std::string::npos);
}
