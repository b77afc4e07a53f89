// The service starter against small init scripts in a temporary folder.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/IgnoredSigchld.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/IAppStarter.h"
#include "zanko/orsa/utils/ShellQuote.h"

namespace {

using zanko::orsa::guardian::ServiceStarter;
using zanko::orsa::utils::QuoteForShell;

// Module tag, spaces included, that the starter's records carry; Texts() keeps only records logged
// under exactly this text, so a tag differing in one blank matches nothing.
const char kModule[] = " Guardian  ";

// Each test gets a fresh temporary folder for the script and the calls file, and runs with SIGCHLD
// set as the daemon sets it, so the starter must still read its commands' exit codes under that
// setting.
class ServiceStarterTest : public ::testing::Test {
 protected:
  // An init script that notes each argument it gets in `calls_`, then runs
  // `start` or `status`. Written without execute bits: the starter adds them.
  void WriteInitScript(const std::string& path, const std::string& start, const std::string& status) {
    // The calls path is shell-quoted because the temporary folder's name is pasted into the script
    // text; mode 0600 is the starting point that the starter must raise to 0710.
    orsa_test::WriteFile(path,
                         "#!/bin/sh\n"
                         "echo \"$1\" >> " + QuoteForShell(calls_) + "\n"
                         "case \"$1\" in\n"
                         "  start) " + start + " ;;\n"
                         "  status) " + status + " ;;\n"
                         "esac\n",
                         0600);
  }

