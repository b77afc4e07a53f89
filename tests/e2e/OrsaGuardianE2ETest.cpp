// End-to-end tests of the whole guardian as an operator installs it, run as
// root inside tests/sandbox/run-in-sandbox: the short-waits build copied to
// /opt/orsa/bin/orsaguardian with its .version and .backup.zip beside it,
// the stand-in agent installed from that archive as
// /opt/orsa/agent/Vantrel_agent with its init script /etc/init.d/vantrelagent,
// and the log in /var/vantrel. The tests drive it only from outside: the
// agent's requests through the stand-in's sub-commands, the agent's fate
// through its pid file, and what happened through the guardian's log and the
// sandbox's recording fake shutdown.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/SandboxSupport.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace orsa_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kShortWaitsBuild[] = ORSA_GUARDIAN_SHORTWAITS_EXE;
const char kStandInBuild[] = ORSA_STANDIN_AGENT_EXE;
const char kMakeBackupZip[] = ORSA_AGENT_SCRIPTS_DIR "/make-backup-zip";

// The installation's places (sandbox/SandboxSupport.h) by shorter names.
const char* const kRoot = kInstallRoot;
const char* const kGuardian = kInstalledGuardian;
const char* const kAgent = kInstalledAgent;
const char* const kInitScript = kAgentInitScript;
const char* const kLog = kGuardianLog;
const char* const kLockFile = kGuardianLockFile;
const char* const kErrorLog = kStartupErrorLog;
const char kVersion[] = "3.7.1.42";
const char kBanner[] = "=============Hello, Guardian================\n";

const char kGuardianModule[] = " Guardian  ";
const char kIpcModule[] = " Ipc  ";
const char kUtilsModule[] = "UTILS";

// Every wait of these tests is an upper bound for a slow, busy machine (a
// sanitizer build on two cores); the short-waits build needs a fraction.
const milliseconds kPatience = seconds(60);

// Polls like WaitFor, but at a pace fit for predicates that run a program
// or parse the whole log.
bool Poll(const std::function<bool()>& predicate, milliseconds timeout = kPatience) {
  return WaitFor([&] {
    if (predicate()) return true;
    std::this_thread::sleep_for(milliseconds(40));
    return false;
  }, timeout);
}

// A call of the guardian's service through the installed stand-in agent,
// e.g. Call({"ToReboot", "7", "1", "0"}); its printed answer without the
// line feed, or "status N: <output>" when it printed no answer.
std::string Call(const std::vector<std::string>& args, long uid = -1) {
  std::vector<std::string> argv = {kAgent};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult result = RunProgram(argv, uid, kPatience);
  if (result.status != 0) return "status " + std::to_string(result.status) + ": " + result.output;
  std::string answer = result.output;
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

std::vector<LogRecord> Log() { return ParseLogRecords(ReadLines(kLog)); }

bool Is(const LogRecord& r, const std::string& module, const std::string& text_start) {
  return r.module == module && r.text.compare(0, text_start.size(), text_start) == 0;
}

// The first record at or after `from` of `module` whose text begins with
// `text_start` (and whose function is `function`, when given); -1 if none.
int Find(const std::vector<LogRecord>& log, const std::string& module,
         const std::string& text_start, size_t from = 0, const std::string& function = "") {
  for (size_t i = from; i < log.size(); ++i) {
    if (Is(log[i], module, text_start) && (function.empty() || log[i].function == function)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int Count(const std::vector<LogRecord>& log, const std::string& module,
          const std::string& text_start, size_t from = 0, size_t to = SIZE_MAX) {
  int count = 0;
  for (size_t i = from; i < std::min(to, log.size()); ++i) {
    if (Is(log[i], module, text_start)) ++count;
  }
  return count;
}

// Waits until the log holds `count` records of that beginning (of that
// function, when given); false when it does not in time. `log` gets the log.
bool WaitForRecords(std::vector<LogRecord>* log, const std::string& module,
                    const std::string& text_start, int count = 1,
                    const std::string& function = "") {
  const bool found = Poll([&] {
    *log = Log();
    int found_count = 0;
    for (int at = Find(*log, module, text_start, 0, function); at >= 0;
         at = Find(*log, module, text_start, static_cast<size_t>(at) + 1, function)) {
      ++found_count;
    }
    return found_count >= count;
  });
  if (!found) ADD_FAILURE() << "not " << count << " records \"" << text_start << "\" " << function;
  return found;
}

int ShutdownCalls() { return static_cast<int>(ReadLines(kFakeShutdownLog).size()); }

class GuardianE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!InsideSandbox()) GTEST_SKIP() << "runs only inside tests/sandbox/run-in-sandbox";
    in_sandbox_ = true;
    BecomeSubreaper();
    Install();
  }

  // Everything here is the sandbox's own; the next test starts afresh.
  void TearDown() override {
    if (!in_sandbox_) return;
    KillAndReapChildren();
    // A report of a sanitizer in the guardian or an agent it started.
    for (const std::string& report : TakeSanitizerReports()) {
      ADD_FAILURE() << "sanitizer report " << report;
    }
    if (HasFailure()) std::fprintf(stderr, "--- guardian log ---\n%s", ReadFile(kLog).c_str());
    RemoveInstallation();
  }

  // The guardian, its files and the agent installed from the backup archive
  // as the guardian's restore would install it; the agent runs afterwards.
  void Install() {
    ASSERT_NO_THROW(InstallGuardian(kShortWaitsBuild, kStandInBuild, kMakeBackupZip, kVersion));
  }

  // Runs the guardian's starter the way an operator does; its output. The
  // starter always ends with status 0, whatever becomes of the daemon. The
  // daemon's standard error is /dev/null: a sanitizer's report goes to a
  // file instead, which TearDown turns into a failure.
  static std::string RunStarter() {
    int status = -1;
    const std::string output = RunGuardianStarter(kGuardian, &status, kPatience);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "starter wait status " << status;
    return output;
  }

  // Starts the guardian and returns its daemon: the guardian in a session
  // that it does not lead (its starter's first child leads one, the starter
  // shares the test's).
  static pid_t StartGuardian(std::string* starter_output = nullptr) {
    const std::string output = RunStarter();
    if (starter_output != nullptr) *starter_output = output;
    const pid_t daemon = FindGuardianDaemon(kGuardian, kPatience);
    EXPECT_GT(daemon, 0) << "no guardian daemon";
    return daemon;
  }

  // Starts the guardian and waits until its keeper runs and its service
  // listens.
  static pid_t StartServingGuardian() {
    const pid_t daemon = StartGuardian();
    if (daemon < 0) return -1;
    std::vector<LogRecord> log;
    if (!WaitForRecords(&log, kGuardianModule, "enter", 1, "StartProtect")) return -1;
    if (!WaitFor([] { return Listening(9911); }, kPatience)) {
      ADD_FAILURE() << "port 9911 not served";
      return -1;
    }
    return daemon;
  }

  // True when a socket listens on the port. Read from the table, not probed
  // with a connection, which the service would log as refused: it would be
  // gone before the service looks up its owner.
  static bool Listening(int port) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    for (const std::string& line : ReadLines("/proc/net/tcp")) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, local_port) == 0 &&
          state == "0A") {
        return true;
      }
    }
    return false;
  }

  // Kills the agent (a descendant of this test) and reaps it.
  static void KillAgent(pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    // Orphaned by its init script, the agent is this subreaper's child.
    EXPECT_NE(-1, WaitForExit(pid, kPatience)) << "agent " << pid << " not reaped";
  }

  // An init script that starts nothing and appends its argument to `calls`;
  // put in place by renaming, so that the guardian never runs half of it.
  static void BreakInitScript(const std::string& calls) {
    WriteScript(std::string(kInitScript) + ".new",
                "#!/bin/sh\necho \"$1\" >> '" + calls + "'\nexit 1\n");
    fs::rename(std::string(kInitScript) + ".new", kInitScript);
  }

  // Waits until an agent other than `old` runs; its pid, or -1.
  static pid_t WaitForNewAgent(pid_t old) {
    pid_t agent = -1;
    Poll([&] {
      agent = InstalledAgentPid();
      return agent > 0 && agent != old;
    });
    return agent;
  }

  // A package that runs `body`, then leaves `sleep 100000` behind with the
  // package's standard output, its pid in `left_pid`: the sleeper lives until
  // the test kills it, so whatever is answered is answered while it lives.
  static void WriteLeavingPackage(const std::string& path, const std::string& left_pid,
                                  const std::string& body = "") {
    WriteScript(path, "#!/bin/sh\n" + body + "sleep 100000 &\necho $! > '" + left_pid +
                          ".new'\nmv '" + left_pid + ".new' '" + left_pid + "'\n");
  }

  // The process a leaving package left behind; -1 when it never started.
  static pid_t LeftBehind(const std::string& left_pid) {
    const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(left_pid).c_str()));
    return pid > 0 ? pid : -1;
  }

  // Kills a process a package left behind (adopted by this subreaper).
  static void KillLeftBehind(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    WaitForExit(pid, kPatience);
  }

  bool in_sandbox_ = false;
};

