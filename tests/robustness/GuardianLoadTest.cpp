// The installed guardian's service under load: two hundred root clients at
// once sending the agent's four requests, with and without connections that
// hold the server's attention without ever finishing a request. Run as root
// inside tests/sandbox/run-in-sandbox; durations and memory are printed, and
// asserted only against bounds far beyond what a working guardian needs.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/RobustnessSupport.h"
#include "sandbox/SandboxSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace orsa_robustness;
using namespace orsa_test;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using zanko::orsa::agent::ipc::thrift::AppInfo;
using zanko::orsa::agent::ipc::thrift::InstallItem;

const int kClients = 200;
// Reboot request times that every client asks for: each must be granted
// exactly once, to whichever client comes first, and refused afterwards.
const int kSharedRebootTimes = 10;
const int64_t kSharedRebootBase = 7000000;
// Long enough that no shared request reboots while the test runs.
const int32_t kRebootDelaySeconds = 3600;

enum class Kind { kInfo, kReboot, kUnknownUserAction, kInstall };

// The mix of one client's requests, by position: mostly the cheap version
// question and reboot requests of taken times; a package every 25th; a user
// action for a time nobody asked for every 250th (it holds a worker for
// three look-ups). The pattern repeats every 250 requests; each client starts
// at another place in it, so that the slow kinds do not all come at once.
Kind KindOf(int client, int request) {
  const int at = (request + client * 37) % 250;
  if (at == 125) return Kind::kUnknownUserAction;
  if (at % 25 == 12) return Kind::kInstall;
  if (at % 5 == 1) return Kind::kReboot;
  return Kind::kInfo;
}

struct ClientResult {
  int answers = 0;
  int installs = 0;
  std::array<int, kSharedRebootTimes> granted{};  // answers 0 per shared time
  std::vector<std::string> faults;                // wrong answers, failed calls
  std::vector<double> fast_ms;                    // version questions, reboot requests
};

struct LoadResult {
  int answers = 0;
  std::array<int, kSharedRebootTimes> granted{};
  std::vector<std::string> faults;
  std::vector<double> fast_ms;
  std::vector<int> installs;  // per client
  double seconds = 0;
};

// Lets every client connect before any of them sends.
class StartLine {
 public:
  explicit StartLine(int runners) : waiting_(runners) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) open_.notify_all();
    open_.wait(lock, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_;
};

void AddFault(ClientResult* result, const std::string& fault) {
  if (result->faults.size() < 5) result->faults.push_back(fault);
}

// One client: its own connection, `requests` requests in the order of
// KindOf. Its package records each run in `ran`.
void RunClient(int client, int requests, const std::string& package, StartLine* start,
               ClientResult* result) {
  std::unique_ptr<GuardianConnection> connection;
  try {
    connection = std::make_unique<GuardianConnection>();
  } catch (const std::exception& e) {
    AddFault(result, std::string("connect: ") + e.what());
  }
  start->ArriveAndWait();
  if (!connection) return;
  auto& guardian = connection->client();
  for (int i = 0; i < requests; ++i) {
    const Kind kind = KindOf(client, i);
    const auto began = Clock::now();
    try {
      switch (kind) {
        case Kind::kInfo: {
          AppInfo info;
          guardian.GetGuardianAppInfo(info);
          const std::string wrong = CheckAppInfo(info);
          if (!wrong.empty()) AddFault(result, "GetGuardianAppInfo: " + wrong);
          break;
        }
        case Kind::kReboot: {
          const int shared = (client + i) % kSharedRebootTimes;
          const int32_t answer =
              guardian.ToReboot(kSharedRebootBase + shared, kRebootDelaySeconds, false);
          if (answer == 0) {
            ++result->granted[shared];
          } else if (answer != 5) {
            AddFault(result, "ToReboot answered " + std::to_string(answer));
          }
          break;
        }
        case Kind::kUnknownUserAction: {
          const int64_t never_asked = 9000000 + client * 1000 + i;
          const int32_t answer = guardian.OnUserRebootAction(never_asked, i % 2 == 0);
          if (answer != 5) AddFault(result, "OnUserRebootAction answered " + std::to_string(answer));
          break;
        }
        case Kind::kInstall: {
          InstallItem item;
          item.install_package = package;
          const int32_t answer = guardian.ToInstall({item}, false, client);
          if (answer != 0) AddFault(result, "ToInstall answered " + std::to_string(answer));
          ++result->installs;
          break;
        }
      }
      ++result->answers;
    } catch (const std::exception& e) {
      AddFault(result, "request " + std::to_string(i) + ": " + e.what());
      return;  // the connection's state is unknown now
    }
    if (kind == Kind::kInfo || kind == Kind::kReboot) {
      result->fast_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
  }
}

// kClients clients, each with its own connection and trivial package in
// `packages`, all sending at once.
LoadResult RunLoad(int requests_per_client, const TempDir& packages) {
  std::vector<std::string> package_paths;
  for (int c = 0; c < kClients; ++c) {
    // Each client its own package: runs of one path are serialised.
    const std::string path = packages.File("package-" + std::to_string(c));
    WriteScript(path, "#!/bin/sh\necho \"$1\" >> '" + path + ".ran'\n");
    package_paths.push_back(path);
  }
  std::vector<ClientResult> results(kClients);
  StartLine start(kClients);
  const auto began = Clock::now();
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(RunClient, c, requests_per_client, package_paths[c], &start,
                           &results[c]);
    }
    for (std::thread& client : clients) client.join();
  }
  LoadResult load;
  load.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (int c = 0; c < kClients; ++c) {
    const ClientResult& r = results[c];
    load.answers += r.answers;
    for (int t = 0; t < kSharedRebootTimes; ++t) load.granted[t] += r.granted[t];
    for (const std::string& fault : r.faults) {
      if (load.faults.size() < 20) load.faults.push_back("client " + std::to_string(c) + ": " + fault);
    }
    load.fast_ms.insert(load.fast_ms.end(), r.fast_ms.begin(), r.fast_ms.end());
    // What the package itself recorded: it ran once per answered install.
    const std::vector<std::string> ran = ReadLines(package_paths[c] + ".ran");
    const bool all_install =
        std::all_of(ran.begin(), ran.end(), [](const std::string& w) { return w == "install"; });
    load.installs.push_back(all_install && static_cast<int>(ran.size()) == r.installs
                                ? r.installs
                                : -1 - static_cast<int>(ran.size()));
  }
  return load;
}

