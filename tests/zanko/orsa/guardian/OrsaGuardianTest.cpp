#include "zanko/orsa/guardian/OrsaGuardian.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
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
    Logger::Instance()->SetLogTargetUtf8("null:");
    Logger::Instance()->SetLogLevel(Logger::ERROR);
    Logger::Instance()->SetLogFlags(0);
  }

  // What the constructor printed on standard output.
  static std::string ConstructCapturingOutput(const std::string& log_folder) {
    TempDir dir("orsa-stdout");
    const std::string path = dir.File("stdout");
    std::fflush(stdout);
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
  ASSERT_EQ(2u, lines.size()) << ReadFile(dir.File("guardian.log"));
  // The first line comes from setting the level; the target's own lines are
  // not written at the inherited level ERROR.
  const std::string level_line = " AUDIT [zanko::utils::Logger] Log level set to FINE";
  EXPECT_EQ(level_line, lines[0].substr(lines[0].size() - level_line.size()));
  const std::string prefixes = "[" + std::to_string(::gettid()) + "] [" + __FILE__ + "] [";
  EXPECT_NE(std::string::npos, lines[1].find(" FINE [ Guardian  ] " + prefixes)) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find("] [TestBody] fine line")) << lines[1];
}

TEST_F(OrsaGuardianTest, RefusedLogIsPrintedAndLeavesTheLoggerAsItWas) {
  TempDir dir;
  const std::string missing = dir.File("missing");
  const std::string output = ConstructCapturingOutput(missing);
  EXPECT_EQ(0u, output.find("error:")) << output;
  EXPECT_GT(output.size(), 6u) << "the reason is missing";
  EXPECT_NE('\n', output.back());
  EXPECT_EQ(Logger::ERROR, Logger::Instance()->GetLogLevel());
  EXPECT_FALSE(orsa_test::ReadFile(missing + "/guardian.log").size() > 0);
}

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
