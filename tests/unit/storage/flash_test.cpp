// The flash driver over the host's file-backed NOR chip.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "flash.h"
#include "host/flash_ctl.h"
#include "storage_fixture.h"

using storage_test::flash_bytes;
using storage_test::read_file;
using storage_test::TempDir;

namespace {

// Checks the HAL_Flash calls against a simulated NOR chip whose contents live in an image file.
// Each test opens a fresh image, changes it through the driver, and compares what the driver
// reads, what the file holds or what the operation counters say. Failures are armed beforehand and
// counted in driver operations from that moment, so the number of erases and page programs a call
// makes is part of what the tests rely on. After a power cut the chip must be powered on before it
// can be read again.
constexpr uint32_t kSector = HAL_FLASH_SECTOR_SIZE;

class FlashTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(jyb_host_flash_open(image_.c_str()), 0); }
    void TearDown() override { jyb_host_flash_close(); }
    // dir_ must stay declared before image_, whose initializer calls it. TearDown closes the flash
    // before either member is destroyed.
    TempDir dir_;
    std::string image_ = dir_.file("flash.bin");
};

TEST_F(FlashTest, NewImageIsOneMebibyteErased) {
    auto file = read_file(image_, 0, JYB_HOST_FLASH_SIZE);
    ASSERT_EQ(file.size(), JYB_HOST_FLASH_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(JYB_HOST_FLASH_SIZE, 0xFF), file);
    EXPECT_EQ(std::vector<uint8_t>(16, 0xFF), flash_bytes(JYB_HOST_FLASH_SIZE - 16, 16));
    // Reading one byte at the chip's size must give nothing, which shows that the file ends there.
    EXPECT_TRUE(read_file(image_, JYB_HOST_FLASH_SIZE, 1).empty()) << "image longer than the chip";
}

// Programming keeps the AND of old and new bits: 0xF0 & 0x3C = 0x30, 0x0F & 0xFF = 0x0F, 0xAA &
// 0x55 = 0x00. Code that wants other values must erase first.
TEST_F(FlashTest, ProgrammingOnlyClearsBitsAndEraseRestoresThem) {
    const uint8_t first[] = {0xF0, 0x0F, 0xAA};
    const uint8_t second[] = {0x3C, 0xFF, 0x55};
    ASSERT_EQ(HAL_Flash_Write(0x1000, first, 3), 0);
    ASSERT_EQ(HAL_Flash_Write(0x1000, second, 3), 0);
    EXPECT_EQ((std::vector<uint8_t>{0x30, 0x0F, 0x00}), flash_bytes(0x1000, 3));
    // The file is read while the flash is still open, so a write must reach it without waiting for
    // the close.
    EXPECT_EQ((std::vector<uint8_t>{0x30, 0x0F, 0x00}), read_file(image_, 0x1000, 3)) << "not in the file";
    ASSERT_EQ(HAL_Flash_Erase(0x1000, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(3, 0xFF), flash_bytes(0x1000, 3));
}

TEST_F(FlashTest, EraseCoversEverySectorTheRangeTouches) {
    // Three sectors are filled with zeros because an erase is invisible on a sector that already
    // reads 0xFF.
    std::vector<uint8_t> zeros(3 * kSector, 0);
    ASSERT_EQ(HAL_Flash_Write(0x10000, zeros.data(), static_cast<uint32_t>(zeros.size())), 0);
    jyb_host_flash_reset_counters();

    // One byte in the middle of a sector erases the whole sector and nothing else.
    ASSERT_EQ(HAL_Flash_Erase(0x10000 + 100, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(kSector, 0xFF), flash_bytes(0x10000, kSector));
    EXPECT_EQ(std::vector<uint8_t>(kSector, 0x00), flash_bytes(0x11000, kSector));
    // Two bytes across a border erase both sectors.
    ASSERT_EQ(HAL_Flash_Erase(0x11FFF, 2), 0);
    EXPECT_EQ(std::vector<uint8_t>(2 * kSector, 0xFF), flash_bytes(0x11000, 2 * kSector));
    // A length of 0 succeeds and erases nothing, although the address is valid; the total of 3
    // below would otherwise be 4.
    ASSERT_EQ(HAL_Flash_Erase(0x10000, 0), 0);

    EXPECT_EQ(jyb_host_flash_sector_erases(0x10000), 1u);
    // The sector counter accepts an address inside the sector: 0x11FFF belongs to the one at
    // 0x11000.
    EXPECT_EQ(jyb_host_flash_sector_erases(0x11FFF), 1u);
    EXPECT_EQ(jyb_host_flash_sector_erases(0x12000), 1u);
    EXPECT_EQ(jyb_host_flash_sector_erases(0x13000), 0u);
    EXPECT_EQ(jyb_host_flash_stats().erases, 3u);
}

// A page is 256 bytes and one program cannot cross its end. From 0x200F0 there are 16 bytes left
// to 0x20100, then one full page, then 28.
TEST_F(FlashTest, WritesAreSplitAtPageEnds) {
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(HAL_Flash_Write(0x200F0, data.data(), 300), 0);  // 16 + 256 + 28
    EXPECT_EQ(jyb_host_flash_stats().programs, 3u);
    EXPECT_EQ(data, flash_bytes(0x200F0, 300));
}

TEST_F(FlashTest, BadRequestsTouchNothing) {
    uint8_t buf[8] = {};
    const uint32_t end = JYB_HOST_FLASH_SIZE;
    EXPECT_EQ(HAL_Flash_Read(end - 4, buf, 8), -1);
    EXPECT_EQ(HAL_Flash_Read(0, nullptr, 8), -1);
    EXPECT_EQ(HAL_Flash_Write(end - 4, buf, 8), -1);
    // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a bounds check on the plain sum would take the
    // request as lying inside the chip.
    EXPECT_EQ(HAL_Flash_Write(0xFFFFFFF0u, buf, 0x20), -1);  // would wrap around
    EXPECT_EQ(HAL_Flash_Write(0, nullptr, 8), -1);
    // The range starts on a valid sector but is one byte too long; the whole request is refused,
    // so even that last sector must not be erased.
    EXPECT_EQ(HAL_Flash_Erase(end - kSector, kSector + 1), -1);
    EXPECT_EQ(HAL_Flash_Erase(end, 1), -1);
    const auto s = jyb_host_flash_stats();
    EXPECT_EQ(s.programs + s.erases, 0u);
    EXPECT_EQ(std::vector<uint8_t>(kSector, 0xFF), flash_bytes(end - kSector, kSector));
    EXPECT_EQ(HAL_Flash_Read(end - 8, buf, 8), 0);  // the last bytes are reachable
}

TEST_F(FlashTest, InjectedReadFailures) {
    uint8_t buf[4];
    // The first number says which read from now is the first to fail, the second how many fail in
    // a row; after them reads work again without a reset.
    jyb_host_flash_fail_reads(2, 2);  // the 2nd and 3rd reads from now fail
    EXPECT_EQ(HAL_Flash_Read(0, buf, 4), 0);
    EXPECT_EQ(HAL_Flash_Read(0, buf, 4), -1);
    EXPECT_EQ(HAL_Flash_Read(0, buf, 4), -1);
    EXPECT_EQ(HAL_Flash_Read(0, buf, 4), 0);
    EXPECT_EQ(jyb_host_flash_stats().failed_reads, 2u);
}

TEST_F(FlashTest, ImageSurvivesReopenAndShortImagesAreExtendedErased) {
    const uint8_t data[] = {1, 2, 3, 4};
    ASSERT_EQ(HAL_Flash_Write(0xFD000, data, 4), 0);
    jyb_host_flash_close();
    ASSERT_EQ(jyb_host_flash_open(image_.c_str()), 0);
    // The fifth byte was never written and must still read as erased after the reopen.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 0xFF}), flash_bytes(0xFD000, 5));

    // The two bytes are written with an explicit length because the first is a NUL. The stream is
    // a temporary, so the file is closed before the flash opens it.
    const std::string short_image = dir_.file("short.bin");
    { std::ofstream(short_image, std::ios::binary).write("\x00\x11", 2); }
    ASSERT_EQ(jyb_host_flash_open(short_image.c_str()), 0);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x11, 0xFF, 0xFF}), flash_bytes(0, 4));
    EXPECT_EQ(read_file(short_image, 0, JYB_HOST_FLASH_SIZE).size(), JYB_HOST_FLASH_SIZE);
}

