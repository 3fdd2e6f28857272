/* The crypto module's C interface from C: the SM3 digest of "abc". */
#include <stdint.h>
#include <string.h>

#include "crypto_module/merq_cm.h"

int sm3OfAbcMatches(void) {
  /* The standard's first example. */
  static const unsigned char expected[32] = {
      0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
      0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  MERQ_CM_HANDLE h = 0;
  unsigned char digest[32];
  uint64_t len = sizeof digest;
  if (MERQ_CM_DigestInit(&h, 1, NULL, 0, NULL, 0) != 0) return 0;
  uint32_t rv = MERQ_CM_Digest(h, (const unsigned char*)"abc", 3, digest, &len);
  MERQ_CM_CloseHandle(h);
  return rv == 0 && len == 32 && memcmp(digest, expected, 32) == 0;
}
