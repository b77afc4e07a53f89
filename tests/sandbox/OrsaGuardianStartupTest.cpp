// Black-box tests of the guardian's start-up: the built executable runs as
// root inside run-in-sandbox, and the tests look at it through /proc and the
// files it leaves in its fixed places.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/SandboxSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace orsa_test;

const char kGuardian[] = ORSA_GUARDIAN_EXE;
const char kBanner[] = "=============Hello, Guardian================\n";
const char kLockFile[] = "/var/run/.orsaguardian_lock.pid";
const char kErrorLog[] = "/var/tmp/guardian_err.log";
const char kLogFolder[] = "/var/vantrel";
const char kLog[] = "/var/vantrel/guardian.log";

// How the test starts a guardian: the program the starter runs and what it
// hands down to it.
struct Starter {
  std::string path = kGuardian;
  std::vector<std::string> argv = {kGuardian};  // may be empty: argc 0
  std::string cwd;                                // "" keeps the test's
  bool controlling_terminal = false;
  rlim_t open_files = 0;                          // 0 keeps the test's limit
  std::vector<std::pair<int, int>> inherit;       // {descriptor, number in the starter}
};

struct Started {
  pid_t starter = -1;
  int status = -1;     // the starter's wait status
  std::string output;  // what reached its standard output
  pid_t session_leader = -1;  // holds the controlling terminal, if any
};

[[noreturn]] void ChildFails(const char* what) {
  const std::string text = std::string("starter: ") + what + ": " + strerror(errno) + "\n";
  (void)!::write(2, text.data(), text.size());
  ::_exit(127);
}

