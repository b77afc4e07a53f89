/*
 * Implements the helpers the robustness tests share: a fixture that installs the guardian and
 * agent in the sandbox and removes them afterwards, a framed Thrift client on port 9911, raw
 * socket helpers for hand-built frames, counters over the guardian's log, and a cgroup that limits
 * tasks. StartServingGuardian ties several together: it counts StartProtect records, starts the
 * daemon, waits for one record more, then calls WaitUntilRootIsServed, which opens a fresh
 * GuardianConnection on each try and judges the answer with CheckAppInfo. PidsLimit must be built
 * before anything is started in it; its destructor lifts the limit, moves leftover members to the
 * parent and removes the directory. The log counters reread the whole log on every call.
 */
#include "robustness/RobustnessSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "sandbox/SandboxSupport.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/ipc/ThriftWire.h"

namespace orsa_robustness {

using namespace orsa_test;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using zanko::orsa::agent::ipc::thrift::AppInfo;
using zanko::orsa::agent::ipc::thrift::IGuardianServiceClient;

// SetUp installs this as the guardian's version, and CheckAppInfo requires app_version to equal
// it, so both sides change together.
const char kVersion[] = "3.7.1.42";

void InstalledGuardianTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!InsideSandbox()) GTEST_SKIP() << "runs only inside tests/sandbox/run-in-sandbox";
  in_sandbox_ = true;
  // Becoming a subreaper before anything is started lets this process reap orphaned descendants,
  // which KillAgent and WaitForExit rely on.
  BecomeSubreaper();
  ASSERT_NO_THROW(InstallGuardian(ORSA_GUARDIAN_SHORTWAITS_EXE, ORSA_STANDIN_AGENT_EXE,
                                  ORSA_AGENT_SCRIPTS_DIR "/make-backup-zip", kVersion));
}

