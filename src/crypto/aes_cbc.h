// One-shot AES-128-CBC with PKCS#7 padding, and the Base64 text envelope of
// the cloud data member. Keys and IVs are 16 bytes; a null IV is all zeros.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts srcLen bytes into dstString, which needs 16*(srcLen/16 + 1) bytes;
 * that length goes to *dstLen. Returns 0, or -1 (allocation failure is logged). */
int AESEncode(char *srcString, int srcLen, char *dstString, int *dstLen, char *usrkey, char usrkeylen,
              char *usriv);

/* Decrypts srcLen bytes into dstString (at most srcLen - 1 bytes come out, no
 * terminator is added). Returns 0, or -1 leaving dstString and *dstLen untouched:
 * wrong key, corrupted data, a length that is not a multiple of 16. */
int AESDecode(char *srcString, unsigned int srcLen, char *dstString, unsigned int *dstLen, char *usrkey,
              char usrkeylen, char *usriv);

/* In-place decryption of *cipherlen bytes. On success the plaintext replaces
 * the start of the buffer and *cipherlen becomes its length; on failure
 * nothing changes. */
void AESCBCDecode(unsigned char *cipher, unsigned int *cipherlen, unsigned char *key, unsigned int keylen,
                  unsigned char *iv);

/* Replaces the *plainlen bytes of `plain` with the quoted Base64 text of their
 * ciphertext, "\"...\"" without terminator, and sets *plainlen to its length.
 * With N = 16*(*plainlen/16 + 1), `plain` needs 4*ceil(N/3) + 2 bytes. If the
 * encryption fails the result is the two quotes alone; if no work buffer can
 * be had, nothing changes. */
void AESEncode_base64(unsigned char *plain, unsigned int *plainlen, unsigned char *key, unsigned int keylen,
                      unsigned char *iv);

/* Replaces the bare Base64 text of *cipherlen characters by its decrypted
 * plaintext and sets *cipherlen to its length. On failure nothing changes. */
void AESDecode_base64(unsigned char *cipher, unsigned int *cipherlen, unsigned char *key, unsigned int keylen,
                      unsigned char *iv);

#ifdef __cplusplus
}
#endif
