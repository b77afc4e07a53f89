// The stand-in agent's init script and backup archive, used as the guardian
// uses them: the archive extracted, its first file run with install, the
// script run with start, status and stop. Everything lives in a temporary
// folder; nothing of the host's init scripts is touched.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StandInProcess.h"
#include "support/TestSupport.h"
#include "zanko/orsa/guardian/ipc/CmdDispatcher.h"
#include "zanko/orsa/guardian/ipc/thrift/AgentServiceClient.h"
#include "zanko/orsa/utils/ShellQuote.h"

namespace {

using zanko::orsa::utils::QuoteForShell;

const std::string kScripts = ORSA_AGENT_SCRIPTS_DIR;

// Exit status of a shell command line, -1 when it did not exit normally.
int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ProcessRuns(pid_t pid) {
  return pid > 0 && !orsa_test::ReadFile("/proc/" + std::to_string(pid) + "/stat").empty() &&
         orsa_test::ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") ==
             std::string::npos;
}


// An installation root whose name needs quoting, an init-script folder and
// the backup archive built for them.
class AgentScriptsTest : public ::testing::Test {
 protected:
  AgentScriptsTest()
      : root_(dir_.File("install root 'q'")),
        init_dir_(dir_.File("init.d")),
        script_(init_dir_ + "/vantrelagent"),
        pid_file_(root_ + "/agent/vantrelagent.pid"),
        log_file_(root_ + "/agent/vantrelagent.log") {}

  ~AgentScriptsTest() override {
    // Stops by the pid file only: the agent that this test started, if any.
    if (access(script_.c_str(), X_OK) == 0) Shell(QuoteForShell(script_) + " stop");
  }

  std::string BuildZip(const std::string& agent_args) {
    const std::string zip = dir_.File(".backup.zip");
    std::string output;
    const int status =
        Shell(QuoteForShell(kScripts + "/make-backup-zip") + " --agent " +
                QuoteForShell(orsa_test::StandInAgentPath()) + " --root " + QuoteForShell(root_) +
                " --init-dir " + QuoteForShell(init_dir_) + " --agent-args " +
                QuoteForShell(agent_args) + " " + QuoteForShell(zip),
            &output);
    EXPECT_EQ(0, status) << output;
    return zip;
  }

  // Extracts the archive as the restorer does and runs its first file the
  // way the installer runs a package; returns the exit status.
  int InstallFrom(const std::string& zip, const std::string& word = "install") {
    const std::string folder = dir_.File("extracted");
    Shell("rm -rf " + QuoteForShell(folder));
    std::string output;
    EXPECT_EQ(0, Shell("unzip -q " + QuoteForShell(zip) + " -d " + QuoteForShell(folder), &output))
        << output;
    const int status = Shell(QuoteForShell(folder + "/install-vantrelagent") + "  " + word + " ",
                           &output);
    last_output_ = output;
    return status;
  }

  int Script(const std::string& word) { return Shell(QuoteForShell(script_) + " " + word); }

  pid_t PidInFile() const { return std::atoi(orsa_test::ReadFile(pid_file_).c_str()); }

  // The port the agent announced in its log.
  int ListeningPort() const {
    const std::string log = orsa_test::ReadFile(log_file_);
    const std::string prefix = "listening on 127.0.0.1:";
    const std::size_t at = log.rfind(prefix);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + prefix.size());
  }

  bool AnswersTheToken(int port) {
    zanko::orsa::agent::ipc::thrift::AgentServiceClient client(
        "127.0.0.1", port, std::chrono::milliseconds(60000), static_cast<long>(geteuid()));
    return zanko::orsa::guardian::ipc::CmdDispatcher::AliveQuery(client);
  }

  orsa_test::TempDir dir_{"orsa-agent-scripts"};
  const std::string root_, init_dir_, script_, pid_file_, log_file_;
  std::string last_output_;
};

TEST_F(AgentScriptsTest, TheArchivesFirstFileIsTheInstaller) {
  std::string names;
  ASSERT_EQ(0, Shell("unzip -Z1 " + QuoteForShell(BuildZip("--port 0")), &names));
  std::vector<std::string> files;
  std::size_t start = 0;
  for (std::size_t end; (end = names.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string name = names.substr(start, end - start);
    if (!name.empty() && name.back() != '/') files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"install-vantrelagent", "payload/Vantrel_agent"}), files);
}