// Everything here is the sandbox's own; the next test starts afresh.
void InstalledGuardianTest::TearDown() {
  if (!in_sandbox_) return;
  // Children are ended before the installation is removed, so no test process is still using the
  // files when they go.
  KillAndReapChildren();
  for (const std::string& report : TakeSanitizerReports()) {
    ADD_FAILURE() << "sanitizer report " << report;
  }
  if (HasFailure()) {
    const std::vector<std::string> lines = ReadLines(kGuardianLog);
    // Prints at most the last 200 lines: with 350 lines it starts at index 150; with 120 it starts
    // at 0.
    const size_t from = lines.size() > 200 ? lines.size() - 200 : 0;
    std::fprintf(stderr, "--- the guardian log's last lines ---\n");
    for (size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
  }
  RemoveInstallation();
}

namespace {

// Counts every StartProtect record, the refused starts as well as the successful ones.
int CountProtectStarts() {
  int count = 0;
  for (const LogRecord& r : ParseLogRecords(ReadLines(kGuardianLog))) {
    count += r.function == "StartProtect";
  }
  return count;
}

}  // namespace

pid_t InstalledGuardianTest::StartServingGuardian(const StarterOptions& options,
                                                  const std::set<pid_t>& others) {
  // The baseline is taken before starting, so records left by an earlier guardian in the same log
  // are not taken for this daemon's protect start.
  const int protect_starts = CountProtectStarts();
  RunGuardianStarter(kInstalledGuardian, nullptr, kPatience, options);
  const pid_t daemon = FindGuardianDaemon(kInstalledGuardian, kPatience, others);
  if (daemon < 0) {
    ADD_FAILURE() << "no guardian daemon";
    return -1;
  }
  // The wait also ends when the daemon dies, so a dead daemon is reported as ended instead of only
  // timing out as not protecting.
  const bool protecting = WaitFor(
      [&] {
        if (CountProtectStarts() > protect_starts || !Running(daemon)) return true;
        std::this_thread::sleep_for(milliseconds(20));
        return false;
      },
      kPatience);
  if (!Running(daemon)) {
    ADD_FAILURE() << "the guardian " << daemon << " ended";
    return -1;
  }
  if (!protecting) {
    ADD_FAILURE() << "the guardian does not protect the agent";
    return -1;
  }
  const std::string failure = WaitUntilRootIsServed();
  if (!failure.empty()) {
    ADD_FAILURE() << "the guardian does not serve: " << failure;
    return -1;
  }
  return daemon;
}

std::string WaitUntilRootIsServed() {
  std::string failure;
  WaitFor(
      [&] {
        try {
          // A fresh connection on each try, with a 5 s receive timeout, so a listener that accepts
          // but never answers costs one try, not the whole patience.
          GuardianConnection connection(std::chrono::seconds(5));
          AppInfo info;
          connection.client().GetGuardianAppInfo(info);
          // On success failure becomes empty; after a timeout it holds the reason of the last try.
          failure = CheckAppInfo(info);
          return failure.empty();
        } catch (const std::exception& e) {
          failure = e.what();
          std::this_thread::sleep_for(milliseconds(20));
          return false;
        }
      },
      kPatience);
  return failure;
}

GuardianConnection::GuardianConnection(milliseconds receive_timeout)
    : socket_(std::make_shared<TSocket>("127.0.0.1", 9911)) {
  socket_->setRecvTimeout(static_cast<int>(receive_timeout.count()));
  socket_->setConnTimeout(static_cast<int>(kPatience.count()));
  transport_ = std::make_shared<TFramedTransport>(socket_);
  client_ = std::make_unique<IGuardianServiceClient>(std::make_shared<TBinaryProtocol>(transport_));
  // Opening here throws when nothing listens yet; WaitUntilRootIsServed catches that and tries
  // again.
  transport_->open();
}

GuardianConnection::~GuardianConnection() {
  // Errors from close are swallowed so a destructor running during stack unwinding cannot
  // terminate the test.
  try {
    transport_->close();
  } catch (const std::exception&) {
  }
}

// Reads the address bound to the TSocket's descriptor; ntohs turns the port into host order.
int GuardianConnection::local_port() const {
  struct sockaddr_in own = {};
  socklen_t length = sizeof own;
  if (::getsockname(socket_->getSocketFD(), reinterpret_cast<struct sockaddr*>(&own), &length) !=
      0) {
    return 0;
  }
  return ntohs(own.sin_port);
}

std::string CheckAppInfo(const AppInfo& info) {
  // Checked in order and only the first mismatch is reported; app_log_path must be unset, not
  // merely empty.
  if (info.app_version != kVersion) return "app_version \"" + info.app_version + "\"";
  if (!info.app_language.empty()) return "app_language \"" + info.app_language + "\"";
  if (!info.app_folder.empty()) return "app_folder \"" + info.app_folder + "\"";
  if (info.__isset.app_log_path) return "app_log_path sent";
  return "";
}

int ConnectRaw(int port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the test execs later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendRaw(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; a
    // zero-byte send counts as failure so the loop cannot spin.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ClosedByPeer(int fd, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    // The time left is recomputed on every pass, so a peer that keeps sending data cannot stretch
    // the wait past the deadline.
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // End of file or a reset both mean the peer closed; anything received first is dropped.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

std::string FrameHeader(uint32_t length) {
  // htonl yields big-endian bytes: length 5 gives 00 00 00 05.
  const uint32_t network = htonl(length);
  return std::string(reinterpret_cast<const char*>(&network), sizeof network);
}

std::string ForcedRebootFrame(int64_t req_time) {
  using namespace apache::thrift::protocol;
  // The call carries sequence id 1 and fields 1 to 3: req_time, seconds 0 and force true.
  return Frame(Message("ToReboot", T_CALL, 1, Struct([req_time](TProtocol& p) {
    p.writeFieldBegin("req_time", T_I64, 1);
    p.writeI64(req_time);
    p.writeFieldEnd();
    p.writeFieldBegin("seconds", T_I32, 2);
    p.writeI32(0);
    p.writeFieldEnd();
    p.writeFieldBegin("force", T_BOOL, 3);
    p.writeBool(true);
    p.writeFieldEnd();
  })));
}

long ResidentKiB(pid_t pid) {
  const std::string rss = StatusField(pid, "VmRSS");
  // VmRSS reads like "1234 kB"; atol stops at the space and gives 1234. An empty field, as for a
  // gone process, gives -1.
  return rss.empty() ? -1 : std::atol(rss.c_str());
}

long RaiseOpenFilesLimit(long wanted) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const rlim_t want = static_cast<rlim_t>(wanted);
  // Only ever raises: a wanted value at or below the soft limit leaves it alone, and the result
  // may exceed wanted. Example: soft 1024, hard 4096, wanted 8192 first tries 8192/8192; if
  // refused, 4096/4096, and 4096 is returned.
  if (limit.rlim_cur < want) {
    struct rlimit raised = {want, std::max(want, limit.rlim_max)};
    // Raising the hard limit takes CAP_SYS_RESOURCE, which a container may
    // withhold even from root: then the soft limit goes up to the hard one.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised = {limit.rlim_max, limit.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return -1;
    }
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The limit is read back so the caller learns what is really in force.
  return static_cast<long>(limit.rlim_cur);
}

int CountLogRecords(const std::string& module, const std::string& text_start) {
  int count = 0;
  for (const LogRecord& r : ParseLogRecords(ReadLines(kGuardianLog))) {
    // An empty text_start matches every record of the module.
    if ((module.empty() || r.module == module) &&
        r.text.compare(0, text_start.size(), text_start) == 0) {
      ++count;
    }
  }
  return count;
}

void KillAgent(pid_t pid) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  // Orphaned by its init script, the agent is this subreaper's child.
  EXPECT_NE(-1, WaitForExit(pid, kPatience)) << "agent " << pid << " not reaped";
}

pid_t WaitForNewAgent(pid_t old) {
  pid_t agent = -1;
  WaitFor([&] {
    agent = InstalledAgentPid();
    return agent > 0 && agent != old;
  }, kPatience);
  return agent;
}

namespace {

// Whole whitespace-separated words only, so "pids" does not match a word that merely contains it.
bool FileHolds(const std::string& path, const std::string& word) {
  std::istringstream words(ReadFile(path));
  std::string w;
  while (words >> w) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

PidsLimit::PidsLimit() {
  // Lines of /proc/self/cgroup: "<id>:<controllers>:<path>".
  std::string v1_path;
  std::string v2_path;
  // E.g. "5:cpu,pids:/docker/x" is a v1 line with the pids controller; "0::/user.slice" is the v2
  // line.
  for (const std::string& line : ReadLines("/proc/self/cgroup")) {
    const std::string::size_type first = line.find(':');
    const std::string::size_type second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // Surrounding commas make ",pids," match only the whole controller name inside a list like
    // "cpu,pids".
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (controllers.find(",pids,") != std::string::npos) v1_path = path;
    if (line.compare(0, first, "0") == 0 && controllers == ",,") v2_path = path;
  }
  // v1 is preferred when its procs file is writable; v2 is tried otherwise.
  if (!v1_path.empty() && ::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
    parent_ = "/sys/fs/cgroup/pids" + (v1_path == "/" ? std::string() : v1_path);
  } else if (!v2_path.empty()) {
    // A new child of a v2 cgroup gets the pids controller only where this
    // cgroup hands it down, which it may not while it has members of its
    // own below the root.
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      const std::string base = root + (v2_path == "/" ? std::string() : v2_path);
      // The controller must exist at the hierarchy's root before it can be handed down.
      if (!FileHolds(std::string(root) + "/cgroup.controllers", "pids")) continue;
      // If enabling it fails, the next root is tried; parent_ stays empty when none works.
      if (FileHolds(base + "/cgroup.subtree_control", "pids") ||
          Write(base + "/cgroup.subtree_control", "+pids")) {
        parent_ = base;
        break;
      }
    }
  }
  if (parent_.empty()) {
    missing_ = "no writable cgroup hierarchy with the pids controller (cgroup v1 "
               "/sys/fs/cgroup/pids, or v2 handing pids down to a child)";
    return;
  }
  // Named after this process's pid, so each test process gets a directory of its own.
  path_ = parent_ + "/orsa-test-" + std::to_string(::getpid());
  // A writable pids.max proves the controller is active in the new child. The message is built
  // before rmdir so errno still names the failing call.
  if (::mkdir(path_.c_str(), 0755) != 0 || ::access((path_ + "/pids.max").c_str(), W_OK) != 0) {
    missing_ = "cannot make the cgroup " + path_ + ": " + std::strerror(errno);
    ::rmdir(path_.c_str());
    path_.clear();
  }
}

PidsLimit::~PidsLimit() {
  if (path_.empty()) return;
  Lift();
  // Whatever still lives in it goes back to the parent; the killed are
  // released by then or soon after.
  const bool removed = WaitFor([this] {
    for (const std::string& pid : ReadLines(path_ + "/cgroup.procs")) {
      if (!pid.empty()) Write(parent_ + "/cgroup.procs", pid);
    }
    return ::rmdir(path_.c_str()) == 0 || errno == ENOENT;
  }, kPatience);
  EXPECT_TRUE(removed) << "cgroup " << path_ << " left behind: " << std::strerror(errno);
}

// The value counts tasks, threads as well as processes, of the cgroup.
bool PidsLimit::Limit(long tasks) { return Write(path_ + "/pids.max", std::to_string(tasks)); }

bool PidsLimit::Lift() { return Write(path_ + "/pids.max", "max"); }

bool PidsLimit::Move(pid_t pid) { return Write(path_ + "/cgroup.procs", std::to_string(pid)); }

bool PidsLimit::Write(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One write is required: a short write counts as failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

double Percentile(std::vector<double> values_ms, double percent) {
  if (values_ms.empty()) return 0;
  std::sort(values_ms.begin(), values_ms.end());
  // Nearest rank on a sorted copy: 10 values at 90 % give rank 9, index 8; 0 % gives rank 0, index
  // 0.
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(values_ms.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  // The min keeps percents above 100 on the last value.
  return values_ms[std::min(index, values_ms.size() - 1)];
}

}  // namespace orsa_robustness
