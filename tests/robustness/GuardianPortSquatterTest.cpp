// Another user listening on the guardian's service port, 127.0.0.1:9911,
// before the installed guardian starts: the guardian tries again for as long
// as the port is held, logs the failure once for the whole spell, and serves
// root as soon as the squatter lets go; also when the squatter has the
// guardian short of threads meanwhile. Run as root inside
// tests/sandbox/run-in-sandbox.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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

const uid_t kNobody = 65534;

// A process of nobody's listening on 127.0.0.1:9911 for as long as the
// object lives.
class Squatter {
 public:
  Squatter() {
    int ready[2];
    int hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(hold, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      int error = 0;
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      // Both sharing options, as an attacker would try them.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(9911);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(fd, 16) != 0) {
        error = errno;
      }
      if (write(ready[1], &error, sizeof error) != sizeof error) _exit(3);
      char c;
      while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0 || read(ready[0], &error_, sizeof error_) != sizeof error_) error_ = -1;
    close(ready[0]);
  }
  // Lets go of the port: the process ends.
  ~Squatter() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) {
      EXPECT_EQ(0, WaitForExit(pid_, kPatience));
    }
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  // 0 while it listens, otherwise why it could not (-1: no process).
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int error_ = -1;
};

class GuardianPortSquatter : public InstalledGuardianTest {};

const std::string kFailure = "[runThriftService]exception:";
const std::string kAttempt = "[runThriftService]attempt:";
const std::string kServingAgain = "[runThriftService]serving again after failed attempts:";

// Records of the server thread's function in the guardian's log.
int ServerThreadRecords() {
  int count = 0;
  for (const LogRecord& r : ParseLogRecords(ReadLines(kGuardianLog))) {
    count += r.function == "runThriftService";
  }
  return count;
}

TEST_F(GuardianPortSquatter, PortHeldAtStartDelaysTheServiceOnlyWhileItIsHeld) {
  std::unique_ptr<Squatter> squatter(new Squatter);
  ASSERT_EQ(0, squatter->error()) << "nobody could not listen on 9911";

  RunGuardianStarter(kInstalledGuardian);
  const pid_t guardian = FindGuardianDaemon(kInstalledGuardian, kPatience);
  ASSERT_GT(guardian, 0);
  ASSERT_TRUE(WaitFor([&] {
    if (CountLogRecords("IPC", kFailure) >= 1) return true;
    std::this_thread::sleep_for(milliseconds(40));
    return false;
  }, kPatience)) << "no failure line";
  // Some attempts more (the test build tries every 0.5 s): none of them
  // writes a line.
  const int server_lines = ServerThreadRecords();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(1, CountLogRecords("IPC", kFailure)) << "not one failure line for the spell";
  EXPECT_EQ(0, CountLogRecords(" Ipc  ", kAttempt));
  EXPECT_EQ(server_lines, ServerThreadRecords()) << "the server thread logged while the port was held";

  squatter.reset();
  EXPECT_EQ("", WaitUntilRootIsServed());
  // Back while the guardian serves: the port is no longer to be had.
  squatter.reset(new Squatter);
  EXPECT_EQ(EADDRINUSE, squatter->error());
  squatter.reset();
  EXPECT_EQ("", WaitUntilRootIsServed());

  EXPECT_EQ(1, CountLogRecords("IPC", kFailure));
  EXPECT_EQ(0, CountLogRecords(" Ipc  ", kFailure));
  EXPECT_EQ(1, CountLogRecords(" Ipc  ", kServingAgain));
  EXPECT_EQ(0, CountLogRecords(" Ipc  ", "[runThriftService]break"));
  EXPECT_TRUE(Running(guardian));
}

// While the port is held the guardian builds its workers again at every
// attempt; a squatter who can make threads short then (here: a pids cgroup
// limit of one task on the guardian) must not end the service for good.
TEST_F(GuardianPortSquatter, AThreadShortageDuringTheSpellPassesAndTheServiceAndSupervisionComeBack) {
  PidsLimit limit;
  if (!limit.missing().empty()) GTEST_SKIP() << "cannot make threads short: " << limit.missing();
  std::unique_ptr<Squatter> squatter(new Squatter);
  ASSERT_EQ(0, squatter->error()) << "nobody could not listen on 9911";
  RunGuardianStarter(kInstalledGuardian);
  const pid_t guardian = FindGuardianDaemon(kInstalledGuardian, kPatience);
  ASSERT_GT(guardian, 0);
  ASSERT_TRUE(WaitFor([&] { return CountLogRecords("IPC", kFailure) >= 1; }, kPatience));
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1)) << "the agent is not supervised";

  ASSERT_TRUE(limit.Limit(1));
  ASSERT_TRUE(limit.Move(guardian));
  ASSERT_TRUE(WaitFor([&] {
    if (CountLogRecords(" Ipc  ", kFailure) >= 1) return true;
    std::this_thread::sleep_for(milliseconds(40));
    return false;
  }, kPatience)) << "the shortage never reached the workers";
  // A few more attempts short of threads, and one with the port free.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  squatter.reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(limit.Lift());

  EXPECT_EQ("", WaitUntilRootIsServed());
  const pid_t agent = InstalledAgentPid();
  KillAgent(agent);
  EXPECT_GT(WaitForNewAgent(agent), 0) << "the agent was not restarted";
  EXPECT_EQ(1, CountLogRecords("IPC", kFailure));
  EXPECT_EQ(1, CountLogRecords(" Ipc  ", kFailure)) << "not one shortage line for the spell";
  EXPECT_EQ(1, CountLogRecords(" Ipc  ", kServingAgain));
  EXPECT_EQ(0, CountLogRecords(" Ipc  ", kAttempt));
  EXPECT_EQ(0, CountLogRecords(" Ipc  ", "[runThriftService]break"));
  EXPECT_TRUE(Running(guardian));
}

}  // namespace
