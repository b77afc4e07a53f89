#include "zanko/orsa/utils/LinuxUtils.h"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/IgnoredSigchld.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"
#include "zanko/orsa/utils/OutputDrainer.h"
#include "zanko/orsa/utils/ShellQuote.h"

namespace zanko {
namespace orsa {
namespace utils {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

struct CommandCase {
  const char* name;
  std::string command;
  int result;
  std::vector<std::string> lines;
  std::vector<std::string> records;  // UTILS records, in order
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CmdSystemTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  orsa_test::IgnoredSigchld ignored_sigchld_;
  orsa_test::LogCapture log_;
};

TEST_P(CmdSystemTest, ReturnsTheStatusAndTheOutputLines) {
  const CommandCase& c = GetParam();
  std::deque<std::string> output_lines = {"left over from an earlier call"};

  EXPECT_EQ(c.result, LinuxUtils::cmd_system(c.command, output_lines));
  EXPECT_THAT(output_lines, ElementsAreArray(c.lines));
  EXPECT_THAT(orsa_test::ModuleTexts(log_, "UTILS"), ElementsAreArray(c.records));
}

const std::string kLong(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Shapes, CmdSystemTest,
    ::testing::Values(
        CommandCase{"TwoLinesAndStatus3", "(printf 'one\\ntwo\\n'; exit 3)", 3,
                    {"one\n", "two\n", "\n"},
                    {"the command returncode string >> command exit code is:3",
                     // The command is logged escaped: a backslash doubled.
                     "the return code for (printf 'one\\\\ntwo\\\\n'; exit 3) is:3"}},
        CommandCase{"SilentSuccess", "true", 0, {"\n"},
                    {"the command returncode string >> command exit code is:0",
                     "the return code for true is:0"}},
        CommandCase{"NoTrailingNewline", "printf abc", 0, {"abc\n"},
                    {"the command returncode string >> command exit code is:0",
                     "the return code for printf abc is:0"}},
        CommandCase{"StatusAbove127", "(exit 200)", 200, {"\n"},
                    {"the command returncode string >> command exit code is:200",
                     "the return code for (exit 200) is:200"}},
        CommandCase{"LongLineIsSplit",
                    "head -c 5000 /dev/zero | tr '\\000' x; echo", 0,
                    {kLong.substr(0, 2046), kLong.substr(0, 2046), kLong.substr(0, 908) + "\n",
                     "\n"},
                    {"the command returncode string >> command exit code is:0",
                     "the return code for head -c 5000 /dev/zero | tr '\\\\000' x; echo is:0"}},
        // The shell's complaint goes to standard error, not into the lines.
        CommandCase{"SyntaxError", "if", -2, {}, {"even no line exit code!"}},
        CommandCase{"ShellEndsBeforeTheMarker", "echo one; echo two; exit 4", -3, {"one\n"},
                    // The line is a command's text, logged escaped.
                    {"the command returncode string >>two\\n",
                     "find no string:command exit code is:"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// A command blocked until the test creates a file, on a thread of its own;
// it first writes what its standard output is ("pipe:[inode]"), which is the
// pipe whose read end the runner holds meanwhile. Released and joined on every
// way out of the test.
class BlockedCommand {
 public:
  explicit BlockedCommand(const orsa_test::TempDir& dir)
      : release_(dir.File("release")), stdout_(dir.File("first-stdout")) {
    const std::string command = "out=$(readlink /proc/$$/fd/1); echo \"$out\" > " +
                                QuoteForShell(stdout_ + ".new") + " && mv " + QuoteForShell(stdout_ + ".new") + " " +
                                QuoteForShell(stdout_) + "; while [ ! -e " +
                                QuoteForShell(release_) + " ]; do sleep 0.01; done";
    thread_ = std::thread([this, command] { status_ = LinuxUtils::cmd_system(command, lines_); });
  }
  ~BlockedCommand() {
    orsa_test::WriteFile(release_, "");
    orsa_test::Watchdog watchdog("the blocked command to end");
    thread_.join();
  }

  // "pipe:[inode]" once the command runs; empty when it never got so far.
  std::string Stdout() const {
    if (!orsa_test::WaitFor([this] { return !orsa_test::ReadFile(stdout_).empty(); })) return "";
    const std::string text = orsa_test::ReadFile(stdout_);
    return text.substr(0, text.find('\n'));
  }

 private:
  const std::string release_;
  const std::string stdout_;
  std::deque<std::string> lines_;
  int status_ = 0;
  std::thread thread_;
};

TEST(CmdSystemPipeTest, ACommandStartedMeanwhileHoldsNoPipeOfARunningCommand) {
  orsa_test::IgnoredSigchld ignored_sigchld;
  // The runner's own shells, and system() as the reboot command is run: the
  // C library closes earlier popen streams in a popen child by itself, so
  // only the second shows a read end left open across exec.
  struct Starter {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Starter> starters = {
      {"the shell runner",
       [](const std::string& command) {
         std::deque<std::string> lines;
         LinuxUtils::cmd_system(command, lines);
       }},
      {"system()", [](const std::string& command) { (void)std::system(command.c_str()); }},
  };
  for (const Starter& starter : starters) {
    SCOPED_TRACE(starter.name);
    orsa_test::TempDir dir;
    BlockedCommand first(dir);
    const std::string first_pipe = first.Stdout();
    ASSERT_EQ(0u, first_pipe.rfind("pipe:[", 0)) << first_pipe;

    const std::string listing = dir.File("listing");
    starter.run("for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > " + QuoteForShell(listing));
    const std::vector<std::string> descriptors = orsa_test::ReadLines(listing);
    ASSERT_THAT(descriptors, Not(IsEmpty()));
    EXPECT_THAT(descriptors, Not(Contains(first_pipe)));
  }
}

// How the test process treats SIGCHLD while a command runs: the daemon
// ignores it; where it is not ignored the runner must reap its shell.
struct ReapingCase {
  const char* name;
  bool ignore_sigchld;
};

const ReapingCase kReapingCases[] = {{"SIGCHLD ignored", true}, {"SIGCHLD default", false}};

// True when this process has a child that ended and was not reaped.
bool HasZombieChild() {
  siginfo_t info = {};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // no children
  return info.si_pid != 0;
}

// The bytes a process has written (wchar of /proc/<pid>/io); -1 when it is
// gone.
long WrittenBytes(pid_t pid) {
  for (const std::string& line : orsa_test::ReadLines("/proc/" + std::to_string(pid) + "/io")) {
    if (line.compare(0, 6, "wchar:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// True while the process runs: neither gone nor a zombie.
bool Alive(pid_t pid) {
  const std::string stat = orsa_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string::size_type end = stat.rfind(')');
  return end != std::string::npos && stat.compare(end, 3, ") Z") != 0 &&
         stat.compare(end, 3, ") X") != 0;
}

// A command that leaves a process behind holding its standard output: the
// left-behind writes its pid into `pid_file` and then lives (or writes) until
// it is killed. The runner must answer when the shell has ended, with the
// shell's own lines and status, not when the pipe closes; the left-behind,
// whose SIGPIPE is at its default action, must live on, its output read
// until it closes; and that read must end for one that writes faster than
// it is read.
TEST(CmdSystemLeftBehindTest, ReturnsWhenTheShellEndsThoughALeftBehindProcessHoldsTheOutput) {
  struct LeftBehind {
    const char* name;
    std::string body;  // run in the background, its pid in $pid_file
    bool quiet;        // writes nothing: the shell's lines are exact
  };
  const LeftBehind kinds[] = {
      {"sleeping", "exec sleep 100000", true},
      {"writing without end", "while :; do echo left; done", false},
      {"writing faster than it is read", "exec yes left", false},
  };
  for (const ReapingCase& reaping : kReapingCases) {
    for (const LeftBehind& kind : kinds) {
      SCOPED_TRACE(std::string(reaping.name) + ", " + kind.name);
      const sighandler_t previous = signal(SIGCHLD, reaping.ignore_sigchld ? SIG_IGN : SIG_DFL);
      orsa_test::TempDir dir;
      const std::string pid_file = dir.File("left-behind");
      const std::string command = "(echo $(exec sh -c 'echo $PPID') > " +
                                  QuoteForShell(pid_file + ".new") + " && mv " +
                                  QuoteForShell(pid_file + ".new") + " " +
                                  QuoteForShell(pid_file) + "; " + kind.body +
                                  ") & until [ -e " + QuoteForShell(pid_file) +
                                  " ]; do sleep 0.01; done; echo shell; (exit 7)";

      // The left-behind's lines are dropped as they come: there may be many.
      std::vector<std::string> lines;
      std::future<int> run = std::async(std::launch::async, [&] {
        return LinuxUtils::cmd_system(command, [&lines](const std::string& line) {
          if (line != "left\n") lines.push_back(line);
        });
      });
      // Bounded: the left-behind lives until it is killed below, so a runner
      // that waits for the pipe's end would wait for ever.
      const bool answered = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      const bool zombie = answered && HasZombieChild();
      const pid_t left = static_cast<pid_t>(std::atol(orsa_test::ReadFile(pid_file).c_str()));
      // Not ended by a write into a closed pipe once the runner has returned,
      // nor stopped by a full one: a writer writes on, well beyond what the
      // pipe holds.
      const long written = WrittenBytes(left);
      const bool left_alive =
          left > 0 && (kind.quiet ? Alive(left) : orsa_test::WaitFor([&] {
            return WrittenBytes(left) > written + 1024 * 1024 && Alive(left);
          }, std::chrono::seconds(60)));
      if (left > 0) kill(left, SIGKILL);
      int status;
      {
        orsa_test::Watchdog watchdog("the runner once its left-behind is gone");
        status = run.get();
      }
      // Reaped here only when this process is a subreaper that adopted it;
      // otherwise not a child, and waitpid returns at once.
      if (left > 0) waitpid(left, nullptr, 0);
      // With its last writer gone, the drainer closes the read end.
      EXPECT_TRUE(orsa_test::WaitFor([] { return OutputDrainer::Shared().Held() == 0; }))
          << "the drainer still holds the output of a left-behind that is gone";
      signal(SIGCHLD, previous);

      EXPECT_TRUE(answered) << "the runner waited for the left-behind process";
      EXPECT_FALSE(zombie) << "the shell was not reaped";
      EXPECT_TRUE(left_alive) << "the left-behind ended before it was killed";
      // Whatever the left-behind writes around it, the status is the shell's.
      EXPECT_EQ(7, status);
      if (kind.quiet) {
        EXPECT_THAT(lines, ElementsAreArray({"shell\n", "\n"}));
      } else {
        // Its partial lines may run into the shell's.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
          return line.size() >= 6 && line.compare(line.size() - 6, 6, "shell\n") == 0;
        })) << "the shell's line is missing";
      }
    }
  }
}

TEST(CmdSystemLeftBehindTest, NothingLeftBehindGivesTheWholeOutputAndReapsTheShell) {
  // Much more than a pipe holds, written by a child of the shell that ends
  // just before the shell: everything written before the shell ended counts.
  for (const ReapingCase& reaping : kReapingCases) {
    SCOPED_TRACE(reaping.name);
    const sighandler_t previous = signal(SIGCHLD, reaping.ignore_sigchld ? SIG_IGN : SIG_DFL);
    std::deque<std::string> lines;
    const int status = LinuxUtils::cmd_system("seq 1 100000", lines);
    const bool zombie = HasZombieChild();
    signal(SIGCHLD, previous);
    EXPECT_EQ(0, status);
    ASSERT_EQ(100001u, lines.size());
    EXPECT_EQ("1\n", lines.front());
    EXPECT_EQ("100000\n", lines[99999]);
    EXPECT_FALSE(zombie);
  }
}

// The ways a command is started, each running `command` to its end.
struct CommandStarter {
  const char* name;
  std::function<void(const std::string& command)> run;
};

const std::vector<CommandStarter>& CommandStarters() {
  static const std::vector<CommandStarter> starters = {
      {"cmd_system",
       [](const std::string& command) {
         std::deque<std::string> lines;
         LinuxUtils::cmd_system(command, lines);
       }},
      {"cmd_system without a pidfd",
       [](const std::string& command) {
         LinuxUtils::cmd_system(command, [](const std::string&) {},
                                LinuxUtils::ShellEnd::kPidfdWithheld);
       }},
  };
  return starters;
}

// How this process treats the signals that the daemon ignores, and its
// thread's mask, for the length of a scope.
class GuardianSignals {
 public:
  GuardianSignals() {
    for (int i = 0; i < 4; ++i) {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(kIgnored[i], &ignore, &previous_[i]);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
  }
  ~GuardianSignals() {
    for (int i = 0; i < 4; ++i) sigaction(kIgnored[i], &previous_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  GuardianSignals(const GuardianSignals&) = delete;
  GuardianSignals& operator=(const GuardianSignals&) = delete;

  // True while every one of them is still ignored and SIGUSR1 blocked.
  static bool Intact() {
    for (const int signal : kIgnored) {
      struct sigaction current;
      if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return false;
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGUSR1) == 1;
  }

  static constexpr int kIgnored[] = {SIGPIPE, SIGHUP, SIGXFSZ, SIGCHLD};

 private:
  struct sigaction previous_[4];
  sigset_t mask_;
};

constexpr int GuardianSignals::kIgnored[];

TEST(CmdSystemSignalsTest, CommandsGetDefaultSignalsNoMaskAndASessionOfTheirOwn) {
  const GuardianSignals guardian;
  for (const CommandStarter& starter : CommandStarters()) {
    SCOPED_TRACE(starter.name);
    orsa_test::TempDir dir;
    const std::string seen = dir.File("seen");
    // What the shell's children inherit (the shell itself blocks signals
    // while it waits for one), the shell's pid and its session (the 4th
    // field after the name in stat).
    starter.run("grep -E '^Sig(Ign|Blk):' /proc/self/status > " + QuoteForShell(seen) +
                "; echo $$ >> " + QuoteForShell(seen) + "; sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4 >> " +
                QuoteForShell(seen));
    const std::vector<std::string> lines = orsa_test::ReadLines(seen);
    ASSERT_EQ(4u, lines.size()) << orsa_test::ReadFile(seen);
    EXPECT_EQ("SigBlk:\t0000000000000000", lines[0]);
    EXPECT_EQ("SigIgn:\t0000000000000000", lines[1]);
    EXPECT_EQ(lines[2], lines[3]) << "the shell does not lead a session of its own";
    EXPECT_NE(std::to_string(getsid(0)), lines[3]);
    EXPECT_TRUE(GuardianSignals::Intact()) << "the command changed the guardian's own";
  }
}

TEST(CmdSystemSignalsTest, APipelineEndsWhenItsReaderDoes) {
  // With SIGPIPE ignored the loop's echo fails and the loop goes on for ever.
  const GuardianSignals guardian;
  orsa_test::TempDir dir;
  const std::string stop = dir.File("STOP");
  std::deque<std::string> lines;
  std::future<int> run = std::async(std::launch::async, [&] {
    return LinuxUtils::cmd_system(
        "while [ ! -e " + QuoteForShell(stop) + " ]; do echo line; done | head -n 1", lines);
  });
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  orsa_test::WriteFile(stop, "");
  orsa_test::Watchdog watchdog("the pipeline once stopped");
  EXPECT_EQ(0, run.get());
  EXPECT_TRUE(ended) << "the loop did not end with its reader";
  EXPECT_THAT(lines, ElementsAreArray({"line\n", "\n"}));
}

TEST(CmdSystemSignalsTest, ACommandsKillOfItsGroupReachesOnlyItself) {
  // In a child that leads a group of its own: were the command in its group,
  // the child would die of the SIGTERM, and nothing else would.
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    setpgid(0, 0);
    signal(SIGCHLD, SIG_IGN);
    std::deque<std::string> lines;
    LinuxUtils::cmd_system("trap 'kill 0' EXIT; echo cleaning up", lines);
    _exit(0);
  }
  int status = 0;
  {
    orsa_test::Watchdog watchdog("the child that ran the command");
    ASSERT_EQ(child, waitpid(child, &status, 0));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

std::string OwnExecutable();

TEST(CmdSystemDescriptorTest, CommandsAndLookUpsLeaveNoDescriptorOpen) {
  orsa_test::IgnoredSigchld ignored_sigchld;
  const std::string own = OwnExecutable();
  const std::function<void()> uses[] = {
      [] {
        std::deque<std::string> lines;
        LinuxUtils::cmd_system("echo one", lines);
      },
      [] { LinuxUtils::cmd_system("echo one", [](const std::string&) {}); },
      [] {
        LinuxUtils::cmd_system("echo one", [](const std::string&) {},
                               LinuxUtils::ShellEnd::kPidfdWithheld);
      },
      [] { LinuxUtils::cmd_system("exit 3", [](const std::string&) {}); },
      [&own] { LinuxUtils::GetPidOfSpecifiedProcess(own); },
      [&own] { LinuxUtils::GetPidOfRootProcess(own); },
      [] { LinuxUtils::GetEffectiveUidOfProcess(getpid()); },
  };
  for (const auto& use : uses) use();  // what is opened once stays
  const std::vector<int> before = orsa_test::OpenDescriptors();
  for (int round = 0; round < 40; ++round) {
    for (const auto& use : uses) use();
  }
  EXPECT_EQ(before, orsa_test::OpenDescriptors());
}

TEST(CmdSystemShellEndTest, WithoutAPidfdCommandsEndWithTheirOutputAndKeepTheirStatus) {
  // Older kernels give none: the pipe's end, not the shell's, ends a command.
  struct Case {
    const char* name;
    std::string command;
    int result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"two lines and status 3", "(printf 'one\\ntwo\\n'; exit 3)", 3, {"one\n", "two\n", "\n"}},
      {"silent success", "true", 0, {"\n"}},
      {"syntax error", "if", -2, {}},
      {"ends before the marker", "echo one; echo two; exit 4", -3, {"one\n"}},
      {"more than a pipe holds", "seq 1 20000 | tail -n 1", 0, {"20000\n", "\n"}},
  };
  for (const ReapingCase& reaping : kReapingCases) {
    const sighandler_t previous = signal(SIGCHLD, reaping.ignore_sigchld ? SIG_IGN : SIG_DFL);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reaping.name) + ", " + c.name);
      std::vector<std::string> lines;
      const int result = LinuxUtils::cmd_system(
          c.command, [&lines](const std::string& line) { lines.push_back(line); },
          LinuxUtils::ShellEnd::kPidfdWithheld);
      EXPECT_EQ(c.result, result);
      EXPECT_EQ(c.lines, lines);
      EXPECT_FALSE(HasZombieChild());
    }
    // chmod, as before every install and restart.
    orsa_test::TempDir dir;
    const std::string file = dir.File("package");
    orsa_test::WriteFile(file, "#!/bin/sh\n", 0600);
    EXPECT_EQ(0, LinuxUtils::cmd_system("chmod a+x " + QuoteForShell(file),
                                        [](const std::string&) {},
                                        LinuxUtils::ShellEnd::kPidfdWithheld));
    struct stat info;
    ASSERT_EQ(0, stat(file.c_str(), &info));
    EXPECT_EQ(0711u, info.st_mode & 07777);
    EXPECT_FALSE(HasZombieChild());
    signal(SIGCHLD, previous);
  }
}

TEST(CmdSystemStatusTest, TheStatusIsTheLastLineThatHoldsIt) {
  orsa_test::IgnoredSigchld ignored_sigchld;
  // A command's own output may name the marker; a process left behind may
  // write after it.
  struct Case {
    const char* name;
    std::string command;
    int result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the marker in the output", "echo ' command exit code is:9'; echo after", 0,
       {" command exit code is:9\n", "after\n", "\n"}},
      {"the marker as the last output", "echo ' command exit code is:9'; (exit 5)", 5,
       {" command exit code is:9\n", "\n"}},
      // The shell ends with no status of its own: the line printed stays the
      // last that holds the text.
      {"the marker, then an exit", "echo ' command exit code is:9'; exit 4", 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> lines;
    EXPECT_EQ(c.result, LinuxUtils::cmd_system(c.command, lines));
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }
}

// The file-creation mask of the process, for the length of a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t previous_;
};

TEST(CmdSystemUmaskTest, CommandsRunWithUmask022WhateverTheGuardiansOwn) {
  orsa_test::IgnoredSigchld ignored_sigchld;
  for (const mode_t own : {0000, 0077}) {
    SCOPED_TRACE(own);
    ScopedUmask mask(static_cast<mode_t>(own));
    orsa_test::TempDir dir;
    const std::string file = dir.File("made");
    const std::string folder = dir.File("folder");

    std::deque<std::string> lines;
    EXPECT_EQ(0, LinuxUtils::cmd_system("echo x > " + QuoteForShell(file) + "; mkdir " +
                                            QuoteForShell(folder) + "; umask",
                                        lines));
    EXPECT_THAT(lines, ElementsAreArray({"0022\n", "\n"}));
    struct stat info;
    ASSERT_EQ(0, stat(file.c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);
    ASSERT_EQ(0, stat(folder.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
  }
}

TEST(CmdSystemSinkTest, EachLineReachesTheSinkWhileTheCommandStillRuns) {
  orsa_test::IgnoredSigchld ignored_sigchld;
  orsa_test::TempDir dir;
  const std::string release = dir.File("release");
  std::mutex mutex;
  std::vector<std::string> seen;
  std::thread command([&] {
    const int status = LinuxUtils::cmd_system(
        "echo first; echo second; until [ -e " + QuoteForShell(release) +
            " ]; do sleep 0.01; done; printf last",
        [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(line);
        });
    EXPECT_EQ(0, status);
  });
  // "second" is complete, so "first" cannot be the status line: it is handed
  // on while the command waits for the test.
  const bool first_early = orsa_test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(first_early);
    EXPECT_THAT(seen, ElementsAreArray({"first\n"}));
  }
  orsa_test::WriteFile(release, "");
  {
    orsa_test::Watchdog watchdog("the command to end");
    command.join();
  }
  // The status line is kept back, as in the list form.
  EXPECT_THAT(seen, ElementsAreArray({"first\n", "second\n", "last\n"}));
}

TEST(CmdSystemStartTest, ShellThatCannotStartGivesMinusOneAndItsReasonIsLogged) {
  // No descriptor can be opened once the limit is 0, so there is no pipe for
  // the shell; no process can be made beyond a limit of 0 processes, for a
  // user other than root. Each in a child, so the test keeps its own.
  struct Case {
    const char* name;
    std::function<bool()> limit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no descriptor",
       [] {
         const rlimit none = {0, 0};
         return setrlimit(RLIMIT_NOFILE, &none) == 0;
       },
       "errno:24(Too many open files)"},
      {"no process",
       [] {
         const rlimit none = {0, 0};
         return (geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0)) &&
                setrlimit(RLIMIT_NPROC, &none) == 0;
       },
       "errno:11(Resource temporarily unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orsa_test::LogCapture log;
    // One run beforehand, into the same log, lets the undefined-behaviour
    // checker learn the logger's types while it can still open the pipe it
    // needs for that.
    std::deque<std::string> warm_up;
    ASSERT_EQ(0, LinuxUtils::cmd_system("true", warm_up));
    const int result = orsa_test::RunInChild([&] {
      signal(SIGCHLD, SIG_IGN);
      if (!c.limit()) return 2;
      std::deque<std::string> output_lines = {"stale"};
      if (LinuxUtils::cmd_system("true", output_lines) != -1 || !output_lines.empty()) return 1;
      return 0;
    });
    EXPECT_EQ(0, result);
    const std::vector<std::string> texts = orsa_test::ModuleTexts(log, "UTILS");
    EXPECT_THAT(texts, Contains("NULL == fpRead, " + c.reason));
  }
}

std::string OwnExecutable() {
  char text[4096] = {};
  EXPECT_GT(readlink("/proc/self/exe", text, sizeof(text) - 1), 0);
  return text;
}

TEST(GetPidOfSpecifiedProcessTest, OwnExecutableListsTheOwnPidAndNoNonProcessEntry) {
  const std::deque<int> pids = LinuxUtils::GetPidOfSpecifiedProcess(OwnExecutable());
  EXPECT_THAT(pids, Contains(getpid()));
  // "self" and "thread-self" also lead to this executable; read as numbers
  // they would show up as 0.
  EXPECT_THAT(pids, Not(Contains(0)));
}

TEST(GetPidOfSpecifiedProcessTest, OnlyTheExactLinkTextMatches) {
  const std::string own = OwnExecutable();
  // The empty path is what start-up passes when /proc/self/exe cannot be
  // read; it must not match kernel threads, whose links cannot be read either.
  for (const std::string& path : {own + "/", own + " ", own.substr(0, own.size() - 1),
                                  std::string(), std::string("/no/such/program")}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(LinuxUtils::GetPidOfSpecifiedProcess(path), IsEmpty());
  }
}

TEST(GetPidOfSpecifiedProcessTest, FindsAnotherProcessRunningTheGivenFile) {
  orsa_test::TempDir dir;
  const std::string program = dir.File("my sleeper");
  orsa_test::WriteFile(program, orsa_test::ReadFile("/bin/sleep"), 0755);

  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool found = orsa_test::WaitFor([&] {
    return LinuxUtils::GetPidOfSpecifiedProcess(program) == std::deque<int>{child};
  });
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(found);
}

// A process that waits for a line on its standard input, and then, when it
// has a next program, execs it. Killed and reaped when it goes.
class WaitingProcess {
 public:
  // Runs `program` -c `script` with its real, effective and saved uid (and
  // group) at `uid`.
  WaitingProcess(const std::string& program, const std::string& script, uid_t uid) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (dup2(input[0], 0) != 0) _exit(126);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                       setresuid(uid, uid, uid) != 0)) {
        _exit(126);
      }
      execl(program.c_str(), program.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);
    input_ = input[1];
  }
  ~WaitingProcess() {
    close(input_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  WaitingProcess(const WaitingProcess&) = delete;
  WaitingProcess& operator=(const WaitingProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Go() const { (void)!write(input_, "go\n", 3); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

std::string ExecutableOf(pid_t pid) {
  char text[4096] = {};
  return readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), text, sizeof(text) - 1) > 0
             ? text
             : "";
}

// The real reads, except that right after the first read of one process the
// process is let go and the read returns only once it has become what
// `becomes` says: the exec lands between two reads of the look-up.
class ExecBetweenReads : public ProcessReader {
 public:
  ExecBetweenReads(const WaitingProcess& process, std::function<bool()> becomes)
      : process_(process), becomes_(std::move(becomes)) {}

  long EffectiveUid(int pid, int process_dir) const override {
    const long uid = ProcessReader::EffectiveUid(pid, process_dir);
    AfterRead(pid);
    return uid;
  }
  bool ExecutableLink(int pid, int process_dir, std::string& text) const override {
    const bool read = ProcessReader::ExecutableLink(pid, process_dir, text);
    AfterRead(pid);
    return read;
  }
  bool held() const { return held_; }
  bool became() const { return became_; }

 private:
  void AfterRead(int pid) const {
    if (pid != process_.pid() || held_) return;
    held_ = true;
    process_.Go();
    became_ = orsa_test::WaitFor(becomes_);
  }

  const WaitingProcess& process_;
  const std::function<bool()> becomes_;
  mutable bool held_ = false;
  mutable bool became_ = false;
};

// What a process is before the look-up reads it, and what it makes of
// itself, by an exec, right after the look-up's first read of it.
struct RootLookupCase {
  const char* name;
  std::string program;  // a copy of the shell, in the case's folder
  uid_t uid;
  std::string then;     // the shell's command after its first line; "" waits on
  std::string exe_after;
  long uid_after;
  bool listed;
};

TEST(GetPidOfRootProcessTest, ListsOnlyWhatRunsTheProgramAsRootThroughoutTheLookUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
  orsa_test::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  struct statvfs mount;
  ASSERT_EQ(0, statvfs(dir.path().c_str(), &mount));
  if (mount.f_flag & ST_NOSUID) GTEST_SKIP() << dir.path() << " is mounted nosuid";
  const std::string shell = orsa_test::ReadFile("/bin/sh");
  const std::string program = dir.File("guardian");
  const std::string other = dir.File("other");
  // Stands for su waiting for a password: root while a user runs it.
  const std::string setuid_root = dir.File("setuid-root");
  orsa_test::WriteFile(program, shell, 0755);
  orsa_test::WriteFile(other, shell, 0755);
  orsa_test::WriteFile(setuid_root, orsa_test::ReadFile("/bin/sleep"), 0755);
  ASSERT_EQ(0, chmod(setuid_root.c_str(), 04755));
  const uid_t nobody = 65534;

  const std::vector<RootLookupCase> cases = {
      {"root runs the program", program, 0, "", program, 0, true},
      {"another user runs the program", program, nobody, "", program, nobody, false},
      // The copy's link is read while it runs the program, its uid once the
      // setuid program runs.
      {"another user's copy execs a setuid-root program", program, nobody,
       "exec " + QuoteForShell(setuid_root) + " 600", setuid_root, 0, false},
      // Its uid is read while root runs it, its link once it runs the copy.
      {"a root program execs another user's copy", other, 0,
       "exec setpriv --reuid=65534 --regid=65534 --clear-groups " + QuoteForShell(program) +
           " -c 'read x'",
       program, nobody, false},
  };
  for (const RootLookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitingProcess process(c.program, "read x; " + (c.then.empty() ? "read x" : c.then),
                                 c.uid);
    ASSERT_TRUE(orsa_test::WaitFor([&] {
      return ExecutableOf(process.pid()) == c.program &&
             LinuxUtils::GetEffectiveUidOfProcess(process.pid()) == static_cast<long>(c.uid);
    })) << "the process did not start";
    const ExecBetweenReads reader(process, [&] {
      return ExecutableOf(process.pid()) == c.exe_after &&
             LinuxUtils::GetEffectiveUidOfProcess(process.pid()) == c.uid_after;
    });

    const std::deque<int> pids = LinuxUtils::GetPidOfRootProcess(program, reader);

    ASSERT_TRUE(reader.held()) << "the process was never read";
    ASSERT_TRUE(reader.became()) << "the process did not exec in time";
    EXPECT_EQ(c.listed ? std::deque<int>{process.pid()} : std::deque<int>(), pids);
  }
}

TEST(GetEffectiveUidOfProcessTest, OwnProcessGivesItsEffectiveUid) {
  EXPECT_EQ(static_cast<long>(geteuid()), LinuxUtils::GetEffectiveUidOfProcess(getpid()));
}

// The real and effective uid a child takes before it is looked at.
struct UidCase {
  const char* name;
  uid_t real;
  uid_t effective;
};

TEST(GetEffectiveUidOfProcessTest, AnotherProcessGivesItsEffectiveNotItsRealUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const UidCase cases[] = {
      {"nobody throughout", 65534, 65534},
      {"root running as nobody", 0, 65534},
      {"nobody running as root", 65534, 0},
  };
  for (const UidCase& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      if (setresuid(c.real, c.effective, 0) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool changed = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    const long uid = LinuxUtils::GetEffectiveUidOfProcess(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(changed) << "the child could not change its uids";
    EXPECT_EQ(static_cast<long>(c.effective), uid);
  }
}

TEST(GetEffectiveUidOfProcessTest, ProcessThatIsGoneGivesMinusOne) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) _exit(0);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  EXPECT_EQ(-1, LinuxUtils::GetEffectiveUidOfProcess(child));
  EXPECT_EQ(-1, LinuxUtils::GetEffectiveUidOfProcess(-1));
}

TEST(GetMyExecutableFolderTest, IsTheFolderOfTheTestProgram) {
  EXPECT_EQ(ORSA_TEST_BINARY_DIR, LinuxUtils::GetMyExecutableFolder());
}

struct VersionCase {
  const char* name;
  std::string content;
  std::string version;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class GetVersionInfoTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(GetVersionInfoTest, ReadsTheFirstWordOfFourToTwentyCharacters) {
  orsa_test::TempDir dir;
  const std::string file = dir.File(".version");
  orsa_test::WriteFile(file, GetParam().content);
  EXPECT_EQ(GetParam().version, LinuxUtils::GetVersionInfo(file));
}

INSTANTIATE_TEST_SUITE_P(
    Words, GetVersionInfoTest,
    ::testing::Values(VersionCase{"WithNewline", "1.2.3\n", "1.2.3"},
                      VersionCase{"ThreeCharacters", "1.0", ""},
                      VersionCase{"FourCharacters", "1.01", "1.01"},
                      VersionCase{"TwentyCharacters", std::string(20, '7') + "\n",
                                  std::string(20, '7')},
                      VersionCase{"TwentyOneCharacters", std::string(21, '7'), ""},
                      VersionCase{"HugeWord", std::string(1 << 20, '7'), ""},
                      VersionCase{"LeadingBlanksAndNewlines", "  \n\n\t 2.0.1 build 7\n", "2.0.1"},
                      VersionCase{"OnlyTheFirstWord", "v1.2-rc1\tsecond", "v1.2-rc1"},
                      VersionCase{"Empty", "", ""},
                      VersionCase{"OnlyWhiteSpace", " \n \n", ""}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST(GetVersionInfoMissingTest, MissingFileOrFolderGivesTheEmptyString) {
  orsa_test::TempDir dir;
  EXPECT_EQ("", LinuxUtils::GetVersionInfo(dir.File("absent")));
  EXPECT_EQ("", LinuxUtils::GetVersionInfo(dir.path()));
}

}  // namespace
}  // namespace utils
}  // namespace orsa
}  // namespace zanko
