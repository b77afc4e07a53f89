// A copy of the installed guardian run by an unprivileged user. Anybody may
// run the world-executable program: the copy cannot open the root-only lock
// file, finds no guardian and goes on, parked for good. When the lock is held
// by a process that is no guardian (a daemon that a package left behind with
// the inherited lock descriptor), a root guardian started next must neither
// take that copy for another guardian nor list it. Run as root inside
// tests/sandbox/run-in-sandbox.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/RobustnessSupport.h"
#include "sandbox/SandboxSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_robustness;
using namespace orsa_test;
using zanko::orsa::agent::ipc::thrift::InstallItem;

const long kNobody = 65534;
const char kUnprivilegedPortStart[] = "/proc/sys/net/ipv4/ip_unprivileged_port_start";

// A package that leaves a daemon of its own behind, as some installers do;
// the daemon keeps every descriptor the guardian handed down, the lock's too.
std::string PackageLeavingADaemon(const std::string& pid_file) {
  return "#!/bin/sh\n"
         "sleep 600 </dev/null >/dev/null 2>&1 &\n"
         "echo $! > '" + pid_file + "'\n";
}

// The guardian named "my pid:" in the start-up error log; -1 while there is
// none.
pid_t ErrorLogPid() {
  const std::vector<std::string> lines = ReadLines(kStartupErrorLog);
  if (lines.size() < 3 || lines[2].compare(0, 7, "my pid:") != 0) return -1;
  return static_cast<pid_t>(std::atol(lines[2].c_str() + 7));
}

class GuardianCopies : public InstalledGuardianTest {
 protected:
  void SetUp() override {
    InstalledGuardianTest::SetUp();
    if (!in_sandbox_) return;
    // Port 9911 is made privileged in the sandbox's own network namespace:
    // the copy can never serve it, so whatever answers is a root guardian.
    // (A copy may take the port while no guardian serves it; that is not
    // what this test is about.)
    saved_port_start_ = ReadFile(kUnprivilegedPortStart);
    ASSERT_NO_THROW(WriteFile(kUnprivilegedPortStart, "9912\n"));
  }

  void TearDown() override {
    InstalledGuardianTest::TearDown();
    if (!saved_port_start_.empty()) WriteFile(kUnprivilegedPortStart, saved_port_start_);
  }

  std::string saved_port_start_;
};

TEST_F(GuardianCopies, CopyRunByAnotherUserIsNeitherCountedNorListed) {
  const pid_t first = StartServingGuardian();
  ASSERT_GT(first, 0);

  TempDir dir("orsa-copy-package");
  const std::string package = dir.File("package");
  const std::string leftover_pid = dir.File("leftover");
  WriteScript(package, PackageLeavingADaemon(leftover_pid));
  {
    GuardianConnection connection;
    InstallItem item;
    item.install_package = package;
    ASSERT_EQ(0, connection.client().ToInstall({item}, false, 0));
  }
  const pid_t leftover = static_cast<pid_t>(std::atol(ReadFile(leftover_pid).c_str()));
  ASSERT_TRUE(Running(leftover)) << "the package left no daemon behind";

  // An error log of root's, as an earlier refusal leaves it: the copy cannot
  // write into it, so every line read below is a root guardian's.
  WriteFile(kStartupErrorLog, "");
  StarterOptions as_nobody;
  as_nobody.uid = kNobody;
  RunGuardianStarter(kInstalledGuardian, nullptr, kPatience, as_nobody);
  const pid_t copy = FindGuardianDaemon(kInstalledGuardian, kPatience, {first});
  ASSERT_GT(copy, 0) << "the copy did not start";
  ASSERT_TRUE(WaitUntilParked(copy, kPatience)) << "the copy did not go on";
  ASSERT_EQ("65534", StatusField(copy, "Uid").substr(0, 5));
  EXPECT_EQ("", ReadFile(kStartupErrorLog));

  // A root guardian started beside both names the first one alone and ends.
  RunGuardianStarter(kInstalledGuardian);
  pid_t refused = -1;
  ASSERT_TRUE(WaitFor([&] { return (refused = ErrorLogPid()) > 0; }, kPatience))
      << "no start-up error log";
  const int status = WaitForExit(refused, kPatience);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  const std::vector<std::string> refusal = ReadLines(kStartupErrorLog);
  ASSERT_GE(refusal.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{"errno:11", "my pid:" + std::to_string(refused),
                                      "another instance may be running.",
                                      "another instance is running.",
                                      "pid:" + std::to_string(first)}),
            std::vector<std::string>(refusal.begin() + 1, refusal.end()));

  // The first guardian goes; the package's daemon keeps the lock and the
  // copy keeps running. The next root guardian goes on without the lock.
  ASSERT_EQ(0, ::kill(first, SIGKILL));
  ASSERT_NE(-1, WaitForExit(first, kPatience));
  ASSERT_TRUE(LockIsHeld(kGuardianLockFile));
  ASSERT_TRUE(Running(copy));
  const pid_t second = StartServingGuardian(StarterOptions(), {copy});
  ASSERT_GT(second, 0) << "no root guardian after the first";
  const std::vector<std::string> lines = ReadLines(kStartupErrorLog);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("my pid:" + std::to_string(second), lines[2]);
  EXPECT_EQ("go on.", lines.back());
  // The one that answered the version question holds the service's port.
  const RunResult listener = RunProgram({"ss", "-Hltnp", "( sport = :9911 )"});
  EXPECT_NE(std::string::npos, listener.output.find("pid=" + std::to_string(second) + ","))
      << listener.output;
  EXPECT_TRUE(Running(copy));
}

}  // namespace
