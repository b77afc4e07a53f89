// Preloaded (LD_PRELOAD) into an installed guardian of the AddressSanitizer
// build that a test will run out of descriptors: the product cannot wake its
// own UndefinedBehaviorSanitizer, so this does it as the program loads.

#include "support/SanitizerWake.h"

namespace {

__attribute__((constructor)) void WakeAtLoad() {
  orsa_test::WakeUndefinedBehaviorSanitizer();
}

}  // namespace
