// MD5 digest: the check value the cloud announces with every download. Used to
// recognise a damaged or wrong image, not as a defence against a forger.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace jyb {

class Md5 {
public:
    static constexpr size_t kDigestLen = 16;

    Md5() { reset(); }
    void reset();
    void update(const uint8_t *data, size_t len);
    // Writes the 16-byte digest; the object must be reset before it is used again.
    void finish(uint8_t out[kDigestLen]);

private:
    void block(const uint8_t *p);

    uint32_t s_[4];
    uint64_t total_;  // bytes hashed
    uint8_t buf_[64];
    size_t used_;     // bytes waiting in buf_
};

// True when `text` (exactly `text_len` bytes) is the digest as 32 hexadecimal
// digits, in either case.
bool md5_text_matches(const uint8_t digest[Md5::kDigestLen], const char *text, size_t text_len);

}  // namespace jyb