// In a fresh child: becomes the starter the way a shell would run it.
[[noreturn]] void ExecStarter(const Starter& how, int input, int output) {
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(input, 0);
  ::dup2(output, 1);
  if (how.open_files != 0) {
    const struct rlimit limit = {how.open_files, how.open_files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ChildFails("setrlimit");
  }
  for (const auto& handed : how.inherit) {
    if (::dup2(handed.first, handed.second) != handed.second) ChildFails("dup2");
  }
  if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ChildFails("chdir");
#ifdef __SANITIZE_ADDRESS__
  // LeakSanitizer checks an exiting process from a helper process of the
  // same executable: the helpers of the starter and its first child would
  // look like other guardians to the daemon's look-up.
  const char* options = ::getenv("ASAN_OPTIONS");
  const std::string without_leaks = std::string(options == nullptr ? "" : options) +
                                    ":detect_leaks=0";
  ::setenv("ASAN_OPTIONS", without_leaks.c_str(), 1);
#endif
  std::vector<char*> argv;
  for (const std::string& word : how.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execve(how.path.c_str(), argv.data(), ::environ);
  ChildFails("execve");
}

// In a fresh child: leads a session on a new terminal, like a login shell,
// runs the starter in it, reports the starter's pid and wait status on
// `report` and stays until it is killed. Leaving at once would hang up the
// terminal while the daemon-to-be may still share its session.
[[noreturn]] void LeadTerminalSession(const Starter& how, const std::string& terminal,
                                      int output, int report) {
  if (::setsid() < 0) ChildFails("setsid");
  const int slave = ::open(terminal.c_str(), O_RDWR | O_CLOEXEC);
  if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ChildFails("controlling terminal");
  const pid_t starter = ::fork();
  if (starter < 0) ChildFails("fork");
  if (starter == 0) ExecStarter(how, slave, output);
  ::close(output);
  int status = -1;
  if (::waitpid(starter, &status, 0) != starter) status = -1;
  const int words[2] = {starter, status};
  (void)!::write(report, words, sizeof words);
  for (;;) ::pause();
}

// Runs the guardian with its standard output on a pipe and reads that pipe
// until every holder has closed it: the starter, its first child and, once
// it has closed what it inherited, the daemon.
Started Start(const Starter& how) {
  int out[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  int terminal = -1;
  std::string terminal_name;
  if (how.controlling_terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      throw std::runtime_error("posix_openpt");
    }
    terminal_name = ::ptsname(terminal);
  }

  Started started;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    if (how.controlling_terminal) LeadTerminalSession(how, terminal_name, out[1], report[1]);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ExecStarter(how, null, out[1]);
  }
  ::close(out[1]);
  ::close(report[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd ready = {out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the starter's output was not closed within 30 s";
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    started.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (how.controlling_terminal) {
    started.session_leader = child;
    int words[2] = {-1, -1};
    if (::read(report[0], words, sizeof words) == sizeof words) {
      started.starter = words[0];
      started.status = words[1];
    }
  } else {
    started.starter = child;
    if (::waitpid(child, &started.status, 0) != child) started.status = -1;
  }
  ::close(report[0]);
  if (terminal >= 0) ::close(terminal);
  return started;
}

std::string Canonical(const std::string& path) { return fs::canonical(path).string(); }

// The daemon of a guardian started after `known` were found: the process of
// that executable that is in a session of its own without leading it (the
// starter's first child leads its session, the starter shares the test's).
pid_t FindDaemon(const std::set<pid_t>& known = {}) {
  const std::string executable = Canonical(kGuardian);
  pid_t daemon = -1;
  WaitFor([&] {
    ProcessInfo info;
    for (pid_t pid : ProcessesRunning(executable)) {
      if (known.count(pid) == 0 && ReadProcessInfo(pid, &info) && info.sid != pid &&
          info.sid != ::getsid(0)) {
        daemon = pid;
        return true;
      }
    }
    return false;
  });
  return daemon;
}

pid_t StartDaemon(const Starter& how = Starter(), const std::set<pid_t>& known = {}) {
  const Started started = Start(how);
  if (!WIFEXITED(started.status) || WEXITSTATUS(started.status) != 0) {
    ADD_FAILURE() << "starter wait status " << started.status;
    return -1;
  }
  const pid_t daemon = FindDaemon(known);
  EXPECT_GT(daemon, 0) << "no daemon found";
  if (daemon > 0) {
    EXPECT_TRUE(WaitUntilParked(daemon)) << "daemon " << daemon << " never parked";
  }
  return daemon;
}

bool Alive(pid_t pid) {
  ProcessInfo info;
  return ReadProcessInfo(pid, &info) && info.state != 'Z';
}

// The descriptor through which pid has path open, or -1.
int DescriptorOf(pid_t pid, const std::string& path) {
  for (int fd : OpenDescriptors(pid)) {
    if (ProcLink(pid, "fd/" + std::to_string(fd)) == path) return fd;
  }
  return -1;
}

// The error log's first line: local time between before and after, in
// decimal without leading zeros.
void ExpectTimeLine(const std::string& line, std::time_t before, std::time_t after) {
  std::tm local = {};
  int length = 0;
  ASSERT_EQ(6, std::sscanf(line.c_str(), "%d-%d-%d-%d:%d:%d%n", &local.tm_year, &local.tm_mon,
                           &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &length))
      << line;
  // Printed again without leading zeros, the fields give the line back.
  const std::string plain = std::to_string(local.tm_year) + "-" + std::to_string(local.tm_mon) +
                            "-" + std::to_string(local.tm_mday) + "-" +
                            std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min) +
                            ":" + std::to_string(local.tm_sec);
  EXPECT_EQ(plain, line);
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  const std::time_t written = std::mktime(&local);
  EXPECT_GE(written, before - 1) << line;
  EXPECT_LE(written, after + 1) << line;
}

// The length of the log's date at the start of line ("Mon, 14 Dec 2026
// 15:28:34.051 +0000"), or 0 when the line does not start with one.
size_t LogDateLength(const std::string& line) {
  std::tm parsed = {};
  const char* rest = ::strptime(line.c_str(), "%a, %d %b %Y %H:%M:%S", &parsed);
  if (rest == nullptr) return 0;
  // ".mmm +hhmm"
  const std::string tail(rest, std::min<size_t>(10, std::strlen(rest)));
  if (tail.size() != 10 || tail[0] != '.' || tail[4] != ' ' || (tail[5] != '+' && tail[5] != '-')) {
    return 0;
  }
  for (size_t i : {1, 2, 3, 6, 7, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(tail[i]))) return 0;
  }
  return static_cast<size_t>(rest - line.c_str()) + tail.size();
}

// The text of a log line after its date; "" when it has none.
std::string AfterLogDate(const std::string& line) {
  const size_t length = LogDateLength(line);
  return length == 0 ? "" : line.substr(length);
}

// " DETAIL [ Guardian  ] [<pid>] [<...>OrsaGuardian.cpp] [<line>] [Start] "
// followed by word, after the date.
bool IsStartLine(const std::string& line, pid_t pid, const std::string& word) {
  const std::string text = AfterLogDate(line);
  const std::string head = " DETAIL [ Guardian  ] [" + std::to_string(pid) + "] [";
  const std::string file = "OrsaGuardian.cpp] [";
  const std::string tail = "] [Start] " + word;
  if (text.compare(0, head.size(), head) != 0) return false;
  // The source file is one bracketed item that ends in OrsaGuardian.cpp.
  const size_t file_at = text.find(file, head.size());
  if (file_at == std::string::npos || text.find(']', head.size()) != file_at + file.size() - 3) {
    return false;
  }
  const size_t number_at = file_at + file.size();
  if (text.size() < number_at + tail.size()) return false;
  const std::string number = text.substr(number_at, text.size() - tail.size() - number_at);
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class GuardianStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!InsideSandbox()) GTEST_SKIP() << "runs only inside tests/sandbox/run-in-sandbox";
    in_sandbox_ = true;
    BecomeSubreaper();
  }

  // Everything here is the sandbox's own; nothing is left for the next test.
  void TearDown() override {
    if (!in_sandbox_) return;
    KillAndReapChildren();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/run", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 9 && name[0] == '.' && name.compare(name.size() - 9, 9, "_lock.pid") == 0) {
        fs::remove_all(entry.path(), ignored);
      }
    }
    fs::remove_all(kErrorLog, ignored);
    fs::remove_all(kLogFolder, ignored);
  }

  // Holds the guardian's lock from this test process, which is no guardian.
  void HoldLock() {
    held_lock_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(held_lock_, 0) << strerror(errno);
    ASSERT_EQ(0, ::flock(held_lock_, LOCK_EX | LOCK_NB)) << strerror(errno);
  }
  void ReleaseLock() {
    if (held_lock_ >= 0) ::close(held_lock_);
    held_lock_ = -1;
  }
  ~GuardianStartup() override { ReleaseLock(); }

  bool in_sandbox_ = false;
  int held_lock_ = -1;
};

