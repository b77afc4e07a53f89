/*
 * Runs AppInstaller against packages that are tiny shell scripts appending their $0, argument
 * count and arguments as NUL-ended fields to a runs file. Other tests use a runner lambda that
 * only records the command strings it gets. The fixture ignores SIGCHLD, captures the log and
 * works in a temporary folder; its helpers turn the runs file, the events file and the UTILS and
 * TEST log records back into values to compare. Tests cover the install or remove word, shell
 * quoting, refused paths, stopping a task at the first failure, the exact log sequence, the pre-
 * and post-install callbacks and the release of a package's section on every exit. The last group
 * starts installs on std::async threads and holds packages in a fifo read to see which installs
 * wait for each other.
 */
#include "zanko/orsa/utils/AppInstaller.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/IgnoredSigchld.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"
#include "zanko/orsa/utils/ShellQuote.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace utils {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using zanko::utils::Logger;

// One run of a package: the path it was started as ($0) and its arguments.
struct PackageRun {
  // The path is exactly the $0 the shell saw, so it shows how the package was started.
  std::string path;
  std::vector<std::string> args;
  // Equality is used by ElementsAre; the PrintTo below makes a mismatch readable.
  bool operator==(const PackageRun& other) const { return path == other.path && args == other.args; }
};

// Each part is printed between single quotes, so blanks and empty arguments stay visible in a
// failure message.
void PrintTo(const PackageRun& run, std::ostream* os) {
  *os << "'" << run.path << "'";
  for (const std::string& arg : run.args) *os << " '" << arg << "'";
}

// The installer as the daemon runs it (SIGCHLD ignored), with packages that
// are small shell scripts recording each run in a file.
class AppInstallerTest : public ::testing::Test {
 protected:
  // runs_ and events_ are built from dir_, which works only because dir_ is declared before them.
  AppInstallerTest() : runs_(dir_.File("runs")), events_(dir_.File("events")) {
    // Packages go into their own subfolder, apart from the runs and events files.
    EXPECT_EQ(0, mkdir(dir_.File("pkgs").c_str(), 0755));
  }

  // A package file (not executable: the installer must make it so) that
  // records its path and arguments, then runs `body`.
  std::string Package(const std::string& name, const std::string& body = "exit 0\n") {
    // The runs file path is placed in single quotes inside the script, so the script can reach it
    // even if the path holds blanks.
    const std::string path = dir_.File("pkgs/" + name);
    // printf repeats its format for each value, so the script writes $0, then $#, then each
    // argument, each ended by a NUL byte. A NUL cannot occur in an argument, so every value comes
    // back intact.
    orsa_test::WriteFile(path,
                         "#!/bin/sh\n"
                         "printf '%s\\000' \"$0\" \"$#\" \"$@\" >> '" + runs_ + "'\n" + body,
                         0644);
    // The mode is 0644, so the package runs only if the installer's chmod has worked.
    return path;
  }

  std::vector<PackageRun> Runs() const {
    // For a run of "/p" with "install", the file holds "/p\0" "1\0" "install\0". That splits into
    // the fields {"/p", "1", "install"}, which give one PackageRun{"/p", {"install"}}.
    const std::string text = orsa_test::ReadFile(runs_);
    std::vector<std::string> fields;
    for (std::string::size_type at = 0; at < text.size();) {
      const std::string::size_type end = text.find('\0', at);
      fields.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::vector<PackageRun> runs;
    // A run needs at least its path and its count. fields.at throws if the count promises more
    // arguments than the file holds.
    for (std::size_t i = 0; i + 1 < fields.size();) {
      PackageRun run{fields[i], {}};
      const std::size_t count = std::stoul(fields[i + 1]);
      for (std::size_t k = 0; k < count; ++k) run.args.push_back(fields.at(i + 2 + k));
      runs.push_back(run);
      // Skipping the path, the count and `count` arguments lands on the next run's path.
      i += 2 + count;
    }
    return runs;
  }

  // The events file gets one line per "start" or "end" written by BlockingBody.
  std::vector<std::string> Events() const { return orsa_test::ReadLines(events_); }

  // "LEVEL text" of the installer's records, "TEST text" of the test's own.
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    for (const orsa_test::LogRecord& record : orsa_test::ReadLogRecords(log_)) {
      // Records of other modules are dropped, so only the installer's own records and the test's
      // callback notes are compared.
      if (record.module == "UTILS") records.push_back(record.level + " " + record.text);
      if (record.module == "TEST") records.push_back("TEST " + record.text);
    }
    return records;
  }

  bool Logged(const std::string& level_and_text) const {
    const std::vector<std::string> records = Records();
    // The match is on the whole "LEVEL text" string, not on a part of it.
    return std::find(records.begin(), records.end(), level_and_text) != records.end();
  }

