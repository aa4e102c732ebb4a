// Host flash: a 1 MiB NOR chip backed by an image file. Every operation
// reaches the file before it returns, so the file is what a power cut leaves.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/flash_ctl.h"
#include "plat/flash.h"

namespace {

// Emulates a NOR flash chip with a memory copy of its cells that is written through to an image
// file. Reads are served from memory; programs and erases first pass a gate that decides how many
// bytes take effect, then change the cells and write that range to the file. The first access
// opens an image if none is open. The chip's mutex guards all state, and helpers ending in _locked
// expect the caller to hold it.
constexpr uint32_t kSize = JYB_HOST_FLASH_SIZE;
constexpr uint32_t kSectors = kSize / FLASH_CHIP_SECTOR_SIZE;

struct Chip {
    std::mutex mu;
    int fd = -1;
    std::string path;  // empty for a temporary image
    // Holds kSize bytes while an image is open and is empty after a close, so the chip must be
    // open before a cell is indexed.
    std::vector<uint8_t> cells;
    jyb_flash_stats_t stats{};
    std::array<uint32_t, kSectors> sector_erases{};
    unsigned read_fail_skip = 0;  // reads to let through before failing
    unsigned read_fail_count = 0;
    bool cut_armed = false;
    // Operations that still complete in full before the one that loses power.
    unsigned cut_ops_left = 0;
    uint32_t cut_partial = 0;
    bool power_cut = false;
};

Chip &chip() {
    static Chip *c = new Chip;  // outlives every task thread at exit
    return *c;
}

void clear_faults_locked(Chip &c) {
    c.stats = jyb_flash_stats_t{};
    c.sector_erases.fill(0);
    c.read_fail_skip = c.read_fail_count = 0;
    c.cut_armed = c.power_cut = false;
    c.cut_ops_left = c.cut_partial = 0;
}

void close_locked(Chip &c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.path.clear();
    c.cells.clear();
}

bool write_all(int fd, const uint8_t *p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, at);
        // pwrite may write less than asked, so the loop goes on from where it stopped; 0 counts as
        // failure, as it would otherwise loop forever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// Loads the image from the file, extending it with erased cells when short.
bool load_locked(Chip &c) {
    c.cells.assign(kSize, 0xFF);
    size_t got = 0;
    while (got < kSize) {
        ssize_t r = ::pread(c.fd, c.cells.data() + got, kSize - got, static_cast<off_t>(got));
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    // A 4096-byte file leaves got at 0x1000, and 0x1000 to 0xFFFFF is written as 0xFF, so later
    // writes land in a full-size file. Bytes past 1 MiB in a longer file are neither read nor
    // changed.
    if (got < kSize) {
        std::fill(c.cells.begin() + static_cast<long>(got), c.cells.end(), 0xFF);
        if (!write_all(c.fd, c.cells.data() + got, kSize - got, static_cast<off_t>(got))) return false;
    }
    return true;
}

// Takes ownership of fd: it is closed here if loading fails, otherwise by the next close or open.
int open_fd_locked(Chip &c, int fd, const char *path) {
    close_locked(c);
    clear_faults_locked(c);
    c.fd = fd;
    c.path = path ? path : "";
    if (!load_locked(c)) {
        std::fprintf(stderr, "[host flash] cannot load the image %s\n", path ? path : "(temporary)");
        close_locked(c);
        return -1;
    }
    return 0;
}

int open_temp_locked(Chip &c) {
    const char *dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/jyb-flash-XXXXXX";
    // mkstemp rewrites the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return -1;
    ::unlink(name.data());  // lives as long as the descriptor
    return open_fd_locked(c, fd, nullptr);
}

// An image for code that never chose one.
bool ensure_open_locked(Chip &c) {
    if (c.fd >= 0) return true;
    const char *env = std::getenv("JYB_FLASH_IMAGE");
    if (env && *env) {
        int fd = ::open(env, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // When the named image cannot be opened the access fails; there is no fallback to a
        // temporary image, and the next access tries again.
        return fd >= 0 && open_fd_locked(c, fd, env) == 0;
    }
    return open_temp_locked(c) == 0;
}

// Decides the fate of one erase/program operation: how many of its bytes take
// effect (n = all, fewer when power is cut during it), or -1 when the power is off.
long admit_locked(Chip &c, uint32_t n) {
    if (c.power_cut) return -1;
    if (!c.cut_armed) return n;
    // With 2 operations left and a partial of 100, two operations run in full and the third
    // changes its first 100 bytes and cuts the power.
    if (c.cut_ops_left > 0) {
        --c.cut_ops_left;
        return n;
    }
    c.cut_armed = false;
    c.power_cut = true;
    // When the partial covers the whole operation, it completes and reports success, and only
    // later ones fail.
    return c.cut_partial < n ? c.cut_partial : n;
}

bool persist_locked(Chip &c, uint32_t addr, uint32_t n) {
    return n == 0 || write_all(c.fd, c.cells.data() + addr, n, static_cast<off_t>(addr));
}

}  // namespace

extern "C" uint32_t flash_chip_size(void) { return kSize; }

extern "C" int flash_chip_read(uint32_t addr, uint8_t *buf, uint32_t len) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    // Testing addr first keeps kSize - addr from wrapping, and comparing len with the remainder
    // avoids an overflowing addr + len: at 0xFFFF0 only 0x10 bytes are left, so a len of 0x20 is
    // refused.
    if (buf == nullptr || addr > kSize || len > kSize - addr || !ensure_open_locked(c)) return -1;
    bool fail = c.power_cut;
    if (!fail && c.read_fail_count > 0) {
        // Reads refused by a power cut do not use up this countdown.
        if (c.read_fail_skip > 0) {
            --c.read_fail_skip;
        } else {
            --c.read_fail_count;
            fail = true;
        }
    }
    if (fail) {
        c.stats.failed_reads++;
        return -1;
    }
    std::memcpy(buf, c.cells.data() + addr, len);
    c.stats.reads++;
    return 0;
}

extern "C" int flash_chip_program(uint32_t addr, const uint8_t *buf, uint32_t len) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    if (buf == nullptr || addr > kSize || len > kSize - addr || !ensure_open_locked(c)) return -1;
    // The len test comes first because addr + len - 1 has no meaning for an empty program.
    if (len > 0 && addr / FLASH_CHIP_PAGE_SIZE != (addr + len - 1) / FLASH_CHIP_PAGE_SIZE) {
        std::fprintf(stderr, "[host flash] program of %u bytes at 0x%X crosses a page\n", len, addr);
        return -1;
    }
    long n = admit_locked(c, len);
    if (n < 0) return -1;
    c.stats.programs++;
    // NOR programming pulls bits to 0 and never back to 1.
    for (long i = 0; i < n; ++i) c.cells[addr + i] &= buf[i];
    // The bytes that took effect reach the file even when the operation was cut short; only then
    // is the failure returned.
    if (!persist_locked(c, addr, static_cast<uint32_t>(n))) return -1;
    return static_cast<uint32_t>(n) == len ? 0 : -1;
}

