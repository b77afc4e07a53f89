#ifndef ORSA_BENCH_SANDBOXBENCH_H
#define ORSA_BENCH_SANDBOXBENCH_H

// For benchmarks that run the installed guardian: they take the fixed places
// (/var/run, /var/vantrel, /etc/init.d, port 9911) and so run only inside
// tests/sandbox/run-in-sandbox, as root.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/SandboxSupport.h"
#include "support/TestSupport.h"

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

// Installs `guardian_build` with the stand-in agent and starts it. The
// daemon's pid once it serves and has asked the agent once; -1, with the
// reason on standard error and everything removed again, when it does not.
inline pid_t StartInstalledGuardian(const char* bench, const std::string& guardian_build) {
  orsa_test::BecomeSubreaper();
  orsa_test::InstallGuardian(guardian_build, ORSA_STANDIN_AGENT_EXE,
                             ORSA_AGENT_SCRIPTS_DIR "/make-backup-zip", "1.0.0.1");
  orsa_test::RunGuardianStarter(orsa_test::kInstalledGuardian);
  const pid_t guardian = orsa_test::FindGuardianDaemon(orsa_test::kInstalledGuardian);
  if (guardian < 0 ||
      !orsa_test::WaitFor([] { return orsa_test::PortAccepts(9911); }, std::chrono::seconds(60)) ||
      orsa_test::WaitForAnsweredAgentQueries(1) == 0) {
    std::fprintf(stderr, "%s: the guardian did not start, serve and ask the agent\n", bench);
    orsa_test::KillAndReapChildren();
    orsa_test::RemoveInstallation();
    return -1;
  }
  return guardian;
}

}  // namespace orsa_bench

#endif  // ORSA_BENCH_SANDBOXBENCH_H