TEST_F(GuardianStartup, StarterPrintsTheBannerOnceAndExitsWithZero) {
  // A pipe buffers standard output fully: a banner still in the buffer at
  // fork would be printed again by each parent's exit.
  const Started started = Start(Starter());
  EXPECT_EQ(kBanner, started.output);
  ASSERT_TRUE(WIFEXITED(started.status));
  EXPECT_EQ(0, WEXITSTATUS(started.status));
  EXPECT_GT(FindDaemon(), 0);
}

TEST_F(GuardianStartup, DaemonRunsDetachedFromItsStarterAndTerminal) {
  TempDir workdir("orsa-startup-cwd");
  Starter how;
  how.controlling_terminal = true;
  how.cwd = workdir.path();
  const Started started = Start(how);
  ASSERT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 0);
  const pid_t daemon = FindDaemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(WaitUntilParked(daemon));

  ProcessInfo info;
  ASSERT_TRUE(ReadProcessInfo(daemon, &info));
  EXPECT_NE(info.sid, daemon) << "the daemon must not lead its session";
  EXPECT_NE(info.sid, started.session_leader) << "still in the terminal's session";
  EXPECT_NE(info.sid, started.starter);
  EXPECT_NE(info.sid, ::getsid(0));
  EXPECT_EQ(0, info.tty_nr) << "the daemon kept a controlling terminal";
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ("/dev/null", ProcLink(daemon, "fd/" + std::to_string(fd))) << "descriptor " << fd;
  }
  EXPECT_EQ(Canonical(workdir.path()), ProcLink(daemon, "cwd"));
  EXPECT_EQ("0000", StatusField(daemon, "Umask"));
  // SIGHUP (1), SIGPIPE (13), SIGCHLD (17) and SIGXFSZ (25) are ignored.
  const unsigned long long ignored = std::stoull(StatusField(daemon, "SigIgn"), nullptr, 16);
  for (int signal : {SIGHUP, SIGPIPE, SIGCHLD, SIGXFSZ}) {
    EXPECT_TRUE(ignored & (1ULL << (signal - 1))) << strsignal(signal) << " not ignored";
  }
}

