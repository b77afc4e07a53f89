// The process entry of the guardian: becomes a daemon, makes sure that only
// one guardian runs per program name, configures the log and starts the
// guardian, then parks the main thread for the life of the process.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "zanko/orsa/guardian/OrsaGuardian.h"
#include "zanko/orsa/guardian/StartupErrorLog.h"
#include "zanko/orsa/utils/LinuxUtils.h"
#include "zanko/utils/Logger.h"

void init_daemon();

namespace {

using zanko::orsa::guardian::OrsaGuardian;
using zanko::orsa::guardian::StartupErrorLog;

const char kBanner[] = "=============Hello, Guardian================";

// The processes this one was before each fork of init_daemon: the starter
// and its first child. They run the same executable and may not have ended
// yet when the lock check lists the guardians, but they are this guardian,
// not another one.
pid_t forked_from[2] = {-1, -1};

std::string BaseName(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Closes what /proc/self/fd lists; false when the list cannot be read.
bool CloseListedDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return false;
  std::vector<int> descriptors;
  while (const struct dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(folder)) descriptors.push_back(fd);
  }
  ::closedir(folder);
  for (int fd : descriptors) ::close(fd);
  return true;
}

// Nothing inherited from the starter may stay open. The hard limit of open
// files can be in the hundreds of millions, so closing every number below it
// one by one is only the last resort.
void CloseAllDescriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
#endif
  if (CloseListedDescriptors()) return;
  struct rlimit limit;
  const long count = ::getrlimit(RLIMIT_NOFILE, &limit) == 0
                         ? static_cast<long>(std::min<rlim_t>(limit.rlim_max, INT_MAX))
                         : ::getdtablesize();
  for (long fd = 0; fd < count; ++fd) ::close(static_cast<int>(fd));
}

// The lock was refused: records why in the start-up error log and tells
// whether start-up may go on without the lock (false: another guardian runs).
bool MayGoOnWithoutLock(int lock_errno, pid_t my_pid) {
  StartupErrorLog error_log;
  const std::time_t now = std::time(nullptr);
  std::tm local_time = {};
  ::localtime_r(&now, &local_time);
  error_log.WriteLine(StartupErrorLog::TimeLine(local_time));
  error_log.WriteLine("errno:" + std::to_string(lock_errno));
  error_log.WriteLine("my pid:" + std::to_string(my_pid));
  if (lock_errno != EWOULDBLOCK) return true;

  error_log.WriteLine("another instance may be running.");
  using zanko::orsa::utils::LinuxUtils;
  // Anybody may run a copy of the executable, but only one running as root
  // can be a guardian: counting the others would let any local user keep
  // every later guardian from starting.
  std::deque<int> guardians = LinuxUtils::GetPidOfRootProcess(LinuxUtils::GetMyExecutablePath());
  const auto self = std::find(guardians.begin(), guardians.end(), my_pid);
  if (self != guardians.end()) guardians.erase(self);
  for (pid_t former_self : forked_from) {
    guardians.erase(std::remove(guardians.begin(), guardians.end(), former_self), guardians.end());
  }
  if (guardians.empty()) {
    // Whoever holds the lock is no guardian, e.g. a child that inherited the
    // descriptor of an earlier one.
    error_log.WriteLine("go on.");
    return true;
  }
  error_log.WriteLine("another instance is running.");
  for (int pid : guardians) error_log.WriteLine("pid:" + std::to_string(pid));
  return false;
}

// A guardian that went on without the lock takes it once its holder (a child
// of an earlier guardian) lets go: otherwise the next guardian would find the
// lock free and run beside this one. Nothing else runs on the main thread.
void TakeLockWhenFree(int lock_fd) {
  if (lock_fd < 0) return;
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void ParkForever() {
  std::mutex mutex;
  std::condition_variable never_signalled;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) never_signalled.wait(lock);
}

}  // namespace

void init_daemon() {
  // A failed fork ends the process like a parent does: the starter always
  // sees status 0.
  forked_from[0] = ::getpid();
  if (::fork() != 0) std::exit(0);
  (void)::setsid();
  ::signal(SIGHUP, SIG_IGN);
  forked_from[1] = ::getpid();
  if (::fork() != 0) std::exit(0);
  ::umask(0);
  CloseAllDescriptors();
  (void)::open("/dev/null", O_RDWR);  // the lowest free number: 0
  (void)::dup(0);
  (void)::dup(0);
}

int main(int argc, char* argv[]) {
  std::printf("%s\n", kBanner);
  // Both parents of init_daemon exit through exit(), which would flush a
  // copy of a still-buffered banner each.
  std::fflush(stdout);
  init_daemon();
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit inherited from the starter: a log write beyond it
  // fails and the line is lost, like any other failed write of the log,
  // instead of ending the daemon.
  ::signal(SIGXFSZ, SIG_IGN);

  std::string name;
  if (argc < 1) {
    std::printf("argc < 1\n");
  } else {
    name = argv[0];
    std::printf("name:%s\n", name.c_str());
  }

  // Never closed and inherited by every child: the lock lasts as long as the
  // guardian or any process it started.
  const std::string lock_path = "/var/run/." + BaseName(name) + "_lock.pid";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0660);
  const int locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  const int lock_errno = errno;
  const pid_t my_pid = ::getpid();
  if (locked != 0 && !MayGoOnWithoutLock(lock_errno, my_pid)) return 1;

  OrsaGuardian::GetInstance().Start();
  if (locked != 0) TakeLockWhenFree(lock_fd);
  ParkForever();
}
