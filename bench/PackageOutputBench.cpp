// bench_package_output: what a package's output costs the product build of
// the guardian, installed with the stand-in agent in the sandbox: its peak
// resident memory (VmHWM) at rest and after a package that writes 8 MiB of
// two-byte lines, and the time of that install and of a small one.
// Usage: bench_package_output [guardian executable]   (default: this build's)
//
// The executable is a parameter so that another build (an older guardian)
// can be measured the same way. Every line a package prints is logged, so
// the big install's time is mostly the log's.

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

const char kBench[] = "package_output";
const int kSmallInstalls = 20;

// Peak resident memory of the process in KiB; -1 when it cannot be read.
long PeakResidentKiB(pid_t pid) {
  const std::string peak = StatusField(pid, "VmHWM");
  return peak.empty() ? -1 : std::atol(peak.c_str());
}

// Installs `package` through the stand-in agent's call of the service; the
// call's seconds, or -1 when the install was not answered with 0.
double Install(const std::string& package) {
  RunResult result;
  const double seconds = orsa_bench::Seconds([&] {
    result = RunProgram({kInstalledAgent, "ToInstall", package}, -1, std::chrono::minutes(10));
  });
  if (result.status != 0 || result.output != "0\n") {
    std::fprintf(stderr, "%s: install of %s answered: %s\n", kBench, package.c_str(),
                 result.output.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rerun = orsa_bench::RerunInSandbox(argc, argv);
  if (rerun >= 0) return rerun;
  const std::string guardian_build = argc > 1 ? argv[1] : ORSA_GUARDIAN_EXE;

  const pid_t guardian = orsa_bench::StartInstalledGuardian(kBench, guardian_build);
  if (guardian < 0) return 1;
  std::fprintf(stderr, "%s: guardian %s (pid %d)\n", kBench, guardian_build.c_str(), guardian);

  TempDir packages("orsa-bench-packages");
  const std::string small = packages.File("small");
  WriteScript(small, "#!/bin/sh\necho installed\n");
  const std::string big = packages.File("big");
  WriteScript(big, "#!/bin/sh\nyes x | head -c 8388608\n");

  std::vector<double> small_seconds;
  for (int i = 0; i < kSmallInstalls; ++i) small_seconds.push_back(Install(small));
  const long rest = PeakResidentKiB(guardian);
  const double big_seconds = Install(big);
  const long peak = PeakResidentKiB(guardian);

  orsa_bench::Row(kBench, "install of a one-line package, median ms",
                  orsa_bench::Median(small_seconds) * 1000);
  orsa_bench::Row(kBench, "peak resident KiB at rest", static_cast<double>(rest));
  orsa_bench::Row(kBench, "peak resident KiB after 8 MiB of two-byte lines",
                  static_cast<double>(peak));
  orsa_bench::Row(kBench, "growth KiB", static_cast<double>(peak - rest));
  orsa_bench::Row(kBench, "install of 8 MiB of two-byte lines, s", big_seconds);

  KillAndReapChildren();
  RemoveInstallation();
  return 0;
}