TEST_F(GuardianE2E, StartsFromItsInstallationAndServesItsVersionToRootOnly) {
  std::string starter_output;
  const pid_t daemon = StartGuardian(&starter_output);
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(kBanner, starter_output);
  EXPECT_TRUE(WaitUntilLockHeld(kLockFile, kPatience)) << "the guardian does not hold its lock";

  // The service first, then the keeper, which plugs the agent together from
  // the executable's place before the install callbacks and the keeper loop.
  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecords(&log, kGuardianModule, "enter", 1, "StartProtect"));
  const std::vector<std::pair<std::string, std::string>> order = {
      {kGuardianModule, "enter"},  // Start
      {kIpcModule, "[InitializeGuardianService]"},
      {kGuardianModule, "enter"},  // RunKeeper
      {kGuardianModule, "My exec name:/opt/orsa/bin/orsaguardian"},
      {kGuardianModule, "my_folder:/opt/orsa/bin"},
      {kGuardianModule, "agent_executable:/opt/orsa/agent/Vantrel_agent"},
      {kGuardianModule, "backupzip path:/opt/orsa/bin/.backup.zip"},
      {kUtilsModule, "enter"},     // RegisterInstallEventCallback
      {kGuardianModule, "enter"},  // the keeper loop
      {kGuardianModule, "enter"},  // the agent's protect thread starts
  };
  const std::vector<std::string> functions = {
      "Start", "IninitializeIPCEnv", "RunKeeper", "RunKeeper", "RunKeeper", "RunKeeper",
      "RunKeeper", "RegisterInstallEventCallback", "Start", "StartProtect"};
  int at = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    at = Find(log, order[i].first, order[i].second, static_cast<size_t>(at), functions[i]);
    ASSERT_GE(at, 0) << "missing in order: " << functions[i] << " " << order[i].second << "\n"
                     << ReadFile(kLog);
    ++at;
  }
  const int start_enter = Find(log, kGuardianModule, "enter", 0, "Start");
  const int keeper_enter = Find(log, kGuardianModule, "enter", 0, "RunKeeper");
  EXPECT_NE(log[start_enter].thread, log[keeper_enter].thread) << "the keeper has its own thread";
  ASSERT_TRUE(Poll([] { return Find(Log(), kGuardianModule, "exit", 0, "Start") >= 0; }));

  ASSERT_TRUE(WaitFor([] { return Listening(9911); }, kPatience));
  const std::string expected_info =
      std::string("app_version:") + kVersion + "\napp_language:\napp_folder:";
  EXPECT_EQ(expected_info, Call({"GetGuardianAppInfo"}));
  // Only root owns the agent's side: another user's client is cut off
  // unanswered, and the service goes on serving root.
  const std::string refused = Call({"GetGuardianAppInfo"}, 65534);
  EXPECT_EQ(0u, refused.find("status 2: ")) << refused;
  EXPECT_EQ(std::string::npos, refused.find("app_version")) << refused;
  std::vector<LogRecord> after;
  ASSERT_TRUE(WaitForRecords(&after, kIpcModule, "refused connection:"));
  const int refusal = Find(after, kIpcModule, "refused connection:");
  EXPECT_NE(std::string::npos, after[refusal].text.find(",uid:65534")) << after[refusal].text;
  EXPECT_EQ(expected_info, Call({"GetGuardianAppInfo"}));
  EXPECT_TRUE(Running(daemon));
}

