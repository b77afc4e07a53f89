#ifndef ORSA_TESTS_SUPPORT_SANITIZERWAKE_H
#define ORSA_TESTS_SUPPORT_SANITIZERWAKE_H

namespace orsa_test {

// GCC's UndefinedBehaviorSanitizer reads its options and suppressions only
// at its first report, and needs descriptors to do so (its environment comes
// from /proc/self/environ). A process about to run out of descriptors calls
// this first: one deliberate type mismatch, which the vptr suppressions named
// in UBSAN_OPTIONS (tests/ubsan-vptr.supp) silence, makes it read them now.
// false, touching nothing, when UBSAN_OPTIONS names no suppressions file.
bool WakeUndefinedBehaviorSanitizer();

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_SANITIZERWAKE_H