TEST_F(GuardianStartup, DaemonClosesEveryDescriptorItInherits) {
  // One descriptor at the highest number the hard limit allows, handed down
  // with the soft limit raised to it.
  struct rlimit limit;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
  ASSERT_GT(limit.rlim_max, 6u);
  const rlim_t most = std::min<rlim_t>(limit.rlim_max, INT_MAX);
  TempDir folder("orsa-startup-fds");
  const std::string marker = folder.File("inherited");
  WriteFile(marker, "x");
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Starter how;
  how.open_files = most;
  how.inherit = {{fd, 5}, {fd, static_cast<int>(most - 1)}};
  const pid_t daemon = StartDaemon(how);
  ::close(fd);
  ASSERT_GT(daemon, 0);
  for (int open_fd : OpenDescriptors(daemon)) {
    EXPECT_NE(Canonical(marker), ProcLink(daemon, "fd/" + std::to_string(open_fd)))
        << "inherited descriptor still open as " << open_fd;
  }
}

TEST_F(GuardianStartup, LockFileIsNamedAfterTheProgramAndHeldForChildren) {
  TempDir folder("orsa-startup-names");
  const std::string link = folder.File("otherguard");
  fs::create_symlink(kGuardian, link);
  struct Case {
    std::string path;
    std::vector<std::string> argv;
    std::string lock_file;
  };
  // Each name has its lock of its own, so all of them run side by side.
  const std::vector<Case> cases = {
      {kGuardian, {kGuardian}, "/var/run/.orsaguardian_lock.pid"},
      {link, {link}, "/var/run/.otherguard_lock.pid"},
      {kGuardian, {"plainname"}, "/var/run/.plainname_lock.pid"},
      // Linux runs a program without arguments with argv[0] = "".
      {kGuardian, {}, "/var/run/._lock.pid"},
  };
  std::set<pid_t> daemons;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_file);
    Starter how;
    how.path = c.path;
    how.argv = c.argv;
    const pid_t daemon = StartDaemon(how, daemons);
    ASSERT_GT(daemon, 0);
    daemons.insert(daemon);

    struct stat info;
    ASSERT_EQ(0, ::lstat(c.lock_file.c_str(), &info)) << strerror(errno);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0660u, info.st_mode & 07777);
    EXPECT_EQ(0, info.st_size);
    EXPECT_TRUE(LockIsHeld(c.lock_file));
    // Without close-on-exec, every child of the guardian keeps the lock too.
    const int fd = DescriptorOf(daemon, Canonical(c.lock_file));
    ASSERT_GE(fd, 0) << "the daemon does not hold its lock file open";
    const std::string fdinfo = ReadFile("/proc/" + std::to_string(daemon) + "/fdinfo/" +
                                        std::to_string(fd));
    const size_t flags = fdinfo.find("flags:");
    ASSERT_NE(std::string::npos, flags) << fdinfo;
    EXPECT_EQ(0u, std::stoul(fdinfo.substr(flags + 6), nullptr, 8) & O_CLOEXEC);
  }
  for (pid_t daemon : daemons) EXPECT_TRUE(Alive(daemon)) << daemon;
  EXPECT_FALSE(fs::exists(kErrorLog));
}

