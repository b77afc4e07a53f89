#include "zanko/orsa/utils/LinuxUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/OutputDrainer.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

// glibc's own name for clone (see StartShell).
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace zanko {
namespace orsa {
namespace utils {

using zanko::utils::Logger;

namespace {

const char kExitCodeMarker[] = "command exit code is:";
const std::size_t kExitCodeMarkerLength = sizeof(kExitCodeMarker) - 1;
const char kProcFolder[] = "/proc/";

// A line of output longer than this is handed on in pieces of this size.
const std::size_t kMaxLineChunk = 2046;

// The link text of `link_path` (relative to the folder `dir`, or absolute
// with AT_FDCWD) into `text`; false (and "") when it cannot be read. The
// buffer is zero-filled and one byte longer than what readlink may write, so
// the text always ends.
bool ReadLinkText(int dir, const char* link_path, std::string& text) {
  char buffer[8192];
  std::memset(buffer, 0, sizeof(buffer));
  const bool read = readlinkat(dir, link_path, buffer, sizeof(buffer) - 1) >= 0;
  text = read ? buffer : "";
  return read;
}

bool IsAllDigits(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') {
      return false;
    }
  }
  return true;
}

// Commands get the mask of a root login shell: the daemon's own mask is 0,
// which would make every file they create writable by everyone.
const mode_t kCommandUmask = 022;

// A descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// pidfd_open is Linux 5.3, like poll on a pidfd; older headers lack its number.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

// Whether the kernel gives pidfds that poll can watch: decided once for the
// process, and said once in the log where it does not (before 5.2
// CLONE_PIDFD is ignored without an error, on 5.2 poll cannot watch one).
bool KernelGivesPidfds() {
  static const bool gives = [] {
    const long pidfd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (pidfd >= 0) {
      ::close(static_cast<int>(pidfd));
      return true;
    }
    const int error = errno;
    ZLOG(Logger::WARNING, kUtilsModule,
         "no pidfd on this kernel, " << LinuxUtils::ErrnoText(error)
                                     << ": a command ends only when its output closes");
    return false;
  }();
  return gives;
}

bool UsePidfd(LinuxUtils::ShellEnd shell_end) {
  return shell_end == LinuxUtils::ShellEnd::kPidfdWhereTheKernelHasOne && KernelGivesPidfds();
}

// True where the kernel reaps ended children itself (SIGCHLD ignored, as in
// the daemon): no zombie stays, and there is no status to wait for.
bool KernelReapsChildren() {
  struct sigaction current;
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

// A started shell: its pid and, where the kernel gives one, its pidfd.
struct Shell {
  pid_t pid = -1;
  Descriptor pidfd;
};

// Waits for the shell to end and reaps it, where the kernel does not reap
// (KernelReapsChildren): the zombie keeps the pid the shell's own until then.
void Reap(const Shell& shell) {
  while (::waitpid(shell.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What the child of StartShell needs. It lives in the parent's memory,
// which the child shares until it has run the shell.
struct ShellChild {
  const char* const* argv;
  int output;            // the pipe's write end
  int start_error = 0;   // set by the child when the shell could not be run
};

// The child of StartShell: it runs on a stack of its own in the memory of the
// parent, whose thread is suspended meanwhile, so it makes raw system calls
// only, without the sanitizers' hooks, which would act for that thread.
//
// The child gets a table of signal actions of its own (no CLONE_SIGHAND), so
// what it resets here leaves the guardian's untouched. Every signal goes back
// to its default action: an ignored signal stays ignored across exec, and a
// command that inherits the guardian's ignored SIGPIPE never ends when its
// reader goes (`yes | head -1`), one with SIGHUP ignored cannot trap it.
__attribute__((no_sanitize("address", "thread", "undefined"))) int RunShellInChild(void* arg) {
  ShellChild* const child = static_cast<ShellChild*>(arg);
  long result = 0;
  if (child->output == STDOUT_FILENO) {
    // dup2 onto itself would leave close-on-exec set.
    result = ::syscall(SYS_fcntl, STDOUT_FILENO, F_SETFD, 0);
  } else if (child->output >= 0) {
    result = ::syscall(SYS_dup2, child->output, STDOUT_FILENO);
  }
  if (result >= 0) {
    ::syscall(SYS_umask, kCommandUmask);
    // SIG_DFL is 0: an all-zero kernel sigaction, whatever its layout on the
    // architecture, is the default action with no flags and an empty mask.
    const unsigned long default_action[8] = {};
    for (int signal = 1; signal < _NSIG; ++signal) {
      if (signal == SIGKILL || signal == SIGSTOP) continue;
      ::syscall(SYS_rt_sigaction, signal, default_action, nullptr, _NSIG / 8);
    }
    // A session, and so a process group, of its own: a command's `kill 0`
    // reaches only the command and its children, not the guardian.
    ::syscall(SYS_setsid);
    const unsigned long no_signals[_NSIG / 8 / sizeof(unsigned long) + 1] = {};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, no_signals, nullptr, _NSIG / 8);
    ::syscall(SYS_execve, "/bin/sh", child->argv, environ);
  }
  child->start_error = errno != 0 ? errno : ENOEXEC;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Starts /bin/sh -c `line` with kCommandUmask, its standard output on
// `output`, into `shell`, with a pidfd when `with_pidfd`. False, with nothing
// left running and the reason in `error`, when it cannot be started.
//
// The pidfd comes with the child itself (CLONE_PIDFD): with SIGCHLD ignored
// nothing else keeps the pid, which a shell that ended at once could lose to
// another process before a later pidfd_open. Like vfork, the call returns
// once the child has run the shell (or failed to), without copying the
// guardian's memory; unlike posix_spawn, it gives the pidfd with the child.
bool StartShell(const std::string& line, int output, bool with_pidfd, Shell* shell, int* error) {
  const std::size_t kStackSize = 64 * 1024;
  void* const stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    *error = errno;
    return false;
  }

  const char* const argv[] = {"sh", "-c", line.c_str(), nullptr};
  ShellChild child{argv, output, 0};
  // No handler may run in the child while it shares the parent's memory;
  // the child unblocks every signal itself once their actions are default.
  sigset_t all;
  sigset_t own;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &own);
  int pidfd = -1;
  // glibc's own name for clone: ThreadSanitizer hooks clone as a fork and
  // would write its fork bookkeeping into the memory the child shares.
  const pid_t pid = ::__clone(RunShellInChild, static_cast<char*>(stack) + kStackSize,
                              CLONE_VM | CLONE_VFORK | (with_pidfd ? CLONE_PIDFD : 0) | SIGCHLD,
                              &child, &pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &own, nullptr);
  ::munmap(stack, kStackSize);
  if (pid < 0) {
    *error = clone_error;
    return false;
  }
  shell->pid = pid;
  shell->pidfd.reset(pidfd);
  if (child.start_error != 0) {
    *error = child.start_error;
    if (!KernelReapsChildren()) Reap(*shell);
    return false;
  }
  return true;
}

// Cuts a command's output into lines the way a 2048-byte fgets buffer would
// (at most 2046 characters each, the newline kept) and hands each to the
// sink once the next one is complete: the last line may be the status.
//
// The status is the last line that holds the marker: the shell prints it as
// its last act, and a process left behind may write after it. A line with
// the marker is kept back until another one comes (then it was the
// command's own output, handed on with the lines after it, up to
// kAfterStatusBytes of them), or the end.
class LineAssembler {
 public:
  explicit LineAssembler(const LinuxUtils::OutputLineSink& sink) : sink_(sink) {}

  void Feed(const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t take = std::min(size, kMaxLineChunk - current_.size());
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', take));
      if (newline != nullptr) take = static_cast<std::size_t>(newline - data) + 1;
      current_.append(data, take);
      data += take;
      size -= take;
      if (newline != nullptr || current_.size() == kMaxLineChunk) EndLine();
    }
  }

  // The status line, or else the last line, into `last`; false when nothing
  // at all was read. What came after the status line is dropped.
  bool Finish(std::string* last) {
    if (!current_.empty()) EndLine();
    if (has_status_) {
      last->swap(status_);
      return true;
    }
    if (!holding_) return false;
    last->swap(held_);
    return true;
  }

 private:
  // What a process left behind wrote after the status is dropped beyond
  // this; what is kept is handed on only if a later line holds the marker.
  static const std::size_t kAfterStatusBytes = 64 * 1024;

  void EndLine() {
    // Most lines are shorter than the marker: the search costs them nothing.
    if (current_.size() >= kExitCodeMarkerLength &&
        current_.find(kExitCodeMarker, 0, kExitCodeMarkerLength) != std::string::npos) {
      if (has_status_) {
        sink_(status_);
        for (const std::string& line : after_status_) sink_(line);
      } else if (holding_) {
        sink_(held_);
        holding_ = false;
      }
      after_status_.clear();
      after_status_bytes_ = 0;
      status_.swap(current_);
      has_status_ = true;
    } else if (has_status_) {
      if (after_status_bytes_ + current_.size() <= kAfterStatusBytes) {
        after_status_bytes_ += current_.size();
        after_status_.push_back(current_);
      }
    } else {
      if (holding_) sink_(held_);
      held_.swap(current_);
      holding_ = true;
    }
    current_.clear();
  }

  const LinuxUtils::OutputLineSink& sink_;
  std::string current_;
  std::string held_;
  bool holding_ = false;
  std::string status_;
  bool has_status_ = false;
  std::deque<std::string> after_status_;
  std::size_t after_status_bytes_ = 0;
};

// One read of the non-blocking `read_end` into `lines`, of at most `size`
// bytes; false when every writer has closed it.
bool ReadSome(int read_end, LineAssembler& lines, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(read_end, buffer, size);
    if (got > 0) {
      lines.Feed(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

// Runs `line` with its standard output on a pipe and feeds what comes to
// `lines` until the shell has ended. Then only what is already in the pipe is
// taken: a process left behind that still holds the pipe (an init script's
// daemon started with `&`) may write on for ever; the read end goes to the
// process's drainer. Without a pidfd the pipe is read until it closes. False,
// with the reason in `error`, when the shell could not be started.
bool RunShellReadingOutput(const std::string& line, bool with_pidfd, LineAssembler& lines,
                           int* error) {
  int ends[2];
  // Close-on-exec: the read end stays out of the commands that other threads
  // start meanwhile; the shell gets the write end by dup2.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = errno;
    return false;
  }
  Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);
  // The shell's standard output blocks as any other.
  ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) & ~O_NONBLOCK);
  Shell shell;
  if (!StartShell(line, write_end.get(), with_pidfd, &shell, error)) return false;
  write_end.reset();

  char buffer[16384];
  const bool watch_shell = shell.pidfd.get() >= 0;
  pollfd watched[2] = {{read_end.get(), POLLIN, 0}, {shell.pidfd.get(), POLLIN, 0}};
  bool pipe_open = true;
  bool shell_ended = false;
  while (pipe_open && !shell_ended) {
    if (::poll(watched, watch_shell ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The shell's end first: a writer left behind can keep the pipe
    // readable for ever.
    if (watch_shell && watched[1].revents != 0) {
      shell_ended = true;
    } else if (watched[0].revents != 0) {
      // One read a round: the shell's end is looked at between two reads.
      pipe_open = ReadSome(read_end.get(), lines, buffer, sizeof(buffer));
    }
  }
  // Every writer may have closed the pipe before the shell has ended.
  if (!shell_ended && watch_shell) {
    pollfd ended = {shell.pidfd.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }

  if (pipe_open) {
    // Counted down: a writer left behind would refill the pipe for ever.
    int pending = 0;
    if (::ioctl(read_end.get(), FIONREAD, &pending) == 0) {
      while (pending > 0 && pipe_open) {
        const std::size_t want = std::min(sizeof(buffer), static_cast<std::size_t>(pending));
        pipe_open = ReadSome(read_end.get(), lines, buffer, want);
        pending -= static_cast<int>(want);
      }
    }
    pollfd writers = {read_end.get(), POLLIN, 0};
    if (pipe_open && ::poll(&writers, 1, 0) == 1 && (writers.revents & POLLHUP) != 0) {
      pipe_open = false;
    }
    if (pipe_open) OutputDrainer::Shared().Take(read_end.release());
  }
  if (!KernelReapsChildren()) Reap(shell);
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Calls visit(pid, process_dir) for each process directory of /proc, in
// the order the directory lists them, with that directory open meanwhile.
// False when /proc cannot be read. A process that ends before its directory
// is opened is skipped.
bool ForEachProcess(const std::function<void(int, int)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(kProcFolder));
  if (!dir) {
    return false;
  }
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_type != DT_DIR || !IsAllDigits(entry->d_name)) {
      continue;
    }
    const Descriptor process_dir(
        openat(dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process_dir.get() < 0) {
      continue;
    }
    visit(static_cast<int>(std::strtol(entry->d_name, nullptr, 10)), process_dir.get());
  }
  return true;
}

}  // namespace

int LinuxUtils::cmd_system(const std::string& command, std::deque<std::string>& output_lines) {
  output_lines.clear();
  return cmd_system(command, [&output_lines](const std::string& line) {
    output_lines.push_back(line);
  });
}

int LinuxUtils::cmd_system(const std::string& command, const OutputLineSink& sink) {
  return cmd_system(command, sink, ShellEnd::kPidfdWhereTheKernelHasOne);
}

int LinuxUtils::cmd_system(const std::string& command, const OutputLineSink& sink,
                           ShellEnd shell_end) {
  // The daemon ignores SIGCHLD, so the kernel reaps the shell at once and
  // its exit status cannot be waited for; the shell prints the status itself.
  const std::string full_command =
      command + ";printf \"\\n " + kExitCodeMarker + "$?\"";

  LineAssembler lines(sink);
  int error = 0;
  if (!RunShellReadingOutput(full_command, UsePidfd(shell_end), lines, &error)) {
    ZLOG(Logger::INFO, kUtilsModule, "NULL == fpRead, " << ErrnoText(error));
    return -1;
  }

  std::string last;
  if (!lines.Finish(&last)) {
    ZLOG(Logger::ERROR, kUtilsModule, "even no line exit code!");
    return -2;
  }
  ZLOG(Logger::INFO, kUtilsModule,
       "the command returncode string >>" << zanko::utils::EscapeForLog(last));

  const std::string::size_type marker_at = last.find(kExitCodeMarker);
  if (marker_at == std::string::npos) {
    ZLOG(Logger::ERROR, kUtilsModule, "find no string:" << kExitCodeMarker);
    return -3;
  }
  const int code = static_cast<int>(
      std::strtol(last.c_str() + marker_at + std::strlen(kExitCodeMarker), nullptr, 10));
  ZLOG(Logger::INFO, kUtilsModule,
       "the return code for " << zanko::utils::EscapeForLog(command) << " is:" << code);
  return code;
}

LinuxUtils::CommandRunner LinuxUtils::SystemCommandRunner() {
  return [](const std::string& command, const OutputLineSink& sink) {
    return cmd_system(command, sink);
  };
}

std::string LinuxUtils::ErrnoText(int error) {
  char text[256] = {};
  // The GNU strerror_r: the text may be a static one rather than `text`.
  const char* const said = ::strerror_r(error, text, sizeof(text));
  return "errno:" + std::to_string(error) + "(" + said + ")";
}

long ProcessReader::EffectiveUid(int /*pid*/, int process_dir) const {
  const Descriptor status(openat(process_dir, "status", O_RDONLY | O_CLOEXEC));
  if (status.get() < 0) {
    return -1;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(status.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  const std::string key = "Uid:";
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    // real, effective, saved set, file system
    std::istringstream ids(line.substr(key.size()));
    unsigned long real = 0;
    unsigned long effective = 0;
    if (!(ids >> real >> effective)) return -1;
    return static_cast<long>(effective);
  }
  return -1;
}

bool ProcessReader::ExecutableLink(int /*pid*/, int process_dir, std::string& text) const {
  return ReadLinkText(process_dir, "exe", text);
}

std::deque<int> LinuxUtils::GetPidOfSpecifiedProcess(const std::string& executable_path) {
  std::deque<int> pids;
  const ProcessReader reader;
  ZLOG(Logger::INFO, kUtilsModule, "executable_path:" << executable_path);
  const bool listed = ForEachProcess([&](int pid, int process_dir) {
    std::string exec_name;
    const bool readable = reader.ExecutableLink(pid, process_dir, exec_name);
    ZLOG(Logger::INFO, kUtilsModule, "exec_name:" << exec_name);
    // An unreadable link (kernel thread, process gone, no permission) names
    // no executable: it must not match an empty path.
    if (readable && exec_name == executable_path) {
      ZLOG(Logger::INFO, kUtilsModule, "pid:" << pid);
      pids.push_back(pid);
    }
  });
  if (!listed) {
    ZLOG(Logger::WARNING, kUtilsModule, "Couldn't open the directory:" << kProcFolder);
  }
  return pids;
}

std::deque<int> LinuxUtils::GetPidOfRootProcess(const std::string& executable_path,
                                                const ProcessReader& reader) {
  std::deque<int> pids;
  ZLOG(Logger::INFO, kUtilsModule, "executable_path:" << executable_path);
  const bool listed = ForEachProcess([&](int pid, int process_dir) {
    // Reading the link and the uid at different moments would let a process
    // exec in between and pass for what it is at neither moment: a user's
    // copy of the program that execs a setuid-root one, say. With the uid
    // read on both sides of the link, a process counts only if it was root
    // before the link was read and still is after it.
    if (reader.EffectiveUid(pid, process_dir) != 0) {
      return;
    }
    std::string exec_name;
    if (!reader.ExecutableLink(pid, process_dir, exec_name) || exec_name != executable_path) {
      return;
    }
    if (reader.EffectiveUid(pid, process_dir) != 0) {
      return;
    }
    ZLOG(Logger::INFO, kUtilsModule, "pid:" << pid);
    pids.push_back(pid);
  });
  if (!listed) {
    ZLOG(Logger::WARNING, kUtilsModule, "Couldn't open the directory:" << kProcFolder);
  }
  return pids;
}

long LinuxUtils::GetEffectiveUidOfProcess(int pid) {
  const Descriptor process_dir(
      open((kProcFolder + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (process_dir.get() < 0) {
    return -1;
  }
  return ProcessReader().EffectiveUid(pid, process_dir.get());
}

std::string LinuxUtils::GetMyExecutablePath() {
  std::string exec_path;
  ReadLinkText(AT_FDCWD, "/proc/self/exe", exec_path);
  return exec_path;
}

std::string LinuxUtils::GetMyExecutableFolder() {
  const std::string exec_path = GetMyExecutablePath();
  const std::string::size_type last_slash = exec_path.rfind('/');
  const std::string folder =
      last_slash == std::string::npos ? std::string() : exec_path.substr(0, last_slash);
  ZLOG(Logger::INFO, kUtilsModule, "My exec path:" << folder);
  return folder;
}

std::string LinuxUtils::GetVersionInfo(const std::string& file_path) {
  // A version has at most 20 characters: reading one more is enough to refuse
  // a longer word, and a huge file costs nothing.
  const std::streamsize kLongestVersion = 20;
  std::string word;
  try {
    std::ifstream file(file_path, std::ios::in | std::ios::binary);
    file.width(kLongestVersion + 1);
    file >> word;
  } catch (const std::exception& e) {
    ZLOG(Logger::INFO, kUtilsModule, "Read file_path: " << zanko::utils::EscapeForLog(e.what()));
  }
  if (word.size() < 4 || word.size() > static_cast<std::string::size_type>(kLongestVersion)) {
    return std::string();
  }
  return word;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
