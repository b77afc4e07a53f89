#include "zanko/orsa/guardian/OrsaGuardian.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RefusingThreadStarter.h"
#include "support/LogRecords.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"
#include "zanko/utils/Logger.h"

namespace {

using zanko::orsa::guardian::OrsaGuardian;
using zanko::utils::Logger;
using orsa_test::ReadFile;
using orsa_test::ReadLines;
using orsa_test::TempDir;

// Each test starts from the logger as the process starts it: writing
// nowhere, level ERROR, no prefixes; and leaves it so.
class OrsaGuardianTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLogger(); }
  void TearDown() override { ResetLogger(); }

  static void ResetLogger() {
    // The "null:" target discards records, so a test that forgets to redirect the log writes
    // nothing.
    Logger::Instance()->SetLogTargetUtf8("null:");
    Logger::Instance()->SetLogLevel(Logger::ERROR);
    Logger::Instance()->SetLogFlags(0);
  }

  // What the constructor printed on standard output.
  static std::string ConstructCapturingOutput(const std::string& log_folder) {
    TempDir dir("orsa-stdout");
    const std::string path = dir.File("stdout");
    // Flushing before the swap keeps earlier buffered output out of the file; flushing again
    // before restoring puts everything the constructor printed into it.
    std::fflush(stdout);
    // Descriptor 1 is saved with dup, replaced by the file with dup2 and restored after; the
    // file's own descriptor is closed at once because descriptor 1 now holds it.
    const int saved = ::dup(1);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 1);
    ::close(file);
    { OrsaGuardian guardian(log_folder); }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return ReadFile(path);
  }
};

TEST_F(OrsaGuardianTest, PointsTheLogAtItsFolderWithSizeAndBackups) {
  TempDir dir;
  // At AUDIT already, the logger names the target it opened.
  Logger::Instance()->SetLogLevel(Logger::AUDIT);
  EXPECT_EQ("", ConstructCapturingOutput(dir.path()));
  const std::vector<std::string> lines = ReadLines(dir.File("guardian.log"));
  ASSERT_FALSE(lines.empty());
  // size=1048576 is 1024 * 1024 bytes per file, with ten backups kept.
  const std::string expected = " AUDIT [zanko::utils::Logger] Log successfully opened for \"file:" +
                               dir.path() + "/guardian.log;size=1048576;backups=10\"";
  EXPECT_NE(std::string::npos, lines[0].find(expected)) << lines[0];
}

TEST_F(OrsaGuardianTest, LogsFromLevelFineWithAllFourPrefixes) {
  TempDir dir;
  { OrsaGuardian guardian(dir.path()); }
  EXPECT_EQ(Logger::FINE, Logger::Instance()->GetLogLevel());
  ZLOG(Logger::FINE, " Guardian  ", "fine line");
  ZLOG(Logger::FINEST, " Guardian  ", "finest line");
  const std::vector<std::string> lines = ReadLines(dir.File("guardian.log"));
  // Exactly two lines: the level record and the FINE record; the FINEST record is below FINE and
  // dropped.
  ASSERT_EQ(2u, lines.size()) << ReadFile(dir.File("guardian.log"));
  // The first line comes from setting the level; the target's own lines are
  // not written at the inherited level ERROR.
  const std::string level_line = " AUDIT [zanko::utils::Logger] Log level set to FINE";
  EXPECT_EQ(level_line, lines[0].substr(lines[0].size() - level_line.size()));
  // The four prefixes are thread id, source file, line and function; the line number sits between
  // the checked pieces and is not compared.
  const std::string prefixes = "[" + std::to_string(::gettid()) + "] [" + __FILE__ + "] [";
  EXPECT_NE(std::string::npos, lines[1].find(" FINE [ Guardian  ] " + prefixes)) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find("] [TestBody] fine line")) << lines[1];
}

TEST_F(OrsaGuardianTest, RefusedLogIsPrintedAndLeavesTheLoggerAsItWas) {
  TempDir dir;
  const std::string missing = dir.File("missing");
  const std::string output = ConstructCapturingOutput(missing);
  // "error:" alone is six characters, so a longer output carries a reason after it; no newline is
  // appended.
  EXPECT_EQ(0u, output.find("error:")) << output;
  EXPECT_GT(output.size(), 6u) << "the reason is missing";
  EXPECT_NE('\n', output.back());
  // The failed construction left the level at ERROR, as set by SetUp.
  EXPECT_EQ(Logger::ERROR, Logger::Instance()->GetLogLevel());
  EXPECT_FALSE(orsa_test::ReadFile(missing + "/guardian.log").size() > 0);
}

// The roles whose stand-ins have run.
class StandIns {
 public:
  std::function<void()> For(const std::string& role) {
    return [this, role] {
      std::lock_guard<std::mutex> lock(mutex_);
      // A set, so a role that runs twice still counts once and WaitForBoth needs two distinct
      // roles; it gives false after 20 s.
      ran_.insert(role);
      changed_.notify_all();
    };
  }
  bool WaitForBoth() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return ran_.size() == 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ran_;
};

