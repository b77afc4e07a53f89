/*
 * Checks the helpers against what their callers rely on: TempDir removing a folder that lost its
 * write bit, WaitFor's true and timed-out results, file modes that survive a strict umask,
 * captured descriptor output, and LogCapture's file and its reset of the logger.
 */
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zanko/utils/Logger.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace orsa_test {
namespace {

TEST(TempDirTest, RemovesEverythingEvenAFolderWithoutWriteBit) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_EQ(0, ::mkdir(dir.File("sub").c_str(), 0700));
    WriteFile(dir.File("sub/file"), "x");
    // Mode 0500 on sub makes the first remove_all fail on sub/file, so this runs the destructor's
    // chmod-and-retry path.
    ASSERT_EQ(0, ::chmod(dir.File("sub").c_str(), 0500));
    EXPECT_EQ(path + "/sub", dir.File("sub"));
  }
  EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST(WaitForTest, ReturnsOnceThePredicateHoldsOrAtTheTimeout) {
  std::atomic<bool> flag{false};
  // The setter may run before or after the first poll; either way WaitFor must return true.
  std::thread setter([&flag] { flag = true; });
  EXPECT_TRUE(WaitFor([&flag] { return flag.load(); }));
  setter.join();
  EXPECT_FALSE(WaitFor([] { return false; }, std::chrono::milliseconds(20)));
}

TEST(FilesTest, WritesScriptsRunnableAndFilesReadable) {
  TempDir dir;
  // Under umask 077 a plain creation would give 0700 and 0600; the asserted 0755 and 0644 come
  // from WriteFile's fchmod.
  const mode_t saved = ::umask(077);
  WriteScript(dir.File("run.sh"), "#!/bin/sh\necho hi\n");
  WriteFile(dir.File("data"), "one\ntwo\n");
  ::umask(saved);
  struct stat info;
  ASSERT_EQ(0, ::stat(dir.File("run.sh").c_str(), &info));
  EXPECT_EQ(0755u, info.st_mode & 07777);
  ASSERT_EQ(0, ::stat(dir.File("data").c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_EQ("one\ntwo\n", ReadFile(dir.File("data")));
  EXPECT_THAT(ReadLines(dir.File("data")), ElementsAre("one", "two"));
  EXPECT_EQ("", ReadFile(dir.File("missing")));
}

TEST(OutputCaptureTest, CollectsWhatIsWrittenToTheDescriptorUntilRestored) {
  OutputCapture out(STDERR_FILENO);
  fprintf(stderr, "through stdio\n");
  // Both stdio output and raw writes must land in the file, in the order they were made.
  ASSERT_EQ(4, ::write(STDERR_FILENO, "raw\n", 4));
  out.Restore();
  EXPECT_THAT(out.Lines(), ElementsAre("through stdio", "raw"));
}

TEST(LogCaptureTest, CollectsEveryLevelWithPrefixesAndRestoresAFreshLogger) {
  using zanko::utils::Logger;
  {
    LogCapture log;
    ZLOG(Logger::FINEST, "UTILS", "finest " << 1);
    EXPECT_TRUE(log.Contains("finest 1"));
    EXPECT_THAT(log.Lines().back(), HasSubstr("] [TestBody] finest 1"));
    EXPECT_FALSE(log.Contains("never written"));
  }
  // Once the capture is gone the logger is back at level ERROR, so a WARNING from UTILS is no
  // longer wanted.
  EXPECT_EQ(Logger::ERROR, Logger::Instance()->GetLogLevel());
  EXPECT_FALSE(Logger::Instance()->IsLogNeeded(Logger::WARNING, "UTILS"));
}

}  // namespace
}  // namespace orsa_test