TEST_F(GuardianE2E, AliveAgentIsLeftAloneAndAKilledOneIsRestarted) {
  const pid_t first_agent = InstalledAgentPid();
  ASSERT_GT(StartServingGuardian(), 0);

  // Alive: one connection, kept across every query, and no restart.
  const int first_port = WaitForAnsweredAgentQueries(5);
  ASSERT_NE(0, first_port) << "the guardian does not ask the agent";
  std::vector<LogRecord> log = Log();
  EXPECT_EQ(1, Count(log, kIpcModule, "agentservice_client_transport_->open()"));
  EXPECT_EQ(0, Count(log, kGuardianModule, "restarting:"));
  EXPECT_EQ(first_agent, InstalledAgentPid());

  // Killed: noticed at the next query, restarted through its init script.
  KillAgent(first_agent);
  const pid_t second_agent = WaitForNewAgent(first_agent);
  ASSERT_GT(second_agent, 0) << "the agent was not restarted";
  ASSERT_TRUE(
      WaitForRecords(&log, kGuardianModule, "to run:\"/etc/init.d/vantrelagent\" status"));
  int at = Find(log, kGuardianModule, "restarting:orsaagent");
  for (const std::string& text :
       {std::string("Service Script:/etc/init.d/vantrelagent"),
        std::string("chmod to Service Script:chmod ug+x \"/etc/init.d/vantrelagent\""),
        std::string("to run:\"/etc/init.d/vantrelagent\" start"),
        std::string("to run:\"/etc/init.d/vantrelagent\" status")}) {
    at = Find(log, kGuardianModule, text, static_cast<size_t>(at));
    ASSERT_GE(at, 0) << "missing in order: " << text;
  }

  // Alive again: the guardian asks the new agent over a new kept connection.
  EXPECT_NE(0, WaitForAnsweredAgentQueries(3, {first_port})) << "the new agent is not asked";
  EXPECT_EQ(second_agent, InstalledAgentPid());
}

TEST_F(GuardianE2E, InitScriptFailingTenTimesRestoresTheAgentFromItsBackup) {
  const pid_t first_agent = InstalledAgentPid();
  ASSERT_GT(StartServingGuardian(), 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));

  TempDir scratch("orsa-e2e-failing");
  const std::string calls = scratch.File("calls");
  BreakInitScript(calls);
  KillAgent(first_agent);

  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecords(&log, kGuardianModule, "restoring:orsaagent"));
  EXPECT_EQ(10, Count(log, kGuardianModule, "restarting:orsaagent"));
  // The package of the archive runs with install and succeeds.
  ASSERT_TRUE(WaitForRecords(&log, kGuardianModule, "exit. tot_success:1"));
  const int restore = Find(log, kGuardianModule, "restoring:orsaagent");
  const int command = Find(log, kUtilsModule,
                           "\n[Install]cmd:\"/opt/orsa/bin/install-vantrelagent\"  install ",
                           static_cast<size_t>(restore));
  EXPECT_GT(command, restore) << "the package did not run with install";

  // Ten failed restarts (start, then status), then the package's own stop
  // of the installed script before it wrote the agent's script again.
  std::vector<std::string> expected_calls;
  for (int i = 0; i < 10; ++i) {
    expected_calls.push_back("start");
    expected_calls.push_back("status");
  }
  expected_calls.push_back("stop");
  EXPECT_EQ(expected_calls, ReadLines(calls));
  EXPECT_NE(std::string::npos, ReadFile(kInitScript).find("AGENT_ROOT='/opt/orsa'"));

  // What the archive held is removed again; the archive stays.
  EXPECT_TRUE(WaitFor([] {
    return !fs::exists("/opt/orsa/bin/install-vantrelagent") &&
           !fs::exists("/opt/orsa/bin/payload/Vantrel_agent");
  }, kPatience)) << "extracted files left behind";
  EXPECT_TRUE(fs::exists(kBackupZip));

  // The reinstalled agent runs and answers.
  const pid_t restored = WaitForNewAgent(first_agent);
  EXPECT_GT(restored, 0);
  EXPECT_NE(0, WaitForAnsweredAgentQueries(3));
  EXPECT_EQ(1, Count(Log(), kGuardianModule, "restoring:"));
}

TEST_F(GuardianE2E, InstallForTheAgentWaitsForARestoreUnderWayAndThenRuns) {
  // A backup archive whose package holds the restore until the test lets it
  // go: an install request for the agent arriving meanwhile must wait to
  // pause the agent's protection, and both must end.
  TempDir scratch("orsa-e2e-restore");
  const std::string release = scratch.File("release");
  const std::string ran = scratch.File("ran");
  fs::create_directory(scratch.File("archive"));
  WriteScript(scratch.File("archive/hold-restore"),
              "#!/bin/sh\n"
              "n=0\n"
              "until [ -e '" + release + "' ]; do\n"
              "  n=$((n + 1)); [ $n -lt 6000 ] || exit 1; sleep 0.05\n"
              "done\n"
              "echo \"restore $1\" >> '" + ran + "'\n");
  fs::remove(kBackupZip);
  const RunResult zip = RunProgram(
      {"sh", "-c", "cd \"$1\" && zip -q -X \"$2\" hold-restore", "sh", scratch.File("archive"),
       kBackupZip});
  ASSERT_EQ(0, zip.status) << zip.output;

  const pid_t agent = InstalledAgentPid();
  ASSERT_GT(StartServingGuardian(), 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  BreakInitScript(scratch.File("calls"));
  KillAgent(agent);
  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecords(&log, kUtilsModule, "\n[Install]cmd:\"/opt/orsa/bin/hold-restore\""));

  const std::string package = scratch.File("agent-package");
  WriteScript(package, "#!/bin/sh\necho \"package $1\" >> '" + ran + "'\n");
  std::string answer;
  std::thread request([&] { answer = Call({"ToInstall", "--appname", "orsaagent", package}); });
  // The request waits in its pre-install callback for the restore.
  const bool waiting = WaitForRecords(&log, kUtilsModule, "preinstall:orsaagent");
  EXPECT_TRUE(ReadLines(ran).empty()) << "something ran before the restore was let go";
  WriteFile(release, "");
  request.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ("0", answer);
  EXPECT_EQ((std::vector<std::string>{"restore install", "package install"}), ReadLines(ran));
  log = Log();
  const int restored = Find(log, kGuardianModule, "exit. tot_success:1");
  const int package_run = Find(log, kUtilsModule, "Start to run:\"" + package);
  EXPECT_TRUE(restored >= 0 && restored < package_run) << restored << " " << package_run;
}

