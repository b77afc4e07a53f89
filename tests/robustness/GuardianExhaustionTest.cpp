// The installed guardian's service against exhaustion: bursts of connections
// beyond its open-files limit, an unprivileged user who keeps being refused,
// and callers that come while its descriptors are all but gone. Run as root
// inside tests/sandbox/run-in-sandbox.

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/RobustnessSupport.h"
#include "sandbox/SandboxSupport.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_robustness;
using namespace orsa_test;
using Clock = std::chrono::steady_clock;
using zanko::orsa::agent::ipc::thrift::AppInfo;

const char kRefusedText[] = "refused connection:";
const char kNotLoggedText[] = "refused connections not logged:";

// The soft open-files limit set for as long as the object lives; children
// started meanwhile keep it.
class SoftOpenFilesLimit {
 public:
  explicit SoftOpenFilesLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftOpenFilesLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

#if defined(ORSA_SANITIZER_WAKE_PRELOAD)
// The environment of a guardian started while the object lives, in a
// sanitizer build. The preloaded waker makes the sanitizers do, while they
// still can, what needs descriptors (support/SanitizerWake.h): under
// ThreadSanitizer, read the names that its suppressions are matched against.
// Under ASan+UBSan, UBSan checks an uncached dynamic type through a pipe of
// its own, which fails with no descriptor free: a false "invalid vptr" report
// that ends the guardian. So its vptr reports, and only those, are
// suppressed, and the waker makes UBSan read that. Preloaded ahead of the
// AddressSanitizer runtime, whose check of coming first is therefore off.
class GuardianOutOfDescriptorsEnvironment {
 public:
  GuardianOutOfDescriptorsEnvironment() {
#if defined(ORSA_UBSAN_VPTR_SUPPRESSIONS)
    Append("UBSAN_OPTIONS", ":suppressions=" ORSA_UBSAN_VPTR_SUPPRESSIONS);
    Append("ASAN_OPTIONS", ":verify_asan_link_order=0");
#endif
    Append("LD_PRELOAD", ":" ORSA_SANITIZER_WAKE_PRELOAD);
  }
  ~GuardianOutOfDescriptorsEnvironment() {
    for (const auto& [variable, before] : saved_) {
      if (before) {
        setenv(variable.c_str(), before->c_str(), 1);
      } else {
        unsetenv(variable.c_str());
      }
    }
  }
  GuardianOutOfDescriptorsEnvironment(const GuardianOutOfDescriptorsEnvironment&) = delete;
  GuardianOutOfDescriptorsEnvironment& operator=(const GuardianOutOfDescriptorsEnvironment&) =
      delete;

