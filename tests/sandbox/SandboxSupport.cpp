/*
 * Inspects and drives the sandbox's processes through /proc, fork and exec, pipes, flock probes
 * and the ss tool. Small readers of /proc files (stat, status, fd, links, syscall) feed the
 * process searches and the pollers, and most pollers pass a predicate to WaitFor and so share its
 * pacing. RunProgram and RunGuardianStarter fork a child whose output goes to a pipe, then read
 * that pipe with ReadToEnd against one deadline. InstallGuardian and RemoveInstallation work on
 * the fixed paths below, which the other helpers read back. Reaping an adopted grandchild through
 * WaitForExit or KillAndReapChildren needs BecomeSubreaper to have run first.
 */
#include "sandbox/SandboxSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

namespace orsa_test {

const char kFakeShutdownLog[] = "/run/fake-shutdown.log";
const char kInstallRoot[] = "/opt/orsa";
const char kInstallFolder[] = "/opt/orsa/bin";
const char kInstalledGuardian[] = "/opt/orsa/bin/orsaguardian";
const char kBackupZip[] = "/opt/orsa/bin/.backup.zip";
const char kInstalledAgent[] = "/opt/orsa/agent/Vantrel_agent";
const char kAgentPidFile[] = "/opt/orsa/agent/vantrelagent.pid";
const char kAgentInitScript[] = "/etc/init.d/vantrelagent";
const char kGuardianLogFolder[] = "/var/vantrel";
const char kGuardianLog[] = "/var/vantrel/guardian.log";
const char kGuardianLockFile[] = "/var/run/.orsaguardian_lock.pid";
const char kStartupErrorLog[] = "/var/tmp/guardian_err.log";
const char kSanitizerLog[] = "/run/sanitizer-guardian";

namespace {

// Pids come from the numeric names in /proc: strtol must consume the whole name and give a
// positive number, so "self", "." and the like are skipped. An unreadable /proc gives an empty
// list.
std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

// Direct children are found by reading every process's stat, so orphans adopted after
// BecomeSubreaper are included. A process that ends during the scan is left out.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  ProcessInfo info;
  for (pid_t pid : AllProcesses()) {
    if (ReadProcessInfo(pid, &info) && info.ppid == ::getpid()) children.push_back(pid);
  }
  return children;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads `fd` until every writer has closed it or `deadline` has passed;
// false on the deadline.
bool ReadToEnd(int fd, Clock::time_point deadline, std::string* text) {
  char buffer[4096];
  for (;;) {
    // The wait left is recomputed each round and truncated to whole milliseconds, so less than 1
    // ms left already counts as the deadline.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    struct pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0) return false;
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal during poll or read only restarts the round; the deadline still holds.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file, which comes once every copy of the write end is closed, gives true; a failed
    // read ends the loop the same way.
    if (n <= 0) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

bool InsideSandbox() {
  // The sandbox's first process is "bash <...>/run-in-sandbox --inside ...";
  // on the host, pid 1 is the machine's init.
  std::ifstream file("/proc/1/cmdline", std::ios::binary);
  std::vector<std::string> words;
  std::string word;
  while (std::getline(file, word, '\0')) words.push_back(word);
  // Example: the words "bash", "/x/run-in-sandbox", "--inside" pass. A missing or unreadable
  // cmdline gives no words and so false.
  if (words.size() < 3 || words[2] != "--inside") return false;
  const std::string& script = words[1];
  const std::string name = "/run-in-sandbox";
  return script.size() >= name.size() &&
         script.compare(script.size() - name.size(), name.size(), name) == 0;
}

void BecomeSubreaper() {
  // Throws rather than going on: without it, orphans go elsewhere and WaitForExit on them would
  // poll until its timeout.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") + strerror(errno));
  }
}

bool ReadProcessInfo(pid_t pid, ProcessInfo* info) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  // The command name may hold blanks and parentheses: the fields start
  // after the last ')'.
  const std::string::size_type close = text.rfind(')');
  if (close == std::string::npos) return false;
  // The fields after ')' are state, ppid, pgrp, session and tty_nr, in that order; pgrp is read
  // only to step over it.
  std::istringstream fields(text.substr(close + 1));
  pid_t pgrp = 0;
  fields >> info->state >> info->ppid >> pgrp >> info->sid >> info->tty_nr;
  // A short line leaves the stream failed and gives false, but any fields already read into info
  // stay changed.
  return static_cast<bool>(fields);
}

std::string ProcLink(pid_t pid, const std::string& entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  // readlink adds no NUL and does not say when it cut the target, so a result that fills the whole
  // buffer counts as unreadable, like any error.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  return std::string(target, static_cast<size_t>(n));
}

std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> descriptors;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return descriptors;
  while (const struct dirent* entry = ::readdir(folder)) {
    // Only names that start with a digit count, so "." and ".." are skipped. When pid is this
    // process, the descriptor that opendir holds is listed too.
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
      descriptors.push_back(std::atoi(entry->d_name));
    }
  }
  ::closedir(folder);
  return descriptors;
}

