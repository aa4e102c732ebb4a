// BlockAes: a self-contained, byte-oriented AES-128 with one key for the whole
// module. Its tables are computed at key set-up into 768 bytes of static
// storage rather than stored as constants. Not reentrant: a new key replaces
// the old one for every user. aesInitializeKey must run before the block calls.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the S-boxes and the expanded key from a 16-byte key. */
void aesInitializeKey(uint8_t *kek);

/* ECB over ceil(len/16) blocks. A partial last block is encrypted as if padded
 * with zero bytes (src itself is not touched beyond len); `des` needs room for
 * the whole last block. */
void aesEncryptBlocks(uint8_t *src, uint8_t *des, uint32_t len);

/* ECB over floor(len/16) blocks; a trailing partial block is ignored. */
void aesDecryptBlocks(uint8_t *src, uint8_t *des, uint32_t len);

/* Copies the 16 bytes of chainBlock into buffer, then encrypts (decrypts)
 * buffer in place. */
void aesEncrypt(uint8_t *buffer, uint8_t *chainBlock);
void aesDecrypt(uint8_t *buffer, uint8_t *chainBlock);

#ifdef __cplusplus
}
#endif