 private:
  void Append(const char* variable, const std::string& text) {
    const char* before = getenv(variable);
    saved_.emplace_back(variable, before ? std::optional<std::string>(before) : std::nullopt);
    setenv(variable, (std::string(before ? before : "") + text).c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
#else
class GuardianOutOfDescriptorsEnvironment {
 public:
  GuardianOutOfDescriptorsEnvironment() {}
  ~GuardianOutOfDescriptorsEnvironment() {}
};
#endif

// "" when a version question on a new connection is answered right.
std::string AskVersion() {
  try {
    GuardianConnection connection;
    AppInfo info;
    connection.client().GetGuardianAppInfo(info);
    return CheckAppInfo(info);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The log file and its backups, oldest line last.
std::vector<std::string> AllLogLines() {
  std::vector<std::string> lines = ReadLines(kGuardianLog);
  for (int i = 1; i <= 10; ++i) {
    const std::vector<std::string> backup =
        ReadLines(std::string(kGuardianLog) + "." + std::to_string(i));
    lines.insert(lines.end(), backup.begin(), backup.end());
  }
  return lines;
}

class GuardianExhaustion : public InstalledGuardianTest {
 protected:
  // The installed guardian, started so that it can be run out of
  // descriptors (under the open-files limit the caller has set); its pid, or
  // -1 after a failure.
  static pid_t StartGuardianToExhaust() {
    const GuardianOutOfDescriptorsEnvironment environment;
    return StartServingGuardian();
  }
};

TEST_F(GuardianExhaustion, BurstsBeyondTheOpenFilesLimitLeaveTheServiceAnswering) {
  const long kBurst = 600;
  ASSERT_GE(RaiseOpenFilesLimit(kBurst + 200), kBurst + 200);
  pid_t guardian = -1;
  {
    SoftOpenFilesLimit limit(256);
    ASSERT_TRUE(limit.ok());
    guardian = StartGuardianToExhaust();
  }
  ASSERT_GT(guardian, 0);
  const size_t descriptors_at_start = OpenDescriptors(guardian).size();

  for (int burst = 1; burst <= 4; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    std::vector<int> connections;
    for (long i = 0; i < kBurst; ++i) {
      const int fd = ConnectRaw();
      ASSERT_GE(fd, 0) << "connection " << i;
      connections.push_back(fd);
    }
    // Held until the service has filled its table of 256 descriptors.
    ASSERT_TRUE(WaitFor([&] { return OpenDescriptors(guardian).size() >= 250; }, kPatience));
    for (int fd : connections) close(fd);
    const std::string failure = AskVersion();
    ASSERT_EQ(failure, "") << "not answered after the burst";
  }

  // What the bursts took comes back once their connections are gone.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (OpenDescriptors(guardian).size() <= descriptors_at_start + 2) return true;
        std::this_thread::sleep_for(milliseconds(50));
        return false;
      },
      kPatience))
      << OpenDescriptors(guardian).size() << " descriptors, " << descriptors_at_start
      << " at start";
  // The bursts did reach the limit.
  EXPECT_GE(CountLogRecords(" Ipc  ", "accept failed"), 1);
  EXPECT_EQ(CountLogRecords("IPC", "[runThriftService]exception:"), 0);
  EXPECT_EQ(CountLogRecords(" Ipc  ", "[runThriftService]exception:"), 0);
}

TEST_F(GuardianExhaustion, RefusedConnectionsLeaveOlderLinesAndCountWhatTheyDoNotLog) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const std::vector<std::string> before = ReadLines(kGuardianLog);
  ASSERT_FALSE(before.empty());
  const std::string marker = before.front();

  // Rounds of connections held together and dropped, as another user.
  const int kRounds = 40;
  const int kPerRound = 100;
  std::vector<int> held;
  held.reserve(kPerRound);
  const auto start = Clock::now();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    for (int round = 0; round < kRounds; ++round) {
      held.clear();
      for (int i = 0; i < kPerRound; ++i) {
        const int fd = ConnectRaw();
        if (fd < 0) _exit(3);
        held.push_back(fd);
      }
      for (int fd : held) {
        if (!ClosedByPeer(fd)) _exit(4);
        close(fd);
      }
    }
    _exit(0);
  }
  ASSERT_EQ(WaitForExit(child, kPatience), 0);

  // Every refusal is accounted for, also those of the last moments, by its
  // own line or in a count.
  const long kRefusals = static_cast<long>(kRounds) * kPerRound;
  long refused_lines = 0;
  long not_logged = 0;
  long count_lines = 0;
  const bool accounted = WaitFor(
      [&] {
        refused_lines = not_logged = count_lines = 0;
        for (const LogRecord& r : ParseLogRecords(ReadLines(kGuardianLog))) {
          if (r.module != " Ipc  " || r.level != "WARNING") continue;
          if (r.text.compare(0, sizeof kRefusedText - 1, kRefusedText) == 0) {
            ++refused_lines;
          } else if (r.text.compare(0, sizeof kNotLoggedText - 1, kNotLoggedText) == 0) {
            ++count_lines;
            not_logged += std::atol(r.text.c_str() + sizeof kNotLoggedText - 1);
          }
        }
        if (refused_lines + not_logged >= kRefusals) return true;
        std::this_thread::sleep_for(milliseconds(50));
        return false;
      },
      kPatience);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "%ld refusals in %.1f s: %ld lines, %ld counts of %ld\n", kRefusals, seconds,
               refused_lines, count_lines, not_logged);
  EXPECT_TRUE(accounted);
  EXPECT_EQ(refused_lines + not_logged, kRefusals);
  // A few lines a second while it lasted, and never one per refusal.
  EXPECT_LE(refused_lines + count_lines, static_cast<long>(12 * (seconds + 2)));
  EXPECT_LT(refused_lines, kRefusals / 4);