std::string StatusField(pid_t pid, const std::string& name) {
  for (const std::string& line : ReadLines("/proc/" + std::to_string(pid) + "/status")) {
    // The name must match at the start and be followed by ':', so "Pid" matches neither "PPid:"
    // nor "Pids:".
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    const std::string::size_type value = line.find_first_not_of(" \t", name.size() + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

std::vector<pid_t> ProcessesRunning(const std::string& executable) {
  std::vector<pid_t> found;
  ProcessInfo info;
  for (pid_t pid : AllProcesses()) {
    // The exe link is compared exactly, so `executable` must be the canonical path. Zombies are
    // dropped by their state.
    if (ProcLink(pid, "exe") == executable && ReadProcessInfo(pid, &info) && info.state != 'Z') {
      found.push_back(pid);
    }
  }
  return found;
}

namespace {

// The number of the system call that the main thread of pid is blocked in;
// -1 while it runs, or when it is gone.
long BlockedSystemCall(pid_t pid) {
  const std::string now = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  // The file reads "running" while the thread runs and starts with "-1" when it is blocked outside
  // a system call. Both fail the digit test and give -1, as does an empty read for a process that
  // is gone.
  if (now.empty() || now[0] < '0' || now[0] > '9') return -1;
  return std::strtol(now.c_str(), nullptr, 10);
}

}  // namespace

bool WaitUntilBlockedIn(pid_t pid, long system_call, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return BlockedSystemCall(pid) == system_call; }, timeout);
}

bool WaitUntilParked(pid_t pid, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        const long call = BlockedSystemCall(pid);
        // Any futex wait counts, whatever the futex is for, so a thread blocked on a mutex also
        // looks parked.
        return call == SYS_futex || call == SYS_flock;
      },
      timeout);
}

int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  // An orphan becomes this process's child only once its parent has gone:
  // until then waitpid reports ECHILD.
  const bool ended = WaitFor(
      [&] {
        int child_status = 0;
        // Any result but pid (0 while the child runs, -1 on error) means not yet. Once the child
        // is reaped, its status is kept for the caller.
        if (::waitpid(pid, &child_status, WNOHANG) != pid) return false;
        status = child_status;
        return true;
      },
      timeout);
  // On timeout the process is left as it is, neither killed nor reaped.
  return ended ? status : -1;
}

void KillAndReapChildren() {
  // The first kill comes before the loop so the victims start dying before the first poll.
  for (pid_t pid : Children()) ::kill(pid, SIGKILL);
  // Reaps the killed ones and any zombie left, until no child is left; a
  // child adopted meanwhile is killed on the next round.
  WaitFor([] {
    for (pid_t pid : Children()) ::kill(pid, SIGKILL);
    int status = 0;
    // Drains every child that has already ended; the loop stops at 0 while any child still lives.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    // Only ECHILD, meaning no child at all, ends the wait. WaitFor's result is dropped, so
    // children may remain after its timeout.
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  });
}

bool Running(pid_t pid) {
  ProcessInfo info;
  // A pid of 0 or less never counts, so the -1 of other helpers and the 0 of an empty pid file
  // read as not running.
  return pid > 0 && ReadProcessInfo(pid, &info) && info.state != 'Z';
}

RunResult RunProgram(const std::vector<std::string>& argv, long uid,
                     std::chrono::milliseconds timeout) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the program; the copies made by dup2 lack the flag, so
  // only descriptors 1 and 2 reach it.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (uid != -1) {
      const auto id = static_cast<uid_t>(uid);
      // Groups go first, since after setuid the process may no longer change them. Exit 126 marks
      // a failed switch, and 127 below marks a failed exec.
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
    }
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult result;
  // The parent's write end is closed above, or end of file would never come. Output keeps arriving
  // until every holder of the write end has closed it, background descendants of the program
  // included.
  const bool ended = ReadToEnd(out[0], Clock::now() + timeout, &result.output);
  ::close(out[0]);
  // Only the child is killed; descendants still holding the pipe are left alone.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  // After end of file the child may still be running with its output closed, so this blocking wait
  // has no limit.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Example: exit(3) within the time gives 3, while a signal death or a timeout gives -1.
  result.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure, a refusal or another error, gives false; the socket is closed either way.
  const bool connected =
      ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool LockIsHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // flock locks belong to open file descriptions, so this fresh open conflicts even with a lock
  // this process holds through another descriptor. A probe that gets the lock releases it on the
  // close below, and a missing file gives false.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool WaitUntilLockHeld(const std::string& path, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return LockIsHeld(path); }, timeout);
}