TEST_F(GuardianE2E, InstallOfAnAgentPackagePausesItsProtectionAndOthersDoNot) {
  ASSERT_GT(StartServingGuardian(), 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  TempDir packages("orsa-e2e-packages");

  // The agent's own package stops the agent and starts it again later: a
  // protection that is not paused restarts the agent within a second.
  const std::string agent_package = packages.File("agent-package");
  const std::string agent_started = packages.File("agent-started");
  WriteScript(agent_package, "#!/bin/sh\n"
                             "/etc/init.d/vantrelagent stop\n"
                             "sleep 2\n"
                             "/etc/init.d/vantrelagent start\n"
                             "cat /opt/orsa/agent/vantrelagent.pid > '" + agent_started + "'\n");
  EXPECT_EQ("0", Call({"ToInstall", "--appname", "orsaagent", agent_package}));
  std::vector<LogRecord> log = Log();
  const int pre = Find(log, kUtilsModule, "preinstall:orsaagent");
  ASSERT_GE(pre, 0);
  const int pause =
      Find(log, kGuardianModule, "enter", static_cast<size_t>(pre), "PauseProtectApp");
  const int run = Find(log, kUtilsModule, "Start to run:", static_cast<size_t>(pre));
  const int post = Find(log, kUtilsModule, "postinstall:orsaagent", static_cast<size_t>(pre));
  const int resume =
      Find(log, kGuardianModule, "enter", static_cast<size_t>(post), "ResumeProtectApp");
  EXPECT_TRUE(pre < pause && pause < run && run < post && post < resume)
      << pre << " " << pause << " " << run << " " << post << " " << resume;
  EXPECT_EQ(0, Count(log, kGuardianModule, "restarting:", static_cast<size_t>(pre),
                     static_cast<size_t>(post)))
      << "the agent was restarted while its package ran";
  EXPECT_EQ(0, Count(log, kGuardianModule, "abnormal exit. find no such app:"));
  // The agent that its package started stays: the guardian starts no other.
  const pid_t packaged = static_cast<pid_t>(std::atol(ReadFile(agent_started).c_str()));
  EXPECT_EQ(packaged, InstalledAgentPid());
  // The package replaced the agent under the guardian's kept connection: the
  // next query fails on it, and the guardian restarts the agent once (its
  // init script finds it running). That restart must be over before the
  // next package stops the agent, or its start would bring the agent back
  // in that package's time without a restart of its own.
  ASSERT_TRUE(WaitForRecords(&log, kUtilsModule,
                             "the return code for \"/etc/init.d/vantrelagent\" status is:"));

  // A package of another application leaves the agent's protection running:
  // this one stops the agent and waits for the guardian to restart it.
  const std::string other_package = packages.File("other-package");
  WriteScript(other_package, "#!/bin/sh\n"
                             "/etc/init.d/vantrelagent stop\n"
                             "n=0\n"
                             "until /etc/init.d/vantrelagent status >/dev/null; do\n"
                             "  n=$((n + 1)); [ $n -lt 1200 ] || exit 1; sleep 0.05\n"
                             "done\n");
  const size_t before = Log().size();
  EXPECT_EQ("0", Call({"ToInstall", "--appname", "otherapp", other_package}))
      << "the agent was not restarted while another application's package ran";
  log = Log();
  const int other_pre = Find(log, kUtilsModule, "preinstall:otherapp", before);
  const int other_post = Find(log, kUtilsModule, "postinstall:otherapp", before);
  ASSERT_GE(other_pre, 0);
  ASSERT_GT(other_post, other_pre);
  EXPECT_EQ(2, Count(log, kGuardianModule, "abnormal exit. find no such app:otherapp", before));
  EXPECT_LE(1, Count(log, kGuardianModule, "restarting:orsaagent", static_cast<size_t>(other_pre),
                     static_cast<size_t>(other_post)));
}

TEST_F(GuardianE2E, TwoPackagesOfTheAgentAtOnceKeepItStoppedUntilTheLastEnds) {
  ASSERT_GT(StartServingGuardian(), 0);
  // The guardian's own pace of liveness checks under this machine's load:
  // the time its last five checks took, counted at the agent's socket.
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  const Clock::time_point first_check = Clock::now();
  ASSERT_NE(0, WaitForAnsweredAgentQueries(6));
  const Clock::duration five_checks = Clock::now() - first_check;
  const pid_t agent = InstalledAgentPid();
  ASSERT_GT(agent, 0);

  // Package A runs until the test ends it; package B stops the agent and
  // runs until the test ends it. Each gives up by itself after five minutes.
  TempDir scratch("orsa-e2e-two-packages");
  const auto held_package = [&scratch](const std::string& name, const std::string& first_step) {
    const std::string path = scratch.File(name);
    WriteScript(path, "#!/bin/sh\n" + first_step +
                          "echo running > '" + path + ".running'\n"
                          "n=0\n"
                          "until [ -e '" + path + ".end' ]; do\n"
                          "  n=$((n + 1)); [ $n -lt 6000 ] || exit 1; sleep 0.05\n"
                          "done\n");
    return path;
  };
  const std::string packages[2] = {held_package("package-a", ""),
                                   held_package("package-b", "/etc/init.d/vantrelagent stop\n")};
  std::string answers[2];
  std::thread requests[2];
  struct EndAll {  // also when an assertion leaves the test early
    const std::string* packages;
    std::thread* requests;
    ~EndAll() {
      for (int i = 0; i < 2; ++i) {
        WriteFile(packages[i] + ".end", "");
        if (requests[i].joinable()) requests[i].join();
      }
    }
  } end_all{packages, requests};
  for (int i = 0; i < 2; ++i) {
    requests[i] = std::thread([&answers, &packages, i] {
      answers[i] = Call({"ToInstall", "--appname", "orsaagent", packages[i]});
    });
    ASSERT_TRUE(Poll([&] { return fs::exists(packages[i] + ".running"); }))
        << "package " << i << " does not run";
  }
  EXPECT_EQ(-1, InstalledAgentPid()) << "package B did not stop the agent";

  WriteFile(packages[0] + ".end", "");
  requests[0].join();
  EXPECT_EQ("0", answers[0]);
  // B still runs: many more checks than an unpaused guardian needs to find
  // the agent down and restart it (the grace only gives a wrong resume the
  // chance to show).
  const Clock::time_point window_end = Clock::now() + 2 * five_checks;
  while (Clock::now() < window_end) {
    ASSERT_EQ(-1, InstalledAgentPid()) << "the agent was restarted while package B ran";
    std::this_thread::sleep_for(milliseconds(40));
  }
  std::vector<LogRecord> log = Log();
  const int a_post = Find(log, kUtilsModule, "postinstall:orsaagent");
  ASSERT_GE(a_post, 0);
  EXPECT_EQ(0, Count(log, kGuardianModule, "restarting:", static_cast<size_t>(a_post)));

  // B's end resumes the protection: the agent is found down and restarted.
  WriteFile(packages[1] + ".end", "");
  requests[1].join();
  EXPECT_EQ("0", answers[1]);
  EXPECT_GT(WaitForNewAgent(agent), 0) << "the agent did not come back after package B";
  log = Log();
  const int b_post = Find(log, kUtilsModule, "postinstall:orsaagent", static_cast<size_t>(a_post) + 1);
  const int restart = Find(log, kGuardianModule, "restarting:orsaagent", static_cast<size_t>(a_post));
  EXPECT_TRUE(b_post > a_post && restart > b_post) << a_post << " " << b_post << " " << restart;
}

TEST_F(GuardianE2E, PackagesRunInOrderStopAtTheFirstFailureAndKeepTheirPathsWhole) {
  ASSERT_GT(StartServingGuardian(), 0);
  TempDir packages("orsa-e2e-packages");
  const std::string ran = packages.File("ran");
  auto package = [&](const std::string& name, int status) {
    const std::string path = packages.File(name);
    WriteScript(path, "#!/bin/sh\necho \"" + name + " $1\" >> '" + ran + "'\nexit " +
                          std::to_string(status) + "\n");
    return path;
  };

  const std::string first = package("first", 0);
  const std::string second = package("second", 3);
  const std::string third = package("third", 0);
  EXPECT_EQ("2", Call({"ToInstall", first, second, third}));
  EXPECT_EQ((std::vector<std::string>{"first install", "second install"}), ReadLines(ran));

  // Blanks, quotes, a dollar sign, a backquote and a backslash: the path
  // stays one word of the shell, and nothing in it is run.
  fs::remove(ran);
  const std::string folder = packages.File("a b 'c' \"d\" $HOME `id` \\e");
  fs::create_directory(folder);
  const std::string odd = folder + "/pack age";
  WriteScript(odd, "#!/bin/sh\necho \"odd $1\" >> '" + ran + "'\n");
  ::chmod(odd.c_str(), 0644);  // the guardian makes a package executable itself
  EXPECT_EQ("0", Call({"ToInstall", odd}));
  EXPECT_EQ("0", Call({"ToInstall", "--remove", odd}));
  EXPECT_EQ((std::vector<std::string>{"odd install", "odd remove"}), ReadLines(ran));
}

TEST_F(GuardianE2E, RebootRequestsRunTheRebootCommandAsTheUserDecides) {
  ASSERT_GT(StartServingGuardian(), 0);
  // An unknown request: looked up three times, then refused.
  EXPECT_EQ("5", Call({"OnUserRebootAction", "424242", "1"}));
  EXPECT_EQ(0, ShutdownCalls());

  // A delay of one second, then the reboot.
  const auto asked = Clock::now();
  EXPECT_EQ("0", Call({"ToReboot", "1001", "1", "0"}));
  Clock::time_point rebooted;
  ASSERT_TRUE(WaitFor([&] {
    rebooted = Clock::now();
    return ShutdownCalls() == 1;
  }, kPatience));
  EXPECT_GE(rebooted - asked, seconds(1)) << "the reboot did not wait its delay";
  EXPECT_EQ((std::vector<std::string>{"-r now"}), ReadLines(kFakeShutdownLog));
  EXPECT_EQ("5", Call({"ToReboot", "1001", "1", "0"})) << "a known request time is refused";

  // Accepted: the reboot runs at once, not after its hour.
  EXPECT_EQ("0", Call({"ToReboot", "1002", "3600", "0"}));
  EXPECT_EQ("0", Call({"OnUserRebootAction", "1002", "1"}));
  EXPECT_TRUE(WaitFor([] { return ShutdownCalls() == 2; }, kPatience));

  // Cancelled: the waiter of an unforced request ends without its reboot. Its
  // delay is an hour, so only the cancel can end it.
  std::vector<LogRecord> log;
  EXPECT_EQ("0", Call({"ToReboot", "1003", "3600", "0"}));
  EXPECT_EQ("0", Call({"OnUserRebootAction", "1003", "0"}));
  // 1001's waiter ended after its reboot, 1003's now; 1002's still waits.
  ASSERT_TRUE(WaitForRecords(&log, kGuardianModule, "exit", 2, "WaitToReboot"));
  EXPECT_EQ(1, Count(log, kGuardianModule, "call DoReboot(0)"));
  EXPECT_EQ(2, ShutdownCalls());

  // Forced: the cancel is refused and the reboot runs when the delay has
  // passed. The cancel must reach the task while it still waits; where the
  // machine is too slow for that, the log shows the reboot first and the
  // request is made again with a longer delay.
  int forced_reboots = 0;
  bool refused_while_waiting = false;
  int64_t req_time = 1004;
  for (const int delay : {2, 10, 60}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    const size_t from = Log().size();
    EXPECT_EQ("0", Call({"ToReboot", std::to_string(req_time), std::to_string(delay), "1"}));
    EXPECT_EQ("0", Call({"OnUserRebootAction", std::to_string(req_time), "0"}))
        << "a refused cancel still answers 0";
    ++forced_reboots;
    ASSERT_TRUE(WaitFor([&] { return ShutdownCalls() == 2 + forced_reboots; },
                        kPatience + seconds(delay)))
        << "the forced reboot did not run";
    ASSERT_TRUE(WaitForRecords(&log, kGuardianModule, "call DoReboot(0)", 1 + forced_reboots));
    const int refusal = Find(log, kGuardianModule,
                             "it is a force task so not to accept cancel operation!", from);
    const int reboot = Find(log, kGuardianModule, "call DoReboot(0)", from);
    ASSERT_GE(refusal, 0);
    if (refusal < reboot) {
      refused_while_waiting = true;
      break;
    }
    ++req_time;
  }
  EXPECT_TRUE(refused_while_waiting) << "no cancel reached a forced request before its delay";
  EXPECT_EQ(2 + forced_reboots, ShutdownCalls());
}

TEST_F(GuardianE2E, TakenServicePortIsServedOnceFreedAndTheAgentStaysSupervised) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(9911);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<struct sockaddr*>(&address), sizeof address))
      << strerror(errno);
  ASSERT_EQ(0, ::listen(taken, 1));

  const pid_t first_agent = InstalledAgentPid();
  ASSERT_GT(StartGuardian(), 0);
  // Attempt after attempt while the port stays taken, its failure logged
  // once; the agent is kept alive meanwhile.
  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecords(&log, "IPC", "[runThriftService]exception:", 1));
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  KillAgent(first_agent);
  EXPECT_GT(WaitForNewAgent(first_agent), 0) << "the agent was not restarted";
  ::close(taken);

  ASSERT_TRUE(WaitFor([] { return Listening(9911); }, kPatience)) << "port 9911 not served";
  EXPECT_EQ(std::string("app_version:") + kVersion + "\napp_language:\napp_folder:",
            Call({"GetGuardianAppInfo"}));
  log = Log();
  EXPECT_EQ(1, Count(log, "IPC", "[runThriftService]exception:"));
  EXPECT_EQ(0, Count(log, kIpcModule, "[runThriftService]exception:"));
  EXPECT_EQ(0, Count(log, kIpcModule, "[runThriftService]attempt:"));
  EXPECT_EQ(1, Count(log, kIpcModule, "[runThriftService]serving again after failed attempts:"));
  EXPECT_EQ(-1, Find(log, kIpcModule, "[runThriftService]break"));
}