// Starts a second guardian while `first` runs with the lock, and expects it
// to name `first` in the error log and to end with status 1.
void ExpectSecondInstanceRefused(pid_t first) {
  const std::time_t before = std::time(nullptr);
  const Started second = Start(Starter());
  ASSERT_TRUE(WIFEXITED(second.status));
  EXPECT_EQ(0, WEXITSTATUS(second.status)) << "the starter sees 0 whatever happens later";
  pid_t refused = -1;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> lines = ReadLines(kErrorLog);
    if (lines.size() < 3 || lines[2].compare(0, 7, "my pid:") != 0) return false;
    refused = std::stoi(lines[2].substr(7));
    // The first one may have left a log of its own.
    return refused != first;
  })) << "no start-up error log";
  const int status = WaitForExit(refused);
  const std::time_t after = std::time(nullptr);
  ASSERT_NE(-1, status) << "the second guardian did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(1, WEXITSTATUS(status));

  const std::vector<std::string> lines = ReadLines(kErrorLog);
  ASSERT_EQ(6u, lines.size());
  ExpectTimeLine(lines[0], before, after);
  EXPECT_EQ((std::vector<std::string>{"errno:11", "my pid:" + std::to_string(refused),
                                      "another instance may be running.",
                                      "another instance is running.",
                                      "pid:" + std::to_string(first)}),
            std::vector<std::string>(lines.begin() + 1, lines.end()));
  struct stat info;
  ASSERT_EQ(0, ::lstat(kErrorLog, &info));
  EXPECT_EQ(0644u, info.st_mode & 07777) << "created under umask 0";
}

TEST_F(GuardianStartup, SecondInstanceNamesTheFirstAndExitsWithOne) {
  const pid_t first = StartDaemon();
  ASSERT_GT(first, 0);
  ExpectSecondInstanceRefused(first);
  EXPECT_TRUE(Alive(first));
  EXPECT_TRUE(LockIsHeld(kLockFile));
  EXPECT_TRUE(WaitUntilParked(first));
}

// The usual holder is a child of an earlier guardian that inherited the
// lock's descriptor. Once it ends, the guardian that went on without the
// lock must hold it: otherwise the next guardian finds it free and runs
// beside the first.
TEST_F(GuardianStartup, GuardianThatWentOnTakesTheLockOnceItsHolderEnds) {
  HoldLock();
  const pid_t first = StartDaemon();
  ASSERT_GT(first, 0);
  const std::vector<std::string> lines = ReadLines(kErrorLog);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ("go on.", lines.back());

  ReleaseLock();
  ASSERT_TRUE(WaitUntilLockHeld(kLockFile, std::chrono::seconds(30)))
      << "nobody took the lock once it was free";
  EXPECT_TRUE(WaitUntilBlockedIn(first, SYS_futex)) << "the guardian did not park";
  ExpectSecondInstanceRefused(first);
  EXPECT_TRUE(Alive(first));
}

// Starts a guardian and then a second one, whose error log is refused, and
// reaps the children that end until one has ended with status 1: without
// its log the second guardian's pid is unknown. The first guardian's pid
// (0 when it did not start), the wait statuses reaped in `statuses`.
pid_t StartTwoWithARefusedErrorLog(std::vector<int>* statuses) {
  const pid_t first = StartDaemon();
  if (first <= 0) return 0;
  const Started second = Start(Starter());
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0);
  EXPECT_TRUE(WaitFor([statuses] {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) statuses->push_back(status);
    return std::any_of(statuses->begin(), statuses->end(),
                       [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 1; });
  })) << "no process ended with status 1";
  return first;
}

