// main of the test programs that ctest runs inside the sandbox one case at a
// time (--gtest_filter=<case>).
#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // ctest runs each case by name: a name that matches nothing must fail.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter\n");
    return 1;
  }
  return status;
}
