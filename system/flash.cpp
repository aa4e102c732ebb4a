// Flash driver over the chip's page-program and sector-erase operations. It
// checks ranges once, up front, so that a bad request touches nothing.
#include "flash.h"

#include "plat/flash.h"

namespace {

bool in_chip(uint32_t addr, uint32_t len) {
    const uint32_t size = flash_chip_size();
    return addr <= size && len <= size - addr;
}

}  // namespace

extern "C" int HAL_Flash_Read(uint32_t dwAddr, uint8_t *pBuf, uint32_t dwLen) {
    if (pBuf == nullptr || !in_chip(dwAddr, dwLen)) return -1;
    if (dwLen == 0) return 0;
    return flash_chip_read(dwAddr, pBuf, dwLen) == 0 ? 0 : -1;
}

extern "C" int HAL_Flash_Write(uint32_t dwAddr, const uint8_t *pBuf, uint32_t dwLen) {
    if (pBuf == nullptr || !in_chip(dwAddr, dwLen)) return -1;
    uint32_t done = 0;
    while (done < dwLen) {
        // A page program wraps inside its page on real chips: split at page ends.
        const uint32_t addr = dwAddr + done;
        const uint32_t room = FLASH_CHIP_PAGE_SIZE - (addr % FLASH_CHIP_PAGE_SIZE);
        const uint32_t n = dwLen - done < room ? dwLen - done : room;
        if (flash_chip_program(addr, pBuf + done, n) != 0) return -1;
        done += n;
    }
    return 0;
}

extern "C" int HAL_Flash_Erase(uint32_t dwAddr, uint32_t dwLen) {
    if (!in_chip(dwAddr, dwLen)) return -1;
    if (dwLen == 0) return 0;
    const uint32_t first = dwAddr / HAL_FLASH_SECTOR_SIZE;
    const uint32_t last = (dwAddr + dwLen - 1) / HAL_FLASH_SECTOR_SIZE;
    for (uint32_t s = first; s <= last; ++s)
        if (flash_chip_erase_sector(s * HAL_FLASH_SECTOR_SIZE) != 0) return -1;
    return 0;
}
