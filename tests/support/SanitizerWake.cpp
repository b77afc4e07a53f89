#include "support/SanitizerWake.h"

#include <cstdlib>
#include <cstring>

namespace orsa_test {

namespace {

struct Base {
  virtual ~Base() = default;
  int value = 0;
};
struct Present : Base {};
struct Expected : Base {};

}  // namespace

bool WakeUndefinedBehaviorSanitizer() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (options == nullptr || std::strstr(options, "suppressions=") == nullptr) return false;
  Present present;
  Base* base = &present;
  // The member read is sound; only the checked downcast is wrong.
  volatile int value = static_cast<Expected*>(base)->value;
  (void)value;
  return true;
}

}  // namespace orsa_test