void InstallGuardian(const std::string& guardian_build, const std::string& standin_build,
                     const std::string& make_backup_zip, const std::string& version) {
  namespace fs = std::filesystem;
  fs::create_directories(kInstallFolder);
  // create_directories leaves modes to the umask, so 0755 is set explicitly to make both folders
  // readable and searchable by every user.
  fs::permissions(kInstallRoot, fs::perms(0755));
  fs::permissions(kInstallFolder, fs::perms(0755));
  fs::create_directories(kGuardianLogFolder);
  fs::copy_file(guardian_build, kInstalledGuardian, fs::copy_options::overwrite_existing);
  fs::permissions(kInstalledGuardian, fs::perms(0755));
  WriteFile(std::string(kInstallFolder) + "/.version", version + "\n");
  // Runs as this process's user with RunProgram's default limit; the output is kept for the error
  // message.
  const RunResult zip = RunProgram({make_backup_zip, "--agent", standin_build, "--root",
                                    kInstallRoot, "--init-dir", "/etc/init.d", kBackupZip});
  if (zip.status != 0) throw std::runtime_error("make-backup-zip failed: " + zip.output);
  TempDir unpacked("orsa-install");
  // The archive is unpacked in a fresh temporary folder and its script run there. The paths go in
  // as $1 and $2, after "sh" as $0, so blanks in them survive, and && stops at the first failing
  // step.
  const RunResult install = RunProgram(
      {"sh", "-c", "cd \"$1\" && unzip -q \"$2\" && ./install-vantrelagent install", "sh",
       unpacked.path(), kBackupZip});
  if (install.status != 0) throw std::runtime_error("agent install failed: " + install.output);
  if (InstalledAgentPid() < 0) throw std::runtime_error("the agent did not start");
}

void RemoveInstallation() {
  // The error code makes missing paths and failures silent, so this can run before any install and
  // after a partial one.
  std::error_code ignored;
  for (const char* path : {kInstallRoot, kAgentInitScript, kGuardianLogFolder, kGuardianLockFile,
                           kStartupErrorLog, kFakeShutdownLog}) {
    std::filesystem::remove_all(path, ignored);
  }
}

pid_t InstalledAgentPid() {
  // A missing pid file reads as empty and atol gives 0, which Running rejects.
  const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(kAgentPidFile).c_str()));
  // The exe check keeps a reused pid that belongs to another program from counting as the agent.
  return Running(pid) && ProcLink(pid, "exe") == kInstalledAgent ? pid : -1;
}

