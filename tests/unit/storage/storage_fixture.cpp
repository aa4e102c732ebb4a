/*
 * Gives the storage tests throwaway directories, byte snapshots and a fixture that opens a new
 * temporary flash image before each test body. Snapshots of a file, of flash and of the record in
 * memory are all plain vectors, so a test compares them with ==. A file or flash read that fails
 * or comes up short gives an empty vector, which cannot equal a whole record.
 */
#include "storage_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "flash.h"
#include "host/flash_ctl.h"

namespace storage_test {

TempDir::TempDir() {
    const char *dir = getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/jyb-storage-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-ended copy. On
    // failure path_ stays empty and the destructor does nothing.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    if (DIR *d = opendir(path_.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((path_ + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(path_.c_str());
}

std::vector<uint8_t> read_file(const std::string &path, long offset, size_t len) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> out(len);
    in.seekg(offset);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len));
    if (static_cast<size_t>(in.gcount()) != len) out.clear();
    return out;
}

std::vector<uint8_t> flash_bytes(uint32_t addr, size_t len) {
    std::vector<uint8_t> out(len);
    if (HAL_Flash_Read(addr, out.data(), static_cast<uint32_t>(len)) != 0) out.clear();
    return out;
}

std::vector<uint8_t> record_bytes() {
    const auto *p = reinterpret_cast<const uint8_t *>(DB_Get_StoreHandle());
    return std::vector<uint8_t>(p, p + sizeof(romdata_t));
}

uint8_t *u8(const char *text) { return reinterpret_cast<uint8_t *>(const_cast<char *>(text)); }

void StorageTest::SetUp() {
    HostTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running without an image.
    ASSERT_EQ(jyb_host_flash_open_temp(), 0);
}

void StorageTest::TearDown() { HostTest::TearDown(); }

}  // namespace storage_test
