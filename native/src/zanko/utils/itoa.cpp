/*
 * Converts an int to text in radices 2 to 36 by collecting digits least significant first in a
 * local array, then copying them out in reverse after any sign.
 */
#include "zanko/utils/itoa.h"

#include <cstdint>

char* itoa(int value, char* buffer, int radix) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char* out = buffer;
  if (radix < 2 || radix > 36) {
    *out = '\0';
    return buffer;
  }
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0 && radix == 10) {
    *out++ = '-';
    magnitude = 0u - magnitude;  // well defined for INT_MIN as well
  }
  // 32 places cover the longest case, a full 32-bit magnitude in radix 2.
  char reversed[32];
  int count = 0;
  do {
    reversed[count++] = kDigits[magnitude % static_cast<uint32_t>(radix)];
    magnitude /= static_cast<uint32_t>(radix);
  } while (magnitude != 0);
  while (count > 0) *out++ = reversed[--count];
  *out = '\0';
  return buffer;
}