  static bool IsExecutable(const std::string& path) {
    struct stat info;
    // All three execute bits must be set, as "chmod a+x" sets them.
    return stat(path.c_str(), &info) == 0 && (info.st_mode & 0111) == 0111;
  }

  // Callbacks that note each call and log it, so that the log shows where
  // they ran.
  void RegisterRecordingCallbacks(AppInstaller& installer) {
    // Registering again replaces both callbacks; the tests below rely on this.
    installer.RegisterInstallEventCallback(
        [this](const std::string& app, int n) { return Note("pre", app, n); },
        [this](const std::string& app, int n) { return Note("post", app, n); });
  }
  int Note(const std::string& which, const std::string& app, int n) {
    const std::string call = which + " " + app + " " + std::to_string(n);
    // The note is logged under TEST so that its place among the installer's records shows when the
    // callback ran.
    ZLOG(Logger::INFO, "TEST", call);
    // Installs run on std::async threads in some tests, so calls_ is only touched under
    // calls_mutex_.
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back(call);
    return 7;  // ignored by the installer
  }
  // A copy is returned under the lock, so the caller never reads calls_ while a callback appends
  // to it.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return calls_;
  }

  static InstallTask TaskOf(const std::vector<InstallItem>& items, bool reboot = false) {
    InstallTask task;
    task.items.assign(items.begin(), items.end());
    task.reboot_after_installation = reboot;
    return task;
  }
  // An empty appname makes an unnamed package; the tests show that such a package gets no
  // callbacks. Flag 0 means "install".
  static InstallItem Item(const std::string& path, const std::string& app = "",
                          std::int32_t flag = 0) {
    InstallItem item;
    item.install_package = path;
    item.appname = app;
    item.version = "1.0";
    item.flag = flag;
    return item;
  }

  // This member comes first, so SIGCHLD is already ignored before any member or test starts a
  // child process.
  orsa_test::IgnoredSigchld ignored_sigchld_;
  orsa_test::LogCapture log_;  // set before the test's threads start
  orsa_test::TempDir dir_;
  const std::string runs_;
  const std::string events_;
  std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  // The installer is built last, after the log capture it writes into. It has no package folder,
  // so every absolute path is admitted.
  AppInstaller installer_;
};

struct FlagCase {
  std::int32_t flag;
  const char* word;
};

TEST_F(AppInstallerTest, PackageRunsWithItsPathAndTheWordOfBit0x10) {
  // Only bit 0x10 picks the word. 0x11 has it and gives remove, 0x20 lacks it and gives install,
  // -1 has every bit set and gives remove, and 0x7fffffef is every bit but 0x10 and gives install.
  const FlagCase cases[] = {{0, "install"},     {0x01, "install"}, {0x20, "install"},
                            {0x10, "remove"},   {0x11, "remove"},  {-1, "remove"},
                            {0x7fffffef, "install"}};
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.flag);
    // Each flag gets its own package. The runs file is removed first, so only this run is seen.
    const std::string package = Package("pkg" + std::to_string(c.flag));
    std::remove(runs_.c_str());

    EXPECT_EQ(AppInstaller::kInstalled, installer_.DoInstall(Item(package, "", c.flag)));
    EXPECT_THAT(Runs(), ElementsAre(PackageRun{package, {c.word}}));
  }
}

// The runner records each command and reports 0 without running anything, so the exact command
// strings can be compared.
TEST_F(AppInstallerTest, CommandLinesQuoteThePathAndEndInABlank) {
  std::vector<std::string> commands;
  AppInstaller installer("", [&](const std::string& command, const LinuxUtils::OutputLineSink&) {
    commands.push_back(command);
    return 0;
  });
  EXPECT_EQ(AppInstaller::kInstalled, installer.DoInstall(Item("/opt/p/pkg.bin")));
  EXPECT_EQ(AppInstaller::kInstalled, installer.DoInstall(Item("/opt/p/pkg.bin", "", 0x10)));
  // chmod gets "--" and the double-quoted path. The run line is the quoted path, two blanks, the
  // word and one trailing blank.
  EXPECT_THAT(commands, ElementsAre("chmod a+x -- \"/opt/p/pkg.bin\"",
                                    "\"/opt/p/pkg.bin\"  install ",
                                    "chmod a+x -- \"/opt/p/pkg.bin\"",
                                    "\"/opt/p/pkg.bin\"  remove "));
}

