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

// ThreadSanitizer names the code in a report only when it makes the report,
// and must open the program and its libraries to do so. In a process out of
// descriptors a report gets no names, so "race:apache::thrift::" cannot match
// and one of libthrift's own races ends the process. Naming one address
// reads the names of every loaded module while descriptors are still free.
// false, touching nothing, when no ThreadSanitizer runtime is loaded.
bool WakeThreadSanitizerSymbolizer();

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_SANITIZERWAKE_H