// The guardian's own service and keeper must not run here: the starter runs
// stand-ins in their place, and refuses the first creations of each as a
// shortage of processes would.
TEST_F(OrsaGuardianTest, AThreadThatCannotBeCreatedIsTriedUntilItRunsAndItsFailureLoggedOnce) {
  const struct {
    const char* name;
    int server_refusals;
    int keeper_refusals;
  } cases[] = {
      {"both created at once", 0, 0},
      {"the server thread refused three times", 3, 0},
      {"the keeper thread refused three times", 0, 3},
      {"both refused, the keeper longer", 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto starter = std::make_shared<orsa_guardian_test::RefusingThreadStarter>();
    const int server_refusals = c.server_refusals;
    const int keeper_refusals = c.keeper_refusals;
    // A text that would forge a record if it were logged as it is.
    const std::string forged = "\nMon, 14 Dec 2026 15:16:04.123 +0000 FATAL [ Guardian  ] forged";
    // Requests are numbered from 1 and refused while n <= refusals: with 3 refusals, requests 1 to
    // 3 fail and the fourth runs, so Requests() reports refusals + 1.
    starter->Refuse("IPC server", [=](int n) { return n <= server_refusals; }, "no server" + forged);
    starter->Refuse("keeper", [=](int n) { return n <= keeper_refusals; }, "no keeper" + forged);
    auto stand_ins = std::make_shared<StandIns>();
    starter->StandIn("IPC server", stand_ins->For("IPC server"));
    starter->StandIn("keeper", stand_ins->For("keeper"));
    int result = -1;
    {
      OrsaGuardian guardian(dir.path(), starter, std::chrono::milliseconds(1));
      // Fails the test if Start() does not return in time; the guardian is destroyed at the
      // block's end, before the log is read.
      orsa_test::Watchdog watchdog("Start() to return");
      result = guardian.Start();
    }
    // Start() returns 1 when any thread had to be tried again, 0 when both ran at the first try.
    EXPECT_EQ(server_refusals + keeper_refusals > 0 ? 1 : 0, result);
    EXPECT_TRUE(stand_ins->WaitForBoth());
    EXPECT_EQ(server_refusals + 1, starter->Requests("IPC server"));
    EXPECT_EQ(keeper_refusals + 1, starter->Requests("keeper"));
    // Points the logger away from the file before it is parsed, so no further record can be
    // appended while it is read.
    ResetLogger();

    const auto records = orsa_test::ParseLogRecords(ReadLines(dir.File("guardian.log")));
    const auto count = [&records](const std::string& level, const std::string& start) {
      int n = 0;
      // rfind(start, 0) == 0 is a prefix test: only records whose text begins with start count.
      for (const orsa_test::LogRecord& r : records) n += r.level == level && r.text.rfind(start, 0) == 0;
      return n;
    };
    for (const auto& role : {std::make_pair(std::string("IPC server"), server_refusals),
                             std::make_pair(std::string("keeper"), keeper_refusals)}) {
      SCOPED_TRACE(role.first);
      const bool refused = role.second > 0;
      // The bool converts to 0 or 1: one ERROR record for a refused role however many refusals,
      // none otherwise; the INFO record carries the count, e.g. "failed tries:3".
      EXPECT_EQ(refused, count("ERROR", role.first + " thread not started, tried again until it runs:"));
      EXPECT_EQ(refused, count("INFO", role.first + " thread started after failed tries:" +
                                           std::to_string(role.second)));
    }
    // The service's start is logged once, however often its thread is tried.
    EXPECT_EQ(1, count("INFO", "[InitializeGuardianService]"));
    EXPECT_EQ(1, count("INFO", "[thriftServiceInitialize]"));
    EXPECT_EQ(1, count("DETAIL", "enter"));
    EXPECT_EQ(1, count("DETAIL", "exit"));
    for (const orsa_test::LogRecord& r : records) {
      EXPECT_NE("FATAL", r.level) << r.text;
      if (r.text.find("thread not started") != std::string::npos) {
        // The refusal text's newline reaches the record escaped, so no FATAL record appears and
        // the text keeps the forged part on the same line.
        EXPECT_NE(std::string::npos, r.text.find("\\nMon, 14 Dec")) << r.text;
      }
    }
  }
}

// folder is the executable's parent and root the folder's parent; the agent path is built on root
// and the archive on folder, so "/orsaguardian" gives empty folder and root and an agent path
// starting "/agent/".
TEST(InstallationPathsTest, FolderRootAgentAndArchiveComeFromTheExecutablePath) {
  struct Case {
    std::string executable, folder, root, agent, zip;
  };
  const std::vector<Case> cases = {
      {"/opt/x/bin/orsaguardian", "/opt/x/bin", "/opt/x", "/opt/x/agent/Vantrel_agent",
       "/opt/x/bin/.backup.zip"},
      {"/orsaguardian", "", "", "/agent/Vantrel_agent", "/.backup.zip"},
      {"/bin/orsaguardian", "/bin", "", "/agent/Vantrel_agent", "/bin/.backup.zip"},
      // A failed read of /proc/self/exe: nothing but the fixed names.
      {"", "", "", "/agent/Vantrel_agent", "/.backup.zip"},
      // The kernel's mark of a replaced executable stays in the last part.
      {"/opt/x/bin/orsaguardian (deleted)", "/opt/x/bin", "/opt/x", "/opt/x/agent/Vantrel_agent",
       "/opt/x/bin/.backup.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    const zanko::orsa::guardian::InstallationPaths paths =
        zanko::orsa::guardian::InstallationPathsOf(c.executable);
    EXPECT_EQ(c.executable, paths.executable);
    EXPECT_EQ(c.folder, paths.folder);
    EXPECT_EQ(c.root, paths.root);
    EXPECT_EQ(c.agent, paths.agent_executable);
    EXPECT_EQ(c.zip, paths.backup_zip);
  }
}

}  // namespace