extern "C" int flash_chip_erase_sector(uint32_t addr) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    if (addr >= kSize || addr % FLASH_CHIP_SECTOR_SIZE != 0 || !ensure_open_locked(c)) return -1;
    long n = admit_locked(c, FLASH_CHIP_SECTOR_SIZE);
    if (n < 0) return -1;
    c.stats.erases++;
    // Counted before the outcome is known, so an interrupted erase still adds to the sector's wear
    // count.
    c.sector_erases[addr / FLASH_CHIP_SECTOR_SIZE]++;
    std::memset(c.cells.data() + addr, 0xFF, static_cast<size_t>(n));
    if (!persist_locked(c, addr, static_cast<uint32_t>(n))) return -1;
    return n == FLASH_CHIP_SECTOR_SIZE ? 0 : -1;
}

// ------------------------------------------------------------ host controls

extern "C" int jyb_host_flash_open(const char *path) {
    if (path == nullptr) return -1;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    return open_fd_locked(c, fd, path);
}

extern "C" int jyb_host_flash_open_temp(void) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    return open_temp_locked(c);
}

extern "C" int jyb_host_flash_power_on(void) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.fd < 0) return -1;
    clear_faults_locked(c);
    // Rereads the file into the cells. This needs an open image, since a closed temporary one is
    // already gone.
    return load_locked(c) ? 0 : -1;
}

extern "C" void jyb_host_flash_close(void) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    close_locked(c);
    clear_faults_locked(c);
}

extern "C" void jyb_host_flash_fail_reads(unsigned nth, unsigned count) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    // For nth 3 and count 2, two reads pass, the third and fourth fail, and the fifth passes
    // again.
    c.read_fail_skip = nth > 0 ? nth - 1 : 0;
    c.read_fail_count = nth > 0 ? count : 0;
}

extern "C" void jyb_host_flash_cut_power_after(unsigned ops, uint32_t partial_bytes) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    // Arming does not bring back power that is already cut; that takes a power-on or a newly
    // opened image.
    c.cut_armed = true;
    c.cut_ops_left = ops;
    c.cut_partial = partial_bytes;
}

extern "C" int jyb_host_flash_power_is_cut(void) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.power_cut ? 1 : 0;
}

extern "C" jyb_flash_stats_t jyb_host_flash_stats(void) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.stats;
}

extern "C" uint32_t jyb_host_flash_sector_erases(uint32_t addr) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    return addr < kSize ? c.sector_erases[addr / FLASH_CHIP_SECTOR_SIZE] : 0;
}

extern "C" void jyb_host_flash_reset_counters(void) {
    Chip &c = chip();
    std::lock_guard<std::mutex> lk(c.mu);
    // Clears the counters only: armed faults and a power cut stay in force.
    c.stats = jyb_flash_stats_t{};
    c.sector_erases.fill(0);
}
