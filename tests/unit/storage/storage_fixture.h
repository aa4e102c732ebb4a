// Shared fixture of the storage tests: the host test fixture (manual clock,
// heap check), a fresh flash image, a zeroed database, and what the store asked
// of network setup and the manager.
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

// The request the store left for network setup (an E_CONFIG_TYPE), kNoRequest
// when none; the manager's state; both forgotten by forget_requests().
constexpr int kNoRequest = -1;
inline int network_request() { return jyb::connection_pending_request(); }
inline int manager_state() { return OPP_Manager_GetGandle()->Fsm; }
inline void forget_requests() {
    jyb::connection_reset();
    jyb::manager_reset();
}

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