TEST_F(GuardianStartup, SecondInstanceExitsWithOneAlsoWhenItsErrorLogIsRefused) {
  TempDir folder("orsa-startup-link");
  const std::string target = folder.File("target");
  WriteFile(target, "precious\n");
  fs::create_symlink(target, kErrorLog);
  std::vector<int> statuses;
  const pid_t first = StartTwoWithARefusedErrorLog(&statuses);
  ASSERT_GT(first, 0);
  for (int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "wait status " << status;
  }
  EXPECT_TRUE(Alive(first));
  EXPECT_EQ("precious\n", ReadFile(target));
}

// Anybody may plant in /var/tmp a hard link to a file elsewhere on its
// filesystem; here the file stands for /etc/shadow. The second guardian
// refuses it like a symbolic link and still ends with status 1.
TEST_F(GuardianStartup, SecondInstanceLeavesAHardLinkedErrorLogAlone) {
  const std::string folder = "/var/tmp/orsa-startup-hardlink";
  const std::string shadow = folder + "/shadow";
  const std::string content = "root:*:19000:0:99999:7:::\n";
  fs::create_directory(folder);
  WriteFile(shadow, content, 0640);
  fs::create_hard_link(shadow, kErrorLog);
  std::vector<int> statuses;
  const pid_t first = StartTwoWithARefusedErrorLog(&statuses);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(Alive(first));
  EXPECT_EQ(content, ReadFile(shadow));
  EXPECT_EQ(2u, fs::hard_link_count(shadow));
  struct stat info;
  ASSERT_EQ(0, ::stat(shadow.c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
  fs::remove_all(folder);
}

TEST_F(GuardianStartup, LockHeldByAnotherProgramLetsTheGuardianGoOn) {
  HoldLock();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const std::vector<std::string> lines = ReadLines(kErrorLog);
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ((std::vector<std::string>{"errno:11", "my pid:" + std::to_string(daemon),
                                      "another instance may be running.", "go on."}),
            std::vector<std::string>(lines.begin() + 1, lines.end()));
  EXPECT_TRUE(Alive(daemon));
}

TEST_F(GuardianStartup, StarterStillExitingIsNoOtherInstance) {
  // A lock held by a non-guardian makes the daemon list the guardians while
  // its starter, same executable, may not have ended yet. The starter is held
  // at its fork under ptrace so that it is certainly still there.
  HoldLock();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    ExecStarter(Starter(), null, null);
  }
  ::close(null);
  int status = 0;
  ASSERT_EQ(starter, ::waitpid(starter, &status, 0));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) GTEST_SKIP() << "ptrace not permitted";
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(0, ::ptrace(PTRACE_SETOPTIONS, starter, nullptr,
                        PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL));
  ASSERT_EQ(0, ::ptrace(PTRACE_CONT, starter, nullptr, nullptr));
  // Up to its first fork: the stop after exec, then the fork event.
  pid_t first_child = -1;
  while (first_child < 0) {
    ASSERT_EQ(starter, ::waitpid(starter, &status, __WALL));
    ASSERT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
      unsigned long message = 0;
      ASSERT_EQ(0, ::ptrace(PTRACE_GETEVENTMSG, starter, nullptr, &message));
      first_child = static_cast<pid_t>(message);
    } else {
      ASSERT_EQ(0, ::ptrace(PTRACE_CONT, starter, nullptr, nullptr));
    }
  }
  // The first child starts traced and stopped: let it go its own way.
  ASSERT_EQ(first_child, ::waitpid(first_child, &status, __WALL));
  ASSERT_EQ(0, ::ptrace(PTRACE_DETACH, first_child, nullptr, nullptr));

  const pid_t daemon = FindDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(WaitUntilParked(daemon)) << "the daemon took its starter for another guardian";
  EXPECT_TRUE(Alive(starter));
  const std::vector<std::string> lines = ReadLines(kErrorLog);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("go on.", lines.back());

  ASSERT_EQ(0, ::ptrace(PTRACE_DETACH, starter, nullptr, nullptr));
  status = WaitForExit(starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(GuardianStartup, LockFileThatCannotBeOpenedIsRecordedAndStartUpGoesOn) {
  fs::create_directory(kLockFile);
  fs::create_directory(kLogFolder);
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const std::vector<std::string> lines = ReadLines(kErrorLog);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("errno:9", lines[1]);
  EXPECT_EQ("my pid:" + std::to_string(daemon), lines[2]);
  // Start-up went on to the log.
  EXPECT_TRUE(WaitFor([] { return ReadFile(kLog).find("Log level set to FINE") != std::string::npos; }));
}

TEST_F(GuardianStartup, ErrorLogThatIsNoRegularFileIsLeftAlone) {
  TempDir folder("orsa-startup-errlog");
  const std::string target = folder.File("target");
  WriteFile(target, "precious\n");
  const std::string missing = folder.File("missing");
  struct Case {
    std::string kind;
    std::function<void()> plant;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a file", [&] { fs::create_symlink(target, kErrorLog); },
       [&] {
         EXPECT_TRUE(fs::is_symlink(kErrorLog));
         EXPECT_EQ("precious\n", ReadFile(target));
       }},
      {"dangling symbolic link", [&] { fs::create_symlink(missing, kErrorLog); },
       [&] { EXPECT_FALSE(fs::exists(missing)) << "the link was followed"; }},
      {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(kErrorLog, 0600)); },
       [&] { EXPECT_TRUE(fs::is_fifo(kErrorLog)); }},
      {"directory", [&] { fs::create_directory(kErrorLog); },
       [&] { EXPECT_TRUE(fs::is_directory(kErrorLog)); }},
  };
  HoldLock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.plant();
    // A guardian that hangs on its error log never parks.
    const pid_t daemon = StartDaemon();
    EXPECT_GT(daemon, 0);
    c.check();
    KillAndReapChildren();
    std::error_code ignored;
    fs::remove_all(kErrorLog, ignored);
  }
}