// Every answer right, none lost, each shared time granted once, each
// package run once per request.
void ExpectEveryAnswerRight(const LoadResult& load, int requests_per_client) {
  for (const std::string& fault : load.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(kClients * requests_per_client, load.answers) << "requests without an answer";
  for (int t = 0; t < kSharedRebootTimes; ++t) {
    EXPECT_EQ(1, load.granted[t]) << "reboot time " << kSharedRebootBase + t;
  }
  for (int c = 0; c < kClients; ++c) {
    int expected_installs = 0;
    for (int i = 0; i < requests_per_client; ++i) {
      expected_installs += KindOf(c, i) == Kind::kInstall;
    }
    EXPECT_EQ(expected_installs, load.installs[c]) << "package runs of client " << c;
  }
}

// Withdraws the shared reboot requests; none of them may have rebooted.
void CancelSharedReboots() {
  GuardianConnection connection;
  for (int t = 0; t < kSharedRebootTimes; ++t) {
    EXPECT_EQ(0, connection.client().OnUserRebootAction(kSharedRebootBase + t, false));
  }
  EXPECT_EQ(0u, ReadLines(kFakeShutdownLog).size()) << "a reboot ran";
}

void Report(const char* what, const LoadResult& load) {
  std::fprintf(stderr,
               "%s: %d answers in %.1f s; version and reboot requests p50 %.2f ms, p99 %.2f ms, "
               "max %.2f ms\n",
               what, load.answers, load.seconds, Percentile(load.fast_ms, 50),
               Percentile(load.fast_ms, 99), Percentile(load.fast_ms, 100));
  ::testing::Test::RecordProperty("p99_ms", std::to_string(Percentile(load.fast_ms, 99)));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers shadow all memory, and AddressSanitizer keeps freed memory
// in quarantine: their resident figures say nothing about the guardian's own.
const bool kMemoryMeasurable = false;
#else
const bool kMemoryMeasurable = true;
#endif

// Per client; the whole load is kClients times this: 100000 requests, about
// 12 s on two cores, 20 s under ThreadSanitizer.
const int kRequestsPerClient = 500;

class GuardianUnderLoad : public InstalledGuardianTest {};

TEST_F(GuardianUnderLoad, TwoHundredClientsGetEveryAnswerRightAndMemoryComesBack) {
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const long at_start = ResidentKiB(guardian);
  TempDir packages("orsa-load-packages");

  const LoadResult load = RunLoad(kRequestsPerClient, packages);
  Report("load", load);
  ExpectEveryAnswerRight(load, kRequestsPerClient);
  CancelSharedReboots();
  ASSERT_TRUE(Running(guardian));

  // What the load took must come back: the connections are gone and the
  // shared reboot tasks withdrawn.
  long after = 0;
  const long kBackWithinKiB = 10 * 1024;
  const bool back = WaitFor([&] {
    after = ResidentKiB(guardian);
    return !kMemoryMeasurable || after <= at_start + kBackWithinKiB;
  }, seconds(30));
  std::fprintf(stderr, "resident memory: %ld KiB at start, %ld KiB after the load\n", at_start,
               after);
  if (kMemoryMeasurable) {
    EXPECT_TRUE(back) << at_start << " KiB at start, " << after << " KiB after the load";
  }
}

TEST_F(GuardianUnderLoad, HostileConnectionsLeaveGoodClientsServed) {
  // 1000 idle, 200 slow, 200 good connections and a few more descriptors
  // of its own, in this process and in the guardian, which inherits this
  // process's limit. Where the limit cannot be raised that far, fewer idle
  // connections: the server would refuse what goes beyond its own limit.
  const long kSlow = 200;
  const long limit = RaiseOpenFilesLimit(4096);
  const long kIdle = std::min(1000L, limit - kSlow - kClients - 200);
  ASSERT_GT(kIdle, 0) << "open-files limit " << limit;
  std::fprintf(stderr, "open-files limit %ld: %ld idle connections\n", limit, kIdle);
  const pid_t guardian = StartServingGuardian();
  ASSERT_GT(guardian, 0);
  const long at_start = ResidentKiB(guardian);

  std::vector<int> idle;
  for (long i = 0; i < kIdle; ++i) {
    idle.push_back(ConnectRaw());
    ASSERT_GE(idle.back(), 0) << "idle connection " << i;
  }
  // Each slow one announces a frame of 1 MiB, then feeds it a byte a second.
  std::vector<int> slow;
  for (long i = 0; i < kSlow; ++i) {
    slow.push_back(ConnectRaw());
    ASSERT_GE(slow.back(), 0) << "slow connection " << i;
    ASSERT_TRUE(SendRaw(slow.back(), FrameHeader(1 << 20)));
  }
  std::atomic<bool> stop(false);
  std::atomic<int> trickle_failures(0);
  std::thread trickler([&] {
    while (!stop) {
      for (int fd : slow) {
        if (!SendRaw(fd, std::string(1, '\x0b'))) ++trickle_failures;
      }
      for (int tick = 0; tick < 20 && !stop; ++tick) std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::atomic<long> peak(at_start);
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), ResidentKiB(guardian));
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  TempDir packages("orsa-load-packages");
  const LoadResult load = RunLoad(kRequestsPerClient, packages);
  Report("load beside hostile connections", load);
  // A wedged service fails here through the clients' receive timeout; how
  // fast a working one answers is reported above, not asserted: on a loaded
  // machine under a sanitizer a bound on time would fail good work.
  ExpectEveryAnswerRight(load, kRequestsPerClient);

  // Still held, the hostile ones: a client that does not speak the framed
  // protocol, and a frame over the size limit, are dropped at once.
  const int unframed = ConnectRaw();
  ASSERT_GE(unframed, 0);
  const std::string call = std::string("\x80\x01\x00\x01", 4) + std::string("\0\0\0\x12", 4) +
                           "GetGuardianAppInfo" + std::string("\0\0\0\x01", 4) +
                           std::string(1, '\0');
  ASSERT_TRUE(SendRaw(unframed, call));
  EXPECT_TRUE(ClosedByPeer(unframed)) << "an unframed client was kept";
  const int oversized = ConnectRaw();
  ASSERT_GE(oversized, 0);
  const uint32_t kMaxFrame = 256 * 1024 * 1024;  // the server's limit
  ASSERT_TRUE(SendRaw(oversized, FrameHeader(kMaxFrame + 1) + call));
  EXPECT_TRUE(ClosedByPeer(oversized)) << "a frame over the limit was kept";
  ::close(unframed);
  ::close(oversized);
  {
    GuardianConnection connection;
    AppInfo info;
    connection.client().GetGuardianAppInfo(info);
    EXPECT_EQ("", CheckAppInfo(info));
  }
  CancelSharedReboots();

  stop = true;
  trickler.join();
  sampler.join();
  EXPECT_EQ(0, trickle_failures.load()) << "the server dropped slow connections";
  std::fprintf(stderr, "resident memory: %ld KiB at start, %ld KiB at the most\n", at_start,
               peak.load());
  RecordProperty("peak_rss_kib", std::to_string(peak.load()));
  if (kMemoryMeasurable) {
    // 1400 connections cost the server a few KiB each, the workers' stacks
    // and heaps a few MiB; far below what one unbounded buffer would take.
    EXPECT_LT(peak.load() - at_start, 64L * 1024) << "the server's memory grew without bound";
  }
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(Running(guardian));
}

}  // namespace
