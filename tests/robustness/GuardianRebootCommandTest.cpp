// The installed guardian with a reboot command that never returns, and with
// one that fails. Run as root inside tests/sandbox/run-in-sandbox; the
// shutdown that the guardian finds first on PATH is this test's own fake,
// which records its start in the sandbox's fake-shutdown log as the
// sandbox's recording fake does, and never the real one.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/RobustnessSupport.h"
#include "sandbox/SandboxSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_robustness;
using namespace orsa_test;
using zanko::orsa::agent::ipc::thrift::AppInfo;
using zanko::orsa::agent::ipc::thrift::InstallItem;

// The guardian started by these tests finds `shutdown` in a folder of the
// test's first on its PATH.
class GuardianRebootCommand : public InstalledGuardianTest {
 protected:
  void SetUp() override {
    InstalledGuardianTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* path = std::getenv("PATH");
    old_path_ = path == nullptr ? "" : path;
    ASSERT_EQ(0, ::setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1));
  }
  void TearDown() override {
    // Whatever still waits for the release ends with the sandbox's processes.
    WriteFile(release_, "");
    InstalledGuardianTest::TearDown();
    if (in_sandbox_) ::setenv("PATH", old_path_.c_str(), 1);
  }

  // A shutdown that records its start, then ends with `tail` (a shell text).
  void WriteShutdown(const std::string& tail) {
    WriteScript(bin_.File("shutdown"), std::string("#!/bin/sh\n") +
                                           "printf '%s\\n' \"$*\" >> " + kFakeShutdownLog +
                                           "\n" + tail);
  }

  static size_t ShutdownStarts() { return ReadLines(kFakeShutdownLog).size(); }

  TempDir bin_{"orsa-reboot-bin"};
  TempDir dir_{"orsa-reboot"};
  const std::string release_ = dir_.File("release");
  std::string old_path_;
};

// Each call on a connection of its own; "" when it answered `expected`.
std::string Answers(int32_t expected, const std::function<int32_t(GuardianConnection&)>& call) {
  try {
    GuardianConnection connection;
    const int32_t answer = call(connection);
    return answer == expected ? "" : "answered " + std::to_string(answer);
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string Reboot(int32_t expected, int64_t req_time, int32_t seconds) {
  return Answers(expected, [=](GuardianConnection& c) {
    return c.client().ToReboot(req_time, seconds, false);
  });
}

std::string UserAction(int32_t expected, int64_t req_time, bool execute) {
  return Answers(expected, [=](GuardianConnection& c) {
    return c.client().OnUserRebootAction(req_time, execute);
  });
}

TEST_F(GuardianRebootCommand, AHangingRebootCommandLeavesEveryRequestAnswered) {
  // Held until the test releases it; ten minutes at most, should the test
  // itself be gone.
  WriteShutdown("n=0\n"
                "while [ ! -e '" + release_ + "' ] && [ $n -lt 12000 ]; do\n"
                "  n=$((n + 1)); sleep 0.05\n"
                "done\n");
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);

  // A waiter runs the command at once, and hangs in it.
  ASSERT_EQ("", Reboot(0, 1, 0));
  ASSERT_TRUE(WaitFor([] { return ShutdownStarts() == 1; }, kPatience));

  // An accept of that task and sixteen requests of their own, each hanging
  // in the command too, all at once: more than the fifteen workers.
  std::vector<std::future<std::string>> calls;
  calls.push_back(std::async(std::launch::async, [] { return UserAction(0, 1, true); }));
  for (int64_t req_time = 100; req_time < 116; ++req_time) {
    calls.push_back(std::async(std::launch::async, [req_time] { return Reboot(0, req_time, 0); }));
  }
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ("", calls[i].get()) << "call " << i;
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitFor([] { return ShutdownStarts() == 18; }, kPatience)) << ShutdownStarts();

  // With eighteen commands hanging, the service still answers everything.
  AppInfo info;
  EXPECT_EQ("", Answers(0, [&](GuardianConnection& c) {
              c.client().GetGuardianAppInfo(info);
              return 0;
            }));
  EXPECT_EQ("", CheckAppInfo(info));
  EXPECT_EQ("", Reboot(0, 200, 3600));
  EXPECT_EQ("", Reboot(5, 1, 0));
  // Cancels of a hanging task, of one that waits, and of a time never asked.
  EXPECT_EQ("", UserAction(0, 1, false));
  EXPECT_EQ("", UserAction(0, 200, false));
  EXPECT_EQ("", UserAction(5, 300, false));
  const std::string package = dir_.File("package");
  const std::string ran = dir_.File("ran");
  WriteScript(package, "#!/bin/sh\ntouch '" + ran + "'\n");
  EXPECT_EQ("", Answers(0, [&](GuardianConnection& c) {
              InstallItem item;
              item.install_package = package;
              return c.client().ToInstall({item}, false, 0);
            }));
  EXPECT_EQ(0, ::access(ran.c_str(), F_OK)) << "the package did not run";
  EXPECT_EQ(18u, ShutdownStarts()) << "a cancelled reboot ran";
  EXPECT_TRUE(Running(guardian));

  // Released, the waiter of 1 finishes, and a cancel removes its task.
  WriteFile(release_, "");
  EXPECT_TRUE(WaitFor(
      [] {
        UserAction(0, 1, false);
        return Reboot(0, 1, 3600).empty();
      },
      kPatience))
      << "the task of 1 stays after its command returned";
}

TEST_F(GuardianRebootCommand, AFailingRebootCommandIsLoggedWithItsStatus) {
  WriteShutdown("exit 1\n");
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  ASSERT_EQ("", Reboot(0, 1, 0));
  ASSERT_EQ("", Reboot(0, 2, 3600));
  ASSERT_EQ("", UserAction(0, 2, true));
  // The waiter's command and the accept's.
  EXPECT_TRUE(WaitFor(
      [] { return CountLogRecords(" Guardian  ", "reboot command failed, status:1") == 2; },
      kPatience));
  EXPECT_EQ(2u, ShutdownStarts());
  EXPECT_TRUE(Running(guardian));
}

}  // namespace