  const std::vector<std::string> after = AllLogLines();
  EXPECT_NE(std::find(after.begin(), after.end(), marker), after.end())
      << "the log's first line is gone: " << marker;
}

// True once the guardian has accepted the connection from local `port`.
bool AcceptedByGuardian(int port) {
  char remote_end[8];
  std::snprintf(remote_end, sizeof remote_end, ":%04X", port);
  for (const std::string& line : ReadLines("/proc/net/tcp")) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    // The guardian's end; an inode once it has been accepted.
    if (local.size() > 5 && local.compare(local.size() - 5, 5, ":26B7") == 0 &&
        remote.size() > 5 && remote.compare(remote.size() - 5, 5, remote_end) == 0) {
      return inode != "0";
    }
  }
  return false;
}

// Idle root connections held open until the guardian can accept no more:
// its open-files limit leaves room for about `room` of them, and they are
// opened one by one until one waits in the listen backlog, unaccepted
// (`waiting`). Whatever else the guardian opens and closes meanwhile, its
// table of descriptors is then full. `failure` says why it is not.
struct FullDescriptorTable {
  std::vector<std::unique_ptr<GuardianConnection>> held;
  std::unique_ptr<GuardianConnection> waiting;
  std::string failure = "the guardian accepted them all";

  FullDescriptorTable(pid_t guardian, rlim_t room) {
    rlimit lowered{};
    if (prlimit(guardian, RLIMIT_NOFILE, nullptr, &lowered) != 0) {
      failure = "no limit to lower";
      return;
    }
    lowered.rlim_cur = static_cast<rlim_t>(OpenDescriptors(guardian).size()) + room;
    if (prlimit(guardian, RLIMIT_NOFILE, &lowered, nullptr) != 0) {
      failure = "the limit could not be lowered";
      return;
    }
    for (rlim_t i = 0; i < room + 20 && !waiting; ++i) {
      const int accept_failures = CountLogRecords(" Ipc  ", "accept failed");
      const int refusals = CountLogRecords(" Ipc  ", kRefusedText);
      auto connection = std::make_unique<GuardianConnection>();
      bool accepted = false;
      bool refused = false;
      const bool settled = WaitFor(
          [&] {
            accepted = AcceptedByGuardian(connection->local_port());
            refused = CountLogRecords(" Ipc  ", kRefusedText) > refusals;
            if (accepted || refused ||
                CountLogRecords(" Ipc  ", "accept failed") > accept_failures) {
              return true;
            }
            std::this_thread::sleep_for(milliseconds(10));
            return false;
          },
          kPatience);
      if (!settled || refused) {
        failure = "root connection " + std::to_string(i) + (refused ? " was refused" : " hangs");
        return;
      }
      (accepted ? held.emplace_back() : waiting) = std::move(connection);
    }
  }
  bool full() const { return waiting != nullptr; }
};

