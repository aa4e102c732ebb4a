// Shared fixture of the profile tests: the host fixture (heap check), a fresh
// erased flash, a zeroed database, an empty profile list, and the console
// captured so that the entry dumps can be checked.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "host_fixture.h"
#include "profile/profile.h"
#include "storage/db.h"

namespace profile_test {

using Bytes = std::vector<uint8_t>;

// One stored entry as it lies in flash: id, type, length, unused byte, 20
// name bytes (the name, NUL-padded; a 20-character name has no NUL), link
// word little-endian.
inline Bytes stored(uint8_t id, uint8_t type, uint8_t len, const std::string &name, uint32_t link = 1) {
    Bytes e(PROFILE_ENTRY_SIZE, 0);
    e[0] = id;
    e[1] = type;
    e[2] = len;
    e[3] = 0;
    std::memcpy(e.data() + 4, name.data(), std::min<size_t>(name.size(), 20));
    for (int i = 0; i < 4; ++i) e[24 + i] = static_cast<uint8_t>(link >> (8 * i));
    return e;
}

inline Bytes end_mark() { return Bytes(PROFILE_ENTRY_SIZE, 0xFF); }

inline Bytes concat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A copy on the heap of exactly the given size, so that a read or write past
// its end is caught by the address sanitizer.
class Exact {
public:
    explicit Exact(const Bytes &b) : n_(b.size()), p_(new char[b.size() ? b.size() : 1]) {
        if (n_) std::memcpy(p_.get(), b.data(), n_);
    }
    explicit Exact(const std::string &text) : n_(text.size() + 1), p_(new char[text.size() + 1]) {
        std::memcpy(p_.get(), text.c_str(), n_);
    }
    explicit Exact(size_t n) : n_(n), p_(new char[n ? n : 1]) { std::memset(p_.get(), '#', n ? n : 1); }
    char *get() const { return p_.get(); }
    size_t size() const { return n_; }
    std::string text(size_t len) const { return std::string(p_.get(), len); }

private:
    size_t n_;
    std::unique_ptr<char[]> p_;
};

class ProfileTest : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(jyb_host_flash_open_temp(), 0);
        jyb_host::console_capture_begin();
    }
    void TearDown() override {
        console();
        HostTest::TearDown();
    }

    // Writes the area from offset 0 and loads it.
    int load(const Bytes &area) {
        Bytes copy = area;
        EXPECT_EQ(DB_Write_Profile(0, copy.data(), static_cast<int>(copy.size())), 0);
        return OPP_Profile_Init();
    }

    // Console text printed since the last call.
    std::string console() {
        std::string out = jyb_host::console_capture_end();
        jyb_host::console_capture_begin();
        return out;
    }

    static bool loaded_bit() { return (DB_Get_WifiStatus() & WIFI_STATUS_PROFILE_LOADED) != 0; }
};

inline size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace profile_test
