/*
 * Checks itoa against a table of values and radices: zero, both ends of int, radices 2 to 36, and
 * radices outside that range, which must give an empty string. Each call must also return the
 * buffer it was given.
 */
#include "zanko/utils/itoa.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ItoaTest, WritesTheValueInTheRadix) {
  struct Case {
    int value;
    int radix;
    const char* text;
  };
  const Case cases[] = {
      {10, 10, "10"},
      {255, 16, "ff"},
      {5, 2, "101"},
      {0, 10, "0"},
      {0, 2, "0"},
      {7, 8, "7"},
      {8, 8, "10"},
      {35, 36, "z"},
      {36, 36, "10"},
      {-1, 10, "-1"},
      {-42, 10, "-42"},
      {INT_MAX, 10, "2147483647"},
      {INT_MIN, 10, "-2147483648"},
      {-1, 16, "ffffffff"},
      {INT_MIN, 16, "80000000"},
      {-1, 2, "11111111111111111111111111111111"},
      {-2, 8, "37777777776"},
      {7, 1, ""},
      {7, 37, ""},
      {7, 0, ""},
      {7, -10, ""},
  };
  for (const Case& c : cases) {
    char buffer[40];
    // The '#' filling shows whether anything is written past the terminating zero; 40 bytes hold
    // the longest case, 32 binary digits plus the zero.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(buffer, itoa(c.value, buffer, c.radix));
    EXPECT_STREQ(c.text, buffer) << c.value << " in radix " << c.radix;
    // Nothing is written behind the terminating zero.
    EXPECT_EQ('#', buffer[std::strlen(c.text) + 1]) << c.value << " in radix " << c.radix;
  }
}

TEST(ItoaTest, TheLongestTextsFitTheStatedBuffers) {
  char binary[33];
  EXPECT_STREQ("10000000000000000000000000000000", itoa(INT_MIN, binary, 2));
  char decimal[12];
  EXPECT_STREQ("-2147483648", itoa(INT_MIN, decimal, 10));
}

}  // namespace