// A process of an unprivileged user (uid 65534) that plants a file at a
// path and keeps it open, as one who wants to read what a root process
// writes there, time an attack by it or rewrite it. With `again` it plants a
// new one whenever the path is free, as fast as it can, keeping each open.
class PlantedFile {
 public:
  PlantedFile(const std::string& path, const std::string& content, bool again) {
    int stop[2];
    int report[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(report[0]);
      Plant(path, content, again, stop[0], report[1]);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
    char ready = 0;
    planted_ = ::read(report_, &ready, 1) == 1;
  }
  ~PlantedFile() {
    if (stop_ >= 0) ::close(stop_);
    ::close(report_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;

  bool planted() const { return planted_; }

  // Ends the planting; what each planted file holds now, read through the
  // user's own descriptors.
  std::vector<std::string> Contents() {
    ::close(stop_);
    stop_ = -1;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(report_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    std::vector<std::string> contents;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1) {
      contents.push_back(text.substr(start, end - start));
    }
    return contents;
  }

 private:
  [[noreturn]] static void Plant(const std::string& path, const std::string& content, bool again,
                                 int stop, int report) {
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(126);
    }
    static int planted[1024];
    size_t count = 0;
    struct pollfd stopped = {stop, POLLIN, 0};
    while (count < sizeof planted / sizeof planted[0]) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && (errno != EEXIST || !again)) ::_exit(124);
      if (fd >= 0) {
        if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
          ::_exit(125);
        }
        planted[count++] = fd;
        if (count == 1 && ::write(report, "r", 1) != 1) ::_exit(125);
      }
      if (count > 0 && ::poll(&stopped, 1, again ? 0 : -1) > 0) break;
    }
    char buffer[4096];
    for (size_t i = 0; i < count; ++i) {
      const ssize_t n = ::pread(planted[i], buffer, sizeof buffer, 0);
      if (n > 0 && ::write(report, buffer, n) != n) ::_exit(125);
      if (::write(report, "", 1) != 1) ::_exit(125);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stop_ = -1;    // closed: the planting ends
  int report_ = -1;  // a byte once the first file is planted, then the contents
  bool planted_ = false;
};

bool OwnedByRoot(const char* path) {
  struct stat info;
  return ::lstat(path, &info) == 0 && info.st_uid == 0;
}

TEST_F(GuardianStartup, ErrorLogPlantedByAnotherUserIsReplacedByRootsOwn) {
  PlantedFile planted(kErrorLog, "planted\n", false);
  ASSERT_TRUE(planted.planted()) << "the user could not plant the file";
  HoldLock();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);

