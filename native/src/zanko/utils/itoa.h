#ifndef ZANKO_UTILS_ITOA_H
#define ZANKO_UTILS_ITOA_H

// Writes value in radix (2 to 36, lower-case letters) into buffer and returns
// it; any other radix gives the empty text. Negative values print with "-"
// in radix 10 and as their 32-bit two's-complement pattern otherwise.
// The buffer must hold 33 bytes for radix 2 (12 for radix 10).
char* itoa(int value, char* buffer, int radix);

#endif  // ZANKO_UTILS_ITOA_H
