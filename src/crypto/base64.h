// Base64 with the standard alphabet and "=" padding, no line breaks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char encodeCharacterTable[65]; /* the 64 characters, then NUL */
extern const unsigned char decodeCharacterTable[256]; /* index 0..63, or 0xFF outside the alphabet */

/* Writes 4*ceil(n/3) characters and a terminating NUL: `output` needs
 * 4*ceil(n/3) + 1 bytes. *output_length is the text length. */
void base64_encode(unsigned char *input, unsigned int input_length, unsigned char *output,
                   unsigned int *output_length);

/* Lenient: stops at the first "=" or after input_length characters; bytes
 * outside the alphabet are not rejected (they decode as 0xFF would) and white
 * space is not skipped. A last group of 2 or 3 characters gives 1 or 2 bytes,
 * a single leftover character none. Writes a terminating NUL after the bytes:
 * `output` needs 3*(input_length/4) + 3 bytes. *output_length is the byte count. */
void base64_decode(unsigned char *input, unsigned int input_length, unsigned char *output,
                   unsigned int *output_length);

/* A generous buffer size for the Base64 text of `len` bytes:
 * n = 4*len/3 + 4, then n + n/72 + 1. */
int Base64_required_len(int len);

#ifdef __cplusplus
}
#endif
