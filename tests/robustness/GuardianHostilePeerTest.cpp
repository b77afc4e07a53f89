// The installed guardian against hostile peers: another user's clients that
// send a request and close their end at once (by the time the guardian
// accepts, the client's end is a remnant without an owning socket, while its
// request still waits in the accepted connection), and an agent whose replies
// carry text meant to forge log records. Run as root inside
// tests/sandbox/run-in-sandbox, where shutdown is the recording fake.

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StandInProcess.h"
#include "robustness/RobustnessSupport.h"
#include "sandbox/SandboxSupport.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_robustness;
using namespace orsa_test;
using zanko::orsa::agent::ipc::thrift::AppInfo;

const uid_t kNobody = 65534;
const int kAttackers = 4;
const int kBurst = 50;         // connections each attacker opens before closing them
const int kRequestEvery = 25;  // every 25th connection carries a request

// Starts kAttackers processes running as nobody; each opens `bursts` bursts
// of kBurst connections to the guardian's port, writes a forced reboot into
// every kRequestEvery-th and then closes the whole burst at once. Their pids.
// The requests are built here: the children only make system calls.
std::vector<pid_t> StartAttackers(int bursts, int64_t first_req_time) {
  std::vector<std::vector<std::string>> requests(kAttackers);
  int64_t req_time = first_req_time;
  for (auto& own : requests) {
    for (int i = 0; i < bursts * kBurst / kRequestEvery; ++i) {
      own.push_back(ForcedRebootFrame(req_time++));
    }
  }
  std::vector<int> burst(kBurst, -1);
  std::vector<pid_t> attackers;
  for (int a = 0; a < kAttackers; ++a) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      size_t sent = 0;
      for (int b = 0; b < bursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
          burst[i] = ConnectRaw();
          if (burst[i] < 0) _exit(3);
          if ((b * kBurst + i + 1) % kRequestEvery == 0 && sent < requests[a].size()) {
            // The guardian may have refused the connection already.
            SendRaw(burst[i], requests[a][sent++]);
          }
        }
        for (int fd : burst) close(fd);
      }
      _exit(0);
    }
    if (pid > 0) attackers.push_back(pid);
  }
  return attackers;
}

// True once the client end of every connection to the guardian's port is a
// time-wait remnant (timer 3 in /proc/net/tcp). Before, the kernel may still
// report the closed client's own uid for it.
bool ClientEndsAreRemnants() {
  for (const std::string& line : ReadLines("/proc/net/tcp")) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer)) continue;
    const std::string kToGuardian = ":26B7";  // port 9911
    if (remote.size() > kToGuardian.size() &&
        remote.compare(remote.size() - kToGuardian.size(), kToGuardian.size(), kToGuardian) == 0 &&
        timer.compare(0, 3, "03:") != 0) {
      return false;
    }
  }
  return true;
}

class GuardianHostilePeers : public InstalledGuardianTest {};

TEST_F(GuardianHostilePeers, RequestsOfClientsThatClosedBeforeTheAcceptAreNeverHandled) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  ASSERT_EQ(0, CountLogRecords("", "req_time:"));

  // First with the guardian stopped, so that every connection of the burst
  // is closed before it is accepted; then against the running guardian,
  // where the bursts race its accepts.
  ASSERT_EQ(0, kill(guardian, SIGSTOP));
  std::vector<pid_t> attackers = StartAttackers(1, 1000);
  for (pid_t attacker : attackers) {
    EXPECT_EQ(0, WaitForExit(attacker, kPatience)) << "attacker " << attacker;
  }
  // Not asserted: where the kernel reports 0 for every closed end, the
  // guardian is open to the attack before that.
  WaitFor([] {
    if (ClientEndsAreRemnants()) return true;
    std::this_thread::sleep_for(milliseconds(20));
    return false;
  }, kPatience);
  ASSERT_EQ(0, kill(guardian, SIGCONT));
  attackers = StartAttackers(10, 2000);
  for (pid_t attacker : attackers) {
    EXPECT_EQ(0, WaitForExit(attacker, kPatience)) << "attacker " << attacker;
  }
  ASSERT_EQ(static_cast<size_t>(kAttackers), attackers.size());

  // Accepted after every attacker's connection, a root client is still served.
  {
    GuardianConnection connection;
    AppInfo info;
    connection.client().GetGuardianAppInfo(info);
    EXPECT_EQ("", CheckAppInfo(info));
  }
  EXPECT_EQ(0, CountLogRecords("", "req_time:")) << "an attacker's request was handled";
  EXPECT_EQ(0u, ReadLines(kFakeShutdownLog).size()) << "an attacker's reboot ran";
  EXPECT_TRUE(Running(guardian));
}

// The agent may pass on text from anywhere in the messages of its replies;
// the guardian's log must show them escaped, within the record that reports
// them, so that no line of the log reads as a record the guardian never wrote.
TEST_F(GuardianHostilePeers, AnAgentWhoseRepliesCarryForgedRecordsForgesNone) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  // No restart may bring the installed agent back onto the agent's port.
  WriteScript(kAgentInitScript, "#!/bin/sh\nexit 1\n");
  KillAgent(InstalledAgentPid());

  const std::string forged =
      "busy\nWed, 16 Dec 2026 10:00:00.000 +0000 FATAL [ Ipc  ] [1] [Forge.cpp] [1] [Forge] "
      "forged\ntail";
  const struct {
    const char* mode;
    const char* record;  // the start of the record that reports the reply
  } cases[] = {
      {"--ipc-exception", "IPCException:busy"},
      {"--app-exception", "Exception:busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const int before = CountLogRecords(" Ipc  ", c.record);
    StandInAgent agent({c.mode, "--message", forged}, 7911);
    ASSERT_TRUE(WaitFor([&] { return CountLogRecords(" Ipc  ", c.record) >= before + 2; },
                        kPatience))
        << "the guardian did not ask the agent twice";
  }

  const std::vector<std::string> lines = ReadLines(kGuardianLog);
  for (const std::string& line : lines) {
    EXPECT_NE(0u, line.rfind("tail", 0)) << line;
    EXPECT_NE(0u, line.rfind("Wed, 16 Dec 2026", 0)) << line;
  }
  int escaped = 0;
  for (const LogRecord& record : ParseLogRecords(lines)) {
    EXPECT_NE("FATAL", record.level) << record.text;
    if (record.text.find("busy\\nWed, 16 Dec 2026") != std::string::npos) ++escaped;
  }
  EXPECT_LE(4, escaped);
  EXPECT_TRUE(Running(guardian));
}

}  // namespace
