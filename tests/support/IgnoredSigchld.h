#ifndef ORSA_TESTS_SUPPORT_IGNOREDSIGCHLD_H
#define ORSA_TESTS_SUPPORT_IGNOREDSIGCHLD_H

#include <signal.h>

namespace orsa_test {

// The daemon ignores SIGCHLD for its whole life, so the kernel reaps its
// shells at once; code that runs commands is tested the same way. Restores
// the previous disposition when it goes away.
class IgnoredSigchld {
 public:
  IgnoredSigchld() { previous_ = signal(SIGCHLD, SIG_IGN); }
  ~IgnoredSigchld() { signal(SIGCHLD, previous_); }
  IgnoredSigchld(const IgnoredSigchld&) = delete;
  IgnoredSigchld& operator=(const IgnoredSigchld&) = delete;

 private:
  sighandler_t previous_;
};

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_IGNOREDSIGCHLD_H