  struct stat info;
  ASSERT_EQ(0, ::lstat(kErrorLog, &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(0u, info.st_gid);
  EXPECT_EQ(0644u, info.st_mode & 07777);
  const std::vector<std::string> lines = ReadLines(kErrorLog);
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("my pid:" + std::to_string(daemon), lines[2]);
  EXPECT_EQ("go on.", lines[4]);
  EXPECT_EQ(std::vector<std::string>{"planted\n"}, planted.Contents())
      << "the user's file got the record";
}

// The user plants a new file whenever the path is free, racing the
// guardian's removal of the last one. Whoever wins, no file of the user's
// gets the record.
TEST_F(GuardianStartup, ErrorLogReplantedInARaceNeverGetsTheRecord) {
  PlantedFile planted(kErrorLog, "planted\n", true);
  ASSERT_TRUE(planted.planted()) << "the user could not plant the file";
  HoldLock();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t daemon = StartDaemon();
    ASSERT_GT(daemon, 0);
    if (OwnedByRoot(kErrorLog)) {
      const std::vector<std::string> lines = ReadLines(kErrorLog);
      ASSERT_EQ(5u, lines.size());
      EXPECT_EQ("my pid:" + std::to_string(daemon), lines[2]);
      // Out of the way, so that the user plants again for the next round.
      fs::remove(kErrorLog);
    }
    ASSERT_EQ(0, ::kill(daemon, SIGKILL));
    ASSERT_NE(-1, WaitForExit(daemon));
    ASSERT_TRUE(WaitFor([] {
      struct stat info;
      return ::lstat(kErrorLog, &info) == 0 && info.st_uid == 65534;
    })) << "the user planted no new file";
  }
  const std::vector<std::string> contents = planted.Contents();
  ASSERT_FALSE(contents.empty());
  for (const std::string& content : contents) {
    EXPECT_EQ("planted\n", content) << "a file of the user's got the record";
  }
}

TEST_F(GuardianStartup, MissingLogFolderLeavesTheGuardianRunningWithoutLog) {
  ASSERT_FALSE(fs::exists(kLogFolder));
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(Alive(daemon));
  EXPECT_FALSE(fs::exists(kLogFolder)) << "start-up must not create the log folder";
}

TEST_F(GuardianStartup, LogBeginsWithTheLevelLineThenStartsLines) {
  fs::create_directory(kLogFolder);
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> lines = ReadLines(kLog);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return IsStartLine(line, daemon, "exit"); });
  })) << ReadFile(kLog);
  const std::vector<std::string> lines = ReadLines(kLog);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(" AUDIT [zanko::utils::Logger] Log level set to FINE", AfterLogDate(lines[0]))
      << lines[0];
  EXPECT_TRUE(IsStartLine(lines[1], daemon, "enter")) << lines[1];
}

}  // namespace