// Whatever a path holds, the package runs as exactly that path, and nothing
// else runs: an injected command would leave "pwned" in the working folder.
TEST_F(AppInstallerTest, AnyPathIsOneShellWordInChmodAndRun) {
  // Several names would create "pwned" if the shell expanded or split them. Others hold a quote, a
  // backslash, a newline or a leading dash.
  const std::string names[] = {
      "with blank",      "dq\"inside",        "dollar$HOME",     "$(touch pwned)",
      "`touch pwned`",   "back\\slash",       "trailing\\",      "new\nline",
      "semi;touch pwned;x", "star*",          "single'quote",    "a&touch pwned|b",
      "#hash",           "\\\"$(touch pwned)\\\"",                "-dash",
  };
  // A fresh working folder catches any injected "touch pwned", and nothing is left behind in the
  // real working folder.
  orsa_test::TempDir work;
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
  ASSERT_EQ(0, chdir(work.path().c_str()));

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string package = Package(name);
    std::remove(runs_.c_str());

    // Execute's result counts the installed packages, here 1 for a one-item task.
    EXPECT_EQ(1, installer_.Execute(TaskOf({Item(package)})));
    // The package became executable, so chmod reached the real file under its odd name.
    EXPECT_TRUE(IsExecutable(package));
    EXPECT_THAT(Runs(), ElementsAre(PackageRun{package, {"install"}}));
  }
  // The old working folder is restored before the check, so later tests run where they expect.
  EXPECT_EQ(0, chdir(previous));
  EXPECT_NE(0, access(work.File("pwned").c_str(), F_OK));
}

// A bare name runs whatever PATH finds ("shutdown"), and chmod would change a
// file of the working folder: a path that is not absolute runs nothing.
TEST_F(AppInstallerTest, PathThatIsNotAbsoluteIsRefusedAndNothingRuns) {
  std::vector<std::string> commands;
  AppInstaller installer("", [&](const std::string& command, const LinuxUtils::OutputLineSink&) {
    commands.push_back(command);
    return 0;
  });
  RegisterRecordingCallbacks(installer);
  // The list holds a bare name, relative paths, a name that looks like an option, an empty path, a
  // leading blank and an embedded newline. None of them starts with '/'.
  const std::string paths[] = {"shutdown", "pk-rel", "./pkg", "sub/pkg", "--reference=x",
                               "", " /opt/p/pkg", "rel\nforged"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(AppInstaller::kInstallRefused, installer.DoInstall(Item(path, "agent")));
    // A refused first item ends the task with 0, and the absolute path after it is never run
    // either.
    EXPECT_EQ(0, installer.Execute(TaskOf({Item(path, "agent"), Item("/opt/p/next")})));
    // The path is escaped in the log, so "rel\nforged" cannot start a record of its own.
    EXPECT_TRUE(Logged("ERROR package path is not absolute. refused to install:" +
                       zanko::utils::EscapeForLog(path)));
  }
  // Nothing was run, not even chmod, and no callback was called, although the items are named
  // "agent".
  EXPECT_THAT(commands, IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
}

struct FailureCase {
  const char* name;
  // The body decides how the second package fails; the first and third packages always succeed.
  std::string body;  // of the second package
};

// PrintTo shows the case name in failure messages.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AppInstallerFailureTest : public AppInstallerTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AppInstallerFailureTest, TaskStopsAtTheFirstFailedPackage) {
  const std::string first = Package("first");
  const std::string second = Package("second", GetParam().body);
  const std::string third = Package("third");

  // Execute returns 1: the first package installed, then the task stopped at the second.
  EXPECT_EQ(1, installer_.Execute(TaskOf({Item(first), Item(second), Item(third)})));
  EXPECT_THAT(Runs(), ElementsAre(PackageRun{first, {"install"}}, PackageRun{second, {"install"}}));
  // The third package was never made executable, so the task stopped before touching it.
  EXPECT_FALSE(IsExecutable(third));
  // The failure is logged with the quoted command, including its double blank and trailing blank.
  EXPECT_TRUE(Logged("INFO the return code of executing " + QuoteForShell(second) +
                     "  install  is NOT 0!!"));
  // The section of the failed package was released.
  EXPECT_FALSE(installer_.ReleaseInstallPackageSection(second));
}

