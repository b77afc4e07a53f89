#include "support/SanitizerWake.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Weak: the preloaded waker is built without a sanitizer and also loads into
// programs that have none.
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t size)
    __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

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

bool WakeThreadSanitizerSymbolizer() {
  if (__tsan_init == nullptr || __sanitizer_symbolize_pc == nullptr) return false;
  char name[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&WakeThreadSanitizerSymbolizer), "%f", name,
                           sizeof name);
  return true;
}

}  // namespace orsa_test
