#ifndef ZANKO_ORSA_UTILS_LINUXUTILS_H
#define ZANKO_ORSA_UTILS_LINUXUTILS_H

#include <deque>
#include <functional>
#include <string>

namespace zanko {
namespace orsa {
namespace utils {

// What the look-ups read of one process, each read through the process's
// /proc/<pid> directory, opened once by the caller (`process_dir`): once the
// process has ended, reads through it fail instead of describing a newer
// process that got the same pid. Tests derive from it to act between reads.
class ProcessReader {
 public:
  virtual ~ProcessReader() = default;
  // The effective uid (second field of the "Uid:" line of status); -1 when
  // it cannot be read.
  virtual long EffectiveUid(int pid, int process_dir) const;
  // The text of the exe link; false, and "", when it cannot be read.
  virtual bool ExecutableLink(int pid, int process_dir, std::string& text) const;
};

// Look-ups in /proc and the one runner of shell command lines. Stateless:
// every function may run on any thread at once. None throws for a missing
// file, process or directory; failures show in the result and the log.
class LinuxUtils {
 public:
  LinuxUtils() = delete;

  // Receives one line of a command's standard output, with its newline.
  using OutputLineSink = std::function<void(const std::string& line)>;

  // Runs one command line the way cmd_system does, handing each line of its
  // output on as it comes; the seam of the components that run commands.
  using CommandRunner = std::function<int(const std::string&, const OutputLineSink&)>;
  // cmd_system(command, sink) as a CommandRunner: the daemon's.
  static CommandRunner SystemCommandRunner();

  // How the runner learns that a command's shell has ended. The kernel's
  // pidfd (Linux 5.3) tells it at once; without one (older kernels, or
  // tests that withhold it) a command ends only when every process holding
  // its output has closed it.
  enum class ShellEnd { kPidfdWhereTheKernelHasOne, kPidfdWithheld };

  // Runs `command` through /bin/sh and returns its exit status (0 or more).
  // -1: the shell could not be started; -2: nothing at all was printed, not
  // even the status; -3: no line printed before the shell ended holds the
  // status. The caller quotes every path it places into `command` (see
  // ShellQuote.h). `output_lines` is cleared, then receives the command's
  // standard output, one element per line with its newline, lines longer
  // than 2046 characters split; standard error is not captured.
  //
  // Every command runs with umask 022, every signal at its default action,
  // no signal blocked, and in a session of its own: it inherits neither what
  // the guardian ignores nor its process group.
  //
  // Returns once the shell has ended, with what the shell's processes had
  // written by then; what a process left behind writes after the status is
  // dropped. Such a process is not waited for: the output's read end goes to
  // the process's OutputDrainer, which reads it until it closes. A shell that
  // never ends blocks the caller, without a time-out.
  static int cmd_system(const std::string& command, std::deque<std::string>& output_lines);

  // The same, but each line goes to `sink` as soon as the line after it has
  // been read (the last one is kept back, as it may be the status), so a
  // command's output costs one line of memory whatever its size. A line
  // that holds the status text is kept back with up to 64 KiB of the lines
  // after it, until another such line shows it was output. An exception of
  // `sink` travels on; the shell is then not waited for.
  static int cmd_system(const std::string& command, const OutputLineSink& sink);
  static int cmd_system(const std::string& command, const OutputLineSink& sink, ShellEnd shell_end);

  // "errno:<n>(<text>)" for the log.
  static std::string ErrnoText(int error);

  // Ids of the processes whose /proc/<pid>/exe link reads exactly
  // `executable_path` (the caller included), in /proc's directory order.
  static std::deque<int> GetPidOfSpecifiedProcess(const std::string& executable_path);

  // Ids of the processes that run `executable_path` (exact link text, as
  // above) as root for the whole time they are looked at: the effective uid
  // is read before and after the link, and both reads must give 0. A process
  // that execs meanwhile, e.g. a copy run by another user that execs a
  // setuid-root program, is not listed.
  static std::deque<int> GetPidOfRootProcess(const std::string& executable_path,
                                             const ProcessReader& reader = ProcessReader());

  // Effective uid of a process (the second field of the "Uid:" line of
  // /proc/<pid>/status); -1 when it cannot be read, e.g. the process is gone.
  static long GetEffectiveUidOfProcess(int pid);

  // Path of the running executable (the /proc/self/exe link); "" when the
  // link cannot be read.
  static std::string GetMyExecutablePath();

  // Folder of the running executable without a trailing "/"; "" when the
  // executable lies in "/" or its link cannot be read.
  static std::string GetMyExecutableFolder();

  // First word of the file when it has 4 to 20 characters, otherwise "".
  static std::string GetVersionInfo(const std::string& file_path);
};

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_LINUXUTILS_H
