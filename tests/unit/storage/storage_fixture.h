// Shared fixture of the storage tests: the host test fixture (manual clock,
// heap check), a fresh flash image, a zeroed database, and a record of the calls the store makes to other modules.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "host_fixture.h"
#include "routing/manager.h"
#include "storage/db.h"

namespace storage_test {

struct Calls {
    std::vector<E_CONFIG_TYPE> connection_config;
    std::vector<T_ManagerFsm> manager_state;
};
Calls &calls();

// A private directory for image files, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path, long offset, size_t len);
std::vector<uint8_t> flash_bytes(uint32_t addr, size_t len);  // through the driver
std::vector<uint8_t> record_bytes();                          // the database's record
uint8_t *u8(const char *text);                                // setters take uint8_t *

class StorageTest : public jyb_test::HostTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace storage_test
