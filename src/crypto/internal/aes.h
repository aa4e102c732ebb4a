// AES block cipher modes (ECB, CBC, OFB, CFB with 128-bit segments) over the
// AES-128 block core, with streaming update/final steps and PKCS#7 padding.
//
// Every mode function returns a status: AES_SUCCESS or one of AES_ERR_*.
// A context lives for one operation: AES_SetAlgInfo, a key schedule,
// AES_EncInit/AES_DecInit, any number of updates, one final step.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_BLOCK_LEN 16u

/* ModeID */
#define AES_ECB_MODE 1u
#define AES_CBC_MODE 2u
#define AES_OFB_MODE 3u
#define AES_CFB_MODE 4u

/* PadType (padding applies to ECB and CBC only) */
#define AES_NO_PADDING 1u
#define AES_PKCS_PADDING 2u

/* Status codes */
#define AES_SUCCESS 0x0000u
#define AES_ERR_FATAL 0x1001u      /* unknown mode/padding, same input and output buffer, bad argument */
#define AES_ERR_PAD_CHECK 0x1003u  /* padding of the last decrypted block is wrong */
#define AES_ERR_DATA_LEN 0x1004u   /* no padding and the data is not a multiple of 16 */
#define AES_ERR_CIPHER_LEN 0x1005u /* final decryption: buffered ciphertext is not one whole block */

typedef struct {
    uint32_t ModeID;
    uint32_t PadType;
    uint8_t IV[16];
    uint8_t ChainVar[16]; /* previous ciphertext (CBC, CFB) or keystream block (OFB) */
    uint8_t Buffer[16];   /* input not yet processed */
    uint32_t BufLen;
    uint32_t RoundKey[68];
} AES_ALG_INFO;

/* Block core (AES-128 only: any other key length is refused with AES_ERR_FATAL).
 * The blocks are encrypted and decrypted in place. Set the mode first:
 * for OFB and CFB, which decrypt with the forward cipher, AES_DecKeySchedule
 * gives the encryption schedule. */
unsigned int AES_EncKeySchedule(unsigned char *UserKey, unsigned int UserKeyLen, AES_ALG_INFO *AlgInfo);
unsigned int AES_DecKeySchedule(unsigned char *UserKey, unsigned int UserKeyLen, AES_ALG_INFO *AlgInfo);
void AES_Encrypt(uint32_t *RoundKey, unsigned char *Data);
void AES_Decrypt(uint32_t *RoundKey, unsigned char *Data);

/* Mode layer. A null IV means an all-zero IV. */
unsigned int AES_SetAlgInfo(unsigned int ModeID, unsigned int PadType, unsigned char *IV, AES_ALG_INFO *AlgInfo);
unsigned int AES_EncInit(AES_ALG_INFO *AlgInfo);
unsigned int AES_DecInit(AES_ALG_INFO *AlgInfo);

/* Updates write whole blocks only (the count goes to *CipherTxtLen / *PlainTxtLen);
 * the rest waits in the context. Decryption always keeps the last 1 to 16 bytes
 * back for the final step. Input and output must be different buffers. */
unsigned int AES_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int AES_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen);
/* Final steps write at most 16 bytes. */
unsigned int AES_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int AES_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen);

unsigned int ECB_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int CBC_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int OFB_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int CFB_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int ECB_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen);
unsigned int CBC_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen);
unsigned int OFB_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen);
unsigned int CFB_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen);

unsigned int ECB_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int CBC_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int OFB_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int CFB_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen);
unsigned int ECB_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen);
unsigned int CBC_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen);
unsigned int OFB_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen);
unsigned int CFB_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen);

/* Pads the last block after dRmdLen data bytes. Returns the number of padding
 * bytes (PKCS#7: 1..dBlockLen; none: 0), or AES_ERR_DATA_LEN / AES_ERR_FATAL. */
unsigned int PaddSet(unsigned char *pbOutBuffer, unsigned int dRmdLen, unsigned int dBlockLen,
                     unsigned int dPaddingType);
/* Checks the padding of a decrypted last block. Returns the padding length
 * (none: 0), or AES_ERR_PAD_CHECK / AES_ERR_FATAL. */
unsigned int PaddCheck(unsigned char *pbOutBuffer, unsigned int dBlockLen, unsigned int dPaddingType);

#ifdef __cplusplus
}
#endif
