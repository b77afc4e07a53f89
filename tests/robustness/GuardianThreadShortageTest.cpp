// The installed guardian started while threads are short: a pids cgroup
// limit lets its starter fork the daemon but leaves the daemon (next to its
// starter's zombies) at most two threads more of the twenty it needs. Once the limit is lifted the
// guardian must serve root and keep the agent alive, each failure having
// been logged once. Run as root inside tests/sandbox/run-in-sandbox.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "robustness/RobustnessSupport.h"
#include "sandbox/SandboxSupport.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_robustness;
using namespace orsa_test;

// The starter with a sanitizer's thread of its own, and its two forks, one
// after the other; the starter may not be reaped yet when the second comes.
const long kTasksForTheStarter = 4;

// Failure lines of the threads the guardian starts, with their module.
const struct {
  const char* module;
  const char* text;
} kFailures[] = {
    {" Guardian  ", "IPC server thread not started, tried again until it runs:"},
    {" Guardian  ", "keeper thread not started, tried again until it runs:"},
    {" Ipc  ", "[runThriftService]exception:"},
};

// Refused starts of the protect thread.
int ProtectStartFailures() {
  int count = 0;
  for (const LogRecord& r : ParseLogRecords(ReadLines(kGuardianLog))) {
    count += r.function == "StartProtect" && r.text.rfind("exception:", 0) == 0;
  }
  return count;
}

int AllFailures() {
  int count = ProtectStartFailures();
  for (const auto& failure : kFailures) count += CountLogRecords(failure.module, failure.text);
  return count;
}

class GuardianThreadShortage : public InstalledGuardianTest {};

TEST_F(GuardianThreadShortage, AShortageAtStartPassesAndTheAgentIsThenSupervisedAndServed) {
  PidsLimit limit;
  if (!limit.missing().empty()) GTEST_SKIP() << "cannot make threads short: " << limit.missing();
  ASSERT_TRUE(limit.Limit(kTasksForTheStarter));
  StarterOptions options;
  options.cgroup = limit.path();
  int starter_status = -1;
  RunGuardianStarter(kInstalledGuardian, &starter_status, kPatience, options);
  EXPECT_EQ(0, starter_status);
  const pid_t guardian = FindGuardianDaemon(kInstalledGuardian, kPatience);
  ASSERT_GT(guardian, 0) << "the starter could not fork the daemon";

  // The daemon needs some twenty threads; which of them are refused depends
  // on when the starter's zombie is reaped.
  ASSERT_TRUE(WaitFor([] {
    if (AllFailures() > 0) return true;
    std::this_thread::sleep_for(milliseconds(40));
    return false;
  }, kPatience)) << "no thread was refused";
  // Several tries more while short (every 0.1 s, the service every 0.5 s).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(limit.Lift());

  EXPECT_EQ("", WaitUntilRootIsServed());
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1)) << "the agent is not supervised";
  const pid_t agent = InstalledAgentPid();
  KillAgent(agent);
  EXPECT_GT(WaitForNewAgent(agent), 0) << "the agent was not restarted";
  EXPECT_TRUE(Running(guardian));

  for (const auto& failure : kFailures) {
    EXPECT_GE(1, CountLogRecords(failure.module, failure.text)) << failure.text;
  }
  EXPECT_GE(1, ProtectStartFailures());
  EXPECT_GE(1, CountLogRecords(" Ipc  ", "[runThriftService]serving again after failed attempts:"));
  EXPECT_EQ(0, CountLogRecords(" Ipc  ", "[runThriftService]break"));
  // A thread that was refused says when it runs.
  for (const char* role : {"IPC server", "keeper"}) {
    const std::string refused = std::string(role) + " thread not started";
    const std::string started = std::string(role) + " thread started after failed tries:";
    EXPECT_EQ(CountLogRecords(" Guardian  ", refused), CountLogRecords(" Guardian  ", started))
        << role;
  }
}

}  // namespace
