#include <dirent.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/Watchdog.h"
#include "zanko/utils/Logger.h"

using zanko::utils::Logger;

namespace {

// Threads log through one rotating file target at once: every line arrives
// whole, once, and the rotation in between loses none of them.
TEST(LoggerThreadsTest, LinesOfManyThreadsNeverInterleaveAcrossRotations) {
  const int kThreads = 8;
  const int kLines = 500;
  orsa_test::TempDir dir;
  const std::string path = dir.File("app.log");
  Logger& logger = *Logger::Instance();
  // Enough backups to keep every line.
  logger.SetLogTargetUtf8(("file:" + path + ";size=8K;backups=1000").c_str());
  logger.SetLogLevel(Logger::INFO);
  logger.SetLogFlags(Logger::FLAG_THREAD_ID);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        ZLOG(Logger::INFO, "UTILS", "thread " << t << " line " << i << " end");
      }
    });
  }
  {
    orsa_test::Watchdog watchdog("the logging threads to end");
    for (std::thread& thread : threads) thread.join();
  }
  logger.SetLogLevel(Logger::ERROR);
  logger.SetLogTargetUtf8("null:");
  logger.SetLogFlags(0);

  std::set<std::string> seen;
  int files = 0;
  DIR* folder = opendir(dir.path().c_str());
  ASSERT_NE(nullptr, folder);
  while (dirent* entry = readdir(folder)) {
    if (std::string(entry->d_name).rfind("app.log", 0) != 0) continue;
    ++files;
    for (const std::string& line : orsa_test::ReadLines(dir.File(entry->d_name))) {
      if (line.find("[UTILS]") == std::string::npos) continue;  // the audit lines
      size_t text = line.find("thread ");
      ASSERT_NE(std::string::npos, text) << line;
      ASSERT_EQ(line.size() - 4, line.find(" end", text)) << line;
      EXPECT_TRUE(seen.insert(line.substr(text)).second) << "twice: " << line;
    }
  }
  closedir(folder);
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
  EXPECT_GT(files, 2) << "the test must cross rotations";
}

// Logs from its destructor when its thread ends.
struct LogsAtThreadExit {
  ~LogsAtThreadExit() { ZLOG(Logger::INFO, "UTILS", "thread exit " << 2); }
};

// A thread keeps buffers for its lines until it ends; a line logged by a
// thread-local destructor that runs after they are gone builds its own.
TEST(LoggerThreadsTest, ThreadLocalDestructorsLogAfterTheThreadsBuffersAreGone) {
  orsa_test::TempDir dir;
  const std::string path = dir.File("app.log");
  Logger& logger = *Logger::Instance();
  logger.SetLogTargetUtf8(("file:" + path).c_str());
  logger.SetLogLevel(Logger::INFO);
  logger.SetLogFlags(15);

  std::thread thread([] {
    // Built before the thread's first line, so destroyed after its buffers.
    static thread_local LogsAtThreadExit last;
    (void)&last;
    ZLOG(Logger::INFO, "UTILS", "thread line " << 1);
  });
  {
    orsa_test::Watchdog watchdog("the logging thread to end");
    thread.join();
  }
  logger.SetLogLevel(Logger::ERROR);
  logger.SetLogTargetUtf8("null:");
  logger.SetLogFlags(0);

  std::vector<std::string> lines;
  for (const std::string& line : orsa_test::ReadLines(path)) {
    if (line.find("[UTILS]") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(lines[0].size() - 13, lines[0].find("thread line 1")) << lines[0];
  EXPECT_EQ(lines[1].size() - 13, lines[1].find("thread exit 2")) << lines[1];
}

}  // namespace