// The name generator turns each case name into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Failures, AppInstallerFailureTest,
    ::testing::Values(FailureCase{"Exit1", "exit 1\n"}, FailureCase{"Exit255", "exit 255\n"},
                      FailureCase{"OutputThenExit2", "echo partial\nexit 2\n"},
                      // The shell running the package dies before it can print
                      // the status: the runner's result is negative.
                      FailureCase{"ShellKilled", "kill -KILL $PPID\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Where the kernel gives no pidfd, a command ends with its output: the chmod
// and the package still run and give their status.
TEST_F(AppInstallerTest, WithoutAPidfdPackagesAreMadeExecutableRunAndJudgedAsBefore) {
  AppInstaller installer("", [](const std::string& command,
                                const LinuxUtils::OutputLineSink& sink) {
    // kPidfdWithheld makes cmd_system behave as on a kernel without a pidfd, running the real
    // commands.
    return LinuxUtils::cmd_system(command, sink, LinuxUtils::ShellEnd::kPidfdWithheld);
  });
  const std::string good = Package("good", "echo fine\nexit 0\n");
  const std::string bad = Package("bad", "exit 3\n");
  const std::string never = Package("never");
  EXPECT_EQ(1, installer.Execute(TaskOf({Item(good), Item(bad), Item(never)})));
  EXPECT_THAT(Runs(), ElementsAre(PackageRun{good, {"install"}}, PackageRun{bad, {"install"}}));
  EXPECT_TRUE(IsExecutable(good));
  EXPECT_TRUE(IsExecutable(bad));
  // The package after the failure was not chmodded, just as when a pidfd is given.
  EXPECT_FALSE(IsExecutable(never));
  // The package's output still reaches the log at INFO.
  EXPECT_TRUE(Logged("INFO fine"));
}

TEST_F(AppInstallerTest, MissingPackageFails) {
  const std::string after = Package("after");
  const std::string absent = dir_.File("pkgs/absent");
  // A missing file is a failure (kInstallFailed), not a refusal.
  EXPECT_EQ(AppInstaller::kInstallFailed, installer_.DoInstall(Item(absent)));
  // The failure stops the task, so the package after it never runs.
  EXPECT_EQ(0, installer_.Execute(TaskOf({Item(absent), Item(after)})));
  EXPECT_THAT(Runs(), IsEmpty());
}

TEST_F(AppInstallerTest, EmptyTaskInstallsNothingAndLogsOnlyEnter) {
  EXPECT_EQ(0, installer_.Execute(InstallTask()));
  // Because of ElementsAre, the empty task leaves no other UTILS record than "DETAIL enter".
  EXPECT_THAT(Records(), ElementsAre("DETAIL enter"));
}

TEST_F(AppInstallerTest, NamedPackageLogsEveryStepWithCallbacksOutsideTheSection) {
  // The blank in the name makes QuoteForShell matter in every command string below.
  const std::string package = Package("agent pkg", "echo hello\n");
  const std::string command = QuoteForShell(package) + "  install ";
  RegisterRecordingCallbacks(installer_);
  // Records logged before Execute are cut off below, so only this install's records are compared.
  const std::vector<std::string> before = Records();

  EXPECT_EQ(1, installer_.Execute(TaskOf({Item(package, "agent")})));

  std::vector<std::string> records = Records();
  records.erase(records.begin(), records.begin() + before.size());
  // The whole sequence is fixed. The pre note comes after "preinstall" and before the run starts,
  // and the section is erased before "postinstall" and the post note.
  EXPECT_THAT(records,
              ElementsAreArray(std::vector<std::string>{
                  "DETAIL enter",
                  "DETAIL [AppInstaller::Execute]",
                  "INFO install_package:" + package,
                  "INFO [DoInstall]item.appname:agent,item.version:1.0,item.flag:0",
                  "INFO the command returncode string >> command exit code is:0",
                  "INFO the return code for chmod a+x -- " + QuoteForShell(package) + " is:0",
                  "INFO \n[Install]cmd:" + command,
                  "INFO install_package:" + package + "\n,my_folder:",
                  "INFO preinstall:agent",
                  "TEST pre agent 0",
                  "INFO Start to run:" + command,
                  "INFO install_package:" + package,
                  "DETAIL enter",
                  "INFO no need to wait",
                  "DETAIL exit",
                  "INFO result output of running " + command + ":",
                  "INFO hello",
                  "INFO ",
                  "INFO the command returncode string >> command exit code is:0",
                  "INFO the return code for " + command + " is:0",
                  "INFO install_package:" + package,
                  "DETAIL enter",
                  "INFO no one waiting, so erase record for " + package,
                  "DETAIL exit",
                  "INFO postinstall:agent",
                  "TEST post agent 0",
                  "DETAIL exit",
              }));
}

// A package's output is its own text: escaped like every other outside text,
// so that it cannot end the record and forge another.
TEST_F(AppInstallerTest, OutputLinesAreLoggedEscaped) {
  // The output holds an escape byte, a carriage return and a newline, followed by text that looks
  // like a log record header.
  const std::string package =
      Package("talker", "printf 'red \\033[31m\\r\\nThu, 01 Jan 2026 UTILS forged\\n'\n");
  EXPECT_EQ(AppInstaller::kInstalled, installer_.DoInstall(Item(package)));
  const std::vector<std::string> records = Records();
  const auto header = std::find(records.begin(), records.end(),
                                "INFO result output of running " + QuoteForShell(package) +
                                    "  install :");
  // The header is the record logged just before the output lines.
  ASSERT_NE(records.end(), header);
  // At most three records after the header are taken, with std::min keeping the slice inside the
  // vector. The escape byte appears as \x1b and the carriage return as \r. The newline only starts
  // the next output line, which stays the text of an INFO record.
  EXPECT_THAT(std::vector<std::string>(header + 1, std::min(header + 4, records.end())),
              ElementsAre("INFO red \\x1b[31m\\r", "INFO Thu, 01 Jan 2026 UTILS forged",
                          "INFO "));
}

TEST_F(AppInstallerTest, FailedNamedPackageStillReleasesItsSectionBeforeThePostCallback) {
  // Both an ordinary failure and a shell killed before it reports a status are checked.
  for (const std::string body : {"exit 1\n", "kill -KILL $PPID\n"}) {
    SCOPED_TRACE(body);
    const std::string package = Package("failing", body);
    // Registering again on each pass replaces the callbacks; it does not add a second pair.
    RegisterRecordingCallbacks(installer_);
    const std::size_t before = Records().size();

    EXPECT_EQ(AppInstaller::kInstallFailed, installer_.DoInstall(Item(package, "agent")));

    const std::vector<std::string> records = Records();
    const std::vector<std::string> mine(records.begin() + before, records.end());
    // at() gives a record's index in `mine`, or mine.size() when it is absent.
    const auto at = [&](const std::string& text) {
      return std::find(mine.begin(), mine.end(), text) - mine.begin();
    };
    const auto not0 = at("INFO the return code of executing " + QuoteForShell(package) +
                         "  install  is NOT 0!!");
    const auto erased = at("INFO no one waiting, so erase record for " + package);
    const auto post = at("TEST post agent 0");
    // The chain of checks proves the order: failure logged, then section erased, then post
    // callback.
    EXPECT_LT(not0, erased);
    EXPECT_LT(erased, post);
    // Comparing with mine.size() proves that the post callback record was found at all.
    EXPECT_LT(post, static_cast<long>(mine.size()));
  }
}

TEST_F(AppInstallerTest, CallbacksAreThoseLastRegisteredAndNoneBeforeRegistration) {
  const std::string package = Package("pkg");
  // No callbacks are registered yet, so a named package installs without any pre or post record.
  EXPECT_EQ(AppInstaller::kInstalled, installer_.DoInstall(Item(package, "agent")));
  EXPECT_FALSE(Logged("INFO preinstall:agent"));
  EXPECT_FALSE(Logged("INFO postinstall:agent"));

  std::vector<std::string> dropped;
  installer_.RegisterInstallEventCallback(
      [&](const std::string& app, int) { dropped.push_back("pre " + app); return 0; },
      [&](const std::string& app, int) { dropped.push_back("post " + app); return 0; });
  // This second registration replaces the first pair, so `dropped` must stay empty.
  RegisterRecordingCallbacks(installer_);
  EXPECT_EQ(AppInstaller::kInstalled, installer_.DoInstall(Item(package, "agent")));
  // The unnamed package gets no callbacks, so only one pre and post pair is noted.
  EXPECT_EQ(AppInstaller::kInstalled, installer_.DoInstall(Item(package)));

  EXPECT_THAT(dropped, IsEmpty());
  EXPECT_THAT(Calls(), ElementsAre("pre agent 0", "post agent 0"));
}

TEST_F(AppInstallerTest, EmptyCallbacksAreSkipped) {
  // Default-constructed std::function callbacks are empty. The installer must skip them and not
  // call them.
  installer_.RegisterInstallEventCallback(InstallEventCallback(), InstallEventCallback());
  EXPECT_EQ(AppInstaller::kInstalled, installer_.DoInstall(Item(Package("pkg"), "agent")));
  // Skipping the empty callbacks also leaves out the "preinstall" record.
  EXPECT_FALSE(Logged("INFO preinstall:agent"));
}

struct RebootCase {
  const char* name;
  // `reboot` is the task's wish to reboot; `fails` makes the last package exit with 1.
  bool reboot;
  bool fails;
  bool successful_record;
};

void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

class AppInstallerRebootTest : public AppInstallerTest,
                               public ::testing::WithParamInterface<RebootCase> {};

TEST_P(AppInstallerRebootTest, RebootWishIsOnlyLoggedWhenEverythingInstalled) {
  const RebootCase& c = GetParam();
  const std::string last = Package("last", c.fails ? "exit 1\n" : "exit 0\n");
  // Execute returns 2 when both packages install, and 1 when the last one fails.
  EXPECT_EQ(c.fails ? 1 : 2,
            installer_.Execute(TaskOf({Item(Package("first")), Item(last)}, c.reboot)));
  // "SUCCESSFUL" is logged only when the wish is set and every package installed.
  EXPECT_EQ(c.successful_record, Logged("DETAIL SUCCESSFUL "));
  // "exit" is logged in every case, failure included.
  EXPECT_TRUE(Logged("DETAIL exit"));
}

INSTANTIATE_TEST_SUITE_P(
    Wishes, AppInstallerRebootTest,
    ::testing::Values(RebootCase{"AllInstalledWithReboot", true, false, true},
                      RebootCase{"AllInstalledWithoutReboot", false, false, false},
                      RebootCase{"FailedWithReboot", true, true, false}),
    [](const ::testing::TestParamInfo<RebootCase>& info) { return info.param.name; });

struct FolderCase {
  std::string folder;
  std::string path;
  bool admitted;
};

// A folder of "/opt/app/bin" gives the prefix "/opt/app", so "/opt/apple" passes but "/opt" and
// "/tmp/opt/app/pkg" do not. A folder with no slash is used whole as the prefix, and an empty
// folder admits every path, even an empty one.
TEST(AppInstallerFolderTest, PathIsAdmittedWhenItBeginsWithTheFolderUpToItsLastSlash) {
  const FolderCase cases[] = {
      {"", "/any/where", true},
      {"", "", true},
      {"/opt/app/bin", "/opt/app/pkg", true},
      {"/opt/app/bin", "/opt/apple", true},  // text, not path components
      {"/opt/app/bin", "/tmp/pkg", false},
      {"/opt/app/bin", "/tmp/opt/app/pkg", false},  // the folder further in does not count
      {"/opt/app/bin", "/opt", false},
      {"/opt/app/bin", "", false},
      {"noslash", "noslash-pkg", true},
      {"noslash", "other", false},
  };
  for (const FolderCase& c : cases) {
    // A fresh capture for each case holds only this check's record.
    orsa_test::LogCapture log;
    AppInstaller installer(c.folder);
    EXPECT_EQ(c.admitted, installer.CheckPackageDir(c.path)) << c.folder << " " << c.path;
    // Each check logs exactly one UTILS record naming the path and the folder.
    EXPECT_THAT(orsa_test::ModuleTexts(log, "UTILS"),
                ElementsAre("install_package:" + c.path + "\n,my_folder:" + c.folder));
  }
}

TEST_F(AppInstallerTest, RefusedPackageIsNeitherRunNorCalledBack) {
  // The packages live in the temporary folder, outside "/opt/app", so every one of them is
  // refused.
  AppInstaller installer("/opt/app/bin");
  RegisterRecordingCallbacks(installer);
  const std::string package = Package("pkg");

  // The refusal stops the task with 0, so "next" does not run either.
  EXPECT_EQ(0, installer.Execute(TaskOf({Item(package, "agent"), Item(Package("next"))})));
  EXPECT_EQ(AppInstaller::kInstallRefused, installer.DoInstall(Item(package, "agent")));
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
  // A refusal for the folder is a WARNING, while a refusal for a relative path is an ERROR.
  EXPECT_TRUE(Logged("WARNING package full path is UNEXPECTED. refused to install:" + package));
  EXPECT_FALSE(Logged("INFO Start to run:" + QuoteForShell(package) + "  install "));
}

TEST_F(AppInstallerTest, ExceptionOfTheRunReleasesTheSectionAndResumes) {
  AppInstaller installer("", [](const std::string& command, const LinuxUtils::OutputLineSink&) {
    // rfind(…, 0) == 0 is a starts-with test: chmod succeeds and only the package run throws.
    if (command.rfind("chmod ", 0) == 0) return 0;
    throw std::runtime_error("no more processes");
  });
  RegisterRecordingCallbacks(installer);

  // The runner's exception leaves Execute, yet the post callback still runs and the section is
  // released.
  EXPECT_THROW(installer.Execute(TaskOf({Item("/opt/p/pkg.bin", "agent")})),
               std::runtime_error);
  EXPECT_THAT(Calls(), ElementsAre("pre agent 0", "post agent 0"));
  EXPECT_FALSE(installer.ReleaseInstallPackageSection("/opt/p/pkg.bin"));
}

TEST_F(AppInstallerTest, ExceptionOfThePreCallbackLeavesBeforeTheSectionAndFreesTheCallbacks) {
  std::vector<std::string> commands;
  AppInstaller installer("", [&](const std::string& command, const LinuxUtils::OutputLineSink&) {
    commands.push_back(command);
    return 0;
  });
  installer.RegisterInstallEventCallback(
      [](const std::string&, int) -> int { throw std::logic_error("pause failed"); },
      [this](const std::string& app, int n) { return Note("post", app, n); });

  // The exception from the pre callback leaves Execute after chmod. The package never runs and the
  // post callback is never called.
  EXPECT_THROW(installer.Execute(TaskOf({Item("/opt/p/pkg.bin", "agent")})), std::logic_error);
  EXPECT_THAT(commands, ElementsAre("chmod a+x -- \"/opt/p/pkg.bin\""));
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_FALSE(Logged("INFO Start to run:\"/opt/p/pkg.bin\"  install "));

  // The callback mutex was given back: registering again does not block.
  RegisterRecordingCallbacks(installer);
  // The same installer installs again normally afterwards.
  EXPECT_EQ(AppInstaller::kInstalled, installer.DoInstall(Item("/opt/p/pkg.bin", "agent")));
  EXPECT_THAT(Calls(), ElementsAre("pre agent 0", "post agent 0"));
}

TEST_F(AppInstallerTest, NegativeRunnerStatusFailsThePackageAndStillResumes) {
  AppInstaller installer("", [](const std::string& command, const LinuxUtils::OutputLineSink&) {
    // A negative status stands for a run whose status could not be read; it fails the package like
    // a nonzero exit.
    return command.rfind("chmod ", 0) == 0 ? 0 : -1;
  });
  RegisterRecordingCallbacks(installer);
  EXPECT_EQ(AppInstaller::kInstallFailed, installer.DoInstall(Item("/opt/p/pkg.bin", "agent")));
  EXPECT_THAT(Calls(), ElementsAre("pre agent 0", "post agent 0"));
  // False here means there was no section left to release for the path.
  EXPECT_FALSE(installer.ReleaseInstallPackageSection("/opt/p/pkg.bin"));
}

// --- several installs at once ---------------------------------------------

// Lets a package blocked in `read < fifo` go on, if one reads it now.
bool TryLetGo(const std::string& fifo) {
  // Opening a fifo for writing with O_NONBLOCK fails at once while no reader has it open, so this
  // never blocks on a package that is not yet waiting.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  // The package may have read an earlier "go" and closed the fifo since our
  // open: the write then fails, where SIGPIPE would end the whole test.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // The previous SIGPIPE disposition is saved here and restored right after the write.
  sigaction(SIGPIPE, &ignore, &previous);
  const bool written = write(fd, "go\n", 3) == 3;
  sigaction(SIGPIPE, &previous, nullptr);
  close(fd);
  return written;
}

// Lets a package blocked in `read < fifo` go on; waits (bounded) for it to
// open the fifo.
bool LetGo(const std::string& fifo) {
  // It retries within the bound of WaitFor until the package has opened the fifo for reading.
  return orsa_test::WaitFor([&] { return TryLetGo(fifo); });
}

// Lets every blocked package go until all installs have returned (bounded),
// so that a failed expectation never leaves the test waiting for ever.
void Drain(const std::vector<std::string>& fifos, const std::vector<std::future<int>*>& installs) {
  // Each round offers "go" on every fifo, then checks every future with a zero wait.
  orsa_test::WaitFor([&] {
    for (const std::string& fifo : fifos) TryLetGo(fifo);
    return std::all_of(installs.begin(), installs.end(), [](std::future<int>* install) {
      return install->wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
  });
}

std::string BlockingBody(const std::string& events, const std::string& fifo,
                         const std::string& tag) {
  // The read's input redirection blocks until a writer opens the fifo, so the "end" line is
  // written only after TryLetGo.
  return "echo 'start " + tag + "' >> '" + events + "'\n" + "read line < '" + fifo + "'\n" +
         "echo 'end " + tag + "' >> '" + events + "'\n";
}

TEST_F(AppInstallerTest, TwoInstallsOfOnePathRunOneAfterTheOther) {
  const std::string fifo = dir_.File("go");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string package = Package("pkg", BlockingBody(events_, fifo, "pkg"));

  std::future<int> first = std::async(
      std::launch::async, [&] { return installer_.Execute(TaskOf({Item(package)})); });
  // One event means the first package has started and is now blocked.
  EXPECT_TRUE(orsa_test::WaitFor([&] { return Events().size() == 1; }));
  std::future<int> second = std::async(
      std::launch::async, [&] { return installer_.Execute(TaskOf({Item(package)})); });
  // The second install waits for the section while the first package runs.
  EXPECT_TRUE(orsa_test::WaitFor([&] { return Logged("INFO wait and cur number:2"); }));
  // The second package has not started while the first is blocked.
  EXPECT_THAT(Events(), ElementsAre("start pkg"));

  EXPECT_TRUE(LetGo(fifo));
  // Three events ("start", "end", "start") mean the first package ended and only then did the
  // second begin.
  EXPECT_TRUE(orsa_test::WaitFor([&] { return Events().size() == 3; }));
  EXPECT_TRUE(LetGo(fifo));
  // Drain releases any package still blocked, so the get() calls below cannot hang.
  Drain({fifo}, {&first, &second});
  // The watchdog bounds the get() calls.
  orsa_test::Watchdog watchdog("the installs to return");
  EXPECT_EQ(1, first.get());
  EXPECT_EQ(1, second.get());
  // The two runs do not interleave: start and end, then start and end.
  EXPECT_THAT(Events(), ElementsAre("start pkg", "end pkg", "start pkg", "end pkg"));
}

TEST_F(AppInstallerTest, InstallsOfDifferentPathsRunSideBySide) {
  const std::string fifo_a = dir_.File("go-a");
  const std::string fifo_b = dir_.File("go-b");
  ASSERT_EQ(0, mkfifo(fifo_a.c_str(), 0600));
  ASSERT_EQ(0, mkfifo(fifo_b.c_str(), 0600));
  const std::string a = Package("a", BlockingBody(events_, fifo_a, "a"));
  const std::string b = Package("b", BlockingBody(events_, fifo_b, "b"));

  std::future<int> first = std::async(
      std::launch::async, [&] { return installer_.Execute(TaskOf({Item(a, "agent")})); });
  std::future<int> second = std::async(
      std::launch::async, [&] { return installer_.Execute(TaskOf({Item(b, "agent")})); });
  // Neither package can end before the test lets it: both started means both
  // ran at once.
  EXPECT_TRUE(orsa_test::WaitFor([&] { return Events().size() == 2; }));
  // The packages start in either order.
  EXPECT_THAT(Events(), ::testing::UnorderedElementsAre("start a", "start b"));

  EXPECT_TRUE(LetGo(fifo_a));
  EXPECT_TRUE(LetGo(fifo_b));
  Drain({fifo_a, fifo_b}, {&first, &second});
  orsa_test::Watchdog watchdog("the installs to return");
  EXPECT_EQ(1, first.get());
  EXPECT_EQ(1, second.get());
}

// Pauses are counted: a resume from a package that never paused would end
// the pause of another package of the application that still runs.
TEST_F(AppInstallerTest, APackageBegunBeforeTheCallbacksWereRegisteredEndsWithoutAResume) {
  const std::string fifo = dir_.File("go");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string early = Package("early", BlockingBody(events_, fifo, "early"));

  std::future<int> first = std::async(
      std::launch::async, [&] { return installer_.Execute(TaskOf({Item(early, "agent")})); });
  EXPECT_TRUE(orsa_test::WaitFor([&] { return Events().size() == 1; }));
  // The callbacks are registered while the early package runs, so its pre callback was never
  // called.
  RegisterRecordingCallbacks(installer_);
  EXPECT_TRUE(LetGo(fifo));
  Drain({fifo}, {&first});
  orsa_test::Watchdog watchdog("the install to return");
  EXPECT_EQ(1, first.get());
  // No post callback is called for the early package, which was never paused.
  EXPECT_THAT(Calls(), IsEmpty());

  // A package begun after registration gets both callbacks.
  EXPECT_EQ(AppInstaller::kInstalled, installer_.DoInstall(Item(Package("later"), "agent")));
  EXPECT_THAT(Calls(), ElementsAre("pre agent 0", "post agent 0"));
}

TEST_F(AppInstallerTest, UnnamedPackageDoesNotWaitForABusyCallback) {
  std::promise<void> entered_pause;
  std::promise<void> finish_pause;
  std::shared_future<void> finish = finish_pause.get_future().share();
  // The pre callback signals that it was entered, then blocks until `finish` is set. The post
  // callback is empty.
  installer_.RegisterInstallEventCallback(
      [&](const std::string&, int) {
        entered_pause.set_value();
        finish.wait();
        return 0;
      },
      InstallEventCallback());

  auto named = std::async(std::launch::async, [&] {
    return installer_.Execute(TaskOf({Item(Package("named"), "agent")}));
  });
  {
    orsa_test::Watchdog watchdog("the pre-install callback to be called");
    entered_pause.get_future().wait();
  }

  // Holds the callback mutex meanwhile; an unnamed package (a restore) must
  // get through.
  auto unnamed = std::async(std::launch::async,
                            [&] { return installer_.Execute(TaskOf({Item(Package("restore"))})); });
  // The result is kept, and the named install is released before it is checked. A failed check
  // then never leaves the named install blocked.
  const bool unnamed_done = unnamed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  finish_pause.set_value();
  EXPECT_TRUE(unnamed_done);
  orsa_test::Watchdog watchdog("the installs to return");
  EXPECT_EQ(1, unnamed.get());
  EXPECT_EQ(1, named.get());
}

TEST_F(AppInstallerTest, OutputLinesAreLoggedWhileThePackageStillRuns) {
  const std::string fifo = dir_.File("go");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The package prints two lines, then blocks on the fifo before it ends.
  const std::string package = Package("slow", "echo one\necho two\nread line < '" + fifo + "'\n");
  std::future<int> install = std::async(std::launch::async,
                                        [&] { return installer_.DoInstall(Item(package)); });
  // Only the last line read may be the status: "one" is logged at once.
  const bool logged_early = orsa_test::WaitFor([&] { return Logged("INFO one"); });
  EXPECT_TRUE(LetGo(fifo));
  Drain({fifo}, {&install});
  orsa_test::Watchdog watchdog("the install to return");
  EXPECT_EQ(AppInstaller::kInstalled, install.get());
  EXPECT_TRUE(logged_early);
}

}  // namespace
}  // namespace utils
}  // namespace orsa
}  // namespace zanko