  // Returns every record captured so far for kModule, earlier loop cases included; callers that
  // need one run's records remember the size first and slice.
  std::vector<std::string> Texts() const { return orsa_test::ModuleTexts(log_, kModule); }
  bool Logged(const std::string& text) const {
    const std::vector<std::string> texts = Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  // Member order matters: calls_ is built from dir_, so dir_ must be declared and constructed
  // before it.
  orsa_test::IgnoredSigchld sigchld_;  // as in the daemon
  orsa_test::LogCapture log_;
  orsa_test::TempDir dir_{"orsa-initd"};
  std::string calls_ = dir_.File("calls");
};

struct StartCase {
  const char* name;
  std::string start;
  std::string status;
  bool started;
  // Logged escaped, so a newline in the script's output appears as the two characters backslash
  // and n.
  std::string result_line;  // the "result string:" record
  // Empty when the status run exits 0: only a nonzero code gets this record.
  std::string status_line;  // the "service status return code:" record, or ""
};

// StartApp's result follows the status run's exit code alone: the third case's start exits 1 and
// still yields true, while the second case's start succeeds and yields false.
TEST_F(ServiceStarterTest, StartsThroughTheScriptAndTrustsOnlyTheStatusRun) {
  const std::vector<StartCase> cases = {
      {"status 0 after a start that writes two lines: only the first is logged",
       "echo started; echo more", "exit 0", true, "result string:started\\n", ""},
      {"status 3: not running", "echo started", "exit 3", false, "result string:started\\n",
       "service status return code:3"},
      {"a start that fails silently while the status says running",
       "exit 1", "exit 0", true, "result string:\\n", ""},
      {"a first line that would forge a record reaches the log escaped",
       "printf 'up\\r\\033[2K%s\\n' 'Mon, 01 Jan 2024 00:00:00.000 +0000 FATAL forged'",
       "exit 0", true,
       "result string:up\\r\\x1b[2KMon, 01 Jan 2024 00:00:00.000 +0000 FATAL forged\\n", ""},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Same script name in every case: rewriting it and emptying the calls file keeps each case's
    // checks to its own run.
    const std::string script = dir_.File("agentd");
    WriteInitScript(script, c.start, c.status);
    orsa_test::WriteFile(calls_, "");
    // The capture grows across cases; records from index logged_before on belong to this case
    // only.
    const size_t logged_before = Texts().size();

    // The folder ends in "/" because the starter forms the script path as folder plus name, as the
    // "Service Script:" record shows.
    EXPECT_EQ(c.started, ServiceStarter("agentd", dir_.path() + "/").StartApp());

    // Exactly one start and then one status, nothing else; a second start or a missing status
    // would change this text.
    EXPECT_EQ("start\nstatus\n", orsa_test::ReadFile(calls_));
    struct stat st;
    ASSERT_EQ(0, stat(script.c_str(), &st));
    // 0600 plus ug+x: 0600 | 0110 = 0710; others get no bits.
    EXPECT_EQ(0710u, st.st_mode & 07777);  // ug+x added to 0600

    const std::vector<std::string> all = Texts();
    std::vector<std::string> texts(all.begin() + logged_before, all.end());
    std::vector<std::string> expected = {
        "Service Script:" + script,
        "chmod to Service Script:chmod ug+x " + QuoteForShell(script),
        "to run:" + QuoteForShell(script) + " start",
        c.result_line,
        "to run:" + QuoteForShell(script) + " status",
    };
    // For the status-3 case this appends "service status return code:3" after the status command
    // line.
    if (!c.status_line.empty()) expected.push_back(c.status_line);
    EXPECT_EQ(expected, texts);
  }
}

// Where the kernel gives no pidfd, each command ends with its output.
TEST_F(ServiceStarterTest, WithoutAPidfdTheStatusRunStillDecides) {
  using zanko::orsa::utils::LinuxUtils;
  // Runs each command through cmd_system with the pidfd withheld, so the starter takes the same
  // decisions on the path where a command ends with its output.
  const LinuxUtils::CommandRunner without_pidfd = [](const std::string& command,
                                                     const LinuxUtils::OutputLineSink& sink) {
    return LinuxUtils::cmd_system(command, sink, LinuxUtils::ShellEnd::kPidfdWithheld);
  };
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    const std::string script = dir_.File("agentd");
    WriteInitScript(script, "echo started", "exit " + std::to_string(status));
    orsa_test::WriteFile(calls_, "");
    EXPECT_EQ(status == 0, ServiceStarter("agentd", dir_.path() + "/", without_pidfd).StartApp());
    EXPECT_EQ("start\nstatus\n", orsa_test::ReadFile(calls_));
    struct stat st;
    ASSERT_EQ(0, stat(script.c_str(), &st));
    EXPECT_EQ(0710u, st.st_mode & 07777);
    // Logged searches the whole capture, so this holds for both iterations; the code-3 record is
    // checked once, after the loop, since only the second iteration writes it.
    EXPECT_TRUE(Logged("result string:started\\n"));
  }
  EXPECT_TRUE(Logged("service status return code:3"));
}

TEST_F(ServiceStarterTest, AScriptPathWithBlanksQuotesAndDollarsReachesTheShellAsOneWord) {
  // Blanks, quotes, a dollar, backticks and a backslash: if the shell split or expanded any of
  // them, the path would name no script and the calls file would stay empty.
  const std::string folder = dir_.File("init d \"q\" $HOME `id` \\x") + "/";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::string script = folder + "my agent's \"svc\"";
  WriteInitScript(script, "true", "exit 0");

  // The name itself holds an apostrophe and double quotes, so quoting must cover name and folder
  // together.
  EXPECT_TRUE(ServiceStarter("my agent's \"svc\"", folder).StartApp());
  EXPECT_EQ("start\nstatus\n", orsa_test::ReadFile(calls_));
  EXPECT_TRUE(Logged("Service Script:" + script));
  EXPECT_TRUE(Logged("to run:" + QuoteForShell(script) + " status"));
}

TEST_F(ServiceStarterTest, AMissingScriptRunsNothing) {
  orsa_test::WriteFile(dir_.File("plain-file"), "");
  const std::vector<std::string> folders = {
      dir_.path() + "/",                       // no such script
      dir_.File("no-folder") + "/",            // no such folder
      dir_.File("plain-file") + "/",           // a component that is no folder
  };
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const size_t logged_before = Texts().size();
    // Each folder yields exactly the script-path record and the NOT exist record, and false, with
    // no chmod or run record.
    EXPECT_FALSE(ServiceStarter("agentd", folder).StartApp());
    const std::vector<std::string> all = Texts();
    const std::vector<std::string> texts(all.begin() + logged_before, all.end());
    const std::vector<std::string> expected = {"Service Script:" + folder + "agentd",
                                               "NOT exist:" + folder + "agentd"};
    EXPECT_EQ(expected, texts);
  }
  // The calls file was never written, so no script ran for any of the three folders.
  EXPECT_EQ("", orsa_test::ReadFile(calls_));
}

TEST_F(ServiceStarterTest, AnErrorOtherThanAMissingPathLeavesAsAnExceptionBeforeAnyCommand) {
  // A loop of links cannot be examined, even by root.
  ASSERT_EQ(0, symlink("loop", dir_.File("loop").c_str()));
  ServiceStarter starter("agentd", dir_.File("loop") + "/");
  EXPECT_THROW(starter.StartApp(), std::exception);
  const std::vector<std::string> expected = {"Service Script:" + dir_.File("loop") + "/agentd"};
  // The fixture's capture is fresh, so the whole of it is compared: the exception leaves after the
  // first record, before the chmod.
  EXPECT_EQ(expected, Texts());
  EXPECT_EQ("", orsa_test::ReadFile(calls_));
}

}  // namespace