// Power cut after N operations: N complete, the next takes effect partially,
// the rest are lost; powering on again shows what reached the file.
TEST_F(FlashTest, PowerCutKeepsCompletedOperationsOnly) {
    std::vector<uint8_t> old_data(64, 0x00);
    ASSERT_EQ(HAL_Flash_Write(0x30000, old_data.data(), 64), 0);
    std::vector<uint8_t> new_data(64, 0x5A);

    // One operation completes, then the next stops after 10 bytes. The 64 bytes lie in one page,
    // so the write is a single operation and the cut falls inside it.
    jyb_host_flash_cut_power_after(1, 10);
    EXPECT_EQ(HAL_Flash_Erase(0x30000, 1), 0);                        // completes
    EXPECT_EQ(HAL_Flash_Write(0x30000, new_data.data(), 64), -1);     // cut after 10 bytes
    EXPECT_TRUE(jyb_host_flash_power_is_cut());
    EXPECT_EQ(HAL_Flash_Write(0x30040, new_data.data(), 4), -1);      // lost
    EXPECT_EQ(HAL_Flash_Erase(0x40000, 1), -1);                       // lost
    uint8_t b;
    EXPECT_EQ(HAL_Flash_Read(0x30000, &b, 1), -1) << "an unpowered chip reads nothing";

    ASSERT_EQ(jyb_host_flash_power_on(), 0);
    EXPECT_FALSE(jyb_host_flash_power_is_cut());
    // 68 bytes are read so that the four at 0x30040, where the lost write would have landed, are
    // checked as well.
    auto after = flash_bytes(0x30000, 68);
    std::vector<uint8_t> expect(68, 0xFF);
    std::fill(expect.begin(), expect.begin() + 10, 0x5A);
    EXPECT_EQ(expect, after);
    EXPECT_EQ(after, read_file(image_, 0x30000, 68));
}

// An interrupted erase works from the start of the sector: 2048 bytes read 0xFF and the other 2048
// keep their zeros, so a sector can hold both after a cut.
TEST_F(FlashTest, PowerCutDuringEraseLeavesTheSectorPartlyErased) {
    std::vector<uint8_t> zeros(kSector, 0);
    ASSERT_EQ(HAL_Flash_Write(0x50000, zeros.data(), kSector), 0);
    jyb_host_flash_cut_power_after(0, kSector / 2);
    EXPECT_EQ(HAL_Flash_Erase(0x50000, 1), -1);
    ASSERT_EQ(jyb_host_flash_power_on(), 0);
    auto sector = flash_bytes(0x50000, kSector);
    EXPECT_EQ(std::vector<uint8_t>(kSector / 2, 0xFF), std::vector<uint8_t>(sector.begin(), sector.begin() + kSector / 2));
    EXPECT_EQ(std::vector<uint8_t>(kSector / 2, 0x00), std::vector<uint8_t>(sector.begin() + kSector / 2, sector.end()));
}

}  // namespace