TEST_F(GuardianE2E, SecondGuardianExitsWithOneAndTheFirstKeepsServing) {
  const pid_t first = StartServingGuardian();
  ASSERT_GT(first, 0);
  const pid_t agent = InstalledAgentPid();

  RunStarter();
  pid_t refused = -1;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> lines = ReadLines(kErrorLog);
    if (lines.size() < 3 || lines[2].compare(0, 7, "my pid:") != 0) return false;
    refused = std::stoi(lines[2].substr(7));
    return true;
  }, kPatience)) << "no start-up error log";
  const int status = WaitForExit(refused, kPatience);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(1, WEXITSTATUS(status));
  const std::vector<std::string> lines = ReadLines(kErrorLog);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("another instance is running.", lines[lines.size() - 2]);
  EXPECT_EQ("pid:" + std::to_string(first), lines.back());

  // The first one goes on alone: it serves, and nobody else keeps the agent.
  EXPECT_TRUE(Running(first));
  EXPECT_EQ(std::string("app_version:") + kVersion + "\napp_language:\napp_folder:",
            Call({"GetGuardianAppInfo"}));
  EXPECT_NE(0, WaitForAnsweredAgentQueries(3));
  const std::vector<LogRecord> log = Log();
  EXPECT_EQ(1, Count(log, kGuardianModule, "My exec name:"));
  EXPECT_EQ(0, Count(log, kGuardianModule, "restarting:"));
  EXPECT_EQ(agent, InstalledAgentPid());
}

