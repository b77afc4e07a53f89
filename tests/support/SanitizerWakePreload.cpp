// Preloaded (LD_PRELOAD) into an installed guardian of a sanitizer build that
// a test will run out of descriptors: the product cannot wake its own
// sanitizers, so this does it as the program loads.

#include "support/SanitizerWake.h"

namespace {

__attribute__((constructor)) void WakeAtLoad() {
  orsa_test::WakeUndefinedBehaviorSanitizer();
  orsa_test::WakeThreadSanitizerSymbolizer();
}

}  // namespace
