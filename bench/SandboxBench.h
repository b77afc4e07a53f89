#ifndef ORSA_BENCH_SANDBOXBENCH_H
#define ORSA_BENCH_SANDBOXBENCH_H

// For benchmarks that run the installed guardian: they take the fixed places
// (/var/run, /var/vantrel, /etc/init.d, port 9911) and so run only inside
// tests/sandbox/run-in-sandbox, as root.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/SandboxSupport.h"

namespace orsa_bench {

// Outside the sandbox: runs this program again inside it and returns the
// exit status to leave with (0 with a note when no sandbox can be made, so
// that bench/run goes on with the other benchmarks). Inside: returns -1, and
// the caller measures.
inline int RerunInSandbox(int argc, char** argv) {
  if (orsa_test::InsideSandbox()) return -1;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s: needs root for the sandbox; skipped\n", argv[0]);
    return 0;
  }
  std::vector<char*> args;
  std::string sandbox = ORSA_RUN_IN_SANDBOX;
  std::string self = orsa_test::ProcLink(::getpid(), "exe");
  args.push_back(&sandbox[0]);
  args.push_back(&self[0]);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    std::fprintf(stderr, "%s: no sandbox can be made here; skipped\n", argv[0]);
    return 0;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace orsa_bench

#endif  // ORSA_BENCH_SANDBOXBENCH_H