std::string RunGuardianStarter(const std::string& executable, int* starter_status,
                               std::chrono::milliseconds timeout, const StarterOptions& options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const std::string cgroup_procs = options.cgroup.empty() ? "" : options.cgroup + "/cgroup.procs";
  const pid_t starter = ::fork();
  if (starter < 0) throw std::runtime_error("fork");
  if (starter == 0) {
    // Only standard input and output are redirected; standard error stays this process's own.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    const auto append = [](const char* variable, const std::string& options) {
      const char* before = ::getenv(variable);
      ::setenv(variable, (std::string(before == nullptr ? "" : before) + ":" + options).c_str(), 1);
    };
#ifdef __SANITIZE_ADDRESS__
    // Each setting is appended after what the environment already holds, joined with ':'.
    append("ASAN_OPTIONS", std::string("detect_leaks=0:log_path=") + kSanitizerLog);
    append("UBSAN_OPTIONS", std::string("log_path=") + kSanitizerLog);
#endif
#ifdef __SANITIZE_THREAD__
    append("TSAN_OPTIONS", std::string("log_path=") + kSanitizerLog);
#endif
    (void)append;
    // Soft and hard limits both get the value; any failure ends the child with 126 before the
    // exec.
    if (options.file_size_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (!cgroup_procs.empty()) {
      // "0": the writing process itself.
      const int procs = ::open(cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(126);
      ::close(procs);
    }
    if (options.uid != -1) {
      const auto id = static_cast<uid_t>(options.uid);
      // setresgid and setresuid set the real, effective and saved ids alike, so the starter keeps
      // none of this process's ids.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
          ::setresuid(id, id, id) != 0) {
        ::_exit(126);
      }
    }
    ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The starter, its first child and the daemon hold the pipe; the daemon
  // closes what it inherited.
  std::string output;
  // One deadline covers both the read and the wait below.
  const auto deadline = Clock::now() + timeout;
  // The result is ignored: on the deadline, the output read so far is returned.
  ReadToEnd(out[0], deadline, &output);
  ::close(out[0]);
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // The wait gets at least one second even when reading used up the timeout. With 60 s given and
  // 59.5 s spent reading, it still waits 1000 ms.
  const int status = WaitForExit(starter, std::max(left, milliseconds(1000)));
  if (starter_status != nullptr) *starter_status = status;
  return output;
}

namespace {

// The agent's side of one connection from the guardian.
struct AgentConnection {
  // The port of the peer address, which is the guardian's end.
  int guardian_port = 0;
  // The counter that ss reports for the connection; it stays 0 when ss printed none.
  long bytes_received = 0;
};

std::vector<AgentConnection> AgentConnections() {
  // -H drops the header and -n keeps ports numeric; -i adds indented lines of TCP counters under
  // each connection. The filter selects connections whose local port is 7911.
  const RunResult ss = RunProgram({"ss", "-Htin", "state", "established", "( sport = :7911 )"});
  std::vector<AgentConnection> connections;
  std::istringstream lines(ss.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // A line that starts with a non-blank begins a connection; its fourth word is read as the peer
    // address, and the port is taken after the last ':'.
    if (line[0] != ' ' && line[0] != '\t') {
      std::istringstream words(line);
      std::string receive_queue, send_queue, local, peer;
      words >> receive_queue >> send_queue >> local >> peer;
      AgentConnection connection;
      connection.guardian_port = std::atoi(peer.substr(peer.rfind(':') + 1).c_str());
      connections.push_back(connection);
    } else if (!connections.empty()) {
      const std::string key = "bytes_received:";
      const std::string::size_type at = line.find(key);
      if (at != std::string::npos) {
        connections.back().bytes_received = std::atol(line.c_str() + at + key.size());
      }
    }
  }
  return connections;
}

}  // namespace

std::set<int> AgentConnectionPorts() {
  std::set<int> ports;
  for (const AgentConnection& c : AgentConnections()) ports.insert(c.guardian_port);
  return ports;
}

int WaitForAnsweredAgentQueries(long queries, const std::set<int>& earlier,
                                std::chrono::milliseconds timeout) {
  // One aliveQuery request as the agent receives it: the frame length (4),
  // the message header (version 4, name length 4, "aliveQuery" 10, sequence
  // id 4) and the empty arguments' stop byte (1).
  const long kAliveQueryBytes = 27;
  int port = 0;
  WaitFor(
      [&] {
        for (const AgentConnection& c : AgentConnections()) {
          // Example: queries 3 needs at least 81 bytes on one connection. A connection whose port
          // is in `earlier` is passed over even if it has enough bytes.
          if (earlier.count(c.guardian_port) == 0 &&
              c.bytes_received >= queries * kAliveQueryBytes) {
            port = c.guardian_port;
            return true;
          }
        }
        // Each look runs ss: a calmer pace than WaitFor's own.
        std::this_thread::sleep_for(milliseconds(40));
        return false;
      },
      timeout);
  // Gives 0 on timeout, since port keeps its start value and WaitFor's own result is not used.
  return port;
}

std::vector<std::string> TakeSanitizerReports() {
  namespace fs = std::filesystem;
  const fs::path log(kSanitizerLog);
  // Files are matched by "<name>." in the log's folder, so the files named kSanitizerLog + "." +
  // pid qualify but kSanitizerLog itself does not.
  const std::string prefix = log.filename().string() + ".";
  std::vector<std::string> reports;
  std::error_code ignored;
  // An unreadable folder sets the error code and gives an empty loop instead of throwing.
  for (const auto& entry : fs::directory_iterator(log.parent_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    reports.push_back(entry.path().string() + ":\n" + ReadFile(entry.path().string()));
    // A failed removal is ignored; the report text has already been taken.
    fs::remove(entry.path(), ignored);
  }
  return reports;
}

pid_t FindGuardianDaemon(const std::string& executable, std::chrono::milliseconds timeout,
                         const std::set<pid_t>& known) {
  pid_t daemon = -1;
  WaitFor(
      [&] {
        ProcessInfo info;
        for (pid_t pid : ProcessesRunning(executable)) {
          // sid != pid skips a session leader, and sid != getsid(0) skips anything still in this
          // test's session, such as the starter. What is left is a process in a session that
          // another process leads; the first match wins.
          if (known.count(pid) == 0 && ReadProcessInfo(pid, &info) && info.sid != pid &&
              info.sid != ::getsid(0)) {
            daemon = pid;
            return true;
          }
        }
        return false;
      },
      timeout);
  return daemon;
}

}  // namespace orsa_test
