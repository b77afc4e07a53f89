#ifndef ORSA_TESTS_ROBUSTNESS_ROBUSTNESSSUPPORT_H
#define ORSA_TESTS_ROBUSTNESS_ROBUSTNESSSUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thrift/transport/TSocket.h>

#include "IGuardianService.h"
#include "sandbox/SandboxSupport.h"

// What the robustness tests share: the installed short-waits guardian with
// the stand-in agent in the sandbox, clients of its service, and looks at
// its memory and log.
namespace orsa_robustness {

using std::chrono::milliseconds;

extern const char kVersion[];  // the installed .version

// Every wait is an upper bound for a slow, busy machine (a sanitizer build on
// two cores); the short-waits build needs a fraction.
const milliseconds kPatience = std::chrono::seconds(60);

// Installs the guardian and the agent before each test and removes whatever
// the test left afterwards. Runs only as root inside run-in-sandbox.
class InstalledGuardianTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the installed guardian and waits until its keeper starts to
  // protect the agent (a protect start more in the log) and its service
  // answers a version question; the daemon's pid, or -1 after a failure.
  // `others`: processes of the installed executable that are not the one
  // started, e.g. a copy that another user runs.
  static pid_t StartServingGuardian(const orsa_test::StarterOptions& options = {},
                                    const std::set<pid_t>& others = {});

  bool in_sandbox_ = false;
};

// One framed binary-protocol connection to the guardian's service on
// 127.0.0.1:9911, as the agent makes it. Calls throw Thrift's exceptions;
// a reply that does not come within `receive_timeout` is a TTransportException.
class GuardianConnection {
 public:
  explicit GuardianConnection(milliseconds receive_timeout = kPatience);
  ~GuardianConnection();
  zanko::orsa::agent::ipc::thrift::IGuardianServiceClient& client() { return *client_; }
  int local_port() const;  // 0 when it cannot be read

 private:
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::unique_ptr<zanko::orsa::agent::ipc::thrift::IGuardianServiceClient> client_;
};

// "" when the answer is the installed guardian's own application info,
// otherwise what is wrong with it.
std::string CheckAppInfo(const zanko::orsa::agent::ipc::thrift::AppInfo& info);

// Asks root's version question on new connections until the installed
// guardian answers it: "" then, otherwise what went wrong with the last try.
// Answered, not only accepted: a listening socket that some other process
// holds would accept too.
std::string WaitUntilRootIsServed();

// A plain TCP connection to 127.0.0.1:port (no protocol); -1 on failure.
int ConnectRaw(int port = 9911);
// Writes all of `bytes`; false on failure.
bool SendRaw(int fd, const std::string& bytes);
// True when the other end closed the connection (end of file or reset)
// within `timeout`, reading and dropping anything it sent first.
bool ClosedByPeer(int fd, milliseconds timeout = kPatience);
// The 4-byte big-endian frame header announcing `length` bytes.
std::string FrameHeader(uint32_t length);
// A forced reboot after 0 s, framed as the agent sends it.
std::string ForcedRebootFrame(int64_t req_time);

// Resident memory of a process in KiB (VmRSS); -1 when it is gone.
long ResidentKiB(pid_t pid);

// The soft limit of open files, raised to `wanted` (and the hard limit with
// it where this process may), or as far as the hard limit allows. Children,
// the guardian among them, inherit it. The limit in force afterwards.
long RaiseOpenFilesLimit(long wanted);

// Records of the guardian's log whose module is `module` ("": any) and whose
// text begins with `text_start`.
int CountLogRecords(const std::string& module, const std::string& text_start);

// Kills the agent (a descendant of this test, whose subreaper it becomes
// once its init script has ended) and reaps it.
void KillAgent(pid_t pid);
// Waits until an agent other than `old` runs; its pid, or -1.
pid_t WaitForNewAgent(pid_t old);

// A cgroup of its own in the pids hierarchy (cgroup v1's pids controller, or
// v2 where the pids controller can be given to a new child of this process's
// cgroup), below this process's own: a limit on its number of tasks makes
// every new thread or process of its members fail with EAGAIN, as a
// shortage of process ids or memory does. Moving a process in is never
// refused by the limit. Removed with the object, once its members are gone
// (killed by the test before).
class PidsLimit {
 public:
  PidsLimit();
  ~PidsLimit();
  PidsLimit(const PidsLimit&) = delete;
  PidsLimit& operator=(const PidsLimit&) = delete;

  // "" when the cgroup was made; otherwise why it could not be.
  const std::string& missing() const { return missing_; }
  const std::string& path() const { return path_; }  // for StarterOptions::cgroup
  bool Limit(long tasks);  // false when the limit could not be set
  bool Lift();
  bool Move(pid_t pid);  // the whole process, all its threads

 private:
  bool Write(const std::string& file, const std::string& text);

  std::string missing_;
  std::string path_;
  std::string parent_;
};

// A percentile (0 to 100) of the durations, by the nearest-rank method.
double Percentile(std::vector<double> values_ms, double percent);

}  // namespace orsa_robustness

#endif  // ORSA_TESTS_ROBUSTNESS_ROBUSTNESSSUPPORT_H