// A process left behind by a package holds the package's output open; the
// install is answered when the package's shell has ended, and the agent's
// protection, paused for the package, resumes.
TEST_F(GuardianE2E, AgentPackageLeavingAProcessBehindIsAnsweredAndProtectionResumes) {
  ASSERT_GT(StartServingGuardian(), 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  const pid_t agent = InstalledAgentPid();
  TempDir packages("orsa-e2e-left");
  const std::string left_pid = packages.File("left-pid");
  const std::string package = packages.File("agent-package");
  WriteLeavingPackage(package, left_pid, "/etc/init.d/vantrelagent stop\n");

  EXPECT_EQ("0", Call({"ToInstall", "--appname", "orsaagent", package}));
  const pid_t left = LeftBehind(left_pid);
  EXPECT_TRUE(Running(left)) << "answered only once the left-behind had ended";
  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecords(&log, kUtilsModule, "postinstall:orsaagent"));
  // The package stopped the agent: the resumed protection starts it again.
  EXPECT_GT(WaitForNewAgent(agent), 0) << "the agent was not restarted after its package";
  EXPECT_TRUE(Running(left));
  KillLeftBehind(left);
}

// Fifteen packages that each leave a process behind would hold every worker
// of the service if an install waited for its output to close.
TEST_F(GuardianE2E, FifteenPackagesLeavingProcessesBehindLeaveTheServiceAnswering) {
  ASSERT_GT(StartServingGuardian(), 0);
  TempDir packages("orsa-e2e-left");
  const int kPackages = 15;
  std::vector<std::string> left_pids;
  std::vector<std::string> answers(kPackages);
  std::vector<std::thread> requests;
  for (int i = 0; i < kPackages; ++i) {
    const std::string package = packages.File("package-" + std::to_string(i));
    left_pids.push_back(packages.File("left-" + std::to_string(i)));
    WriteLeavingPackage(package, left_pids.back());
    requests.emplace_back([&answers, i, package] {
      answers[i] = Call({"ToInstall", "--appname", "orsaagent", package});
    });
  }
  for (std::thread& request : requests) request.join();
  EXPECT_EQ(std::vector<std::string>(kPackages, "0"), answers);

  std::vector<pid_t> left;
  for (const std::string& left_pid : left_pids) left.push_back(LeftBehind(left_pid));
  EXPECT_EQ(std::string("app_version:") + kVersion + "\napp_language:\napp_folder:",
            Call({"GetGuardianAppInfo"}));
  EXPECT_EQ("0", Call({"ToReboot", "2001", "3600", "0"}));
  EXPECT_EQ("0", Call({"OnUserRebootAction", "2001", "0"}));
  for (const pid_t pid : left) {
    EXPECT_TRUE(Running(pid)) << "left-behind " << pid << " ended before the answers";
  }
  EXPECT_EQ(0, ShutdownCalls());
  for (const pid_t pid : left) KillLeftBehind(pid);
}

