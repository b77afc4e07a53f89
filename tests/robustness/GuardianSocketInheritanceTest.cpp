// The guardian's sockets never reach the packages it runs. A socket that is
// made close-on-exec only after socket() or accept() has returned is open
// without that flag for a moment, and a package forked on another thread in
// that moment keeps it: a connection or the service's own port held by an
// installer long after the guardian has let go. The window is short, so the
// test holds it open as often as it can: installs from several clients for a
// while, beside a churn of connections to the service. Run as root inside
// tests/sandbox/run-in-sandbox.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
using zanko::orsa::agent::ipc::thrift::AppInfo;
using zanko::orsa::agent::ipc::thrift::InstallItem;

// How long packages run beside the churn. The test asserts on what the
// packages found, never on how many ran in this time.
const std::chrono::seconds kChurnFor(30);
const int kInstallers = 6;
const int kBareChurners = 2;     // connect and reset at once
const int kRequestChurners = 2;  // connect, ask the version, close

// A package that writes one line per run into `record`: whether it saw the
// guardian's lock file among its descriptors (every child of the guardian
// inherits it, so "lock=no" means the look went wrong) and every socket it
// holds, as "<fd>=socket:[inode]".
std::string InspectingPackage(const std::string& record) {
  return "#!/bin/sh\n"
         "lock=no\n"
         "sockets=\n"
         "for fd in /proc/$$/fd/*; do\n"
         "  target=$(readlink \"$fd\") || continue\n"
         "  case \"$target\" in\n"
         "    socket:*) sockets=\"$sockets ${fd##*/}=$target\" ;;\n"
         "    */.orsaguardian_lock.pid) lock=yes ;;\n"
         "  esac\n"
         "done\n"
         "echo \"$1 lock=$lock sockets:$sockets\" >> '" + record + "'\n"
         "exit 0\n";
}

// Faults seen by the client threads, a few of each kind kept.
class Faults {
 public:
  void Add(const std::string& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.size() < 20) faults_.push_back(fault);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> faults_;
};

// One connection after another, each reset as soon as it is made: the
// service accepts, checks the peer and drops it, over and over.
void ChurnBare(const std::atomic<bool>& stop, std::atomic<long>* connections) {
  while (!stop) {
    const int fd = ConnectRaw();
    if (fd < 0) continue;
    // A reset leaves no TIME_WAIT behind, so the churn cannot use up the
    // loopback's ports.
    const struct linger reset = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    ++*connections;
  }
}

// Short connections that each ask the version once.
void ChurnRequests(const std::atomic<bool>& stop, std::atomic<long>* connections,
                   Faults* faults) {
  while (!stop) {
    try {
      GuardianConnection connection;
      AppInfo info;
      connection.client().GetGuardianAppInfo(info);
      const std::string wrong = CheckAppInfo(info);
      if (!wrong.empty()) faults->Add("GetGuardianAppInfo: " + wrong);
      ++*connections;
    } catch (const std::exception& e) {
      faults->Add(std::string("version request: ") + e.what());
    }
  }
}

// Installs `package` over one connection until stopped; the number answered
// 0.
void InstallUntilStopped(const std::string& package, const std::atomic<bool>& stop,
                         std::atomic<long>* installs, Faults* faults) {
  try {
    GuardianConnection connection;
    InstallItem item;
    item.install_package = package;
    while (!stop) {
      const int32_t answer = connection.client().ToInstall({item}, false, 0);
      if (answer != 0) {
        faults->Add("ToInstall answered " + std::to_string(answer));
        return;
      }
      ++*installs;
    }
  } catch (const std::exception& e) {
    faults->Add(std::string("install: ") + e.what());
  }
}

class GuardianSockets : public InstalledGuardianTest {};

TEST_F(GuardianSockets, PackagesRunBesideConnectionChurnHoldNoSocket) {
  ASSERT_GT(StartServingGuardian(), 0);
  TempDir packages("orsa-socket-packages");
  const std::string record = packages.File("record");
  std::vector<std::string> package_paths;
  for (int i = 0; i < kInstallers; ++i) {
    // A package of its own per client: runs of one path wait for each other.
    package_paths.push_back(packages.File("package-" + std::to_string(i)));
    WriteScript(package_paths.back(), InspectingPackage(record));
  }

  std::atomic<bool> stop(false);
  std::atomic<long> installs(0);
  std::atomic<long> connections(0);
  Faults faults;
  std::vector<std::thread> threads;
  for (int i = 0; i < kBareChurners; ++i) {
    threads.emplace_back(ChurnBare, std::cref(stop), &connections);
  }
  for (int i = 0; i < kRequestChurners; ++i) {
    threads.emplace_back(ChurnRequests, std::cref(stop), &connections, &faults);
  }
  for (const std::string& package : package_paths) {
    threads.emplace_back(InstallUntilStopped, package, std::cref(stop), &installs, &faults);
  }
  std::this_thread::sleep_for(kChurnFor);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  std::fprintf(stderr, "%ld package runs beside %ld connections\n", installs.load(),
               connections.load());

  for (const std::string& fault : faults.Take()) ADD_FAILURE() << fault;
  ASSERT_GT(installs.load(), 0) << "no package ran";
  const std::vector<std::string> runs = ReadLines(record);
  EXPECT_EQ(static_cast<size_t>(installs.load()), runs.size())
      << "a package run that was answered did not record itself";
  // A run that held nothing wrote exactly this.
  const std::string clean = "install lock=yes sockets:";
  int holding = 0;
  for (const std::string& run : runs) {
    if (run == clean) continue;
    if (run.compare(0, 17, "install lock=yes ") != 0) {
      ADD_FAILURE() << "the package did not see its descriptors: " << run;
    } else if (++holding <= 20) {
      ADD_FAILURE() << "a package held a socket:" << run.substr(clean.size());
    }
  }
  EXPECT_EQ(0, holding) << "package runs holding a socket, of " << runs.size();
}

}  // namespace