// "" when an install request without packages, which the guardian answers
// without opening anything, is answered with 0 on a new connection.
std::string AskEmptyInstall() {
  try {
    GuardianConnection connection;
    const int32_t answer = connection.client().ToInstall({}, false, 0);
    return answer == 0 ? "" : "answered " + std::to_string(answer);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A process running as nobody that connects, sends a forced reboot and
// waits; it ends with 0 when the guardian closed the connection unanswered.
pid_t StartNobodysReboot(int64_t req_time) {
  const std::string request = ForcedRebootFrame(req_time);
  const pid_t pid = fork();
  if (pid == 0) {
    // Connections the test holds must close when the test closes them.
    close_range(3, ~0U, 0);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = ConnectRaw();
    if (fd < 0) _exit(3);
    SendRaw(fd, request);  // the guardian may have closed it already
    _exit(ClosedByPeer(fd) ? 0 : 4);
  }
  return pid;
}

// The refusals logged, by the uid they name.
std::map<std::string, int> RefusalsByUid() {
  std::map<std::string, int> refusals;
  for (const LogRecord& r : ParseLogRecords(ReadLines(kGuardianLog))) {
    const size_t uid = r.text.find(",uid:");
    if (r.text.rfind(kRefusedText, 0) == 0 && uid != std::string::npos) {
      ++refusals[r.text.substr(uid + 5)];
    }
  }
  return refusals;
}

// Once the guardian has accepted a connection, the look-up of its owner
// must not need a descriptor more: with one or two left free, root callers
// one after another are answered, and nobody is still refused.
TEST_F(GuardianExhaustion, RootCallsAreAnsweredWithOneOrTwoDescriptorsFree) {
  const pid_t guardian = StartGuardianToExhaust();
  ASSERT_GT(guardian, 0);
  FullDescriptorTable table(guardian, 10);
  ASSERT_TRUE(table.full()) << table.failure;
  // The waiting connection takes the first descriptor that comes free.
  table.held.pop_back();
  ASSERT_EQ(table.waiting->client().ToInstall({}, false, 0), 0);

  int64_t req_time = 1000;
  for (size_t free : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(free) + " free");
    table.held.pop_back();
    for (int call = 0; call < 10; ++call) {
      ASSERT_EQ(AskEmptyInstall(), "") << "call " << call;
    }
    // The version question opens the version file: one descriptor more.
    if (free == 2) {
      EXPECT_EQ(AskVersion(), "");
    }
    EXPECT_EQ(WaitForExit(StartNobodysReboot(req_time++), kPatience), 0)
        << "nobody's connection was not closed unanswered";
    EXPECT_EQ(AskEmptyInstall(), "") << "after nobody's call";
  }
  EXPECT_EQ(RefusalsByUid(), (std::map<std::string, int>{{"65534", 2}}));
  EXPECT_EQ(CountLogRecords("", "req_time:"), 0) << "nobody's request was handled";
  EXPECT_EQ(ReadLines(kFakeShutdownLog).size(), 0u) << "nobody's reboot ran";
  EXPECT_TRUE(Running(guardian));
}

// Idle root connections take every descriptor the guardian may open: a new
// caller waits in the listen backlog, and is answered, not refused, once one
// of them closes. Nobody, waiting behind it, is refused.
TEST_F(GuardianExhaustion, ACallerWaitsInTheBacklogWhileConnectionsHoldEveryDescriptor) {
  const pid_t guardian = StartGuardianToExhaust();
  ASSERT_GT(guardian, 0);
  FullDescriptorTable table(guardian, 40);
  ASSERT_TRUE(table.full()) << table.failure;
  auto call = std::async(std::launch::async, [&table] {
    try {
      const int32_t answer = table.waiting->client().ToInstall({}, false, 0);
      return answer == 0 ? std::string() : "answered " + std::to_string(answer);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  const pid_t nobody = StartNobodysReboot(1000);
  ASSERT_GT(nobody, 0);
#if !defined(__SANITIZE_THREAD__)
  // A lower bound only: still waiting, neither answered nor refused. Not
  // under ThreadSanitizer, whose runtime in the guardian opens and closes
  // files of its own (its list of modules) and so may free a descriptor
  // for the caller early.
  EXPECT_EQ(call.wait_for(milliseconds(300)), std::future_status::timeout);
#endif

  table.held.pop_back();
  ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(call.get(), "");
  table.waiting.reset();  // its descriptor, for nobody's connection
  EXPECT_EQ(WaitForExit(nobody, kPatience), 0) << "nobody's connection was not closed unanswered";

  EXPECT_EQ(RefusalsByUid(), (std::map<std::string, int>{{"65534", 1}}));
  EXPECT_EQ(CountLogRecords("", "req_time:"), 0) << "nobody's request was handled";
  EXPECT_EQ(ReadLines(kFakeShutdownLog).size(), 0u) << "nobody's reboot ran";
  EXPECT_TRUE(Running(guardian));
}

}  // namespace