// An init script whose start leaves the agent with the script's output: the
// restart ends with the script's shell, and the protect thread goes on, as
// do installs for the agent and for others.
TEST_F(GuardianE2E, InitScriptWhoseAgentHoldsItsOutputLeavesSupervisionAndInstallsGoing) {
  std::string script = ReadFile(kInitScript);
  const std::string quiet = " </dev/null >>\"$LOG_FILE\" 2>&1 &";
  const std::string::size_type at = script.find(quiet);
  ASSERT_NE(std::string::npos, at) << "the init script no longer starts its agent this way";
  script.replace(at, quiet.size(), " </dev/null &");
  WriteScript(std::string(kInitScript) + ".new", script);
  fs::rename(std::string(kInitScript) + ".new", kInitScript);

  const pid_t first = InstalledAgentPid();
  ASSERT_GT(StartServingGuardian(), 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  KillAgent(first);
  const pid_t second = WaitForNewAgent(first);
  ASSERT_GT(second, 0) << "the agent was not restarted";
  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecords(&log, kUtilsModule,
                             "the return code for \"/etc/init.d/vantrelagent\" status is:0"))
      << "the restart waited for the agent it started";
  EXPECT_TRUE(Running(second));

  // Still supervised: killed again, restarted again.
  KillAgent(second);
  EXPECT_GT(WaitForNewAgent(second), 0) << "the protect thread stopped after its restart";

  TempDir packages("orsa-e2e-left");
  const std::string package = packages.File("package");
  WriteScript(package, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ("0", Call({"ToInstall", "--appname", "orsaagent", package}));
  EXPECT_EQ("0", Call({"ToInstall", "--appname", "otherapp", package}));
}

// The signals a guardian ignores, as bits of /proc/<pid>/status's SigIgn.
const unsigned long kGuardianIgnores =
    1ul << (SIGHUP - 1) | 1ul << (SIGPIPE - 1) | 1ul << (SIGCHLD - 1) | 1ul << (SIGXFSZ - 1);

unsigned long IgnoredSignals(pid_t pid) {
  return std::strtoul(StatusField(pid, "SigIgn").c_str(), nullptr, 16);
}

// Packages start as from a root shell, not with what the guardian ignores
// and not in its process group: a pipeline ends with its reader, and a
// package's clean-up `kill 0` reaches only the package.
TEST_F(GuardianE2E, PackagesStartWithDefaultSignalsInASessionOfTheirOwn) {
  const pid_t daemon = StartServingGuardian();
  ASSERT_GT(daemon, 0);
  ProcessInfo guardian;
  ASSERT_TRUE(ReadProcessInfo(daemon, &guardian));
  TempDir packages("orsa-e2e-signals");

  const std::string stop = packages.File("STOP");
  const std::string pipeline = packages.File("pipeline");
  WriteScript(pipeline, "#!/bin/sh\nwhile [ ! -e '" + stop + "' ]; do echo line; done | head -n 1\n");
  const std::string pipeline_answer = Call({"ToInstall", "--appname", "orsaagent", pipeline});
  WriteFile(stop, "");  // ends a loop that did not end by itself
  EXPECT_EQ("0", pipeline_answer) << "the pipeline did not end with its reader";

  const std::string seen = packages.File("seen");
  const std::string looking = packages.File("looking");
  WriteScript(looking, "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/self/status > '" + seen +
                           "'\nsed 's/.*) //' /proc/$$/stat | cut -d' ' -f4 >> '" + seen + "'\n");
  EXPECT_EQ("0", Call({"ToInstall", looking}));
  const std::vector<std::string> lines = ReadLines(seen);
  ASSERT_EQ(3u, lines.size()) << ReadFile(seen);
  EXPECT_EQ("SigBlk:\t0000000000000000", lines[0]);
  EXPECT_EQ("SigIgn:\t0000000000000000", lines[1]);
  EXPECT_NE(std::to_string(guardian.sid), lines[2]);

  const std::string killing = packages.File("killing");
  WriteScript(killing, "#!/bin/sh\ntrap 'kill 0' EXIT\necho cleaning up\n");
  const std::string answer = Call({"ToInstall", killing});
  // Its own shell dies with it, before the status: a failed install.
  EXPECT_TRUE(answer == "0" || answer == "2") << answer;
  EXPECT_TRUE(Running(daemon)) << "the package's kill 0 ended the guardian";
  EXPECT_EQ(std::string("app_version:") + kVersion + "\napp_language:\napp_folder:",
            Call({"GetGuardianAppInfo"}));
  EXPECT_EQ("0", Call({"ToInstall", looking}));

  // The guardian itself still ignores them.
  EXPECT_EQ(kGuardianIgnores, IgnoredSignals(daemon) & kGuardianIgnores);
}

// An agent restarted by the guardian behaves like one started at boot.
TEST_F(GuardianE2E, ARestartedAgentDiesOfSighupLikeOneStartedFromAShell) {
  const pid_t first = InstalledAgentPid();
  ASSERT_GT(StartServingGuardian(), 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  KillAgent(first);
  const pid_t second = WaitForNewAgent(first);
  ASSERT_GT(second, 0) << "the agent was not restarted";
  EXPECT_EQ(0u, IgnoredSignals(second) & kGuardianIgnores) << StatusField(second, "SigIgn");
  // Once its init script has ended, so that the wait status comes here.
  ASSERT_TRUE(Poll([&] { return StatusField(second, "PPid") == std::to_string(::getpid()); }));
  ASSERT_EQ(0, ::kill(second, SIGHUP));
  const int status = WaitForExit(second, kPatience);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "wait status " << status;
}

// What a package leaves behind on its output is read until it closes: a
// daemon that writes after the install was answered is neither ended by
// SIGPIPE nor stopped by a full pipe, and a writer that never stops changes
// neither the status nor the time of the answer.
TEST_F(GuardianE2E, OutputLeftBehindIsReadUntilItClosesAndLeavesTheStatusAlone) {
  const pid_t daemon = StartServingGuardian();
  ASSERT_GT(daemon, 0);
  TempDir packages("orsa-e2e-drain");
  const std::string go = packages.File("GO");
  const std::string done = packages.File("DONE");
  const std::string daemon_pid = packages.File("daemon-pid");
  const std::string leaving = packages.File("leaving");
  WriteScript(leaving, "#!/bin/sh\n(until [ -e '" + go + "' ]; do sleep 0.05; done\n"
                       " head -c 4000000 /dev/zero && echo written > '" + done + "'\n"
                       " exec sleep 100000) &\n"
                       "echo $! > '" + daemon_pid + ".new'\nmv '" + daemon_pid + ".new' '" +
                       daemon_pid + "'\necho installed\n");
  EXPECT_EQ("0", Call({"ToInstall", leaving}));
  const pid_t left = LeftBehind(daemon_pid);
  ASSERT_GT(left, 0);
  WriteFile(go, "");
  EXPECT_TRUE(Poll([&] { return ReadFile(done) == "written\n"; }))
      << "the daemon's writes after the answer did not all go through";
  EXPECT_TRUE(Running(left));
  // Each output line is logged without its line end.
  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecords(&log, kUtilsModule, "installed"));
  EXPECT_EQ("installed", log[Find(log, kUtilsModule, "installed")].text);
  KillLeftBehind(left);

  const std::string yes_pid = packages.File("yes-pid");
  const std::string flooding = packages.File("flooding");
  WriteScript(flooding, "#!/bin/sh\nyes left &\necho $! > '" + yes_pid + ".new'\nmv '" + yes_pid +
                            ".new' '" + yes_pid + "'\nexit 0\n");
  EXPECT_EQ("0", Call({"ToInstall", "--appname", "orsaagent", flooding}));
  const pid_t yes = LeftBehind(yes_pid);
  EXPECT_TRUE(Running(yes));
  EXPECT_EQ(std::string("app_version:") + kVersion + "\napp_language:\napp_folder:",
            Call({"GetGuardianAppInfo"}));
  KillLeftBehind(yes);
}

// Packages and init scripts are started by a guardian whose own umask is 0;
// what they create must not be writable by every user.
TEST_F(GuardianE2E, FilesThatPackagesAndTheAgentCreateAreNotWritableByOthers) {
  const pid_t first = InstalledAgentPid();
  ASSERT_GT(StartServingGuardian(), 0);
  ASSERT_NE(0, WaitForAnsweredAgentQueries(1));
  TempDir scratch("orsa-e2e-umask");
  ASSERT_EQ(0, ::chmod(scratch.path().c_str(), 0755));
  const std::string made = scratch.File("made");
  const std::string folder = scratch.File("folder");
  const std::string package = scratch.File("package");
  WriteScript(package, "#!/bin/sh\necho root > '" + made + "'\nmkdir '" + folder + "'\n");
  EXPECT_EQ("0", Call({"ToInstall", package}));

  struct stat info;
  ASSERT_EQ(0, ::stat(made.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  ASSERT_EQ(0, ::stat(folder.c_str(), &info));
  EXPECT_EQ(0755u, info.st_mode & 07777);
  // Another user tries what a world-writable file would let through.
  const RunResult attack = RunProgram(
      {"sh", "-c", "echo evil >> \"$1\"; touch \"$2/evil\"", "sh", made, folder}, 65534);
  EXPECT_EQ("root\n", ReadFile(made));
  EXPECT_FALSE(fs::exists(folder + "/evil")) << attack.output;

  // The pid file of an agent that the guardian restarted.
  KillAgent(first);
  ASSERT_GT(WaitForNewAgent(first), 0);
  ASSERT_EQ(0, ::stat(kAgentPidFile, &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
}

// A bare name would be looked up on PATH and run as root, and chmod would
// change a file of the guardian's working folder.
TEST_F(GuardianE2E, PackagePathThatIsNotAbsoluteRunsNothing) {
  TempDir work("orsa-e2e-relative");
  const std::string bystander = work.File("pk-rel");
  WriteFile(bystander, "#!/bin/sh\n", 0644);
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
  ASSERT_EQ(0, ::chdir(work.path().c_str()));
  const pid_t daemon = StartServingGuardian();
  ASSERT_EQ(0, ::chdir(previous));
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(work.path(), ProcLink(daemon, "cwd"));

  const size_t from = Log().size();
  EXPECT_EQ("2", Call({"ToInstall", "shutdown"}));
  EXPECT_EQ("2", Call({"ToInstall", "--appname", "orsaagent", "pk-rel"}));
  EXPECT_EQ(0, ShutdownCalls());
  struct stat info;
  ASSERT_EQ(0, ::stat(bystander.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  const std::vector<LogRecord> log = Log();
  EXPECT_EQ(1, Count(log, kUtilsModule, "package path is not absolute. refused to install:shutdown",
                     from));
  EXPECT_EQ(1, Count(log, kUtilsModule, "package path is not absolute. refused to install:pk-rel",
                     from));
  EXPECT_EQ(0, Count(log, kUtilsModule, "preinstall:", from));
  EXPECT_EQ(0, Count(log, kUtilsModule, "the return code for chmod", from));
}

}  // namespace
