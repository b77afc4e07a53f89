// bench_guardian_startup: the product build of the guardian from exec to its
// port 9911 accepting, in the sandbox with the stand-in agent installed, with
// the open-files limit (soft and hard) left as it is and raised to 1048576 and
// to 1073741816, each where the kernel allows it (fs.nr_open bounds it).
// Usage: bench_guardian_startup [runs]   (default 15 per limit)
//
// The daemon closes every descriptor below the hard limit that it inherited;
// a start that went through the numbers one by one would take seconds at the
// first raised limit and minutes at the second.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "SandboxBench.h"
#include "sandbox/SandboxSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_test;
using Clock = std::chrono::steady_clock;

// One start with the limit `open_files` (0: as inherited): milliseconds from
// the exec of the starter to the first accepted connection; -1 on failure.
double TimeOneStart(rlim_t open_files) {
  const auto began = Clock::now();
  const pid_t starter = ::fork();
  if (starter < 0) return -1;
  if (starter == 0) {
    if (open_files != 0) {
      const struct rlimit limit = {open_files, open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::execl(kInstalledGuardian, kInstalledGuardian, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool accepted = false;
  const auto deadline = began + std::chrono::seconds(30);
  while (!(accepted = PortAccepts(9911)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  WaitForExit(starter);
  const pid_t daemon = FindGuardianDaemon(kInstalledGuardian, std::chrono::seconds(10));
  if (daemon > 0) {
    ::kill(daemon, SIGKILL);
    WaitForExit(daemon);
  }
  WaitFor([] { return !PortAccepts(9911); }, std::chrono::seconds(30));
  return accepted ? ms : -1;
}

// Whether a child may set the limit: raising the hard limit takes
// CAP_SYS_RESOURCE, and nothing goes beyond fs.nr_open.
bool LimitAllowed(rlim_t open_files) {
  const pid_t child = ::fork();
  if (child == 0) {
    const struct rlimit limit = {open_files, open_files};
    ::_exit(::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rerun = orsa_bench::RerunInSandbox(argc, argv);
  if (rerun >= 0) return rerun;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  const char kBench[] = "guardian_startup";

  BecomeSubreaper();
  InstallGuardian(ORSA_GUARDIAN_EXE, ORSA_STANDIN_AGENT_EXE, ORSA_AGENT_SCRIPTS_DIR "/make-backup-zip",
                  "1.0.0.1");
  struct rlimit inherited;
  ::getrlimit(RLIMIT_NOFILE, &inherited);
  struct Case {
    std::string name;
    rlim_t limit;
  };
  const std::vector<Case> cases = {
      {"open files 1024", 1024},
      {"open files " + std::to_string(inherited.rlim_max) + " (as inherited)", 0},
      {"open files 1048576", 1048576},
      {"open files 1073741816", 1073741816},
  };
  for (const Case& c : cases) {
    if (c.limit != 0 && !LimitAllowed(c.limit)) {
      std::fprintf(stderr,
                   "%s: %s: not allowed here (fs.nr_open is %s; raising the hard limit "
                   "takes CAP_SYS_RESOURCE); not measured\n",
                   kBench, c.name.c_str(), ReadLines("/proc/sys/fs/nr_open").at(0).c_str());
      continue;
    }
    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
      const double ms = TimeOneStart(c.limit);
      if (ms < 0) {
        std::fprintf(stderr, "%s: %s: a start failed\n", kBench, c.name.c_str());
        break;
      }
      samples.push_back(ms);
    }
    if (samples.empty()) continue;
    orsa_bench::Row(kBench, "exec to accepting, ms, median, " + c.name, orsa_bench::Median(samples));
    orsa_bench::Row(kBench, "exec to accepting, ms, max, " + c.name,
                    orsa_bench::Percentile(samples, 1.0));
  }
  KillAndReapChildren();
  RemoveInstallation();
  return 0;
}