TEST_F(AgentScriptsTest, TheBackupInstallsStartsReplacesAndRemovesTheAgent) {
  const std::string zip = BuildZip("--port 0");
  ASSERT_EQ(0, InstallFrom(zip)) << last_output_;
  EXPECT_EQ(0, Script("status"));
  const pid_t first = PidInFile();
  EXPECT_TRUE(ProcessRuns(first));
  EXPECT_EQ(0, access((root_ + "/agent/Vantrel_agent").c_str(), X_OK));
  EXPECT_TRUE(AnswersTheToken(ListeningPort()));

  // Reinstalling over a running agent replaces it.
  ASSERT_EQ(0, InstallFrom(zip)) << last_output_;
  const pid_t second = PidInFile();
  EXPECT_NE(first, second);
  EXPECT_TRUE(orsa_test::WaitFor([&] { return !ProcessRuns(first); }));
  EXPECT_EQ(0, Script("status"));
  EXPECT_TRUE(AnswersTheToken(ListeningPort()));

  ASSERT_EQ(0, InstallFrom(zip, "remove")) << last_output_;
  EXPECT_TRUE(orsa_test::WaitFor([&] { return !ProcessRuns(second); }));
  EXPECT_NE(0, access(script_.c_str(), F_OK));
  EXPECT_NE(0, access((root_ + "/agent").c_str(), F_OK));
}

TEST_F(AgentScriptsTest, StatusIsZeroExactlyWhileTheAgentRuns) {
  ASSERT_EQ(0, InstallFrom(BuildZip("--port 0"))) << last_output_;
  const pid_t pid = PidInFile();
  EXPECT_EQ(0, Script("status"));
  EXPECT_EQ(0, Script("start"));  // already running: nothing new
  EXPECT_EQ(pid, PidInFile());
  EXPECT_EQ(0, Script("stop"));
  EXPECT_TRUE(orsa_test::WaitFor([&] { return !ProcessRuns(pid); }));
  EXPECT_EQ(3, Script("status"));
  EXPECT_EQ(0, Script("stop"));  // nothing to stop
  EXPECT_EQ(0, Script("start"));
  EXPECT_EQ(0, Script("status"));
  EXPECT_NE(pid, PidInFile());
  EXPECT_EQ(2, Script("bogus"));
}

// A stopped agent keeps its port and answers nobody: it does not count as
// running, and start replaces it (on the same fixed port, which the new
// agent gets only once the stopped one is gone).
TEST_F(AgentScriptsTest, AStoppedAgentIsNotRunningAndStartReplacesIt) {
  int port = 0;
  {
    orsa_test::BoundPort free_now;
    port = free_now.port();
  }
  ASSERT_EQ(0, InstallFrom(BuildZip("--port " + std::to_string(port)))) << last_output_;
  const pid_t stopped = PidInFile();
  ASSERT_EQ(0, kill(stopped, SIGSTOP));
  EXPECT_TRUE(orsa_test::WaitFor([&] { return Script("status") == 3; }));
  EXPECT_EQ(0, Script("start"));
  EXPECT_NE(stopped, PidInFile());
  EXPECT_TRUE(orsa_test::WaitFor([&] { return !ProcessRuns(stopped); }));
  EXPECT_EQ(0, Script("status"));
  EXPECT_TRUE(AnswersTheToken(port));
}

// A pid file that names another process (the pid reused, or the file
// tampered with) makes neither status succeed nor stop kill that process.
TEST_F(AgentScriptsTest, OnlyTheAgentNamedInThePidFileIsStopped) {
  ASSERT_EQ(0, InstallFrom(BuildZip("--port 0"))) << last_output_;
  ASSERT_EQ(0, Script("stop"));
  const pid_t bystander = fork();
  ASSERT_GE(bystander, 0);
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (const std::string& content :
       {std::to_string(bystander) + "\n", std::string("not a pid\n"), std::string("")}) {
    SCOPED_TRACE(content);
    orsa_test::WriteFile(pid_file_, content);
    EXPECT_EQ(3, Script("status"));
    EXPECT_EQ(0, Script("stop"));
    EXPECT_TRUE(ProcessRuns(bystander));
  }
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
}

TEST_F(AgentScriptsTest, AnAgentThatCannotListenIsNotStarted) {
  orsa_test::BoundPort taken;
  EXPECT_NE(0, InstallFrom(BuildZip("--port " + std::to_string(taken.port()))));
  EXPECT_EQ(3, Script("status"));
  EXPECT_NE(0, Script("start"));
}

}  // namespace
